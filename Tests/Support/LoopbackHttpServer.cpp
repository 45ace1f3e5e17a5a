#include "LoopbackHttpServer.h"

#include <QTcpSocket>
#include <QTimer>

namespace {

QByteArray routeKey(const QByteArray &method, const QByteArray &path)
{
    return method.toUpper() + ' ' + path;
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Parses one request from the bytes read so far; false while it is incomplete.
bool parseRequest(const QByteArray &buffer, LoopbackHttpServer::Request &request)
{
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return false;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    const QByteArray target = requestLine.value(1);
    const qsizetype q = target.indexOf('?');
    request.path = q < 0 ? target : target.left(q);
    request.query = q < 0 ? QByteArray() : target.mid(q + 1);
    request.headers.clear();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    const QByteArray rest = buffer.mid(headerEnd + 4);
    if (request.headers.value("transfer-encoding").toLower() == "chunked") {
        QByteArray body;
        qsizetype pos = 0;
        while (true) {
            const qsizetype lineEnd = rest.indexOf("\r\n", pos);
            if (lineEnd < 0)
                return false;
            bool ok = false;
            const qsizetype size = rest.mid(pos, lineEnd - pos).trimmed().toLongLong(&ok, 16);
            if (!ok)
                return false;
            if (size == 0)
                break;
            if (rest.size() < lineEnd + 2 + size + 2)
                return false;
            body += rest.mid(lineEnd + 2, size);
            pos = lineEnd + 2 + size + 2;
        }
        request.body = body;
        return true;
    }
    const qsizetype length = request.headers.value("content-length").toLongLong();
    if (rest.size() < length)
        return false;
    request.body = rest.left(length);
    return true;
}

LoopbackHttpServer::Response basicChallenge()
{
    LoopbackHttpServer::Response response = LoopbackHttpServer::Response::text("unauthorized", 401);
    response.headers.append(qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"ollama proxy\"")));
    return response;
}

} // namespace

LoopbackHttpServer::Response LoopbackHttpServer::Response::json(const QByteArray &body, int status)
{
    Response r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    return r;
}

LoopbackHttpServer::Response LoopbackHttpServer::Response::trickle(const QByteArray &body, int intervalMs, int status)
{
    Response r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    for (const char byte : body)
        r.chunks.append(Chunk{QByteArray(1, byte), intervalMs});
    return r;
}

LoopbackHttpServer::Response LoopbackHttpServer::Response::text(const QByteArray &body, int status,
                                                                 const QByteArray &type)
{
    Response r;
    r.status = status;
    r.headers = {{"Content-Type", type}};
    r.body = body;
    return r;
}

LoopbackHttpServer::LoopbackHttpServer(QObject *parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection())
            handleConnection(socket);
    });
}

LoopbackHttpServer::~LoopbackHttpServer() = default;

bool LoopbackHttpServer::start()
{
    return m_server.listen(QHostAddress::LocalHost, 0);
}

quint16 LoopbackHttpServer::port() const
{
    return m_server.serverPort();
}

QUrl LoopbackHttpServer::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port()));
}

QUrl LoopbackHttpServer::url(const QString &path) const
{
    return QUrl(baseUrl().toString() + path);
}

void LoopbackHttpServer::route(const QByteArray &method, const QByteArray &path, Response response)
{
    route(method, path, [response](const Request &) { return response; });
}

void LoopbackHttpServer::route(const QByteArray &method, const QByteArray &path, Handler handler)
{
    m_routes.insert(routeKey(method, path), std::move(handler));
}

void LoopbackHttpServer::setFallback(Handler handler)
{
    m_fallback = std::move(handler);
}

void LoopbackHttpServer::requireBasicAuth(const QByteArray &path, const QByteArray &user, const QByteArray &password)
{
    if (user.isEmpty())
        m_guards.remove(path);
    else
        m_guards.insert(path, "Basic " + (user + ':' + password).toBase64());
}

int LoopbackHttpServer::requestCount(const QByteArray &path) const
{
    int n = 0;
    for (const Request &r : m_requests)
        n += r.path == path ? 1 : 0;
    return n;
}

void LoopbackHttpServer::handleConnection(QTcpSocket *socket)
{
    socket->setParent(this);
    auto buffer = std::make_shared<QByteArray>();
    auto handled = std::make_shared<bool>(false);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer, handled] {
        *buffer += socket->readAll();
        if (*handled)
            return;
        Request request;
        if (!parseRequest(*buffer, request))
            return;
        *handled = true;
        m_requests.append(request);
        Q_EMIT requestReceived(request);
        respond(socket, request);
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

void LoopbackHttpServer::respond(QTcpSocket *socket, const Request &request)
{
    Response response;
    const auto lock = m_guards.constFind(request.path);
    const auto it = m_routes.constFind(routeKey(request.method, request.path));
    if (lock != m_guards.constEnd() && request.header("Authorization") != *lock)
        response = basicChallenge();
    else if (it != m_routes.constEnd())
        response = (*it)(request);
    else if (m_fallback)
        response = m_fallback(request);
    else
        response = Response::text("not found", 404);

    if (response.hang)
        return;
    QPointer<QTcpSocket> guard(socket);
    QTimer::singleShot(response.delayMs, this, [guard, response] {
        if (!guard)
            return;
        if (response.dropConnection) {
            guard->abort();
            return;
        }
        if (response.closeUnanswered) {
            guard->disconnectFromHost();
            return;
        }
        QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status)
                          + "\r\nConnection: close\r\n";
        for (const auto &[name, value] : response.headers)
            head += name + ": " + value + "\r\n";
        if (response.chunks.isEmpty()) {
            head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n\r\n";
            guard->write(head + response.body);
            guard->disconnectFromHost();
            return;
        }
        head += "Transfer-Encoding: chunked\r\n\r\n";
        guard->write(head);
        guard->flush();
        writeChunks(guard, response.chunks, 0);
    });
}

void LoopbackHttpServer::writeChunks(QPointer<QTcpSocket> socket, QList<Chunk> chunks, int index)
{
    if (!socket)
        return;
    if (index >= chunks.size()) {
        socket->write("0\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    QTimer::singleShot(chunks[index].delayMs, socket, [socket, chunks, index] {
        if (!socket)
            return;
        const QByteArray &data = chunks[index].data;
        socket->write(QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n");
        socket->flush();
        writeChunks(socket, chunks, index + 1);
    });
}
