#include "MeetingManager.h"
#include "StoreFixture.h"
#include "TestEnvironment.h"
#include "UserDefaults.h"
#include "WestonDisplay.h"
#include "XvfbDisplay.h"

#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <csignal>
#include <sched.h>
#include <cstring>
#include <sys/stat.h>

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

// The signals the application handles reach it with their default action, whatever the
// test runner left ignored (a nohup'ed runner ignores SIGHUP).
void defaultSignalsInChild(QProcess &process)
{
    process.setChildProcessModifier([] {
        ::signal(SIGHUP, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
    });
}

// In the child: the first two CPUs the test may use, as a two-core machine has them.
void onTwoCores()
{
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    }
    ::sched_setaffinity(0, sizeof two, &two);
}

// Collects what a process writes on its error output until `text` shows up.
bool waitForError(QProcess &process, QByteArray &seen, const QByteArray &text)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < kTimeoutMs) {
        seen += process.readAllStandardError();
        if (seen.contains(text))
            return true;
        if (process.state() == QProcess::NotRunning)
            return false;
        process.waitForReadyRead(200);
    }
    return false;
}

QByteArray contentsOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

unsigned modeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? unsigned(info.st_mode & 07777) : 0xffffu;
}

// A store made by a later build: its schema version is one this build does not read.
bool writeNewerStore(const QString &path)
{
    return runOnStore(path, {QStringLiteral("CREATE TABLE Z_METADATA (key TEXT PRIMARY KEY, value TEXT)"),
                             QStringLiteral("INSERT INTO Z_METADATA VALUES ('schemaVersion', '2.0.0'), "
                                            "('storeIdentifier', 'later')")});
}

bool writeJunkStore(const QString &path)
{
    QFile junk(path);
    if (!junk.open(QIODevice::WriteOnly))
        return false;
    junk.write(QByteArray("not a database at all\n").repeated(100));
    return true;
}

// The environment of a real window on a private X server.
QProcessEnvironment onDisplay(QProcessEnvironment env, const QString &display)
{
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return env;
}

// What a window manager sends when the user closes a window.
bool closeWindow(const QString &display, xcb_window_t window)
{
    xcb_connection_t *connection = xcb_connect(qPrintable(display), nullptr);
    auto disconnect = qScopeGuard([connection] { xcb_disconnect(connection); });
    if (xcb_connection_has_error(connection))
        return false;
    auto atom = [connection](const char *name) {
        auto *reply = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name),
                                            nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_NONE);
        free(reply);
        return value;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event));
    // Answered only once the server has handled the close: a busy server that sees the
    // connection gone before it read the request drops it.
    auto *answer = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    const bool handled = answer != nullptr;
    free(answer);
    return handled;
}

// Kills the process should the test leave before it ended.
auto killWhenLeaving(QProcess &process)
{
    return qScopeGuard([&process] {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    });
}

const QString kDisplayName = QStringLiteral("Corvel Meeting Notes");

// The store-not-opened dialog, by its title with or without the application's name.
std::optional<xcb_window_t> findDialog(const XvfbDisplay &x)
{
    const QString title = QStringLiteral("Meeting Store Not Opened");
    if (auto window = x.findWindow(title + QStringLiteral(" \u2014 ") + kDisplayName))
        return window;
    return x.findWindow(title);
}

// A process that does not end: each of its threads by name, and where the kernel has it wait.
QString threadsOf(qint64 pid)
{
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    QStringList threads;
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString folder = tasks + u'/' + task;
        threads << QStringLiteral("%1 waits in %2")
                       .arg(QString::fromUtf8(contentsOf(folder + QStringLiteral("/comm"))).trimmed(),
                            QString::fromUtf8(contentsOf(folder + QStringLiteral("/wchan"))));
    }
    return threads.join(QStringLiteral(", "));
}

// Another program (a backup tool, sqlite3) holding the store's write lock.
class StoreLock
{
public:
    explicit StoreLock(const QString &path)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kName);
        db.setDatabaseName(path);
        m_held = db.open() && QSqlQuery(db).exec(QStringLiteral("BEGIN IMMEDIATE"));
    }
    ~StoreLock() { release(); }
    bool held() const { return m_held; }
    void release()
    {
        if (!QSqlDatabase::contains(kName))
            return;
        {
            QSqlDatabase db = QSqlDatabase::database(kName, false);
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            db.close();
        }
        QSqlDatabase::removeDatabase(kName);
        m_held = false;
    }

private:
    static inline const QString kName = QStringLiteral("lock-holder");
    bool m_held = false;
};

QStringList emergencyFilesIn(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("unsaved-meetings-*")}, QDir::Files);
}

const QString kDebugLog = QStringLiteral("com.studiocorvel.CorvelMeeting.app.debug=true");

// The harness started on a home without meetings, recording what env asks for.
bool startRecordingHarness(QProcess &app, const QProcessEnvironment &env)
{
    defaultSignalsInChild(app);
    return start(app, CORVEL_TESTAPP_EXECUTABLE, env)
        && waitForLine(app, QStringLiteral("ready")) == QStringLiteral("ready meetings=0")
        && !waitForLine(app, QStringLiteral("recording")).isEmpty();
}

// A run whose store refuses writes is killed; the next start, with the store working again,
// stores the crash backup and quits.
void killThenStartWithAWorkingStore(QProcess &app, const AppHome &home)
{
    app.kill();
    QVERIFY(app.waitForFinished(kTimeoutMs));
    QVERIFY(allowWrites(home.storePath()));
    QProcess again;
    QVERIFY(start(again, CORVEL_TESTAPP_EXECUTABLE, home.environment()));
    auto cleanup = killWhenLeaving(again);
    QVERIFY(!waitForLine(again, QStringLiteral("ready")).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!UserDefaults(home.defaultsPath()).contains(MeetingManager::kRecordBackupKey), kTimeoutMs);
    QVERIFY(stopWithSignal(again, SIGTERM));
}

