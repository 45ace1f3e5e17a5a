#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QUrl>

#include <functional>

// A scripted HTTP/1.1 server on 127.0.0.1 for tests that stand in for outside services
// (Anthropic, Gemini, Ollama, the model hub, the feedback endpoint). One request per
// connection; every request is captured. Lives on the thread that created it: the code
// under test must run its requests asynchronously (QNetworkAccessManager does).
class LoopbackHttpServer : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QByteArray method;
        QByteArray path;  // without the query
        QByteArray query; // without '?'
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;

        QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
    };

    struct Chunk
    {
        QByteArray data;
        int delayMs = 0; // wait before this chunk is sent
    };

    struct Response
    {
        int status = 200;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        // When set, the body is sent with chunked transfer encoding, piece by piece
        // (body is then ignored).
        QList<Chunk> chunks;
        int delayMs = 0;      // wait before the status line
        bool hang = false;    // never answer (time-out tests); the socket stays open
        bool dropConnection = false; // close without answering
        // Close without answering the way a server that lost its answer does (a plain close,
        // no reset), after which Qt would send the request again by itself.
        bool closeUnanswered = false;

        static Response json(const QByteArray &body, int status = 200);
        // body sent one byte every intervalMs (chunked): the connection never falls silent
        // for long, yet the whole answer takes body.size() intervals.
        static Response trickle(const QByteArray &body, int intervalMs = 1000, int status = 200);
        static Response text(const QByteArray &body, int status = 200, const QByteArray &type = "text/plain");
    };

    using Handler = std::function<Response(const Request &)>;

    explicit LoopbackHttpServer(QObject *parent = nullptr);
    ~LoopbackHttpServer() override;

    // Listens on 127.0.0.1 and a free port. Returns false when it cannot.
    bool start();
    quint16 port() const;
    QUrl baseUrl() const; // http://127.0.0.1:<port>
    QUrl url(const QString &path) const;

    // Exact method and path (query ignored). A later route for the same pair replaces it.
    void route(const QByteArray &method, const QByteArray &path, Response response);
    void route(const QByteArray &method, const QByteArray &path, Handler handler);
    // Called for requests no route matches; the default answers 404.
    void setFallback(Handler handler);
    // A request to path (any method) without "Authorization: Basic" of user:password is
    // answered 401 with "WWW-Authenticate: Basic" before any route sees it, the way a
    // password-guarding proxy in front of the server does. An empty user lifts the guard.
    void requireBasicAuth(const QByteArray &path, const QByteArray &user, const QByteArray &password);

    QList<Request> requests() const { return m_requests; }
    Request lastRequest() const { return m_requests.isEmpty() ? Request{} : m_requests.last(); }
    int requestCount(const QByteArray &path) const;
    void clearRequests() { m_requests.clear(); }

Q_SIGNALS:
    void requestReceived(const LoopbackHttpServer::Request &request);

private:
    void handleConnection(QTcpSocket *socket);
    void respond(QTcpSocket *socket, const Request &request);
    static void writeChunks(QPointer<QTcpSocket> socket, QList<Chunk> chunks, int index);

    QTcpServer m_server;
    QMap<QByteArray, Handler> m_routes;
    Handler m_fallback;
    QMap<QByteArray, QByteArray> m_guards; // path -> the Authorization value let through
    QList<Request> m_requests;
};
