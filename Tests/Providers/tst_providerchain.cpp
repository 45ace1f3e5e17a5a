// The summary service over the real provider clients, against loopback stand-ins for the
// two cloud services (behind TLS) and the local server: each provider's success, its
// messages and the fallback it takes.
#include "ClaudeClient.h"
#include "GeminiClient.h"
#include "LoopbackHttpServer.h"
#include "OllamaHttpClient.h"
#include "ProviderTestServers.h"
#include "SummaryFakes.h"
#include "TestEnvironment.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using namespace std::chrono_literals;

namespace {

enum class Cloud { answer, noText, notJson, error401, error429, hang, untrusted, plainHttp };
enum class Local { down, streams, movedPath, error500, stalls, emptyStream, oversizedLine };
using Source = SummarySource;

const QString cloudText = QStringLiteral("### Summary\nBudget approved.");
const QString dateLine = QStringLiteral("**Date:** 05.03.2025 14:07\n\n");

QByteArray ollamaLine(const QString &piece, bool done = false)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("response"), piece}, {QStringLiteral("done"), done}})
               .toJson(QJsonDocument::Compact)
           + '\n';
}

LoopbackHttpServer::Response cloudResponse(Cloud cloud, LLMProvider provider)
{
    using R = LoopbackHttpServer::Response;
    const QByteArray text = QJsonDocument(QJsonObject{{QStringLiteral("text"), cloudText}}).toJson(QJsonDocument::Compact);
    switch (cloud) {
    case Cloud::answer:
        return R::json(provider == LLMProvider::claude
                           ? R"({"id":"msg_1","type":"message","role":"assistant","content":[)" + text + "]}"
                           : R"({"candidates":[{"content":{"role":"model","parts":[)" + text + "]}}]}");
    case Cloud::noText: return R::json(provider == LLMProvider::claude ? R"({"content":[]})" : R"({"candidates":[]})");
    case Cloud::notJson: return R::text("<html>proxy page</html>", 200, "text/html");
    case Cloud::error401:
        return R::json(R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})", 401);
    case Cloud::error429: return R::text("", 429);
    case Cloud::hang: {
        R response;
        response.hang = true;
        return response;
    }
    default: return R::json("{}", 404);
    }
}

Source sourceOf(const std::optional<QString> &summary)
{
    return summarySource(
        summary, [](const QString &text) { return text == dateLine + cloudText; },
        [](const QString &text) { return text == dateLine + QStringLiteral("Hallo Welt"); });
}

} // namespace

Q_DECLARE_METATYPE(Cloud)
Q_DECLARE_METATYPE(Local)
Q_DECLARE_METATYPE(Source)

class TestProviderChain : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::optional<TestCertificate> m_trusted;
    std::optional<TestCertificate> m_untrusted;

