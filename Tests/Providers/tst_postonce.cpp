#include "AnswerlessServer.h"
#include "ClaudeClient.h"
#include "FeedbackService.h"
#include "GeminiClient.h"
#include "OllamaHttpClient.h"
#include "TestEnvironment.h"
#include "TlsRelay.h"

#include <QCoro/QCoroTask>
#include <QtTest>

using namespace std::chrono_literals;

// Every POST the program sends goes out once per attempt it decides on: a server that reads
// the request and closes without answering sees it once, however Qt's HTTP layer would like
// to send it again.
class TestPostOnce : public QObject
{
    Q_OBJECT

    AnswerlessServer m_server;
    std::optional<TestAuthority> m_authority;
    std::unique_ptr<TlsRelay> m_front;

    // Sends one request of the kind and answers where it went and the failure it reported.
    std::pair<QByteArray, QString> sendOne(const QString &kind)
    {
        if (kind.startsWith(QLatin1String("feedback"))) {
            FeedbackService::Payload payload;
            payload.text = QStringLiteral("lost answer");
            if (kind == QLatin1String("feedback with screenshot"))
                payload.screenshotPNG = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(256 * 1024, 'x');
            const FeedbackService service(FeedbackService::recordsEndpoint(m_front->origin()));
            const FeedbackService::Result result = QCoro::waitFor(service.sendNow(payload));
            return {FeedbackService::kRecordsPath.toUtf8(), result.error ? result.error->description() : QString()};
        }
        if (kind == QLatin1String("ollama")) {
            OllamaHttpClient client;
            const QUrl address(m_server.baseUrl() + QStringLiteral("/api/generate"));
            const OllamaReply reply = QCoro::waitFor(
                client.generate(address, QStringLiteral("llama3.2:3b"), QStringLiteral("p"), {}));
            return {"/api/generate", reply.status == OllamaReply::Status::finished ? QString() : reply.description};
        }
        const CloudHttpClient::Config config{m_front->origin(), 10s};
        std::unique_ptr<CloudHttpClient> client;
        if (kind == QLatin1String("claude"))
            client = std::make_unique<ClaudeClient>(config);
        else
            client = std::make_unique<GeminiClient>(config);
        const QByteArray path = client->endpoint().path().toUtf8();
        const CloudReply reply = QCoro::waitFor(client->generate(QStringLiteral("p"), QStringLiteral("k")));
        return {path, reply.status == CloudReply::Status::failed ? reply.description : QString()};
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_server.start());
        QString error;
        m_authority = TestAuthority::generate(&error);
        QVERIFY2(m_authority, qPrintable(error));
        m_authority->trustInThisProcess();
        m_front = std::make_unique<TlsRelay>(*m_authority, m_server.serverPort());
        QVERIFY(m_front->start());
    }

    void answerLostArrivesOnce_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("feedback") << "feedback";
        QTest::newRow("feedback with screenshot") << "feedback with screenshot";
        QTest::newRow("claude") << "claude";
        QTest::newRow("gemini") << "gemini";
        QTest::newRow("ollama") << "ollama";
    }

    void answerLostArrivesOnce()
    {
        QFETCH(QString, kind);
        const auto [path, failure] = sendOne(kind);
        // The request has ended: nothing of it is still under way.
        QCOMPARE(m_server.arrivals(path), 1);
        QCOMPARE(m_server.connections(), 1);
        QCOMPARE(failure, QStringLiteral("The server closed the connection before answering."));
    }

    void cleanup() { m_server.clearCounts(); } // each row counts its own arrivals
};

CORVEL_TEST_GUILESS_MAIN(TestPostOnce)

#include "tst_postonce.moc"
