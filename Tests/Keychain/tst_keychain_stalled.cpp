// A Secret Service that takes every request and never answers (a prompt nobody can see, a
// hung daemon), on a private bus of this test: each keychain call gives up at its limit,
// and while it waits the GUI thread keeps serving its events.
#include "KeychainHelper.h"
#include "TestEnvironment.h"

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

namespace {

class NeverAnswers final : public QDBusVirtualObject
{
public:
    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &, const QDBusConnection &) override
    {
        ++received;
        return true; // taken, and no reply is ever sent
    }
    std::atomic<int> received{0};
};

} // namespace

class TestKeychainStalled : public QObject
{
    Q_OBJECT

    QProcess m_bus;
    std::unique_ptr<NeverAnswers> m_service;

private Q_SLOTS:
    void initTestCase()
    {
        m_bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                    QStringLiteral("--print-address=1")});
        QVERIFY(m_bus.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(m_bus.canReadLine(), 10000);
        const QString address = QString::fromUtf8(m_bus.readLine()).trimmed();
        QVERIFY(!address.isEmpty());
        // Before libsecret first looks for the session bus.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
        QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("stalled-secrets"));
        QVERIFY(bus.isConnected());
        m_service = std::make_unique<NeverAnswers>();
        QVERIFY(bus.registerVirtualObject(QStringLiteral("/"), m_service.get(), QDBusConnection::SubPath));
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.secrets")));
    }

    void cleanupTestCase()
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("stalled-secrets"));
        m_bus.terminate();
        m_bus.waitForFinished(5000);
    }

    void callsGiveUpWithoutFreezingTheGuiThread_data()
    {
        QTest::addColumn<int>("call");
        QTest::newRow("load") << 0;
        QTest::newRow("save") << 1;
        QTest::newRow("remove") << 2;
    }
    void callsGiveUpWithoutFreezingTheGuiThread()
    {
        QFETCH(int, call);
        int ticks = 0;
        QTimer ticker;
        ticker.setInterval(20);
        connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
        ticker.start();
        const int receivedBefore = m_service->received;
        QElapsedTimer elapsed;
        elapsed.start();
        auto &keychain = KeychainHelper::shared();
        if (call == 0)
            QCOMPARE(keychain.loadString(QStringLiteral("claudeApiKey")), std::nullopt);
        else if (call == 1)
            QVERIFY(!keychain.save(QStringLiteral("sk-never-stored"), QStringLiteral("claudeApiKey")));
        else
            QVERIFY(!keychain.remove(QStringLiteral("claudeApiKey")));
        const qint64 waited = elapsed.elapsed();
        QVERIFY2(waited < 20000, qPrintable(QString::number(waited)));
        // The call took its seconds, and the GUI thread's timer ran all along.
        QVERIFY2(ticks >= 20, qPrintable(QStringLiteral("%1 ticks in %2 ms").arg(ticks).arg(waited)));
        QVERIFY(m_service->received > receivedBefore); // it was asked, and kept silent
    }
};

CORVEL_TEST_GUILESS_MAIN(TestKeychainStalled)
#include "tst_keychain_stalled.moc"