private Q_SLOTS:
    void initTestCase()
    {
        m_trusted = makeSelfSignedCertificate(m_dir.path(), QStringLiteral("trusted"));
        m_untrusted = makeSelfSignedCertificate(m_dir.path(), QStringLiteral("untrusted"));
        if (!m_trusted || !m_untrusted)
            return;
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificate(m_trusted->certificate);
        QSslConfiguration::setDefaultConfiguration(configuration);
    }

    void chain_data()
    {
        QTest::addColumn<LLMProvider>("provider");
        QTest::addColumn<QString>("key");
        QTest::addColumn<Cloud>("cloud");
        QTest::addColumn<Local>("local");
        QTest::addColumn<Source>("source");
        QTest::addColumn<QString>("message"); // "-" for none; a trailing "…" matches a prefix
        QTest::addColumn<LLMProvider>("actual");
        QTest::addColumn<QStringList>("streamed");
        QTest::addColumn<bool>("cloudReached");

        using P = LLMProvider;
        const QString none = QStringLiteral("-");
        const QStringList nothing;
        const QStringList pieces{QStringLiteral("Hallo "), QStringLiteral("Welt")};
        const QString badKey = QStringLiteral("sk-ant-1\r\nx-injected: 1");
        const QString keyText = QStringLiteral("the API key contains a line break or another control character");

        QTest::newRow("claude answers") << P::claude << "sk" << Cloud::answer << Local::streams << Source::cloud << none << P::claude << nothing << true;
        QTest::newRow("gemini answers") << P::gemini << "g" << Cloud::answer << Local::down << Source::cloud << none << P::gemini << nothing << true;
        QTest::newRow("claude 401, ollama runs: no streaming")
            << P::claude << "sk" << Cloud::error401 << Local::streams << Source::ollama << "Claude API error: invalid x-api-key" << P::ollama << nothing << true;
        QTest::newRow("claude 401, no ollama") << P::claude << "sk" << Cloud::error401 << Local::down << Source::basic << "Claude API error: invalid x-api-key" << P::basicFormat << nothing << true;
        QTest::newRow("gemini 429 without body, no ollama") << P::gemini << "g" << Cloud::error429 << Local::down << Source::basic << "Gemini API error: HTTP 429" << P::basicFormat << nothing << true;
        QTest::newRow("claude 200 not JSON") << P::claude << "sk" << Cloud::notJson << Local::down << Source::basic << "Claude error: the answer is not valid JSON…" << P::basicFormat << nothing << true;
        QTest::newRow("gemini 200 without text: no message") << P::gemini << "g" << Cloud::noText << Local::streams << Source::ollama << none << P::ollama << nothing << true;
        QTest::newRow("claude time-out") << P::claude << "sk" << Cloud::hang << Local::down << Source::basic << "Claude error: The request timed out." << P::basicFormat << nothing << true;
        QTest::newRow("claude self-signed certificate") << P::claude << "sk" << Cloud::untrusted << Local::down << Source::basic << "Claude error: SSL handshake failed…" << P::basicFormat << nothing << false;
        QTest::newRow("gemini plain http address") << P::gemini << "g" << Cloud::plainHttp << Local::streams << Source::none << "Invalid Gemini API URL" << P::gemini << nothing << false;
        QTest::newRow("claude key with line break, ollama runs") << P::claude << badKey << Cloud::answer << Local::streams << Source::ollama << "Claude error: " + keyText << P::ollama << nothing << false;
        QTest::newRow("gemini key with tab, no ollama: basic, not on-device") << P::gemini << "g\tkey" << Cloud::answer << Local::down << Source::basic << "Gemini error: " + keyText << P::basicFormat << nothing << false;
        QTest::newRow("claude without key, ollama runs") << P::claude << "" << Cloud::answer << Local::streams << Source::ollama << "Claude API key not set" << P::ollama << nothing << false;
        QTest::newRow("gemini without key, no ollama") << P::gemini << "" << Cloud::answer << Local::down << Source::mlx << "Gemini API key not set" << P::mlx << nothing << false;
        QTest::newRow("claude fails, ollama stalls") << P::claude << "sk" << Cloud::error401 << Local::stalls << Source::extract << "Ollama error: The request timed out." << P::basicFormat << nothing << true;
        QTest::newRow("ollama streams") << P::ollama << "" << Cloud::answer << Local::streams << Source::ollama << none << P::ollama << pieces << false;
        QTest::newRow("ollama behind a proxy that moved its path") << P::ollama << "" << Cloud::answer << Local::movedPath << Source::ollama << none << P::ollama << pieces << false;
        QTest::newRow("ollama 500") << P::ollama << "" << Cloud::answer << Local::error500 << Source::extract << "Ollama HTTP error" << P::basicFormat << nothing << false;
        QTest::newRow("ollama stalls after a piece") << P::ollama << "" << Cloud::answer << Local::stalls << Source::extract << "Ollama error: The request timed out." << P::basicFormat << QStringList{"Hallo "} << false;
        QTest::newRow("ollama oversized line") << P::ollama << "" << Cloud::answer << Local::oversizedLine << Source::extract << "Ollama error: the server sent a line longer than 2097152 bytes" << P::basicFormat << QStringList{"Hallo "} << false;
        QTest::newRow("ollama empty stream") << P::ollama << "" << Cloud::answer << Local::emptyStream << Source::none << none << P::ollama << nothing << false;
        QTest::newRow("ollama not running") << P::ollama << "" << Cloud::answer << Local::down << Source::extract << "Ollama error: Connection refused" << P::basicFormat << nothing << false;
    }

    void chain()
    {
        QFETCH(LLMProvider, provider);
        QFETCH(QString, key);
        QFETCH(Cloud, cloud);
        QFETCH(Local, local);
        QFETCH(Source, source);
        QFETCH(QString, message);
        QFETCH(LLMProvider, actual);
        QFETCH(QStringList, streamed);
        QFETCH(bool, cloudReached);
        if (!m_trusted)
            QSKIP("no openssl tool to make the test certificates");

        LoopbackHttpServer backend;
        QVERIFY(backend.start());
        TlsFront front;
        QVERIFY(front.start(cloud == Cloud::untrusted ? *m_untrusted : *m_trusted, backend.port()));
        const QString cloudBase = cloud == Cloud::plainHttp ? backend.baseUrl().toString() : front.baseUrl();
        const QByteArray cloudPath = provider == LLMProvider::gemini ? "/v1beta/models/gemini-2.5-flash:generateContent" : "/v1/messages";
        backend.route("POST", cloudPath, cloudResponse(cloud, provider));

        LoopbackHttpServer ollama;
        QVERIFY(ollama.start());
        ollama.route("GET", "/api/tags", LoopbackHttpServer::Response::json(R"({"models":[{"name":"llama3.2:3b"}]})"));
        LoopbackHttpServer::Response generation;
        generation.headers = {{"Content-Type", "application/x-ndjson"}};
        switch (local) {
        case Local::down: break;
        case Local::streams:
        case Local::movedPath:
            generation.chunks = {{ollamaLine(QStringLiteral("Hallo ")), 0}, {ollamaLine(QStringLiteral("Welt")), 30},
                                 {ollamaLine(QString(), true), 30}};
            break;
        case Local::error500: generation = LoopbackHttpServer::Response::json(R"({"error":"model runner crashed"})", 500); break;
        case Local::stalls: generation.chunks = {{ollamaLine(QStringLiteral("Hallo ")), 0}, {ollamaLine(QStringLiteral("Welt")), 60000}}; break;
        case Local::emptyStream: generation.chunks = {{ollamaLine(QString(), true), 0}}; break;
        case Local::oversizedLine:
            generation.chunks = {{ollamaLine(QStringLiteral("Hallo ")), 0}, {QByteArray(OllamaHttpClient::maxLineBytes + 10, '{'), 0}};
            break;
        }
        if (local == Local::movedPath) {
            // A reverse proxy that moved its path sends the old one on, method and body kept.
            LoopbackHttpServer::Response moved = LoopbackHttpServer::Response::text("", 307);
            moved.headers = {{"Location", "/moved/api/generate"}};
            ollama.route("POST", "/api/generate", moved);
            ollama.route("POST", "/moved/api/generate", generation);
        } else {
            ollama.route("POST", "/api/generate", generation);
        }
        QString ollamaBase = ollama.baseUrl().toString();
        if (local == Local::down) {
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
            ollamaBase = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
        }

        ServiceFixture f;
        f.onDevice->loaded = true;
        f.secrets->items.insert(provider == LLMProvider::gemini ? QStringLiteral("geminiApiKey") : QStringLiteral("claudeApiKey"), key);
        LLMServiceDependencies deps;
        deps.defaults = f.defaults.get();
        deps.secrets = f.secrets;
        const CloudHttpClient::Config cloudConfig{cloudBase, 2s};
        deps.claude = std::make_shared<ClaudeClient>(cloudConfig);
        deps.gemini = std::make_shared<GeminiClient>(cloudConfig);
        deps.ollama = std::make_shared<OllamaHttpClient>(OllamaHttpClient::Config{2s, 1500ms});
        deps.onDevice = f.onDevice;
        deps.now = [] { return QDateTime(QDate(2025, 3, 5), QTime(14, 7)); };
        deps.ollamaBaseURL = ollamaBase;
        LLMService service(std::move(deps));
        QTRY_VERIFY(service.isProviderChoiceMade());
        service.setSelectedProvider(provider);

        QStringList shown;
        QStringList *into = &shown;
        const std::optional<QString> summary = QCoro::waitFor(service.generateSummary(
            QStringLiteral("Wir haben den Plan besprochen. Anna liefert den Bericht."),
            QStringLiteral("[00:01] Wir haben den Plan besprochen."), QStringLiteral("Weekly"),
            QStringLiteral("Budget freigeben."), QString(), [into](const QString &piece) { into->append(piece); }));

        QCOMPARE(sourceOf(summary), source);
        if (message == QLatin1String("-"))
            QCOMPARE(service.errorMessage(), std::nullopt);
        else if (message.endsWith(QChar(0x2026)))
            QVERIFY2(service.errorMessage().value_or(QString()).startsWith(message.chopped(1)),
                     qPrintable(service.errorMessage().value_or(QStringLiteral("(none)"))));
        else
            QCOMPARE(service.errorMessage().value_or(QStringLiteral("(none)")), message);
        QCOMPARE(service.actualProviderUsed(), std::optional<LLMProvider>(actual));
        QCOMPARE(shown, streamed);
        QCOMPARE(backend.requestCount(cloudPath), cloudReached ? 1 : 0);
        if (cloudReached) {
            // The service's own prompt went out, with the meeting's texts in it.
            const QJsonObject body = QJsonDocument::fromJson(backend.lastRequest().body).object();
            const QString prompt = provider == LLMProvider::claude
                ? body[QStringLiteral("messages")][0][QStringLiteral("content")].toString()
                : body[QStringLiteral("contents")][0][QStringLiteral("parts")][0][QStringLiteral("text")].toString();
            QVERIFY(prompt.contains(QStringLiteral("USER NOTES:\nBudget freigeben.")));
            QVERIFY(prompt.contains(QStringLiteral("[00:01] Wir haben den Plan besprochen.")));
        }
        if (source == Source::ollama || local == Local::stalls || local == Local::emptyStream) {
            const QJsonObject body = QJsonDocument::fromJson(ollama.lastRequest().body).object();
            QCOMPARE(body[QStringLiteral("model")].toString(), QStringLiteral("llama3.2:3b"));
            QCOMPARE(body[QStringLiteral("options")][QStringLiteral("num_ctx")].toInt(), 8192);
        }
    }

    void ollamaBehindAPassword_data()
    {
        QTest::addColumn<bool>("listGuarded");
        QTest::addColumn<QString>("password");
        QTest::addColumn<Source>("source");
        QTest::addColumn<QString>("message"); // "-" for none
        const QString none = QStringLiteral("-");
        QTest::newRow("only the generation guarded") << false << "s3cret" << Source::ollama << none;
        QTest::newRow("the model list guarded too") << true << "s3cret" << Source::ollama << none;
        // The server's 401 is the message, not a connection that seems lost.
        QTest::newRow("wrong password") << false << "wrong" << Source::extract << "Ollama HTTP error";
        QTest::newRow("wrong password, the model list guarded too")
            << true << "wrong" << Source::extract << "Ollama HTTP error";
    }

    // A proxy on this machine guards the server with a password given in the Ollama address.
    // The model list goes first on the same client before every summary, and a second summary
    // follows one already answered: each POST still answers its own challenge, once.
    void ollamaBehindAPassword()
    {
        QFETCH(bool, listGuarded);
        QFETCH(QString, password);
        QFETCH(Source, source);
        QFETCH(QString, message);

        LoopbackHttpServer ollama;
        QVERIFY(ollama.start());
        ollama.route("GET", "/api/tags", LoopbackHttpServer::Response::json(R"({"models":[{"name":"llama3.2:3b"}]})"));
        LoopbackHttpServer::Response generation;
        generation.headers = {{"Content-Type", "application/x-ndjson"}};
        generation.chunks = {{ollamaLine(QStringLiteral("Hallo ")), 0}, {ollamaLine(QStringLiteral("Welt"), true), 0}};
        ollama.route("POST", "/api/generate", generation);
        ollama.requireBasicAuth("/api/generate", "reader", "s3cret");
        if (listGuarded)
            ollama.requireBasicAuth("/api/tags", "reader", "s3cret");
        const QByteArray given = "Basic " + ("reader:" + password.toUtf8()).toBase64();

        ServiceFixture f;
        LLMServiceDependencies deps;
        deps.defaults = f.defaults.get();
        deps.secrets = f.secrets;
        deps.claude = std::make_shared<ClaudeClient>(CloudHttpClient::Config{QString()});
        deps.gemini = std::make_shared<GeminiClient>(CloudHttpClient::Config{QString()});
        deps.ollama = std::make_shared<OllamaHttpClient>(OllamaHttpClient::Config{2s, 2s});
        deps.onDevice = f.onDevice;
        deps.now = [] { return QDateTime(QDate(2025, 3, 5), QTime(14, 7)); };
        deps.ollamaBaseURL = QStringLiteral("http://reader:%1@127.0.0.1:%2").arg(password).arg(ollama.port());
        LLMService service(std::move(deps));
        QTRY_VERIFY(service.isProviderChoiceMade());
        service.setSelectedProvider(LLMProvider::ollama);

        for (int round = 1; round <= 2; ++round) {
            ollama.clearRequests();
            const std::optional<QString> summary =
                QCoro::waitFor(service.generateSummary(QStringLiteral("Wir haben den Plan besprochen."), QString(),
                                                       QStringLiteral("Weekly"), QString(), QString(), {}));
            QCOMPARE(sourceOf(summary), source);
            QCOMPARE(service.errorMessage().value_or(QStringLiteral("-")), message);
            // The list is answered before the summary, with or without its own challenge.
            QVERIFY(ollama.requestCount("/api/tags") >= 1);
            QList<LoopbackHttpServer::Request> posts;
            for (const LoopbackHttpServer::Request &request : ollama.requests()) {
                if (request.path == "/api/generate")
                    posts.append(request);
            }
            QCOMPARE(posts.size(), 2);
            QVERIFY(posts[0].header("Authorization").isEmpty());
            QCOMPARE(posts[1].header("Authorization"), given);
            QCOMPARE(posts[1].body, posts[0].body);
        }
    }

    // Through the service: each piece reaches the caller before the next one is written.
    void ollamaPiecesReachTheCallerAsTheyArrive()
    {
        StreamServer server;
        QVERIFY(server.start());
        ServiceFixture f;
        LLMServiceDependencies deps;
        deps.defaults = f.defaults.get();
        deps.secrets = f.secrets;
        deps.claude = std::make_shared<ClaudeClient>(CloudHttpClient::Config{QString()});
        deps.gemini = std::make_shared<GeminiClient>(CloudHttpClient::Config{QString()});
        deps.ollama = std::make_shared<OllamaHttpClient>();
        deps.onDevice = f.onDevice;
        deps.ollamaBaseURL = server.baseUrl();
        LLMService service(std::move(deps));
        const QByteArray tags = R"({"models":[{"name":"llama3.2:3b"}]})";
        QTRY_VERIFY(server.hasRequest());
        QCOMPARE(server.requestLine(), QByteArray("GET /api/tags HTTP/1.1"));
        server.sendWhole(tags);
        QTRY_VERIFY(service.isProviderChoiceMade());
        QCOMPARE(service.selectedProvider(), LLMProvider::ollama);

        QStringList shown;
        QStringList *into = &shown;
        std::optional<std::optional<QString>> summary;
        auto request = service
                           .generateSummary(QStringLiteral("t"), QString(), QStringLiteral("m"), QString(), QString(),
                                            [into](const QString &piece) { into->append(piece); })
                           .then([&summary](std::optional<QString> s) { summary = s; });
        QTRY_VERIFY(server.connections() == 2 && server.hasRequest());
        QCOMPARE(server.requestLine(), QByteArray("GET /api/tags HTTP/1.1"));
        server.sendWhole(tags);
        QTRY_VERIFY(server.connections() == 3 && server.hasRequest());
        QCOMPARE(server.requestLine(), QByteArray("POST /api/generate HTTP/1.1"));
        server.sendHead();
        server.sendChunk(ollamaLine(QStringLiteral("Hallo ")));
        QTRY_COMPARE(shown, QStringList{QStringLiteral("Hallo ")});
        QVERIFY(!summary);
        server.sendChunk(ollamaLine(QStringLiteral("Welt")));
        QTRY_COMPARE(shown, (QStringList{QStringLiteral("Hallo "), QStringLiteral("Welt")}));
        QVERIFY(!summary);
        server.sendChunk(ollamaLine(QString(), true));
        QTRY_VERIFY(summary.has_value());
        QVERIFY(summary->has_value());
        QVERIFY(summary->value().endsWith(QStringLiteral("\n\nHallo Welt")));
        QCOMPARE(service.errorMessage(), std::nullopt);
        server.finish();
    }
};

CORVEL_TEST_GUILESS_MAIN(TestProviderChain)
#include "tst_providerchain.moc"
