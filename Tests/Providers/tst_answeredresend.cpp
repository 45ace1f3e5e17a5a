/*
 * Drives the Claude, Gemini and Ollama clients against a scripted loopback server and checks how
 * often a POST body arrives. Ollama reaches that server directly, the cloud clients through a TLS
 * front that relays to it, so one request log serves the checks for all three. A test sets its
 * routes, sends a prompt, waits for the reply, then compares the reply and the recorded requests
 * with what the row expects. Server and front are shared by the whole run, and init resets the log
 * and the password guards before each row.
 */
#include "ClaudeClient.h"
#include "GeminiClient.h"
#include "LoopbackHttpServer.h"
#include "OllamaHttpClient.h"
#include "ProviderTestServers.h"
#include "SendOnce.h"
#include "TestEnvironment.h"

#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QtTest>

using namespace std::chrono_literals;

namespace {

// The exact Authorization value the server side expects. The password holds a space on purpose:
// the address carries it percent-encoded, and the header must be built from the decoded form.
const QByteArray credentials = "Basic " + QByteArray("reader:s3cret word").toBase64();

// The given header replaces the whole header list of the text response, so it is the only one set
// here.
LoopbackHttpServer::Response withHeader(int status, const QByteArray &name, const QByteArray &value,
                                        const QByteArray &body = {})
{
    LoopbackHttpServer::Response response = LoopbackHttpServer::Response::text(body, status);
    response.headers = {{name, value}};
    return response;
}

} // namespace

