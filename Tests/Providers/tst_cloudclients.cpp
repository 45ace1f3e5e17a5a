/*
 * Drives the Claude and Gemini clients over real loopback connections and checks both what they
 * send and how they turn an answer into a CloudReply. A test stores an answer on the plain HTTP
 * backend, lets a client call generate() through a TLS front that forwards to that backend, then
 * compares the reply with the requests the backend recorded. One front's certificate is added to
 * the process-wide trusted ones and the other's is not, so the same backend serves the good path
 * and the refused handshake. initTestCase() has to start the servers first, because tests and even
 * data rows ask them for their addresses.
 */
#include "ClaudeClient.h"
#include "GeminiClient.h"
#include "LoopbackHttpServer.h"
#include "ProviderTestServers.h"
#include "TestEnvironment.h"
#include "UserDefaults.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

using namespace std::chrono_literals;

// Lets the status travel through QVariant as a test data column. The macro has to stand at global
// scope, ahead of the addColumn and QFETCH uses.
Q_DECLARE_METATYPE(CloudReply::Status)

namespace {

// These paths serve both as the routes on the backend and as the expected request paths. The
// Gemini path contains the model name, whereas Claude's model is checked in the request body.
const QByteArray claudePath = "/v1/messages";
const QByteArray geminiPath = "/v1beta/models/gemini-2.5-flash:generateContent";

// Answers in the shape the two services send them.
const QByteArray claudeAnswer = R"({"id":"msg_01XFDUDYJgAACzvnptvVoYEL","type":"message","role":"assistant",
"model":"claude-sonnet-4-6","content":[{"type":"text","text":"### Summary\nBudget approved."},
{"type":"text","text":"a second block"}],"stop_reason":"end_turn","stop_sequence":null,
"usage":{"input_tokens":2095,"output_tokens":503}})";
const QByteArray geminiAnswer = R"({"candidates":[{"content":{"parts":[{"text":"### Summary\nBudget approved."},
{"text":"a second part"}],"role":"model"},"finishReason":"STOP","index":0},
{"content":{"parts":[{"text":"another candidate"}],"role":"model"}}],
"usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":5,"totalTokenCount":15},"modelVersion":"gemini-2.5-flash"})";

// Comparing parsed objects ignores key order and white space. A body that is not a JSON object
// becomes an empty object, which cannot equal the filled one a test expects.
QJsonObject jsonOf(const QByteArray &body)
{
    return QJsonDocument::fromJson(body).object();
}

} // namespace