// The store holds the meeting "Planning" heard earlier, and refuses every write from now on.
bool storeOneMeetingRefusingWrites(const AppHome &home)
{
    {
        auto store = openMeetingStore(home.storePath());
        if (!store)
            return false;
        store->mainContext()->insert(new MeetingSession(QStringLiteral("Planning"), QStringLiteral("heard earlier"),
                                                        QString(), std::nullopt, 30));
        if (!store->mainContext()->save())
            return false;
    }
    return refuseWrites(home.storePath());
}

// The store holds one meeting, with the transcript and, when given, the note's line first.
void verifyOneMeeting(const QString &storePath, const QString &transcript, const QString &note = {})
{
    auto store = openMeetingStore(storePath);
    QVERIFY(store);
    const auto rows = store->mainContext()->fetch<MeetingSession>();
    QCOMPARE(rows.size(), 1);
    QVERIFY2(rows[0]->transcript().contains(transcript), qPrintable(rows[0]->transcript()));
    if (!note.isEmpty())
        QVERIFY2(rows[0]->userNotes().startsWith(note + u'\n'), qPrintable(rows[0]->userNotes()));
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
        QTest::addColumn<bool>("newer");
        QTest::addColumn<QString>("reason");
        const QString junk = QStringLiteral("Could not create ModelContainer: file is not a database");
        const QString newer = QStringLiteral("Could not create ModelContainer: The store has schema version 2.0.0; "
                                             "this build reads 1.0.0.");
        QTest::newRow("application, damaged") << QByteArray(CORVEL_APP_EXECUTABLE) << false << junk;
        QTest::newRow("harness, damaged") << QByteArray(CORVEL_TESTAPP_EXECUTABLE) << false << junk;
        QTest::newRow("application, newer") << QByteArray(CORVEL_APP_EXECUTABLE) << true << newer;
    }

    void damagedStoreRefusesToStart()
    {
        QFETCH(QByteArray, program);
        QFETCH(bool, newer);
        QFETCH(QString, reason);
        AppHome home;
        QVERIFY(QDir().mkpath(home.storeFolder()));
        QVERIFY(newer ? writeNewerStore(home.storePath()) : writeJunkStore(home.storePath()));
        QVERIFY(QFile::setPermissions(home.storePath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                            | QFileDevice::ReadGroup));
        const QByteArray before = contentsOf(home.storePath());

        QProcess app;
        QVERIFY(start(app, program.constData(), home.environment()));
        QVERIFY(app.waitForFinished(kTimeoutMs));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QVERIFY(app.exitCode() != 0);
        const QStringList errors = QString::fromUtf8(app.readAllStandardError()).split(u'\n', Qt::SkipEmptyParts);
        QVERIFY2(errors.contains(reason), qPrintable(errors.join(u'\n')));
        // No scene was built: the harness reports once the scenes exist.
        QVERIFY(!app.readAllStandardOutput().contains("ready"));
        // The user's file is left exactly as it was, mode included.
        QCOMPARE(contentsOf(home.storePath()), before);
        QCOMPARE(modeOf(home.storePath()), 0640u);
    }

    // Started from a desktop launcher nobody reads the error output: with a display the
    // same message comes in a dialog, and closing it ends the run.
    void damagedStoreIsShownInADialog_data()
    {
        QTest::addColumn<bool>("newer");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("bySignal");
        QTest::newRow("damaged") << false << QStringLiteral("file is not a database") << false;
        QTest::newRow("newer") << true << QStringLiteral("schema version 2.0.0") << false;
        // Nobody clicks: the session ends, or someone kills the program.
        QTest::newRow("damaged, SIGTERM") << false << QStringLiteral("file is not a database") << true;
    }

    void damagedStoreIsShownInADialog()
    {
        QFETCH(bool, newer);
        QFETCH(QString, reason);
        QFETCH(bool, bySignal);
        if (!QFileInfo(QStringLiteral(CORVEL_XVFB)).isExecutable())
            QSKIP("Xvfb is not installed");
        XvfbDisplay x;
        QVERIFY2(x.start(QStringLiteral(CORVEL_XVFB)), "Xvfb did not start");
        AppHome home;
        QVERIFY(QDir().mkpath(home.storeFolder()));
        QVERIFY(newer ? writeNewerStore(home.storePath()) : writeJunkStore(home.storePath()));
        const QByteArray before = contentsOf(home.storePath());
        const unsigned modeBefore = modeOf(home.storePath());

        QProcess app;
        defaultSignalsInChild(app);
        QVERIFY(start(app, CORVEL_APP_EXECUTABLE, onDisplay(home.environment(), x.display())));
        auto cleanup = killWhenLeaving(app);
        QByteArray errors;
        QVERIFY2(waitForError(app, errors, reason.toUtf8()), errors.constData());
        std::optional<xcb_window_t> dialog;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = findDialog(x)).has_value(), kTimeoutMs);
        // The dialog waits for the user: the program is still there, and nothing else opened.
        QCOMPARE(app.state(), QProcess::Running);
        QVERIFY(!x.findWindow(kDisplayName));

        if (bySignal) {
            QCOMPARE(::kill(pid_t(app.processId()), SIGTERM), 0);
        } else {
            // Once, as a user clicks once: a close that comes before the dialog's loop runs
            // waits in the queue for it.
            QVERIFY(closeWindow(x.display(), *dialog));
        }
        // First the dialog goes, then the program ends: the failure says which did not happen.
        QTRY_VERIFY2_WITH_TIMEOUT(!findDialog(x).has_value(), "the dialog is still shown", kTimeoutMs);
        QVERIFY2(app.state() == QProcess::NotRunning || app.waitForFinished(kTimeoutMs),
                 qPrintable(QStringLiteral("the dialog closed but the program did not end; its threads: ")
                            + threadsOf(app.processId())));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QVERIFY(app.exitCode() != 0);
        QCOMPARE(contentsOf(home.storePath()), before);
        QCOMPARE(modeOf(home.storePath()), modeBefore);
    }

    void signalDuringRecordingStoresTheMeeting_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP, the terminal closed") << int(SIGHUP);
    }

    void signalDuringRecordingStoresTheMeeting()
    {
        QFETCH(int, signal);
        AppHome home;
        QProcess app;
        defaultSignalsInChild(app);
        QVERIFY(start(app, CORVEL_TESTAPP_EXECUTABLE,
                      home.environment({{QStringLiteral("CORVEL_TEST_RECORD"), QStringLiteral("we agreed on Friday")},
                                        {QStringLiteral("CORVEL_TEST_NOTE"), QStringLiteral("ship it")}})));
        QCOMPARE(waitForLine(app, QStringLiteral("ready")), QStringLiteral("ready meetings=0"));
        const QString recording = waitForLine(app, QStringLiteral("recording"));
        QVERIFY2(recording.contains(QStringLiteral("we agreed on Friday")) && recording.contains(QStringLiteral("ship it")),
                 qPrintable(recording));
        QVERIFY(stopWithSignal(app, signal));

        auto store = openMeetingStore(home.storePath());
        QVERIFY(store);
        const auto rows = store->mainContext()->fetch<MeetingSession>();
        QCOMPARE(rows.size(), 1);
        QVERIFY(rows[0]->transcript().contains(QStringLiteral("we agreed on Friday")));
        QVERIFY2(rows[0]->userNotes().startsWith(QStringLiteral("ship it\n")), qPrintable(rows[0]->userNotes()));
        QCOMPARE(rows[0]->title(), QStringLiteral("ship it"));
        // Saved, so the crash backup is gone.
        UserDefaults defaults(home.defaultsPath());
        QVERIFY(!defaults.contains(MeetingManager::kTranscriptBackupKey));
    }

    // A clean-up tool removes the store's folder while a recording with a note runs: the
    // quit's save notices, writes the store anew at its path, and the next start has it.
    void storeFolderRemovedWhileRecordingKeepsTheMeeting()
    {
        AppHome home;
        const auto env = home.environment({{QStringLiteral("CORVEL_TEST_RECORD"), QStringLiteral("heard before the clean-up")},
                                           {QStringLiteral("CORVEL_TEST_NOTE"), QStringLiteral("kept through it")}});
        {
            QProcess app;
            auto cleanup = killWhenLeaving(app);
            QVERIFY(startRecordingHarness(app, env));
            QVERIFY(QDir(home.storeFolder()).removeRecursively());
            QVERIFY(stopWithSignal(app, SIGTERM));
        }
        QProcess again;
        QVERIFY(start(again, CORVEL_TESTAPP_EXECUTABLE, home.environment()));
        auto cleanup = killWhenLeaving(again);
        QCOMPARE(waitForLine(again, QStringLiteral("ready")), QStringLiteral("ready meetings=1"));
        QVERIFY(stopWithSignal(again, SIGTERM));
        verifyOneMeeting(home.storePath(), QStringLiteral("heard before the clean-up"), QStringLiteral("kept through it"));
    }

    // SIGTERM while another program holds the store locked: nobody can answer a question,
    // so the run ends at once and keeps the meeting in an emergency file, which the next
    // start (the lock gone) stores.
    void quitNobodyAnswersEndsWhileTheStoreIsLocked_data()
    {
        QTest::addColumn<bool>("onXvfb");
        QTest::newRow("offscreen") << false;
        QTest::newRow("Xvfb") << true;
    }

    void quitNobodyAnswersEndsWhileTheStoreIsLocked()
    {
        QFETCH(bool, onXvfb);
        if (onXvfb && !QFileInfo(QStringLiteral(CORVEL_XVFB)).isExecutable())
            QSKIP("Xvfb is not installed");
        XvfbDisplay x;
        if (onXvfb)
            QVERIFY2(x.start(QStringLiteral(CORVEL_XVFB)), "Xvfb did not start");
        AppHome home;
        QVERIFY(openMeetingStore(home.storePath()));
        auto env = home.environment({{QStringLiteral("CORVEL_TEST_RECORD"), QStringLiteral("words nobody could store")},
                                     {QStringLiteral("CORVEL_TEST_NOTE"), QStringLiteral("a note through the lock")}});
        if (onXvfb)
            env = onDisplay(env, x.display());
        QProcess app;
        auto cleanup = killWhenLeaving(app);
        QVERIFY(startRecordingHarness(app, env));
        StoreLock lock(home.storePath());
        QVERIFY(lock.held());
        QCOMPARE(::kill(pid_t(app.processId()), SIGTERM), 0);
        QVERIFY2(app.waitForFinished(10000), "the quit waited for an answer");
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);
        const QStringList files = emergencyFilesIn(home.storeFolder());
        QCOMPARE(files.size(), 1);
        QCOMPARE(modeOf(home.storeFolder() + u'/' + files.first()), 0600u);
        lock.release();

        QProcess again;
        QVERIFY(start(again, CORVEL_TESTAPP_EXECUTABLE, home.environment()));
        auto cleanupAgain = killWhenLeaving(again);
        QVERIFY(!waitForLine(again, QStringLiteral("ready")).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(emergencyFilesIn(home.storeFolder()).isEmpty(), kTimeoutMs);
        QVERIFY(stopWithSignal(again, SIGTERM));
        verifyOneMeeting(home.storePath(), QStringLiteral("words nobody could store"), QStringLiteral("a note through the lock"));
    }

    // The store refuses writes while the user types into a stored meeting, and then the
    // run is killed: the next start, with a working store, has what was typed.
    void crashWhileTheStoreRefusesKeepsWhatWasTyped()
    {
        AppHome home;
        QVERIFY(storeOneMeetingRefusingWrites(home));
        QProcess app;
        QVERIFY(start(app, CORVEL_TESTAPP_EXECUTABLE,
                      home.environment({{QStringLiteral("CORVEL_TEST_OPEN_NOTE"), QStringLiteral("typed while refused")}})));
        auto cleanup = killWhenLeaving(app);
        QCOMPARE(waitForLine(app, QStringLiteral("ready")), QStringLiteral("ready meetings=1"));
        // The refused write of the note has put it into the crash backup.
        QTRY_VERIFY_WITH_TIMEOUT(UserDefaults(home.defaultsPath()).stringForKey(MeetingManager::kRecordBackupKey)
                                     .contains(QStringLiteral("typed while refused\\n")),
                                 kTimeoutMs);
        killThenStartWithAWorkingStore(app, home);
        if (QTest::currentTestFailed())
            return;
        verifyOneMeeting(home.storePath(), QStringLiteral("heard earlier"), QStringLiteral("typed while refused"));
    }

    // The store refuses writes while the user edits meeting A, opens B and edits it too, and
    // the run is killed: the next start, with a working store, has both edits.
    void crashAfterSwitchingMeetingsWhileTheStoreRefusesKeepsBothEdits()
    {
        AppHome home;
        {
            auto store = openMeetingStore(home.storePath());
            QVERIFY(store);
            for (const QString &title : {QStringLiteral("Planning"), QStringLiteral("Review")})
                store->mainContext()->insert(new MeetingSession(title, title + QStringLiteral(" heard earlier"),
                                                                QString(), std::nullopt, 30));
            QVERIFY(store->mainContext()->save());
        }
        QVERIFY(refuseWrites(home.storePath()));
        const QStringList typed{QStringLiteral("typed into the first"), QStringLiteral("typed into the second")};
        QProcess app;
        QVERIFY(start(app, CORVEL_TESTAPP_EXECUTABLE,
                      home.environment({{QStringLiteral("CORVEL_TEST_OPEN_NOTE"), typed.join(u'|')}})));
        auto cleanup = killWhenLeaving(app);
        QCOMPARE(waitForLine(app, QStringLiteral("ready")), QStringLiteral("ready meetings=2"));
        // The refused write of the second meeting's edit has reached the crash backup.
        QTRY_VERIFY_WITH_TIMEOUT(UserDefaults(home.defaultsPath()).stringForKey(MeetingManager::kRecordBackupKey)
                                     .contains(typed[1] + QStringLiteral("\\n")),
                                 kTimeoutMs);
        killThenStartWithAWorkingStore(app, home);
        if (QTest::currentTestFailed())
            return;

        auto store = openMeetingStore(home.storePath());
        QVERIFY(store);
        const auto rows = store->mainContext()->fetch<MeetingSession>();
        QCOMPARE(rows.size(), 2);
        QStringList notes;
        for (MeetingSession *row : rows) {
            QCOMPARE(row->transcript(), row->title() + QStringLiteral(" heard earlier"));
            notes.append(row->userNotes());
        }
        notes.sort();
        QVERIFY2(notes[0].startsWith(typed[0] + u'\n') && notes[1].startsWith(typed[1] + u'\n'),
                 qPrintable(notes.join(QStringLiteral(" | "))));
    }

    // The store refuses an edit of meeting A, which goes into the crash backup; the store
    // takes writes again and the person deletes A before the retry, then quits with no
    // meeting open. A leaves the backup with its deletion, and the next start brings
    // nothing back.
    void deletedMeetingStaysDeletedAtTheNextStart()
    {
        AppHome home;
        QVERIFY(storeOneMeetingRefusingWrites(home));
        {
            QProcess app;
            QVERIFY(start(app, CORVEL_TESTAPP_EXECUTABLE,
                          home.environment({{QStringLiteral("CORVEL_TEST_OPEN_NOTE"), QStringLiteral("typed while refused")},
                                            {QStringLiteral("CORVEL_TEST_DELETE_REFUSED"), QStringLiteral("1")}})));
            auto cleanup = killWhenLeaving(app);
            QCOMPARE(waitForLine(app, QStringLiteral("ready")), QStringLiteral("ready meetings=1"));
            QCOMPARE(waitForLine(app, QStringLiteral("deleted")), QStringLiteral("deleted backups=1 open=0"));
            QVERIFY(stopWithSignal(app, SIGTERM));
        }
        QVERIFY(!UserDefaults(home.defaultsPath()).contains(MeetingManager::kRecordBackupKey));

        QProcess again;
        QVERIFY(start(again, CORVEL_TESTAPP_EXECUTABLE, home.environment()));
        auto cleanup = killWhenLeaving(again);
        QCOMPARE(waitForLine(again, QStringLiteral("ready")), QStringLiteral("ready meetings=0"));
        QVERIFY(!waitForLine(again, QStringLiteral("started")).isEmpty());
        QVERIFY(stopWithSignal(again, SIGTERM));
        auto store = openMeetingStore(home.storePath());
        QVERIFY(store);
        QCOMPARE(store->mainContext()->fetchAll().size(), 0);
    }

    // The display goes away while a recording runs whose recognizer still works on its last
    // words (it never finishes here): the program stores the meeting before it ends, or,
    // with the store locked, keeps it in the emergency file that the next start stores.
    // An engine call still under way (a model load) must not run under the exit handlers Qt's
    // exit() runs after the save.
    void lostDisplayWhileTheLastWordsAreAwaitedKeepsTheMeeting_data()
    {
        QTest::addColumn<bool>("storeLocked");
        QTest::addColumn<int>("engineCallMs");
        QTest::newRow("store works") << false << 0;
        QTest::newRow("store locked") << true << 0;
        QTest::newRow("an engine call under way") << false << 60000;
    }

    void lostDisplayWhileTheLastWordsAreAwaitedKeepsTheMeeting()
    {
        QFETCH(bool, storeLocked);
        QFETCH(int, engineCallMs);
        if (!QFileInfo(QStringLiteral(CORVEL_XVFB)).isExecutable())
            QSKIP("Xvfb is not installed");
        XvfbDisplay x;
        QVERIFY2(x.start(QStringLiteral(CORVEL_XVFB)), "Xvfb did not start");
        AppHome home;
        QVERIFY(openMeetingStore(home.storePath()));
        const QString heard = QStringLiteral("words before the display went away");
        const QString note = QStringLiteral("a note the display took along");
        auto env = onDisplay(home.environment({{QStringLiteral("CORVEL_TEST_RECORD"), heard},
                                               {QStringLiteral("CORVEL_TEST_NOTE"), note},
                                               {QStringLiteral("CORVEL_TEST_FINISHING"), QStringLiteral("1")},
                                               {QStringLiteral("QT_LOGGING_RULES"), kDebugLog}}),
                             x.display());
        if (engineCallMs > 0)
            env.insert(QStringLiteral("CORVEL_TEST_ENGINE_CALL_MS"), QString::number(engineCallMs));
        QProcess app;
        auto cleanup = killWhenLeaving(app);
        QVERIFY(startRecordingHarness(app, env));
        StoreLock lock(home.storePath());
        if (storeLocked)
            QVERIFY(lock.held());
        else
            lock.release();
        const pid_t server = pid_t(x.serverPid());
        QVERIFY(server > 0);
        QCOMPARE(::kill(server, SIGKILL), 0);
        QVERIFY(app.waitForFinished(kTimeoutMs));
        const QByteArray errors = app.readAllStandardError();
        QVERIFY2(app.exitStatus() == QProcess::NormalExit, errors.constData());
        QVERIFY2(errors.contains("Saving before the end: the display connection broke"), errors.constData());

        // Before any new start.
        if (!storeLocked) {
            verifyOneMeeting(home.storePath(), heard, note);
            return;
        }
        QCOMPARE(emergencyFilesIn(home.storeFolder()).size(), 1);
        lock.release();
        QProcess again;
        QVERIFY(start(again, CORVEL_TESTAPP_EXECUTABLE, home.environment()));
        auto cleanupAgain = killWhenLeaving(again);
        QVERIFY(!waitForLine(again, QStringLiteral("ready")).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(emergencyFilesIn(home.storeFolder()).isEmpty(), kTimeoutMs);
        QVERIFY(stopWithSignal(again, SIGTERM));
        verifyOneMeeting(home.storePath(), heard, note);
    }

    // A logout's order: SIGTERM during a recording whose last words never come, an engine call
    // under way, then the display goes (the X server or the Wayland compositor), before the
    // quit's wait for the last words or some way into it (at the signal, the display's loss
    // is seen before the wait begins or during it, as it falls). Whichever road the save then
    // takes, the quit's one deadline from the signal bounds its waits: the process ends within it
    // plus the save's own time, with the meeting stored once. The bound's allowance for that
    // time (two stores, the engine workers' last quarter second, the end of the process) is
    // generous for a loaded machine and still short of the wait the display's loss would add
    // to a fresh deadline (6 s in the last row).
    void displayLostDuringTheQuitKeepsItsDeadline_data()
    {
        QTest::addColumn<bool>("wayland");
        QTest::addColumn<int>("intoTheWaitMs"); // -1: at the signal, before the wait
        for (const bool wayland : {false, true}) {
            const char *display = wayland ? "compositor" : "X server";
            QTest::addRow("%s gone before the wait", display) << wayland << -1;
            QTest::addRow("%s gone 1 s into the wait", display) << wayland << 1000;
            QTest::addRow("%s gone 6 s into the wait", display) << wayland << 6000;
        }
    }

    void displayLostDuringTheQuitKeepsItsDeadline()
    {
        QFETCH(bool, wayland);
        QFETCH(int, intoTheWaitMs);
        // The program's quit budget, and what the save itself may take beyond it.
        constexpr qint64 kQuitBudgetMs = 8000;
        constexpr qint64 kSaveAllowanceMs = 3000;
        if (!wayland && !QFileInfo(QStringLiteral(CORVEL_XVFB)).isExecutable())
            QSKIP("Xvfb is not installed");
        if (const QString missing = WestonDisplay::missing(); wayland && !missing.isEmpty())
            QSKIP(qPrintable(missing));
        AppHome home;
        const QString heard = QStringLiteral("words before the logout");
        QProcessEnvironment env =
            home.environment({{QStringLiteral("CORVEL_TEST_RECORD"), heard},
                              {QStringLiteral("CORVEL_TEST_FINISHING"), QStringLiteral("1")},
                              {QStringLiteral("CORVEL_TEST_ENGINE_CALL_MS"), QStringLiteral("60000")},
                              {QStringLiteral("QT_LOGGING_RULES"), kDebugLog}});
        XvfbDisplay x;
        WestonDisplay weston;
        if (wayland) {
            QVERIFY2(weston.startHeadless(home.root.filePath(QStringLiteral("runtime"))), weston.log().constData());
            weston.applyTo(env);
        } else {
            QVERIFY2(x.start(QStringLiteral(CORVEL_XVFB)), "Xvfb did not start");
            env = onDisplay(env, x.display());
        }
        QProcess app;
        auto cleanup = killWhenLeaving(app);
        QVERIFY(startRecordingHarness(app, env));

        QElapsedTimer sinceSignal;
        sinceSignal.start();
        QCOMPARE(::kill(pid_t(app.processId()), SIGTERM), 0);
        QByteArray errors;
        if (intoTheWaitMs >= 0) {
            QVERIFY2(waitForError(app, errors, "Waiting for the last words"), errors.constData());
            // The wait lasts longer than this by itself.
            QVERIFY2(!app.waitForFinished(intoTheWaitMs), errors.constData());
        }
        if (wayland)
            weston.kill();
        else
            QCOMPARE(::kill(pid_t(x.serverPid()), SIGKILL), 0);
        const qint64 displayGoneMs = sinceSignal.elapsed();
        QVERIFY(app.waitForFinished(kTimeoutMs));
        const qint64 endedMs = sinceSignal.elapsed();
        errors += app.readAllStandardError();
        qInfo("The display went %lld ms after SIGTERM, the quit's wait %s; the process ended %lld ms after SIGTERM",
              displayGoneMs, errors.contains("Waiting for the last words") ? "under way" : "not begun", endedMs);
        QVERIFY2(app.exitStatus() == QProcess::NormalExit, errors.constData());
        QVERIFY2(errors.contains("Saving before the end: the display connection broke"), errors.constData());
        QVERIFY2(endedMs < kQuitBudgetMs + kSaveAllowanceMs, qPrintable(QString::number(endedMs)));
        QVERIFY(emergencyFilesIn(home.storeFolder()).isEmpty());
        verifyOneMeeting(home.storePath(), heard);
    }

    // The quit waits for a recognizer that never finishes; a second SIGTERM ends the wait,
    // and the meeting is stored with what it had.
    void secondSignalEndsTheQuitsWait()
    {
        AppHome home;
        QProcess app;
        defaultSignalsInChild(app);
        QVERIFY(start(app, CORVEL_TESTAPP_EXECUTABLE,
                      home.environment({{QStringLiteral("CORVEL_TEST_RECORD"), QStringLiteral("said before the end")},
                                        {QStringLiteral("CORVEL_TEST_FINISHING"), QStringLiteral("1")},
                                        {QStringLiteral("QT_LOGGING_RULES"), kDebugLog}})));
        auto cleanup = killWhenLeaving(app);
        QVERIFY(!waitForLine(app, QStringLiteral("recording")).isEmpty());
        QCOMPARE(::kill(pid_t(app.processId()), SIGTERM), 0);
        QByteArray errors;
        QElapsedTimer waiting;
        waiting.start();
        QVERIFY2(waitForError(app, errors, "Waiting for the last words"), errors.constData());
        QCOMPARE(::kill(pid_t(app.processId()), SIGTERM), 0);
        QVERIFY(app.waitForFinished(kTimeoutMs));
        // Ended by the second signal, before the wait's own bound.
        QVERIFY2(waiting.elapsed() < 8000, qPrintable(QString::number(waiting.elapsed())));
        errors += app.readAllStandardError();
        QVERIFY2(errors.contains("A second request to end"), errors.constData());
        QCOMPARE(app.exitCode(), 0);
        verifyOneMeeting(home.storePath(), QStringLiteral("said before the end"));
    }

    // The real application in a real X session, recording, with a note typed into its Notes
    // panel: the terminal that started it closes (SIGHUP), or the X server goes away (Qt then
    // ends the process from inside the event loop). Either way the meeting is stored.
    void realApplicationSavesWhenItsSessionEnds_data()
    {
        QTest::addColumn<bool>("displayLost");
        QTest::newRow("SIGHUP") << false;
        // The save from Qt's own message races the exit; repeated so a crash there shows.
        for (int run = 1; run <= 3; ++run)
            QTest::addRow("display connection lost, run %d", run) << true;
    }

    void realApplicationSavesWhenItsSessionEnds()
    {
        QFETCH(bool, displayLost);
        if (!QFileInfo(QStringLiteral(CORVEL_XVFB)).isExecutable())
            QSKIP("Xvfb is not installed");
        XvfbDisplay x;
        QVERIFY2(x.start(QStringLiteral(CORVEL_XVFB)), "Xvfb did not start");
        AppHome home;
        QProcess app;
        defaultSignalsInChild(app);
        QVERIFY(start(app, CORVEL_APP_EXECUTABLE,
                      onDisplay(home.environment({{QStringLiteral("QT_LOGGING_RULES"), kDebugLog}}), x.display())));
        auto cleanup = killWhenLeaving(app);
        std::optional<xcb_window_t> window;
        QTRY_VERIFY_WITH_TIMEOUT((window = x.findWindow(kDisplayName)).has_value(), kTimeoutMs);

        // Record (the control bar's keyboard command), then type a line into the Notes panel.
        x.sendControlChord(*window, 'r');
        x.sendClick(*window, 930, 80);
        const QString note = QStringLiteral("keep the launch date");
        x.sendText(*window, note + QStringLiteral("\n"));
        // The note has reached the manager once its autosave put it into the crash backup.
        QTRY_VERIFY_WITH_TIMEOUT(UserDefaults(home.defaultsPath()).stringForKey(MeetingManager::kNotesBackupKey)
                                     .startsWith(note + QStringLiteral("\n")),
                                 kTimeoutMs);

        if (displayLost) {
            const pid_t server = pid_t(x.serverPid());
            QVERIFY(server > 0);
            QCOMPARE(::kill(server, SIGKILL), 0);
        } else {
            QCOMPARE(::kill(pid_t(app.processId()), SIGHUP), 0);
        }
        QVERIFY(app.waitForFinished(kTimeoutMs));
        const QByteArray errors = app.readAllStandardError();
        QVERIFY2(app.exitStatus() == QProcess::NormalExit, errors.constData());
        if (!displayLost)
            QCOMPARE(app.exitCode(), 0);
        // Which save ran: the one on Qt's broken-connection message, never the exit hook's.
        QCOMPARE(errors.contains("Saving before the end: the display connection broke"), displayLost);
        QVERIFY2(!errors.contains("Saving before the end: exit()"), errors.constData());

        auto store = openMeetingStore(home.storePath());
        QVERIFY(store);
        const auto rows = store->mainContext()->fetch<MeetingSession>();
        QCOMPARE(rows.size(), 1);
        QVERIFY2(rows[0]->userNotes().startsWith(note + QStringLiteral("\n")), qPrintable(rows[0]->userNotes()));
        QCOMPARE(rows[0]->title(), note);
        QVERIFY(rows[0]->duration() > 0); // it was recording, and the save stopped it
        QVERIFY(!UserDefaults(home.defaultsPath()).contains(MeetingManager::kNotesBackupKey));
    }

    // Record starts the default engine's model load (the Silero detector, on its worker
    // thread); a quit sent at once ends the run while that load is still under way. On two
    // cores, as a small machine has them, and again and again: the load and the end of the
    // process overlap differently each time.
    void quitWhileTheModelsLoadEndsCleanly_data()
    {
        QTest::addColumn<int>("run");
        for (int run = 1; run <= 12; ++run)
            QTest::addRow("run %d", run) << run;
    }

    void quitWhileTheModelsLoadEndsCleanly()
    {
        if (!QFileInfo(QStringLiteral(CORVEL_XVFB)).isExecutable())
            QSKIP("Xvfb is not installed");
        XvfbDisplay x;
        QVERIFY2(x.start(QStringLiteral(CORVEL_XVFB)), "Xvfb did not start");
        AppHome home;
        QProcess app;
        app.setChildProcessModifier([] { onTwoCores(); });
        auto cleanup = killWhenLeaving(app);
        std::optional<xcb_window_t> window;
        auto launch = [&] {
            return start(app, CORVEL_APP_EXECUTABLE,
                         onDisplay(home.environment({{QStringLiteral("QT_LOGGING_RULES"), kDebugLog}}), x.display()))
                && QTest::qWaitFor([&] { return (window = x.findWindow(kDisplayName)) && x.isPainted(*window); },
                                   kTimeoutMs);
        };
        auto endedCleanly = [&app] {
            if (!app.waitForFinished(kTimeoutMs))
                return false;
            const QByteArray errors = app.readAllStandardError();
            if (app.exitStatus() != QProcess::NormalExit || app.exitCode() != 0)
                qWarning("Exit code %d, status %d: %s", app.exitCode(), int(app.exitStatus()),
                         errors.right(3000).constData());
            return app.exitStatus() == QProcess::NormalExit && app.exitCode() == 0;
        };

        // A first recording puts the detector's model in place, so the next Record loads it at once.
        QVERIFY(launch());
        x.sendControlChord(*window, 'r');
        const QString model = home.data() + QStringLiteral("/CorvelMeeting/VadModels/silero-vad/silero_vad.onnx");
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(model), kTimeoutMs);
        x.sendControlChord(*window, 'q');
        QVERIFY(endedCleanly());

        // Record, a line into the Notes panel, and Quit, in one go.
        QVERIFY(launch());
        const QString note = QStringLiteral("quit while the models load");
        x.sendControlChord(*window, 'r');
        x.sendClick(*window, 930, 80);
        x.sendText(*window, note + QStringLiteral("\n"));
        x.sendControlChord(*window, 'q');
        QVERIFY(endedCleanly());
        auto store = openMeetingStore(home.storePath());
        QVERIFY(store);
        const auto rows = store->mainContext()->fetch<MeetingSession>();
        QCOMPARE(rows.size(), 1);
        QVERIFY2(rows[0]->userNotes().startsWith(note + u'\n'), qPrintable(rows[0]->userNotes()));
        QVERIFY(rows[0]->duration() > 0); // it was recording, and the quit stopped it
    }

    // A call into an engine (a model load, made slow here) is under way at the quit: the
    // process waits for it within the quit's budget, or, when it takes longer, ends without
    // the exit handlers that would destroy the engine's state under it. Either way the
    // meeting is stored and the status is 0.
    void quitDuringAnEngineCallKeepsTheMeeting_data()
    {
        QTest::addColumn<int>("callMs");
        QTest::addColumn<bool>("outlastsTheBudget");
        QTest::newRow("ends within the quit's budget") << 1500 << false;
        QTest::newRow("outlasts the quit's budget") << 60000 << true;
    }

    void quitDuringAnEngineCallKeepsTheMeeting()
    {
        QFETCH(int, callMs);
        QFETCH(bool, outlastsTheBudget);
        AppHome home;
        QProcess app;
        auto cleanup = killWhenLeaving(app);
        const QString heard = QStringLiteral("said while the model loads");
        QVERIFY(startRecordingHarness(
            app, home.environment({{QStringLiteral("CORVEL_TEST_RECORD"), heard},
                                   {QStringLiteral("CORVEL_TEST_ENGINE_CALL_MS"), QString::number(callMs)}})));
        QCOMPARE(::kill(pid_t(app.processId()), SIGTERM), 0);
        // Well before the call would end by itself.
        QVERIFY(app.waitForFinished(kTimeoutMs));
        const QByteArray errors = app.readAllStandardError();
        QVERIFY2(app.exitStatus() == QProcess::NormalExit, errors.constData());
        QCOMPARE(app.exitCode(), 0);
        QVERIFY2(errors.contains("An engine is still busy at the end of the quit") == outlastsTheBudget,
                 errors.constData());
        verifyOneMeeting(home.storePath(), heard);
    }

    // Autostart and a launcher start the application in the same moment: one of the two
    // runs, the other asks it to come forward and ends with status 0.
    void twoStartsTogetherLeaveOneRunning_data()
    {
        QTest::addColumn<bool>("harness");
        QTest::newRow("application") << false;
        QTest::newRow("harness, released together") << true;
    }

    void twoStartsTogetherLeaveOneRunning()
    {
        QFETCH(bool, harness);
        AppHome home;
        const QString gate = home.root.filePath(QStringLiteral("gate"));
        QProcessEnvironment env = home.environment(
            {{QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("com.studiocorvel.CorvelMeeting.app.debug=true")}});
        if (harness)
            env.insert(QStringLiteral("CORVEL_TEST_GATE"), gate);
        const char *program = harness ? CORVEL_TESTAPP_EXECUTABLE : CORVEL_APP_EXECUTABLE;
        QProcess one, two;
        QVERIFY(start(one, program, env));
        QVERIFY(start(two, program, env));
        if (harness) {
            QFile release(gate);
            QVERIFY(release.open(QIODevice::WriteOnly));
        }
        QTRY_VERIFY_WITH_TIMEOUT(one.state() == QProcess::NotRunning || two.state() == QProcess::NotRunning, kTimeoutMs);
        QProcess &ended = one.state() == QProcess::NotRunning ? one : two;
        QProcess &running = &ended == &one ? two : one;
        QCOMPARE(ended.exitStatus(), QProcess::NormalExit);
        QCOMPARE(ended.exitCode(), 0);
        QVERIFY(!ended.readAllStandardOutput().contains("ready")); // it never opened the store

        QByteArray errors;
        QVERIFY2(waitForError(running, errors, "Another start asked for the main window"), errors.constData());
        if (harness)
            QCOMPARE(waitForLine(running, QStringLiteral("activated")), QStringLiteral("activated"));
        QCOMPARE(running.state(), QProcess::Running);
        QVERIFY(stopWithSignal(running, SIGTERM));
        QVERIFY(openMeetingStore(home.storePath()));
    }

    // A settings file that cannot be read is kept beside the new one, and the user is told.
    void unreadableSettingsAreKeptAsideAndShown()
    {
        AppHome home;
        QVERIFY(QDir().mkpath(QFileInfo(home.defaultsPath()).absolutePath()));
        QFile damaged(home.defaultsPath());
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        const QByteArray contents = "{\"currentSessionNotes\": {\"type\": \"string\", \"value\": \"half a no";
        damaged.write(contents);
        damaged.close();

        QProcess app;
        QVERIFY(start(app, CORVEL_TESTAPP_EXECUTABLE, home.environment()));
        const QString dialog = waitForLine(app, QStringLiteral("dialog Settings Not Read|"));
        QVERIFY2(!dialog.isEmpty(), "no dialog about the settings");
        const QString prefix = QStringLiteral("The file was kept as ");
        const qsizetype at = dialog.indexOf(prefix);
        QVERIFY2(at > 0 && dialog.endsWith(u'.'), qPrintable(dialog));
        const QString keptAs = dialog.mid(at + prefix.size()).chopped(1);
        QVERIFY2(keptAs.startsWith(home.defaultsPath() + QStringLiteral(".unreadable-")), qPrintable(keptAs));
        QCOMPARE(contentsOf(keptAs), contents);
        QVERIFY(stopWithSignal(app, SIGTERM));
        // The run wrote its settings into a new file; the kept one is untouched.
        QVERIFY(UserDefaults(home.defaultsPath()).unreadableFileKeptAs().isEmpty());
        QCOMPARE(contentsOf(keptAs), contents);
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

    // Wayland lets no client un-minimise its window: after the window's own minimise control,
    // the tray menu's "Open Window" and a second start (with the token a launcher hands it)
    // still show it again, as they do on X11. Seen on weston's output, as a person sees it.
    void minimisedWindowComesBackOnWayland_data()
    {
        QTest::addColumn<bool>("secondStart");
        QTest::newRow("Open Window") << false;
        QTest::newRow("second start") << true;
    }

    void minimisedWindowComesBackOnWayland()
    {
        QFETCH(bool, secondStart);
        if (!QFileInfo(QStringLiteral(CORVEL_XVFB)).isExecutable())
            QSKIP("Xvfb is not installed");
        if (const QString missing = WestonDisplay::missing(); !missing.isEmpty())
            QSKIP(qPrintable(missing));
        XvfbDisplay x;
        QVERIFY2(x.start(QStringLiteral(CORVEL_XVFB)), "Xvfb did not start");
        AppHome home;
        WestonDisplay weston;
        QVERIFY2(weston.startOnX11(home.root.filePath(QStringLiteral("runtime")), x.display()),
                 weston.log().constData());
        std::optional<xcb_window_t> output;
        QTRY_VERIFY_WITH_TIMEOUT((output = x.findWindow(WestonDisplay::kOutputWindowTitle)).has_value(), kTimeoutMs);
        // The share of the output's pixels that are not weston's background (its configured
        // colour): the window opens over the whole output, the pointer covers a few.
        auto shownShare = [&x, &output] {
            const QImage shot = x.grab(*output);
            qsizetype drawn = 0;
            for (int y = 0; y < shot.height(); ++y)
                for (int column = 0; column < shot.width(); ++column)
                    drawn += (shot.pixel(column, y) & 0xffffff) != (WestonDisplay::kBackground & 0xffffff);
            return shot.isNull() ? -1.0 : double(drawn) / double(shot.width() * shot.height());
        };

        QProcessEnvironment env = home.environment({{QStringLiteral("CORVEL_TEST_SHOWN"), QStringLiteral("1")},
                                                    {QStringLiteral("QT_LOGGING_RULES"), kDebugLog}});
        weston.applyTo(env);
        QProcess app;
        auto cleanup = killWhenLeaving(app);
        QVERIFY(start(app, CORVEL_TESTAPP_EXECUTABLE, env));
        QCOMPARE(waitForLine(app, QStringLiteral("ready")), QStringLiteral("ready meetings=0"));
        QTRY_VERIFY_WITH_TIMEOUT(shownShare() > 0.5, kTimeoutMs);
        app.write("minimise\n");
        QCOMPARE(waitForLine(app, QStringLiteral("done")), QStringLiteral("done minimise"));
        // Only weston's pointer is left on it.
        QTRY_VERIFY_WITH_TIMEOUT(shownShare() < 0.01, kTimeoutMs);

        if (secondStart) {
            QProcessEnvironment launched = env;
            launched.remove(QStringLiteral("CORVEL_TEST_SHOWN"));
            launched.insert(QStringLiteral("XDG_ACTIVATION_TOKEN"), QStringLiteral("launcher-token-1"));
            QProcess second;
            QVERIFY(start(second, CORVEL_APP_EXECUTABLE, launched));
            QVERIFY(second.waitForFinished(kTimeoutMs));
            QCOMPARE(second.exitCode(), 0);
            QByteArray errors;
            QVERIFY2(waitForError(app, errors, "Another start asked for the main window"), errors.constData());
        } else {
            app.write("open window\n");
            QCOMPARE(waitForLine(app, QStringLiteral("done")), QStringLiteral("done open window"));
        }
        QTRY_VERIFY_WITH_TIMEOUT(shownShare() > 0.5, kTimeoutMs);
        QCOMPARE(app.state(), QProcess::Running);
        QVERIFY(stopWithSignal(app, SIGTERM));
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