// A POST goes out again only when the server answered the sending before: a redirect the
// same-origin policy follows with the body (307, 308) and a challenge answered with the
// credentials in the address. A lost answer is still never followed by the body again.
class TestAnsweredResend : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    LoopbackHttpServer m_backend;
    TlsFront m_front;
    // Stays false when no certificate could be made; rows for the cloud clients then skip, while
    // the Ollama rows still run.
    bool m_haveTls = false;

    // These must be the paths the clients really request, since routes and arrivals match on them.
    // A provider name other than the two cloud ones falls through to the Ollama path, here and in
    // answer().
    static QByteArray pathOf(const QString &provider)
    {
        if (provider == QLatin1String("claude"))
            return "/v1/messages";
        if (provider == QLatin1String("gemini"))
            return "/v1beta/models/gemini-2.5-flash:generateContent";
        return "/api/generate";
    }

    static LoopbackHttpServer::Response answer(const QString &provider)
    {
        if (provider == QLatin1String("claude"))
            return LoopbackHttpServer::Response::json(R"({"content":[{"type":"text","text":"moved answer"}]})");
        if (provider == QLatin1String("gemini"))
            return LoopbackHttpServer::Response::json(
                R"({"candidates":[{"content":{"parts":[{"text":"moved answer"}]}}]})");
        // Ollama streams one JSON object per line. The pieces "moved " and "answer" join to the
        // same "moved answer" the cloud bodies hold, so all providers share one expected text.
        LoopbackHttpServer::Response stream;
        stream.headers = {{"Content-Type", "application/x-ndjson"}};
        stream.chunks = {{QByteArray(R"({"response":"moved ","done":false})") + '\n'},
                         {QByteArray(R"({"response":"answer","done":true})") + '\n'}};
        return stream;
    }

    // The origin the provider is reached at, with userInfo ("user:password@") when given.
    QString origin(const QString &provider, const QString &host = QStringLiteral("127.0.0.1"),
                   const QString &userInfo = QString()) const
    {
        const bool cloud = provider != QLatin1String("ollama");
        const QUrl front(cloud ? m_front.baseUrl() : m_backend.baseUrl().toString());
        // The last arg() fills the lowest marker still in the string. With %20 in userInfo that is
        // %4, because 4 is below 20. An escape in userInfo must therefore not read as a marker of
        // 4 or less: %3A would count as marker 3 and take the port.
        return QStringLiteral("%1://%2%3:%4").arg(front.scheme(), userInfo, host).arg(front.port());
    }

    // Sends one summary request and answers "answer: <text>", "http error" or the failure.
    QString send(const QString &provider, const QString &base)
    {
        if (provider == QLatin1String("ollama")) {
            // A new client for each call, so nothing a client remembers from an earlier request
            // can affect the result. challengeAfterAnEarlierRequest keeps its clients for the
            // opposite reason.
            OllamaHttpClient client;
            const OllamaReply reply = QCoro::waitFor(client.generate(
                QUrl(base + QStringLiteral("/api/generate")), QStringLiteral("llama3.2:3b"), QStringLiteral("p"), {}));
            if (reply.status == OllamaReply::Status::finished)
                return QStringLiteral("answer: ") + reply.text;
            return reply.status == OllamaReply::Status::httpError ? QStringLiteral("http error") : reply.description;
        }
        // The cloud clients get only the origin and add their own path, whereas the Ollama client
        // is handed the full address.
        const CloudHttpClient::Config config{base, 10s};
        std::unique_ptr<CloudHttpClient> client;
        if (provider == QLatin1String("claude"))
            client = std::make_unique<ClaudeClient>(config);
        else
            client = std::make_unique<GeminiClient>(config);
        // waitFor runs an event loop until the reply is there, which also lets the TLS front in
        // this thread relay the bytes.
        const CloudReply reply = QCoro::waitFor(client->generate(QStringLiteral("p"), QStringLiteral("k")));
        if (reply.status == CloudReply::Status::answer)
            return QStringLiteral("answer: ") + reply.text;
        return reply.status == CloudReply::Status::httpError ? QStringLiteral("http error") : reply.description;
    }

    // Keeps the order of the backend's log, which the tests read as first and second sending. The
    // path must match exactly, so a moved request is not counted under its old path.
    QList<LoopbackHttpServer::Request> arrivals(const QByteArray &path) const
    {
        QList<LoopbackHttpServer::Request> found;
        for (const LoopbackHttpServer::Request &request : m_backend.requests()) {
            if (request.path == path)
                found.append(request);
        }
        return found;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_backend.start());
        const std::optional<TestCertificate> identity = makeSelfSignedCertificate(m_dir.path(),
                                                                                  QStringLiteral("front"));
        // Not a failure: the front is simply not started, and origin() must then not be used for a
        // cloud provider.
        if (!identity)
            return;
        // Self-signed, so the certificate has to be its own authority. Adding it to the
        // process-wide default lets connections that start from that configuration accept the
        // front; it must happen before the first client connects.
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificate(identity->certificate);
        QSslConfiguration::setDefaultConfiguration(configuration);
        QVERIFY(m_front.start(*identity, m_backend.port()));
        m_haveTls = true;
    }

    void init()
    {
        m_backend.clearRequests();
        // The backend outlives each row, so a guard set by one would carry into the next: the
        // plain "model list" rows need /api/tags open after a guarded row. Routes are not reset
        // here; each test sets the ones it uses.
        for (const QByteArray path : {"/api/tags", "/api/generate", "/v1/messages",
                                      "/v1beta/models/gemini-2.5-flash:generateContent"})
            m_backend.requireBasicAuth(path, {}, {});
    }

    void redirect_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("elsewhere"); // to "localhost": the same server, another origin
        QTest::addColumn<bool>("lost");      // the moved path closes without answering
        QTest::addColumn<QString>("outcome");
        // Sendings that reach the moved path. The original path must see exactly one in every row.
        QTest::addColumn<int>("movedArrivals");
        const QString answered = QStringLiteral("answer: moved answer");
        const QString lostText = QStringLiteral("The server closed the connection before answering.");
        for (const char *name : {"claude", "gemini", "ollama"}) {
            const QString provider = QString::fromLatin1(name);
            QTest::addRow("%s 307", name) << provider << 307 << false << false << answered << 1;
            QTest::addRow("%s 308", name) << provider << 308 << false << false << answered << 1;
            // The redirect is not followed, so the 307 itself is the final answer and surfaces as
            // an HTTP error, with nothing arriving at the moved path.
            QTest::addRow("%s 307 to another origin", name) << provider << 307 << true << false << "http error" << 0;
            // The redirect's answer lets the body go once more, not twice.
            QTest::addRow("%s 307, the moved path loses its answer", name)
                << provider << 307 << false << true << lostText << 1;
        }
    }

    // A reverse proxy that moved its path answers with the new one on the same host; the
    // body (and a key) never goes to another origin.
    void redirect()
    {
        QFETCH(QString, provider);
        QFETCH(int, status);
        QFETCH(bool, elsewhere);
        QFETCH(bool, lost);
        QFETCH(QString, outcome);
        QFETCH(int, movedArrivals);
        if (provider != QLatin1String("ollama") && !m_haveTls)
            QSKIP("no openssl tool to make the test certificate");
        const QByteArray path = pathOf(provider);
        const QByteArray moved = "/moved" + path;
        // On the same origin the header holds just a path, such as /moved/api/generate. For
        // another origin it is a full address with the same port but the host localhost, which is
        // enough to make the origin differ.
        const QByteArray location = elsewhere ? origin(provider, QStringLiteral("localhost")).toLatin1() + moved
                                              : moved;
        m_backend.route("POST", path, withHeader(status, "Location", location));
        LoopbackHttpServer::Response movedResponse = answer(provider);
        movedResponse.closeUnanswered = lost;
        // Routed in the "another origin" rows as well: localhost leads to this same server, so a
        // body wrongly sent there would be answered and counted.
        m_backend.route("POST", moved, movedResponse);

        const QString result = send(provider, origin(provider));
        const QList<LoopbackHttpServer::Request> first = arrivals(path);
        const QList<LoopbackHttpServer::Request> second = arrivals(moved);
        // QCOMPARE leaves the function on a mismatch, so the counts are checked before first() is
        // called on either list.
        QCOMPARE(first.size(), 1);
        QCOMPARE(second.size(), movedArrivals);
        QCOMPARE(result, outcome);
        // Without this, two empty bodies would pass the comparison below.
        QVERIFY(!first.first().body.isEmpty());
        if (movedArrivals > 0)
            QCOMPARE(second.first().body, first.first().body);
    }

    void challengeIsAnsweredWithTheAddressCredentials_data()
    {
        QTest::addColumn<QString>("provider");
        // The test compares these words literally: "refuses" and "loses its answer" select a
        // special second response, and "answers" leaves the normal one in place.
        QTest::addColumn<QString>("withCredentials"); // what the server does with the second request
        QTest::addColumn<QString>("outcome");
        for (const char *name : {"claude", "gemini", "ollama"}) {
            const QString provider = QString::fromLatin1(name);
            QTest::addRow("%s, accepted", name) << provider << "answers"
                                                << "answer: moved answer";
            // Refused credentials end with the server's 401 rather than a lost connection.
            QTest::addRow("%s, refused", name) << provider << "refuses"
                                               << "http error";
            QTest::addRow("%s, answer lost", name) << provider << "loses its answer"
                                                   << "The server closed the connection before answering.";
        }
    }

    // 401 first, then the same request once more with the credentials in the address.
    void challengeIsAnsweredWithTheAddressCredentials()
    {
        QFETCH(QString, provider);
        QFETCH(QString, withCredentials);
        QFETCH(QString, outcome);
        if (provider != QLatin1String("ollama") && !m_haveTls)
            QSKIP("no openssl tool to make the test certificate");
        const QByteArray path = pathOf(provider);
        LoopbackHttpServer::Response second = answer(provider);
        if (withCredentials == QLatin1String("refuses"))
            second = withHeader(401, "WWW-Authenticate", "Basic realm=\"ollama proxy\"", "who?");
        // Set after the response was chosen, because the "refuses" branch replaces the whole
        // object. The connection is then closed only for a request that carried the right
        // credentials.
        second.closeUnanswered = withCredentials == QLatin1String("loses its answer");
        // The handler looks at the header rather than counting requests. In the "refuses" rows
        // both sendings get the same 401, so a client that kept retrying would show up as more
        // than two arrivals.
        m_backend.route("POST", path, [second](const LoopbackHttpServer::Request &request) {
            if (request.header("Authorization") == credentials)
                return second;
            return withHeader(401, "WWW-Authenticate", "Basic realm=\"ollama proxy\"", "who?");
        });

        const QString userInfo = QStringLiteral("reader:s3cret%20word@");
        const QString result = send(provider, origin(provider, QStringLiteral("127.0.0.1"), userInfo));
        const QList<LoopbackHttpServer::Request> sent = arrivals(path);
        // The count comes first because the checks below index both entries. Two means one sending
        // without credentials and one with them, whatever the outcome of the second.
        QCOMPARE(sent.size(), 2);
        QCOMPARE(result, outcome);
        // Credentials in the address must not be sent unasked; they go out only after the 401.
        QVERIFY(sent[0].header("Authorization").isEmpty());
        QCOMPARE(sent[1].header("Authorization"), credentials);
        QVERIFY(!sent[0].body.isEmpty());
        QCOMPARE(sent[1].body, sent[0].body);
    }

    void challengeAfterAnEarlierRequest_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("earlier"); // what went to the same address first, on the same client
        // Goes into the address; the server's own password is fixed in the test. It therefore
        // decides whether the summary is answered or refused.
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("outcome");
        const QString answered = QStringLiteral("answer: moved answer");
        for (const char *name : {"claude", "gemini", "ollama"}) {
            const QString provider = QString::fromLatin1(name);
            QTest::addRow("%s, after an answered challenge", name)
                << provider << "answered summary" << "s3cret word" << answered;
            // The server's 401 ends it, not a seemingly lost connection.
            QTest::addRow("%s, wrong password after a refused one", name)
                << provider << "refused summary" << "wrong" << "http error";
        }
        const QString ollama = QStringLiteral("ollama");
        QTest::newRow("ollama, after the model list") << ollama << "model list" << "s3cret word" << answered;
        QTest::newRow("ollama, after a guarded model list")
            << ollama << "guarded model list" << "s3cret word" << answered;
        QTest::newRow("ollama, wrong password after the model list")
            << ollama << "model list" << "wrong" << "http error";
        QTest::newRow("ollama, wrong password after a guarded model list")
            << ollama << "guarded model list" << "wrong" << "http error";
    }

    // Qt keeps the credentials of an address it was given, and of a challenge answered, and
    // answers the next challenge at that address from them without asking; the POST after it
    // still answers its own challenge once, and hears the server's refusal.
    void challengeAfterAnEarlierRequest()
    {
        QFETCH(QString, provider);
        QFETCH(QString, earlier);
        QFETCH(QString, password);
        QFETCH(QString, outcome);
        if (provider != QLatin1String("ollama") && !m_haveTls)
            QSKIP("no openssl tool to make the test certificate");
        const QByteArray path = pathOf(provider);
        m_backend.route("POST", path, answer(provider));
        m_backend.route("GET", "/api/tags",
                        LoopbackHttpServer::Response::json(R"({"models":[{"name":"llama3.2:3b"}]})"));
        // The guard makes the server answer 401 until a request brings this user and password, so
        // the route set above is reached only by the second sending.
        m_backend.requireBasicAuth(path, "reader", "s3cret word");
        if (earlier == QLatin1String("guarded model list"))
            m_backend.requireBasicAuth("/api/tags", "reader", "s3cret word");
        const QString base = origin(provider, QStringLiteral("127.0.0.1"),
                                    QStringLiteral("reader:%1@").arg(QString(QUrl::toPercentEncoding(password))));

        // The clients live through both requests, so what their network layer remembers from the
        // first is still there for the second. Calling send() here would lose that state.
        OllamaHttpClient ollama;
        const CloudHttpClient::Config config{base, 10s};
        std::unique_ptr<CloudHttpClient> cloud;
        if (provider == QLatin1String("claude"))
            cloud = std::make_unique<ClaudeClient>(config);
        else
            cloud = std::make_unique<GeminiClient>(config);
        // Reports results in the same words as send(), but on the clients kept above.
        const auto summarise = [&] {
            if (provider == QLatin1String("ollama")) {
                const OllamaReply reply = QCoro::waitFor(ollama.generate(QUrl(base + QStringLiteral("/api/generate")),
                                                                         QStringLiteral("llama3.2:3b"),
                                                                         QStringLiteral("p"), {}));
                if (reply.status == OllamaReply::Status::finished)
                    return QStringLiteral("answer: ") + reply.text;
                if (reply.status == OllamaReply::Status::httpError)
                    return QStringLiteral("http error");
                return reply.description;
            }
            const CloudReply reply = QCoro::waitFor(cloud->generate(QStringLiteral("p"), QStringLiteral("k")));
            if (reply.status == CloudReply::Status::answer)
                return QStringLiteral("answer: ") + reply.text;
            return reply.status == CloudReply::Status::httpError ? QStringLiteral("http error") : reply.description;
        };
        // Picks the earlier request by the end of its name: "model list" and "guarded model list"
        // fetch the tags, while both summary names send a summary, which must already end as the
        // row expects.
        if (earlier.endsWith(QLatin1String("model list"))) {
            const OllamaModelList list = QCoro::waitFor(ollama.listModels(QUrl(base + QStringLiteral("/api/tags"))));
            // Only a guarded list asked for with the wrong password is refused. An open list
            // ignores the password, so "model list" with "wrong" still returns models and the
            // refusal comes first at the POST.
            QCOMPARE(list.status, password == QLatin1String("wrong") && earlier.startsWith(QLatin1String("guarded"))
                                      ? OllamaModelList::Status::notOk
                                      : OllamaModelList::Status::models);
        } else {
            QCOMPARE(summarise(), outcome);
        }

        // Drops the sendings of the earlier request, so the count below covers the second summary
        // alone.
        m_backend.clearRequests();
        const QString result = summarise();
        const QList<LoopbackHttpServer::Request> sent = arrivals(path);
        QCOMPARE(result, outcome);
        // Remembered credentials must change neither number: one would mean that they went out
        // unasked or that the challenge was not answered, three that the body was repeated after a
        // refusal.
        QCOMPARE(sent.size(), 2);
        QVERIFY(sent[0].header("Authorization").isEmpty());
        // Built from the row's password, not from the shared constant, because the "wrong" rows
        // must really send the wrong one.
        QCOMPARE(sent[1].header("Authorization"), "Basic " + ("reader:" + password.toUtf8()).toBase64());
        QVERIFY(!sent[0].body.isEmpty());
        QCOMPARE(sent[1].body, sent[0].body);
    }

    // A policy that follows a redirect to another host takes the body there, never the
    // credentials of the first address (also through the sending's own manager).
    void credentialsStayWithTheirOrigin()
    {
        m_backend.route("POST", "/a",
                        withHeader(307, "Location", origin("ollama", QStringLiteral("localhost")).toLatin1() + "/b"));
        m_backend.route("POST", "/b", withHeader(401, "WWW-Authenticate", "Basic realm=\"elsewhere\"", "who?"));
        QNetworkAccessManager network;
        // Keeps a proxy set on the machine from coming between the test and the loopback server.
        network.setProxy(QNetworkProxy::NoProxy);
        QNetworkRequest request(
            QUrl(origin("ollama", QStringLiteral("127.0.0.1"), QStringLiteral("reader:s3cret%20word@"))
                 + QStringLiteral("/a")));
        // This policy allows a change of host as long as HTTPS is not left for HTTP, so the
        // redirect to /b is followed, unlike in the redirect rows for another origin.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        // Declared after the manager, so the reply is destroyed before it.
        std::unique_ptr<QNetworkReply> reply(postOnce(network, request, "{}"));
        QCoro::waitFor(qCoro(reply.get()).waitForFinished());

        // The 401 comes from /b and is final: its challenge found no credentials that belong to
        // that origin.
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 401);
        const QList<LoopbackHttpServer::Request> there = arrivals("/b");
        // A second arrival would mean the challenge was answered, which could only be done with
        // the first address's credentials.
        QCOMPARE(there.size(), 1);
        QVERIFY(there.first().header("Authorization").isEmpty());
        QCOMPARE(there.first().body, QByteArray("{}"));
    }
};

CORVEL_TEST_GUILESS_MAIN(TestAnsweredResend)

#include "tst_answeredresend.moc"
