#include "SingleInstance.h"

#include "AppIdentity.h"
#include "AppPaths.h"
#include "Log.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {
constexpr int kConnectTimeoutMs = 1000;
constexpr int kRetryPauseMs = 100;
const QByteArray kActivate = QByteArrayLiteral("activate\n");
} // namespace

SingleInstance::SingleInstance(QObject *parent)
    : QObject(parent)
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    m_socketPath = folder + QLatin1Char('/') + AppIdentity::applicationId() + QStringLiteral(".socket");
    m_lockPath = AppPaths::applicationSupportDirectory() + QLatin1Char('/') + AppIdentity::applicationId()
                 + QStringLiteral(".lock");
}

SingleInstance::~SingleInstance()
{
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

bool SingleInstance::tryLock()
{
    if (m_lockFd < 0) {
        // Close-on-exec: a program we start must not inherit, and so keep, the lock.
        m_lockFd = ::open(QFile::encodeName(m_lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_lockFd < 0) {
            // The folder is not writable: the store cannot open either and will say why.
            Log::error(QStringLiteral("Cannot create the instance lock %1: %2")
                           .arg(m_lockPath, QString::fromLocal8Bit(std::strerror(errno))));
            return true;
        }
    }
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (errno == EWOULDBLOCK || errno == EINTR)
        return false;
    // A file system without locks: run unguarded rather than never.
    Log::error(QStringLiteral("Cannot lock %1: %2").arg(m_lockPath, QString::fromLocal8Bit(std::strerror(errno))));
    return true;
}

bool SingleInstance::askHolderToActivate()
{
    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    if (!socket.waitForConnected(kConnectTimeoutMs))
        return false;
    socket.write(kActivate);
    const bool written = socket.waitForBytesWritten(kConnectTimeoutMs);
    socket.disconnectFromServer();
    return written;
}

SingleInstance::Claim SingleInstance::claim(std::chrono::milliseconds patience)
{
    QElapsedTimer timer;
    timer.start();
    while (true) {
        if (tryLock())
            return Claim::first;
        if (askHolderToActivate())
            return Claim::handedOver;
        if (timer.elapsed() >= patience.count())
            return Claim::noAnswer;
        QThread::msleep(kRetryPauseMs);
    }
}

bool SingleInstance::listen()
{
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock, so a socket file left there is from a run that has ended.
    QLocalServer::removeServer(m_socketPath);
    if (!m_server->listen(m_socketPath))
        return false;
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (socket->readAll().contains(kActivate))
                    Q_EMIT activationRequested();
            });
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    return true;
}