// Qt Test runs the private slots in the order of their declaration and calls a slot once per row
// of its _data sibling. Members are destroyed in reverse order, so both fronts go before the
// backend they forward to, and the directory goes last.
class TestCloudClients : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    LoopbackHttpServer m_backend;
    TlsFront m_trusted;   // its certificate is added to the trusted ones
    TlsFront m_untrusted; // a self-signed certificate nobody trusts
    // Becomes true as the last step of initTestCase(), so it means that both certificates were
    // made and both fronts are listening.
    bool m_haveTls = false;

    // Every name other than "claude" yields the Gemini client, and pathOf() follows the same rule;
    // a third provider needs a branch in both. The base type is returned because tests also call
    // endpoint().
    std::unique_ptr<CloudHttpClient> client(const QString &provider, const QString &base,
                                            std::chrono::milliseconds timeout = 10s)
    {
        const CloudHttpClient::Config config{base, timeout};
        if (provider == QLatin1String("claude"))
            return std::make_unique<ClaudeClient>(config);
        return std::make_unique<GeminiClient>(config);
    }
    static QByteArray pathOf(const QString &provider) { return provider == QLatin1String("claude") ? claudePath : geminiPath; }

    void requireTls()
    {
        if (!m_haveTls)
            QSKIP("no openssl tool to make the test certificates");
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_backend.start());
        const std::optional<TestCertificate> trusted = makeSelfSignedCertificate(m_dir.path(), QStringLiteral("trusted"));
        const std::optional<TestCertificate> untrusted = makeSelfSignedCertificate(m_dir.path(), QStringLiteral("untrusted"));
        // Without certificates the setup ends early but does not fail. The fronts then stay
        // unstarted and m_haveTls stays false, while the backend already runs for tests that use
        // plain HTTP.
        if (!trusted || !untrusted)
            return;
        // Certificate checks stay on: the test trusts its own certificate the way a system
        // trusts a certificate authority.
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificate(trusted->certificate);
        // The default configuration is shared by the whole process, so clients pick it up without
        // a special setting. The second certificate is left out on purpose:
        // selfSignedCertificateFails() depends on it.
        QSslConfiguration::setDefaultConfiguration(configuration);
        QVERIFY(m_trusted.start(*trusted, m_backend.port()));
        // Both fronts lead to the same backend, so a request that slipped through the untrusted
        // one would show up in m_backend.requests().
        QVERIFY(m_untrusted.start(*untrusted, m_backend.port()));
        m_haveTls = true;
    }

    // Runs before every data row too, so the checks for exactly one request or for none count just
    // the current row.
    void init() { m_backend.clearRequests(); }

    void exactRequest_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QByteArray>("keyHeader");
        QTest::addColumn<QByteArray>("expectedBody");
        QTest::newRow("claude") << "claude" << QByteArray("x-api-key")
                                << QByteArray(R"({"model":"claude-sonnet-4-6","max_tokens":4096,
                                   "messages":[{"role":"user","content":"Prompt \u0022quoted\u0022\nÄnderung 🙂"}]})");
        QTest::newRow("gemini") << "gemini" << QByteArray("x-goog-api-key")
                                << QByteArray(R"({"contents":[{"parts":[{"text":"Prompt \u0022quoted\u0022\nÄnderung 🙂"}]}],
                                   "generationConfig":{"temperature":0.7,"maxOutputTokens":4096}})");
    }

    // Sends one prompt and inspects the recorded request piece by piece: address, headers, then
    // body. The canned answer only has to be good enough to end the call with a normal status.
    void exactRequest()
    {
        requireTls();
        QFETCH(QString, provider);
        QFETCH(QByteArray, keyHeader);
        QFETCH(QByteArray, expectedBody);
        m_backend.route("POST", pathOf(provider), LoopbackHttpServer::Response::json(provider == "claude" ? claudeAnswer : geminiAnswer));
        // Spaces and umlauts are allowed in a key and have to arrive as UTF-8 bytes, Ä as C3 84
        // for example. Keys that must be refused are in keyWithControlCharactersIsRefused_data().
        const QString key = QStringLiteral("sk-ant ÄÖ key");
        // waitFor() runs an event loop until the reply is there. The temporary client lives until
        // the end of the full statement, so it outlasts its request.
        const CloudReply reply = QCoro::waitFor(client(provider, m_trusted.baseUrl())->generate(
            QStringLiteral("Prompt \"quoted\"\nÄnderung 🙂"), key));
        QCOMPARE(reply.status, CloudReply::Status::answer);
        // Exactly one request also rules out a silent second attempt.
        QCOMPARE(m_backend.requests().size(), 1);
        const LoopbackHttpServer::Request request = m_backend.lastRequest();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, pathOf(provider));
        QVERIFY(request.query.isEmpty()); // the key never travels in the address
        QCOMPARE(request.header("content-type"), QByteArray("application/json"));
        QCOMPARE(request.header(keyHeader), key.toUtf8());
        // The version header has to be present for Claude and absent for Gemini, so both sides of
        // the comparison are booleans.
        QCOMPARE(request.headers.contains("anthropic-version"), provider == "claude");
        if (provider == "claude")
            QCOMPARE(request.header("anthropic-version"), QByteArray("2023-06-01"));
        // The other service's key header must not appear, or the key would be sent under two
        // names.
        QVERIFY(!request.headers.contains(provider == "claude" ? "x-goog-api-key" : "x-api-key"));
        QCOMPARE(jsonOf(request.body), jsonOf(expectedBody));
        // jsonOf() drops white space, so this is the check on the formatting itself. It also shows
        // that the line feed in the prompt travels as an escape.
        QVERIFY(!request.body.contains('\n')); // compact
    }

    // The rows draw the borders between four results: text found, valid JSON without text in the
    // expected place, a 200 body that is not JSON, and a status other than 200.
    void answers_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<CloudReply::Status>("expected");
        QTest::addColumn<QString>("text");       // answer text, or the start of the description
        QTest::addColumn<QString>("message");    // service message; "-" for none
        using S = CloudReply::Status;
        // A marker rather than an empty string, so a missing service message can be told apart
        // from one that is present but empty.
        const QString none = QStringLiteral("-");
        const QString summary = QStringLiteral("### Summary\nBudget approved.");
        // The recorded answers carry further blocks, parts and candidates. Their texts must not be
        // appended, so the expected text is the first one alone.
        QTest::newRow("claude answer, first block only") << "claude" << 200 << claudeAnswer << S::answer << summary << none;
        QTest::newRow("gemini answer, first candidate and part") << "gemini" << 200 << geminiAnswer << S::answer << summary << none;
        // A present but empty string counts as an answer; noAnswer is kept for text that is
        // missing or of the wrong type.
        QTest::newRow("claude empty text is an answer") << "claude" << 200 << QByteArray(R"({"content":[{"type":"text","text":""}]})") << S::answer << "" << none;
        QTest::newRow("gemini empty text is an answer") << "gemini" << 200 << QByteArray(R"({"candidates":[{"content":{"parts":[{"text":""}]}}]})") << S::answer << "" << none;
        // The second block does have text, but the client must not search on past the first one.
        QTest::newRow("claude first block without text") << "claude" << 200 << QByteArray(R"({"content":[{"type":"tool_use","id":"x"},{"type":"text","text":"late"}]})") << S::noAnswer << "" << none;
        QTest::newRow("claude empty content") << "claude" << 200 << QByteArray(R"({"content":[]})") << S::noAnswer << "" << none;
        QTest::newRow("claude content not an array") << "claude" << 200 << QByteArray(R"({"content":"text"})") << S::noAnswer << "" << none;
        QTest::newRow("claude text not a string") << "claude" << 200 << QByteArray(R"({"content":[{"text":42}]})") << S::noAnswer << "" << none;
        // This is valid JSON of the wrong shape, hence noAnswer. The HTML and the empty body
        // further down do not parse at all, hence failed.
        QTest::newRow("claude top level an array") << "claude" << 200 << QByteArray(R"([{"content":[{"text":"x"}]}])") << S::noAnswer << "" << none;
        QTest::newRow("gemini no candidates") << "gemini" << 200 << QByteArray(R"({"candidates":[],"promptFeedback":{"blockReason":"SAFETY"}})") << S::noAnswer << "" << none;
        QTest::newRow("gemini candidate without content") << "gemini" << 200 << QByteArray(R"({"candidates":[{"finishReason":"SAFETY"}]})") << S::noAnswer << "" << none;
        QTest::newRow("gemini parts empty") << "gemini" << 200 << QByteArray(R"({"candidates":[{"content":{"parts":[]}}]})") << S::noAnswer << "" << none;
        QTest::newRow("claude 200 not JSON") << "claude" << 200 << QByteArray("<html>gateway</html>") << S::failed << "the answer is not valid JSON" << none;
        QTest::newRow("gemini 200 empty body") << "gemini" << 200 << QByteArray() << S::failed << "the answer is not valid JSON" << none;
        // The status is judged before the body: the same bytes that give an answer with 200 are an
        // error with 201. They hold no error message, so none is reported.
        QTest::newRow("claude 201 well-formed is an error") << "claude" << 201 << claudeAnswer << S::httpError << "" << none;
        QTest::newRow("claude 401 recorded error") << "claude" << 401
            << QByteArray(R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})")
            << S::httpError << "" << "invalid x-api-key";
        QTest::newRow("claude 529 overloaded") << "claude" << 529
            << QByteArray(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})")
            << S::httpError << "" << "Overloaded";
        QTest::newRow("gemini 400 recorded error") << "gemini" << 400
            << QByteArray(R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT"}})")
            << S::httpError << "" << "API key not valid. Please pass a valid API key.";
        // An error status is reported even when the body is empty, is HTML or has a message of the
        // wrong type; just the service message is then missing.
        QTest::newRow("gemini 429 no body") << "gemini" << 429 << QByteArray() << S::httpError << "" << none;
        QTest::newRow("gemini 500 html") << "gemini" << 500 << QByteArray("<h1>Internal</h1>") << S::httpError << "" << none;
        QTest::newRow("claude 503 message not a string") << "claude" << 503 << QByteArray(R"({"error":{"message":7}})") << S::httpError << "" << none;
        QTest::newRow("claude 204 no content") << "claude" << 204 << QByteArray() << S::httpError << "" << none;
    }

    void answers()
    {
        requireTls();
        QFETCH(QString, provider);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(CloudReply::Status, expected);
        QFETCH(QString, text);
        QFETCH(QString, message);
        m_backend.route("POST", pathOf(provider), LoopbackHttpServer::Response::json(body, status));
        const CloudReply reply = QCoro::waitFor(client(provider, m_trusted.baseUrl())->generate(QStringLiteral("p"), QStringLiteral("k")));
        QCOMPARE(reply.status, expected);
        // The statuses are known to be equal here, so the switch picks the fields that are
        // meaningful for this result. For noAnswer the status is the whole check.
        switch (expected) {
        case CloudReply::Status::answer: QCOMPARE(reply.text, text); break;
        // A prefix is compared because the description may go on with details after the fixed
        // words.
        case CloudReply::Status::failed: QVERIFY2(reply.description.startsWith(text), qPrintable(reply.description)); break;
        case CloudReply::Status::httpError:
            QCOMPARE(reply.httpStatus, status);
            QCOMPARE(reply.serviceMessage.value_or(QStringLiteral("-")), message);
            break;
        default: break;
        }
    }

    void keyWithControlCharactersIsRefused_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("key");
        // Written unchanged into a header, the line feed would end the key's line and turn the
        // rest into a header of its own.
        QTest::newRow("claude line feed") << "claude" << QStringLiteral("sk-ant\nX-Injected: 1");
        QTest::newRow("claude carriage return") << "claude" << QStringLiteral("sk-ant\r\n");
        QTest::newRow("gemini tab") << "gemini" << QStringLiteral("AIza\tkey");
        QTest::newRow("gemini nul") << "gemini" << QStringLiteral("AIza") + QChar(0) + QStringLiteral("key");
        // The hex escape ends at the k because that is no hex digit. A letter from a to f in its
        // place would become part of the character code.
        QTest::newRow("gemini delete") << "gemini" << QStringLiteral("AIza\x7fkey");
        // U+2028 is a line separator outside ASCII, so refusing codes below 0x20 would not be
        // enough to catch it.
        QTest::newRow("claude line separator") << "claude" << QStringLiteral("sk") + QChar(0x2028) + QStringLiteral("ant");
    }

    void keyWithControlCharactersIsRefused()
    {
        requireTls();
        QFETCH(QString, provider);
        QFETCH(QString, key);
        // The route exists so that a key that got through would show: Claude would report an
        // answer and Gemini noAnswer, not the failed status expected below.
        m_backend.route("POST", pathOf(provider), LoopbackHttpServer::Response::json(claudeAnswer));
        const CloudReply reply = QCoro::waitFor(client(provider, m_trusted.baseUrl())->generate(QStringLiteral("p"), key));
        QCOMPARE(reply.status, CloudReply::Status::failed);
        QVERIFY(!reply.description.isEmpty());
        QVERIFY(!reply.description.contains(key)); // the key is never quoted
        QVERIFY(m_backend.requests().isEmpty()); // nothing was sent
    }

    // The kind selects how the server misbehaves. An empty description means that the wording is
    // left open and just has to be non-empty.
    void transferFailures_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("description");
        QTest::newRow("claude time-out") << "claude" << "hang" << "The request timed out.";
        QTest::newRow("gemini time-out") << "gemini" << "hang" << "The request timed out.";
        QTest::newRow("claude trickles past the deadline") << "claude" << "trickle" << "The request timed out.";
        QTest::newRow("gemini trickles past the deadline") << "gemini" << "trickle" << "The request timed out.";
        QTest::newRow("claude dropped connection") << "claude" << "drop" << "";
        QTest::newRow("gemini nothing listening") << "gemini" << "closed" << "Connection refused";
    }

    void transferFailures()
    {
        requireTls();
        QFETCH(QString, provider);
        QFETCH(QString, kind);
        QFETCH(QString, description);
        // One byte a second keeps the connection from falling silent for the time-out.
        const bool trickle = kind == QLatin1String("trickle");
        LoopbackHttpServer::Response response = trickle
            ? LoopbackHttpServer::Response::trickle(provider == QLatin1String("claude") ? claudeAnswer : geminiAnswer, 1000)
            : LoopbackHttpServer::Response();
        response.hang = kind == QLatin1String("hang");
        response.dropConnection = kind == QLatin1String("drop");
        m_backend.route("POST", pathOf(provider), response);
        QString base = m_trusted.baseUrl();
        if (kind == QLatin1String("closed")) {
            // Listening on port 0 takes a free port, and closing leaves a port with no listener.
            // The number has to be read before close(), which resets it.
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
            base = QStringLiteral("https://127.0.0.1:%1").arg(closed.serverPort());
            closed.close();
        }
        // With a byte every 1000 ms, a limit on silence of 2500 ms would not be reached. The
        // expected time-out therefore proves that the limit covers the whole transfer, here after
        // about two bytes.
        const CloudReply reply = QCoro::waitFor(client(provider, base, trickle ? 2500ms : 300ms)->generate(QStringLiteral("p"), QStringLiteral("k")));
        QCOMPARE(reply.status, CloudReply::Status::failed);
        QVERIFY(!reply.description.isEmpty());
        if (!description.isEmpty())
            QCOMPARE(reply.description, description);
    }

    // A server that sends more than the cap and holds the connection open is cut off at
    // the cap, long before the deadline would end the request.
    void answerIsCutAtItsCap_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::newRow("claude") << "claude";
        QTest::newRow("gemini") << "gemini";
    }

    void answerIsCutAtItsCap()
    {
        requireTls();
        QFETCH(QString, provider);
        LoopbackHttpServer::Response endless;
        // The first chunk passes the cap by one byte and the next waits 600,000 ms, as long as the
        // client's own 600 s limit. An end within the 20 s allowed below can thus come only from
        // the cap.
        endless.chunks = {{QByteArray(CloudHttpClient::maxAnswerBytes + 1, ' '), 0}, {"{}", 600000}};
        m_backend.route("POST", pathOf(provider), endless);
        // Unlike the temporaries elsewhere, the client needs a name here: generate() returns while
        // the request is still running.
        const auto c = client(provider, m_trusted.baseUrl(), 600s);
        std::optional<CloudReply> reply;
        auto done = c->generate(QStringLiteral("p"), QStringLiteral("k")).then([&reply](CloudReply r) { reply = r; });
        QTRY_VERIFY_WITH_TIMEOUT(reply.has_value(), 20000);
        QCOMPARE(reply->status, CloudReply::Status::failed);
        QCOMPARE(reply->description, QStringLiteral("the answer is larger than %1 bytes").arg(CloudHttpClient::maxAnswerBytes));
    }

    void selfSignedCertificateFails()
    {
        requireTls();
        // One route is enough for both providers, since a failed handshake ends the connection
        // before a path is sent.
        m_backend.route("POST", claudePath, LoopbackHttpServer::Response::json(claudeAnswer));
        for (const QString &provider : {QStringLiteral("claude"), QStringLiteral("gemini")}) {
            // The counter runs on across providers, so each pass compares it with its own starting
            // value.
            const int failedBefore = m_untrusted.failedHandshakes();
            const CloudReply reply = QCoro::waitFor(client(provider, m_untrusted.baseUrl())->generate(QStringLiteral("p"), QStringLiteral("k")));
            QCOMPARE(reply.status, CloudReply::Status::failed);
            QVERIFY2(reply.description.contains(QStringLiteral("SSL"), Qt::CaseInsensitive), qPrintable(reply.description));
            // The client can report the failure before the front has noticed the broken handshake,
            // so this waits for the count to rise.
            QTRY_VERIFY(m_untrusted.failedHandshakes() > failedBefore);
        }
        QVERIFY(m_backend.requests().isEmpty()); // nothing got past the handshake
    }

    void addressMustBeHttps_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("base");
        // This address belongs to the running backend. A client that accepted plain HTTP would
        // reach it and leave a recorded request.
        QTest::newRow("claude plain http") << "claude" << m_backend.baseUrl().toString();
        QTest::newRow("gemini plain http") << "gemini" << m_backend.baseUrl().toString();
        QTest::newRow("claude no host") << "claude" << QStringLiteral("https://");
        QTest::newRow("gemini not an address") << "gemini" << QStringLiteral("https://exa mple.com");
        QTest::newRow("claude empty") << "claude" << QString();
    }

    void addressMustBeHttps()
    {
        QFETCH(QString, provider);
        QFETCH(QString, base);
        m_backend.route("POST", pathOf(provider), LoopbackHttpServer::Response::json(claudeAnswer));
        const auto c = client(provider, base);
        // The endpoint is already invalid before generate() is called. The call then has to answer
        // with invalidAddress, a status of its own apart from transfer failures.
        QVERIFY(!c->endpoint().isValid());
        const CloudReply reply = QCoro::waitFor(c->generate(QStringLiteral("p"), QStringLiteral("k")));
        QCOMPARE(reply.status, CloudReply::Status::invalidAddress);
        QVERIFY(m_backend.requests().isEmpty());
    }

    void baseAddressesAreSettings()
    {
        // Defaults: the real services.
        UserDefaults::standard().remove(CloudSettings::claudeBaseURLKey);
        // Stored addresses are removed first, as they would hide the built-in defaults compared
        // next.
        UserDefaults::standard().remove(CloudSettings::geminiBaseURLKey);
        // The cast reaches endpoint(), and it is unchecked, so it holds only while the factories
        // create a CloudHttpClient.
        QCOMPARE(static_cast<CloudHttpClient &>(*makeClaudeClient()).endpoint(),
                 QUrl(QStringLiteral("https://api.anthropic.com/v1/messages")));
        QCOMPARE(static_cast<CloudHttpClient &>(*makeGeminiClient()).endpoint(),
                 QUrl(QStringLiteral("https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-flash:generateContent")));

        requireTls();
        // One address ends in a slash and the other does not. Both have to join to a path with a
        // single slash, or the request would miss its route.
        UserDefaults::standard().setString(CloudSettings::claudeBaseURLKey, m_trusted.baseUrl() + QStringLiteral("/"));
        UserDefaults::standard().setString(CloudSettings::geminiBaseURLKey, m_trusted.baseUrl());
        m_backend.route("POST", claudePath, LoopbackHttpServer::Response::json(claudeAnswer));
        m_backend.route("POST", geminiPath, LoopbackHttpServer::Response::json(geminiAnswer));
        QCOMPARE(QCoro::waitFor(makeClaudeClient()->generate(QStringLiteral("p"), QStringLiteral("k"))).status, CloudReply::Status::answer);
        QCOMPARE(QCoro::waitFor(makeGeminiClient()->generate(QStringLiteral("p"), QStringLiteral("k"))).status, CloudReply::Status::answer);
        // Both clients talk to the same backend, so requests are counted per path.
        QCOMPARE(m_backend.requestCount(claudePath), 1);
        QCOMPARE(m_backend.requestCount(geminiPath), 1);
    }
};

// The moc output is included below because a class with Q_OBJECT is defined in this source file.
CORVEL_TEST_GUILESS_MAIN(TestCloudClients)
#include "tst_cloudclients.moc"
