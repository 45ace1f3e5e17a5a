#include "LoopbackHttpServer.h"
#include "TestEnvironment.h"
#include "Updater.h"
#include "UserDefaults.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

namespace {
// Answers every request with one fixed HTTP response and counts the requests.
class FixedFeedServer final : public QTcpServer
{
public:
    explicit FixedFeedServer(QByteArray body)
        : m_body(std::move(body))
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    ++requests;
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                  "Content-Length: " + QByteArray::number(m_body.size()) + "\r\n\r\n" + m_body);
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/feed.json").arg(serverPort()); }
    int requests = 0;

private:
    QByteArray m_body;
};
} // namespace

class TestUpdater : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    void createdUnstartedThenStartsLater()
    {
        UserDefaults defaults(m_dir.filePath(QStringLiteral("start.json")));
        Updater updater(defaults, QStringLiteral("1.0.0"));
        QVERIFY(!updater.isStarted());
        QSignalSpy started(&updater, &Updater::started);
        updater.startDelayed(std::chrono::milliseconds(20));
        QVERIFY(!updater.isStarted()); // returns at once
        QVERIFY(started.wait());
        QVERIFY(updater.isStarted());
    }

    void check_data()
    {
        QTest::addColumn<QByteArray>("feed");
        QTest::addColumn<QString>("message");
        QTest::newRow("newer") << QByteArray(R"({"version": "1.2.0"})")
                               << QStringLiteral("Corvel Meeting Notes 1.2.0 is available; you have 1.0.0.");
        QTest::newRow("same") << QByteArray(R"({"version": "1.0.0"})")
                              << QStringLiteral("Corvel Meeting Notes 1.0.0 is up to date.");
        QTest::newRow("older") << QByteArray(R"({"version": "0.9"})")
                               << QStringLiteral("Corvel Meeting Notes 1.0.0 is up to date.");
        QTest::newRow("garbage") << QByteArray("<html>not json</html>")
                                 << QStringLiteral("Could not check for updates: the feed holds no version.");
    }

    void check()
    {
        QFETCH(QByteArray, feed);
        QFETCH(QString, message);
        FixedFeedServer server(feed);
        QVERIFY(server.listen(QHostAddress::LocalHost));
        UserDefaults defaults(m_dir.filePath(QStringLiteral("check.json")));
        defaults.setString(Updater::kFeedUrlKey, server.url());
        Updater updater(defaults, QStringLiteral("1.0.0"));
        QSignalSpy finished(&updater, &Updater::checkFinished);
        updater.checkForUpdates();
        QVERIFY(finished.wait());
        QCOMPARE(finished.first().first().toString(), message);
        QCOMPARE(server.requests, 1);
    }

    // The time-out bounds the whole check, and the size cap ends a large feed as it arrives.
    void boundedFeeds_data()
    {
        QTest::addColumn<bool>("trickle");
        QTest::addColumn<QString>("message");
        QTest::newRow("trickles past the deadline") << true << QStringLiteral("Could not check for updates: The request timed out.");
        QTest::newRow("larger than 64 KB") << false << QStringLiteral("Could not check for updates: the feed is larger than 64 KB.");
    }

    void boundedFeeds()
    {
        QFETCH(bool, trickle);
        QFETCH(QString, message);
        using namespace std::chrono_literals;
        LoopbackHttpServer server;
        QVERIFY(server.start());
        const QByteArray feed = R"({"version": "1.2.0"})";
        LoopbackHttpServer::Response response = LoopbackHttpServer::Response::trickle(feed, 1000);
        if (!trickle) {
            // 100 KB at once, the rest a minute later: the check must not wait for the rest.
            response.chunks = {{QByteArray(100 * 1024, ' '), 0}, {feed, 60000}};
        }
        server.route("GET", "/feed.json", response);
        UserDefaults defaults(m_dir.filePath(QStringLiteral("bounded.json")));
        defaults.setString(Updater::kFeedUrlKey, server.url(QStringLiteral("/feed.json")).toString());
        Updater updater(defaults, QStringLiteral("1.0.0"));
        updater.setTimeout(trickle ? 2500ms : 30s);
        QSignalSpy finished(&updater, &Updater::checkFinished);
        updater.checkForUpdates();
        QVERIFY(finished.wait(20000));
        QCOMPARE(finished.first().first().toString(), message);
    }

    void refusedFeeds_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("message");
        QTest::newRow("unset") << QString() << QStringLiteral("No update feed is configured.");
        QTest::newRow("plain http elsewhere") << QStringLiteral("http://example.com/feed.json")
                                              << QStringLiteral("The update feed address must use HTTPS.");
        QTest::newRow("file") << QStringLiteral("file:///etc/passwd") << QStringLiteral("The update feed address must use HTTPS.");
    }

    void refusedFeeds()
    {
        QFETCH(QString, address);
        QFETCH(QString, message);
        UserDefaults defaults(m_dir.filePath(QStringLiteral("refused.json")));
        defaults.remove(Updater::kFeedUrlKey);
        if (!address.isEmpty())
            defaults.setString(Updater::kFeedUrlKey, address);
        Updater updater(defaults, QStringLiteral("1.0.0"));
        QSignalSpy finished(&updater, &Updater::checkFinished);
        updater.checkForUpdates();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().first().toString(), message);
    }
};

CORVEL_TEST_GUILESS_MAIN(TestUpdater)
#include "tst_updater.moc"
