#include "LoopbackHttpServer.h"
#include "TestEnvironment.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtTest>

// The test server itself: later suites trust what it sends and captures.
class TestLoopbackHttpServer : public QObject
{
    Q_OBJECT

    QNetworkReply *waitFor(QNetworkReply *reply, int timeoutMs = 5000)
    {
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!reply->isFinished())
            finished.wait(timeoutMs);
        return reply;
    }

private Q_SLOTS:
    void scriptedStatusAndCapture_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("ok") << 200;
        QTest::newRow("unauthorized") << 401;
        QTest::newRow("rate limited") << 429;
        QTest::newRow("server error") << 500;
    }
    void scriptedStatusAndCapture()
    {
        QFETCH(int, status);
        LoopbackHttpServer server;
        QVERIFY(server.start());
        server.route("POST", "/v1/messages", LoopbackHttpServer::Response::json(R"({"ok":true})", status));
        QNetworkAccessManager nam;
        QNetworkRequest request(server.url(QStringLiteral("/v1/messages?beta=1")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        request.setRawHeader("x-api-key", "secret");
        std::unique_ptr<QNetworkReply> reply(waitFor(nam.post(request, QByteArrayLiteral(R"({"model":"m"})"))));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
        QCOMPARE(reply->readAll(), QByteArrayLiteral(R"({"ok":true})"));
        QCOMPARE(server.requests().size(), 1);
        const auto captured = server.lastRequest();
        QCOMPARE(captured.method, QByteArrayLiteral("POST"));
        QCOMPARE(captured.path, QByteArrayLiteral("/v1/messages"));
        QCOMPARE(captured.query, QByteArrayLiteral("beta=1"));
        QCOMPARE(captured.header("X-Api-Key"), QByteArrayLiteral("secret"));
        QCOMPARE(captured.body, QByteArrayLiteral(R"({"model":"m"})"));
    }

    void unknownPathIs404AndFallbackAnswers()
    {
        LoopbackHttpServer server;
        QVERIFY(server.start());
        QNetworkAccessManager nam;
        std::unique_ptr<QNetworkReply> reply(waitFor(nam.get(QNetworkRequest(server.url(QStringLiteral("/nothing"))))));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
        server.setFallback([](const LoopbackHttpServer::Request &r) { return LoopbackHttpServer::Response::text(r.path); });
        reply.reset(waitFor(nam.get(QNetworkRequest(server.url(QStringLiteral("/echo/me"))))));
        QCOMPARE(reply->readAll(), QByteArrayLiteral("/echo/me"));
        QCOMPARE(server.requestCount("/echo/me"), 1);
    }

    void chunksArriveOneByOne()
    {
        LoopbackHttpServer server;
        QVERIFY(server.start());
        LoopbackHttpServer::Response streamed;
        streamed.headers = {{"Content-Type", "application/x-ndjson"}};
        streamed.chunks = {{"{\"response\":\"Hel\"}\n", 0}, {"{\"response\":\"lo\"}\n", 150}, {"{\"done\":true}\n", 150}};
        server.route("POST", "/api/generate", streamed);
        QNetworkAccessManager nam;
        QNetworkReply *reply = nam.post(QNetworkRequest(server.url(QStringLiteral("/api/generate"))), QByteArray("{}"));
        QList<QByteArray> pieces;
        connect(reply, &QNetworkReply::readyRead, this, [&] { pieces << reply->readAll(); });
        waitFor(reply);
        QVERIFY2(pieces.size() >= 2, "the body must not arrive in one piece");
        QCOMPARE(pieces.join(), QByteArray("{\"response\":\"Hel\"}\n{\"response\":\"lo\"}\n{\"done\":true}\n"));
        delete reply;
    }

    void hangingRouteTimesOutAndDropCloses()
    {
        LoopbackHttpServer server;
        QVERIFY(server.start());
        LoopbackHttpServer::Response hang;
        hang.hang = true;
        server.route("GET", "/api/tags", hang);
        LoopbackHttpServer::Response drop;
        drop.dropConnection = true;
        server.route("GET", "/drop", drop);
        QNetworkAccessManager nam;
        QNetworkRequest request(server.url(QStringLiteral("/api/tags")));
        request.setTransferTimeout(200);
        std::unique_ptr<QNetworkReply> reply(waitFor(nam.get(request)));
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
        reply.reset(waitFor(nam.get(QNetworkRequest(server.url(QStringLiteral("/drop"))))));
        QVERIFY(reply->error() != QNetworkReply::NoError);
    }

    void handlerSeesRequest()
    {
        LoopbackHttpServer server;
        QVERIFY(server.start());
        server.route("GET", "/file", [](const LoopbackHttpServer::Request &r) {
            LoopbackHttpServer::Response response = LoopbackHttpServer::Response::text("0123456789");
            if (r.header("range") == "bytes=4-") {
                response.status = 206;
                response.body = "456789";
            }
            return response;
        });
        QNetworkAccessManager nam;
        QNetworkRequest request(server.url(QStringLiteral("/file")));
        request.setRawHeader("Range", "bytes=4-");
        std::unique_ptr<QNetworkReply> reply(waitFor(nam.get(request)));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 206);
        QCOMPARE(reply->readAll(), QByteArrayLiteral("456789"));
    }
};

CORVEL_TEST_GUILESS_MAIN(TestLoopbackHttpServer)
#include "tst_loopbackhttpserver.moc"
