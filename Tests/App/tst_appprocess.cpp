#include "MeetingManager.h"
#include "StoreFixture.h"
#include "TestEnvironment.h"
#include "UserDefaults.h"

#include <QProcess>

#include <csignal>

namespace {
constexpr int kTimeoutMs = 20000;

// A home of its own for each launch sequence: XDG folders under one temporary root.
struct AppHome
{
    QTemporaryDir root;
    QString data() const { return root.filePath(QStringLiteral("data")); }
    QString storeFolder() const { return data() + QStringLiteral("/CorvelMeeting"); }
    QString storePath() const { return storeFolder() + QStringLiteral("/CorvelMeeting.store"); }
    QString defaultsPath() const { return root.filePath(QStringLiteral("config/CorvelMeeting/defaults.json")); }

    QProcessEnvironment environment(const QMap<QString, QString> &extra = {}) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString runtime = root.filePath(QStringLiteral("runtime"));
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        env.insert(QStringLiteral("HOME"), root.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), data());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), root.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        for (auto it = extra.begin(); it != extra.end(); ++it)
            env.insert(it.key(), it.value());
        return env;
    }
};

// Reads stdout lines until one starts with prefix.
QString waitForLine(QProcess &process, const QString &prefix)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < kTimeoutMs) {
        while (process.canReadLine()) {
            const QString line = QString::fromUtf8(process.readLine()).trimmed();
            if (line.startsWith(prefix))
                return line;
        }
        if (process.state() == QProcess::NotRunning)
            return {};
        process.waitForReadyRead(200);
    }
    return {};
}

bool start(QProcess &process, const char *program, const QProcessEnvironment &env)
{
    process.setProcessEnvironment(env);
    process.start(QString::fromLocal8Bit(program), {});
    return process.waitForStarted(kTimeoutMs);
}

bool stopWithSignal(QProcess &process, int signal)
{
    ::kill(pid_t(process.processId()), signal);
    return process.waitForFinished(kTimeoutMs) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}
} // namespace

class TestAppProcess : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void firstLaunchCreatesEmptyStoreThenSecondSeesRows()
    {
        AppHome home;
        QVERIFY(!QFileInfo::exists(home.storeFolder()));
        {
            QProcess app;
            QVERIFY(start(app, CORVEL_APP_EXECUTABLE, home.environment()));
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(home.storePath()), kTimeoutMs);
            QVERIFY(stopWithSignal(app, SIGTERM));
        }
        {
            auto store = openMeetingStore(home.storePath());
            QVERIFY(store);
            QVERIFY(store->mainContext()->fetchAll().isEmpty());
            store->mainContext()->insert(new MeetingSession(QStringLiteral("It's \"stored\""), QStringLiteral("t"),
                                                            QStringLiteral("n"), std::nullopt, 12));
            QVERIFY(store->mainContext()->save());
        }
        QProcess app;
        QVERIFY(start(app, CORVEL_TESTAPP_EXECUTABLE, home.environment()));
        QCOMPARE(waitForLine(app, QStringLiteral("ready")), QStringLiteral("ready meetings=1"));
        QVERIFY(stopWithSignal(app, SIGINT));
        auto store = openMeetingStore(home.storePath());
        const auto rows = store->mainContext()->fetch<MeetingSession>();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0]->title(), QStringLiteral("It's \"stored\""));
    }

    void damagedStoreRefusesToStart_data()
    {
        QTest::addColumn<QByteArray>("program");
        QTest::newRow("application") << QByteArray(CORVEL_APP_EXECUTABLE);
        QTest::newRow("harness") << QByteArray(CORVEL_TESTAPP_EXECUTABLE);
    }

    void damagedStoreRefusesToStart()
    {
        QFETCH(QByteArray, program);
        AppHome home;
        QVERIFY(QDir().mkpath(home.storeFolder()));
        QFile junk(home.storePath());
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write(QByteArray("not a database at all\n").repeated(100));
        junk.close();

        QProcess app;
        QVERIFY(start(app, program.constData(), home.environment()));
        QVERIFY(app.waitForFinished(kTimeoutMs));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QVERIFY(app.exitCode() != 0);
        const QStringList errors = QString::fromUtf8(app.readAllStandardError()).split(u'\n', Qt::SkipEmptyParts);
        QVERIFY(errors.contains(QStringLiteral("Could not create ModelContainer: file is not a database")));
        // No scene was built: the harness reports once the scenes exist.
        QVERIFY(!app.readAllStandardOutput().contains("ready"));
    }

    void sigtermDuringRecordingStoresTheMeeting()
    {
        AppHome home;
        QProcess app;
        QVERIFY(start(app, CORVEL_TESTAPP_EXECUTABLE,
                      home.environment({{QStringLiteral("CORVEL_TEST_RECORD"), QStringLiteral("we agreed on Friday")}})));
        QCOMPARE(waitForLine(app, QStringLiteral("ready")), QStringLiteral("ready meetings=0"));
        const QString recording = waitForLine(app, QStringLiteral("recording"));
        QVERIFY2(recording.contains(QStringLiteral("we agreed on Friday")), qPrintable(recording));
        QVERIFY(stopWithSignal(app, SIGTERM));

        auto store = openMeetingStore(home.storePath());
        QVERIFY(store);
        const auto rows = store->mainContext()->fetch<MeetingSession>();
        QCOMPARE(rows.size(), 1);
        QVERIFY(rows[0]->transcript().contains(QStringLiteral("we agreed on Friday")));
        QVERIFY(rows[0]->title().startsWith(QStringLiteral("Meeting ")));
        // Saved, so the crash backup is gone.
        UserDefaults defaults(home.defaultsPath());
        QVERIFY(!defaults.contains(MeetingManager::kTranscriptBackupKey));
    }

    void secondStartBringsTheFirstForward()
    {
        AppHome home;
        QProcess first;
        QVERIFY(start(first, CORVEL_TESTAPP_EXECUTABLE, home.environment()));
        QCOMPARE(waitForLine(first, QStringLiteral("ready")), QStringLiteral("ready meetings=0"));

        QProcess second;
        QVERIFY(start(second, CORVEL_TESTAPP_EXECUTABLE, home.environment()));
        QVERIFY(second.waitForFinished(kTimeoutMs));
        QCOMPARE(second.exitCode(), 0);
        QVERIFY(!second.readAllStandardOutput().contains("ready")); // it never opened the store
        QCOMPARE(waitForLine(first, QStringLiteral("activated")), QStringLiteral("activated"));
        QVERIFY(stopWithSignal(first, SIGTERM));
    }

    void closingTheLastWindowWithoutTrayQuits()
    {
        // Offscreen there is no system tray, so closing the main window ends the run.
        AppHome home;
        QProcess app;
        QVERIFY(start(app, CORVEL_TESTAPP_EXECUTABLE, home.environment({{QStringLiteral("CORVEL_TEST_CLOSE"), QStringLiteral("1")}})));
        QVERIFY(app.waitForFinished(kTimeoutMs));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);
    }
};

CORVEL_TEST_GUILESS_MAIN(TestAppProcess)
#include "tst_appprocess.moc"
