/*
 * Makes a throwaway certificate and runs two loopback servers on ports the system picks. The TLS
 * front opens one backend socket for each accepted connection and relays until a side closes. The
 * stream server keeps the latest connection and the bytes received on it; a test waits for the
 * request, then writes either a whole answer or a head, chunks and an end, in that order. Both
 * work through signals, so the event loop must run for bytes to move.
 */
#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <optional>

// Test-only servers for the provider clients: a TLS front for the scripted loopback
// server (the cloud clients speak HTTPS only), and a stream server the test drives
// byte by byte (to see pieces shown before the next one exists, and to cut a stream).

struct TestCertificate
{
    QSslCertificate certificate;
    QSslKey key;
};

// A self-signed certificate for 127.0.0.1 made by the openssl tool; nullopt without it.
inline std::optional<TestCertificate> makeSelfSignedCertificate(const QString &folder, const QString &name)
{
    const QString keyPath = QDir(folder).filePath(name + QStringLiteral(".key"));
    const QString certPath = QDir(folder).filePath(name + QStringLiteral(".pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                   QStringLiteral("-nodes"), QStringLiteral("-keyout"), keyPath, QStringLiteral("-out"), certPath,
                   QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                   QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost")});
    // waitForFinished also returns false when the program could not be started, so a missing tool
    // ends here too.
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
        return std::nullopt;
    QFile keyFile(keyPath);
    QFile certFile(certPath);
    if (!keyFile.open(QIODevice::ReadOnly) || !certFile.open(QIODevice::ReadOnly))
        return std::nullopt;
    TestCertificate result{QSslCertificate(certFile.readAll()), QSslKey(keyFile.readAll(), QSsl::Rsa)};
    if (result.certificate.isNull() || result.key.isNull())
        return std::nullopt;
    return result;
}

// Accepts TLS on 127.0.0.1 and passes the plain bytes both ways to a backend port.
class TlsFront : public QObject
{
public:
    bool start(const TestCertificate &identity, quint16 backendPort)
    {
        m_backendPort = backendPort;
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(identity.certificate);
        configuration.setPrivateKey(identity.key);
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_server.setSslConfiguration(configuration);
        // QSslServer queues a socket once its handshake is done, and the loop empties the queue.
        // The sockets it queues are QSslSocket objects, which makes the cast valid.
        QObject::connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                pipe(static_cast<QSslSocket *>(socket));
        });
        QObject::connect(&m_server, &QSslServer::errorOccurred, this,
                         [this](QSslSocket *, QAbstractSocket::SocketError) { ++m_failedHandshakes; });
        return m_server.listen(QHostAddress::LocalHost, 0);
    }
    QString baseUrl() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_server.serverPort()); }
    int failedHandshakes() const { return m_failedHandshakes; }
    int passedConnections() const { return m_passed; }

private:
    void pipe(QSslSocket *tls)
    {
        // Counted before the backend is reached, so a connection dropped below is included.
        ++m_passed;
        tls->setParent(this);
        // As a child of the TLS socket, the backend socket is freed with it by the deleteLater
        // below.
        auto *backend = new QTcpSocket(tls);
        backend->connectToHost(QHostAddress::LocalHost, m_backendPort);
        if (!backend->waitForConnected(5000)) {
            tls->abort();
            return;
        }
        QObject::connect(tls, &QIODevice::readyRead, backend, [tls, backend] { backend->write(tls->readAll()); });
        QObject::connect(backend, &QIODevice::readyRead, tls, [tls, backend] { tls->write(backend->readAll()); });
        // The backend's last bytes are written before the close; disconnectFromHost still sends
        // what is queued before it shuts the connection.
        QObject::connect(backend, &QAbstractSocket::disconnected, tls, [tls, backend] {
            tls->write(backend->readAll());
            tls->disconnectFromHost();
        });
        QObject::connect(tls, &QAbstractSocket::disconnected, tls, &QObject::deleteLater);
        // Bytes decrypted before readyRead was connected raise no new signal, so they are
        // forwarded here. Without this, a request that had already come whole would wait forever.
        backend->write(tls->readAll());
    }

    QSslServer m_server;
    quint16 m_backendPort = 0;
    int m_failedHandshakes = 0;
    int m_passed = 0;
};

// Plain HTTP on 127.0.0.1, one connection at a time; the test writes the answer itself.
class StreamServer : public QObject
{
public:
    bool start()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            m_socket = m_server.nextPendingConnection();
            m_request.clear();
            ++m_connections;
            QObject::connect(m_socket, &QIODevice::readyRead, this, [this] { m_request += m_socket->readAll(); });
        });
        return m_server.listen(QHostAddress::LocalHost, 0);
    }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    int connections() const { return m_connections; }

    // The whole request has arrived (headers and the body its length announces).
    bool hasRequest() const
    {
        const qsizetype end = m_request.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        const QByteArray head = m_request.left(end).toLower();
        const qsizetype at = head.indexOf("content-length:");
        // Skips the 15 characters of the header name and reads up to the line end. With the blank
        // line found at 60 and a length of 2, the request is whole at 60 + 4 + 2 = 66 bytes;
        // without the header the length is 0.
        const qsizetype length = at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
        return m_request.size() >= end + 4 + length;
    }

    // The request line, e.g. "POST /api/generate HTTP/1.1".
    QByteArray requestLine() const { return m_request.left(m_request.indexOf("\r\n")); }

    // A whole answer with a length, then the connection is closed.
    void sendWhole(const QByteArray &body, int status = 200)
    {
        m_socket->write("HTTP/1.1 " + QByteArray::number(status) + " Status\r\nContent-Type: application/json\r\n"
                        "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        m_socket->disconnectFromHost();
    }

    // Starts an answer of unknown length: sendChunk may follow several times, then finish or cut.
    // A connection must have arrived first, as the socket is null until then.
    void sendHead(int status = 200)
    {
        m_socket->write("HTTP/1.1 " + QByteArray::number(status) + " Status\r\nContent-Type: application/x-ndjson\r\n"
                        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
        m_socket->flush();
    }
    void sendChunk(const QByteArray &data)
    {
        // The size goes out in hexadecimal: 26 bytes are announced as 1a. Data must not be empty,
        // because a chunk of size 0 ends the body.
        m_socket->write(QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n");
        m_socket->flush();
    }
    void finish()
    {
        m_socket->write("0\r\n\r\n");
        m_socket->disconnectFromHost();
    }
    // Drops the connection without the final zero chunk, so the client can tell that the answer is
    // incomplete.
    void cut() { m_socket->abort(); }

private:
    QTcpServer m_server;
    QPointer<QTcpSocket> m_socket;
    QByteArray m_request;
    int m_connections = 0;
};
