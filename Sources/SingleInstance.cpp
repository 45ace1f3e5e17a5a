#include "SingleInstance.h"

#include "AppIdentity.h"
#include "AppPaths.h"
#include "Log.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr int kConnectTimeoutMs = 1000;
constexpr int kRetryPauseMs = 100;
constexpr qsizetype kMaxTokenLength = 256;
// One request is one short line; more than this without a line break is no request.
constexpr qsizetype kMaxRequestLength = 1024;
const QByteArray kActivate = QByteArrayLiteral("activate");
const QByteArray kToken = QByteArrayLiteral("token ");

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Owned by this user and closed to everyone else: nobody but this user (and root) can put a
// socket into it. A link is followed only where the folder was handed to us (the
// session's runtime folder); in the shared temporary folder anybody could have placed one.
bool isPrivateFolder(const QString &path, bool followLink)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info
    {};
    if ((followLink ? ::stat(name.constData(), &info) : ::lstat(name.constData(), &info)) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0700;
}

// $XDG_RUNTIME_DIR when it is what the XDG base-directory rules promise (ours, 0700), else a
// folder of this user's own in the temporary folder, made here; empty when neither is private.
QString privateSocketFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && isPrivateFolder(runtime, true))
        return runtime;
    const QString own = QDir::tempPath() + QLatin1Char('/') + AppIdentity::applicationId() + QLatin1Char('-')
                        + QString::number(::geteuid());
    if (::mkdir(QFile::encodeName(own).constData(), 0700) != 0 && errno != EEXIST) {
        Log::error(QStringLiteral("Cannot create %1 for the instance socket: %2").arg(own, errnoText()));
        return {};
    }
    // Made by someone else beforehand, or opened up since: another user could answer in it.
    if (!isPrivateFolder(own, false)) {
        Log::error(QStringLiteral("%1 is not a folder of this user's closed to others; the instance socket "
                                  "is not made there")
                       .arg(own));
        return {};
    }
    return own;
}

bool isTokenCharacter(char c)
{
    return c > ' ' && c < 0x7f;
}

bool isToken(const QByteArray &token)
{
    return !token.isEmpty() && token.size() <= kMaxTokenLength
           && std::all_of(token.begin(), token.end(), isTokenCharacter);
}
} // namespace

SingleInstance::SingleInstance(QObject *parent)
    : QObject(parent)
    , m_socketFolder(privateSocketFolder())
{
    if (!m_socketFolder.isEmpty())
        m_socketPath = m_socketFolder + QLatin1Char('/') + AppIdentity::applicationId() + QStringLiteral(".socket");
    m_lockPath = AppPaths::applicationSupportDirectory() + QLatin1Char('/') + AppIdentity::applicationId()
                 + QStringLiteral(".lock");
}

SingleInstance::~SingleInstance()
{
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

QByteArray SingleInstance::activationMessage(const QString &activationToken)
{
    // The token first: a holder that reads only the activate line still comes forward.
    const QByteArray token = activationToken.toUtf8();
    return (isToken(token) ? kToken + token + '\n' : QByteArray()) + kActivate + '\n';
}

SingleInstance::Request SingleInstance::readActivationMessage(const QByteArray &received, QString *activationToken)
{
    activationToken->clear();
    qsizetype from = 0;
    while (true) {
        const qsizetype end = received.indexOf('\n', from);
        if (end < 0)
            return received.size() > kMaxRequestLength ? Request::invalid : Request::incomplete;
        const QByteArray line = received.mid(from, end - from);
        from = end + 1;
        if (line == kActivate)
            return Request::activate;
        if (!line.startsWith(kToken) || !activationToken->isEmpty())
            return Request::invalid;
        const QByteArray token = line.mid(kToken.size());
        if (!isToken(token))
            return Request::invalid;
        *activationToken = QString::fromLatin1(token);
    }
}

bool SingleInstance::tryLock()
{
    if (m_lockFd < 0) {
        // Close-on-exec: a program we start must not inherit, and so keep, the lock.
        m_lockFd = ::open(QFile::encodeName(m_lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_lockFd < 0) {
            // The folder is not writable: the store cannot open either and will say why.
            Log::error(QStringLiteral("Cannot create the instance lock %1: %2").arg(m_lockPath, errnoText()));
            return true;
        }
    }
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (errno == EWOULDBLOCK || errno == EINTR)
        return false;
    // A file system without locks: run unguarded rather than never.
    Log::error(QStringLiteral("Cannot lock %1: %2").arg(m_lockPath, errnoText()));
    return true;
}

bool SingleInstance::askHolderToActivate()
{
    // Checked at each try: a folder opened up since may hold someone else's socket.
    if (m_socketPath.isEmpty() || !isPrivateFolder(m_socketFolder, true))
        return false;
    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    if (!socket.waitForConnected(kConnectTimeoutMs))
        return false;
    socket.write(activationMessage(qEnvironmentVariable("XDG_ACTIVATION_TOKEN")));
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
    if (m_socketPath.isEmpty()) {
        Log::error(QStringLiteral("Later starts cannot reach this run: no folder private to this user for its "
                                  "socket"));
        return false;
    }
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock, so a socket file left there is from a run that has ended.
    QLocalServer::removeServer(m_socketPath);
    if (!m_server->listen(m_socketPath)) {
        Log::error(QStringLiteral("Later starts cannot reach this run: the socket %1 could not be made: %2")
                       .arg(m_socketPath, m_server->errorString()));
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            auto received = std::make_shared<QByteArray>();
            connect(socket, &QLocalSocket::readyRead, this, [this, socket, received] {
                *received += socket->readAll();
                QString token;
                const Request request = readActivationMessage(*received, &token);
                if (request == Request::incomplete)
                    return;
                // One request a connection.
                socket->abort();
                if (request == Request::activate)
                    Q_EMIT activationRequested(token);
            });
        }
    });
    return true;
}
