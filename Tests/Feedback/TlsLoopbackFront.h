/*
 * Puts a TLS listener with a freshly made certificate in front of a plain scripted HTTP server, so
 * client code can be tested over real https on loopback. Each accepted connection gets a pair of
 * sockets, one encrypted towards the client and one plain towards the backend, and bytes are
 * copied between them once the handshake is done. FeedbackServerStandIn ties the parts together:
 * start() has to succeed before its other method is used, because that one reads the certificate
 * and the listener's port.
 */
#pragma once

#include "FeedbackService.h"
#include "LoopbackHttpServer.h"

#include <QFile>
#include <QHostAddress>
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

// A self-signed certificate for 127.0.0.1, made with openssl for one test run, and the
// client configuration that trusts it (and nothing else).
struct TestCertificate
{
    QSslCertificate certificate;
    QSslKey key;

    static std::optional<TestCertificate> generate(QString *error)
    {
        QTemporaryDir dir;
        const QString keyPath = dir.filePath(QStringLiteral("key.pem"));
        const QString certPath = dir.filePath(QStringLiteral("cert.pem"));
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                       QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                       QStringLiteral("-keyout"), keyPath, QStringLiteral("-out"), certPath, QStringLiteral("-days"),
                       QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                       QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1")});
        // waitForFinished() also returns false when openssl could not be started, so a machine
        // without it ends here as well.
        if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) {
            *error = QStringLiteral("openssl failed: ") + QString::fromLocal8Bit(openssl.readAllStandardError());
            return std::nullopt;
        }
        QFile keyFile(keyPath);
        QFile certFile(certPath);
        if (!keyFile.open(QIODevice::ReadOnly) || !certFile.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("openssl wrote no files");
            return std::nullopt;
        }
        TestCertificate result{QSslCertificate(certFile.readAll(), QSsl::Pem), QSslKey(keyFile.readAll(), QSsl::Ec)};
        // The constructors report unreadable PEM data through a null object, not an error, so both
        // are checked before use.
        if (result.certificate.isNull() || result.key.isNull()) {
            *error = QStringLiteral("certificate or key unreadable");
            return std::nullopt;
        }
        return result;
    }

    QSslConfiguration clientConfiguration() const
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        // This replaces the list of authorities instead of adding to it, so certificates signed by
        // the system's authorities are refused.
        configuration.setCaCertificates({certificate});
        return configuration;
    }
};

// TLS on 127.0.0.1 in front of a plain LoopbackHttpServer: every decrypted byte is relayed
// to the scripted server and its answer back, so routes, hangs and captures work as there.
class TlsLoopbackFront final : public QTcpServer
{
public:
    TlsLoopbackFront(TestCertificate certificate, LoopbackHttpServer &backend)
        : m_certificate(std::move(certificate))
        , m_backend(backend)
    {
    }

    // No port is given, so the system picks a free one; url() and origin() are meaningful after
    // this has succeeded.
    bool start() { return listen(QHostAddress::LocalHost); }
    QString url(const QString &path) const { return QStringLiteral("https://127.0.0.1:%1%2").arg(serverPort()).arg(path); }
    QString origin() const { return QStringLiteral("https://127.0.0.1:%1").arg(serverPort()); }
    int handshakes() const { return m_handshakes; }

protected:
    // Takes over the raw descriptor because QTcpServer would otherwise make a plain QTcpSocket.
    // The certificate, key and connections are all in place before startServerEncryption() begins
    // the handshake.
    void incomingConnection(qintptr descriptor) override
    {
        auto *front = new QSslSocket(this);
        if (!front->setSocketDescriptor(descriptor)) {
            delete front;
            return;
        }
        front->setLocalCertificate(m_certificate.certificate);
        front->setPrivateKey(m_certificate.key);
        front->setPeerVerifyMode(QSslSocket::VerifyNone); // the client is not asked for a certificate
        // back is a child of front and dies with it, so the lambdas hold it through a QPointer.
        QPointer<QTcpSocket> back = new QTcpSocket(front);
        connect(front, &QSslSocket::encrypted, this, [this, front, back] {
            ++m_handshakes;
            // connectToHost() opens back for writing and buffers what is written until the
            // connection stands, so it must come before relay(), which may write at once.
            back->connectToHost(QHostAddress::LocalHost, m_backend.port());
            relay(front, back);
        });
        connect(front, &QAbstractSocket::disconnected, front, &QObject::deleteLater);
        // A failed handshake may end in an error without a disconnect, so both signals clean up.
        // Deletion is deferred because the socket is still emitting, and asking for it twice does
        // no harm.
        connect(front, &QAbstractSocket::errorOccurred, front, [front] { front->deleteLater(); });
        front->startServerEncryption();
    }

private:
    static void relay(QSslSocket *front, QPointer<QTcpSocket> back)
    {
        connect(front, &QIODevice::readyRead, back, [front, back] { back->write(front->readAll()); });
        connect(back, &QIODevice::readyRead, front, [front, back] { front->write(back->readAll()); });
        // The last bytes of the answer are passed on before closing; disconnectFromHost() still
        // sends what is waiting to be written.
        connect(back, &QAbstractSocket::disconnected, front, [front, back] {
            front->write(back->readAll());
            front->disconnectFromHost();
        });
        // Request bytes that were decrypted before readyRead was connected would get no signal of
        // their own, so they are forwarded here.
        if (front->bytesAvailable() > 0)
            back->write(front->readAll());
    }

    TestCertificate m_certificate;
    // Held by reference: the backend must outlive this object.
    LoopbackHttpServer &m_backend;
    int m_handshakes = 0;
};

// The feedback server stand-in: the scripted server behind TLS, and services that trust it.
struct FeedbackServerStandIn
{
    // Declared before front, so it is destroyed after the listener that refers to it.
    LoopbackHttpServer server;
    std::optional<TestCertificate> certificate;
    std::unique_ptr<TlsLoopbackFront> front;

    bool start(QString *error)
    {
        if (!server.start()) {
            *error = QStringLiteral("no loopback port");
            return false;
        }
        certificate = TestCertificate::generate(error);
        if (!certificate)
            return false;
        front = std::make_unique<TlsLoopbackFront>(*certificate, server);
        if (!front->start()) {
            *error = QStringLiteral("no TLS port");
            return false;
        }
        return true;
    }

    // A service for the records endpoint that trusts the test certificate only.
    FeedbackService trustedService() const
    {
        FeedbackService service(FeedbackService::recordsEndpoint(front->origin()));
        service.setSslConfiguration(certificate->clientConfiguration());
        return service;
    }
};
