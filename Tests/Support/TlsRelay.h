#pragma once

#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>
#include <optional>

// A certificate authority made by openssl for one test run, and the certificate for
// 127.0.0.1 it signed. The program's own code verifies a front that shows it, as it would a
// real server, once the test has trusted the authority; nothing in the program is told to
// check less.
struct TestAuthority
{
    QSslCertificate authority;
    QSslCertificate certificate;
    QSslKey key;

    static std::optional<TestAuthority> generate(QString *error)
    {
        QTemporaryDir dir;
        const auto path = [&dir](const char *name) { return dir.filePath(QString::fromLatin1(name)); };
        QFile extensions(path("server.ext"));
        if (!extensions.open(QIODevice::WriteOnly)
            || extensions.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n") < 0) {
            *error = QStringLiteral("cannot write the certificate extensions");
            return std::nullopt;
        }
        extensions.close();
        const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                             QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
        const QList<QStringList> steps{
            QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec
                + QStringList{QStringLiteral("-keyout"), path("ca.key"), QStringLiteral("-out"), path("ca.pem"),
                              QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"),
                              QStringLiteral("/CN=Corvel test authority"), QStringLiteral("-addext"),
                              QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                              QStringLiteral("keyUsage=critical,keyCertSign")},
            QStringList{QStringLiteral("req")} + ec
                + QStringList{QStringLiteral("-keyout"), path("server.key"), QStringLiteral("-out"),
                              path("server.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")},
            QStringList{QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), path("server.csr"),
                        QStringLiteral("-CA"), path("ca.pem"), QStringLiteral("-CAkey"), path("ca.key"),
                        QStringLiteral("-CAcreateserial"), QStringLiteral("-days"), QStringLiteral("1"),
                        QStringLiteral("-extfile"), path("server.ext"), QStringLiteral("-out"), path("server.pem")},
        };
        for (const QStringList &arguments : steps) {
            QProcess openssl;
            openssl.start(QStringLiteral("openssl"), arguments);
            if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit
                || openssl.exitCode() != 0) {
                *error = QStringLiteral("openssl %1 failed: %2")
                             .arg(arguments.first(), QString::fromLocal8Bit(openssl.readAllStandardError()));
                return std::nullopt;
            }
        }
        const auto read = [](const QString &file) {
            QFile f(file);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        TestAuthority result{QSslCertificate(read(path("ca.pem"))), QSslCertificate(read(path("server.pem"))),
                             QSslKey(read(path("server.key")), QSsl::Ec)};
        if (result.authority.isNull() || result.certificate.isNull() || result.key.isNull()) {
            *error = QStringLiteral("openssl wrote no readable certificate or key");
            return std::nullopt;
        }
        return result;
    }

    // From now on every TLS connection of this process that uses the default configuration
    // (the cloud clients, FeedbackService unless told otherwise) also trusts this authority.
    void trustInThisProcess() const
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificate(authority);
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
};

// TLS on 127.0.0.1 in front of a plain HTTP server on another loopback port: each
// connection is decrypted and its bytes passed on, and the answer passed back. It can drop
// the next answers instead (the request reached the server, which acted on it, and the
// connection closes without an answer), and stop listening for an outage and listen again
// on the same port.
class TlsRelay final : public QTcpServer
{
public:
    TlsRelay(TestAuthority identity, quint16 backendPort)
        : m_identity(std::move(identity))
        , m_backendPort(backendPort)
    {
    }

    bool start(quint16 port = 0)
    {
        if (!listen(QHostAddress::LocalHost, port))
            return false;
        m_port = serverPort();
        return true;
    }
    // Connection refused from now on; connections already open are cut.
    void stop()
    {
        close();
        for (const QPointer<QSslSocket> &front : std::as_const(m_fronts)) {
            if (front)
                front->abort();
        }
        m_fronts.clear();
    }
    bool restart() { return start(m_port); }

    QString origin() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_port); }
    // The next count answers are dropped at their first byte.
    void dropAnswers(int count) { m_answersToDrop = count; }
    int droppedAnswers() const { return m_dropped; }
    int relayedConnections() const { return m_relayed; }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *front = new QSslSocket(this);
        if (!front->setSocketDescriptor(descriptor)) {
            delete front;
            return;
        }
        m_fronts.append(front);
        front->setLocalCertificate(m_identity.certificate);
        front->setPrivateKey(m_identity.key);
        front->setPeerVerifyMode(QSslSocket::VerifyNone); // the client shows no certificate
        connect(front, &QSslSocket::encrypted, this, [this, front] { relay(front); });
        connect(front, &QAbstractSocket::disconnected, front, &QObject::deleteLater);
        connect(front, &QAbstractSocket::errorOccurred, front, [front] { front->deleteLater(); });
        front->startServerEncryption();
    }

private:
    void relay(QSslSocket *front)
    {
        ++m_relayed;
        QPointer<QTcpSocket> back = new QTcpSocket(front);
        back->connectToHost(QHostAddress::LocalHost, m_backendPort);
        // Decided at the answer's first byte: whether this connection's answer is dropped.
        auto dropping = std::make_shared<std::optional<bool>>();
        connect(front, &QIODevice::readyRead, back, [front, back] { back->write(front->readAll()); });
        connect(back, &QIODevice::readyRead, front, [this, front, back, dropping] {
            const QByteArray answer = back->readAll();
            if (!*dropping) {
                *dropping = m_answersToDrop > 0;
                if (**dropping) {
                    --m_answersToDrop;
                    ++m_dropped;
                }
            }
            if (**dropping) {
                back->abort();
                front->abort();
                return;
            }
            front->write(answer);
        });
        connect(back, &QAbstractSocket::disconnected, front, [front, back, dropping] {
            if (!dropping->value_or(false))
                front->write(back->readAll());
            front->disconnectFromHost();
        });
        if (front->bytesAvailable() > 0)
            back->write(front->readAll());
    }

    TestAuthority m_identity;
    quint16 m_backendPort;
    quint16 m_port = 0;
    int m_answersToDrop = 0;
    int m_dropped = 0;
    int m_relayed = 0;
    QList<QPointer<QSslSocket>> m_fronts;
};
