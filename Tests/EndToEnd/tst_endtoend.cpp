// The real application under Xvfb with the test command's PulseAudio daemon; the lost display
// and the recording from the control bar also on Wayland, under weston as a window of Xvfb.
//
// A killed run: a recording with a typed note is ended by SIGKILL; the next start stores it
// as a meeting at once, and a new recording and quit keep both the note and the transcript.
//
// A quit during speech: the platform recognizer, chosen in the engine menu with the microphone
// alone, still decodes when the quit (the Quit command, or SIGTERM) comes; the store holds its
// last final.
//
// A first run without the model hub: Record with an on-device engine whose model cannot be
// had shows the engine and the reason in the banner while the recording goes on.
//
// A recording
// started from the control bar's Record command hears a spoken recording through the
// microphone pipe source while a note is typed into the Notes panel, the application quits
// (stopping and saving), and the store is checked. With a recognizer model at hand the meeting holds the transcript; without one
// the recording fails visibly (a transcription or capture error in the banner and the log,
// or the engine's model state "Models not loaded").
#include "MeetingManager.h"
#include "MeetingSession.h"
#include "MiniHub.h"
#include "SpeechModelLocator.h"
#include "SpeechTestAudio.h"
#include "StoreFixture.h"
#include "UserDefaults.h"
#include "TestEnvironment.h"
#include "WestonDisplay.h"
#include "XvfbDisplay.h"
#include "AudioTestSupport.h"

#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {
constexpr int kTimeoutMs = 30000;
const QString kWindowTitle = QStringLiteral("Corvel Meeting Notes");
const QString kSpeech = QStringLiteral("/usr/share/pocketsphinx/test/data/goforward.raw");

// 16-bit little-endian mono at 16 kHz as the float samples the pipe source reads, with
// silence after it so that a voice-activity detector sees the speech end.
QByteArray microphoneSamples(const QByteArray &pcm16, double silenceSeconds)
{
    QByteArray out;
    const auto *samples = reinterpret_cast<const qint16 *>(pcm16.constData());
    const qsizetype count = pcm16.size() / 2;
    out.reserve((count + qsizetype(silenceSeconds * 16000)) * 4);
    for (qsizetype i = 0; i < count; ++i) {
        const float value = float(samples[i]) / 32768.0f;
        out.append(reinterpret_cast<const char *>(&value), 4);
    }
    out.append(QByteArray(qsizetype(silenceSeconds * 16000) * 4, '\0'));
    return out;
}

// Plays the samples into the pipe at about their own pace. The daemon drains the pipe only
// while something records from the source (an idle source is suspended), so the result is
// how much the microphone took: all of it while a capture runs, a pipe-full otherwise.
qsizetype playIntoFifo(const QString &path, const QByteArray &data)
{
    // Never block the test on the pipe.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    constexpr qsizetype kChunk = 16000 * 4 / 10; // 0.1 s
    qsizetype written = 0;
    QElapsedTimer timer;
    timer.start();
    const qint64 deadline = data.size() / 64 + 5000; // the audio's length in ms, and 5 s
    while (written < data.size() && timer.elapsed() < deadline) {
        const qsizetype chunk = std::min(kChunk, data.size() - written);
        const ssize_t n = ::write(fd, data.constData() + written, size_t(chunk));
        if (n > 0)
            written += n;
        QTest::qWait(90);
    }
    ::close(fd);
    return written;
}
// A microphone at the pipe source, played from the event loop so that it goes on while the
// test waits for the application: speech queued with speak() at its own pace, and speech given
// to burst() as fast as the pipe takes it (heard while the application was too busy to take
// it). Between the two the pipe is quiet, and so is the recognizer.
class MicrophonePlayer
{
public:
    explicit MicrophonePlayer(const QString &path)
        : m_path(QFile::encodeName(path))
        , m_fd(::open(m_path.constData(), O_WRONLY | O_NONBLOCK))
    {
        if (m_fd < 0)
            return;
        QObject::connect(&m_timer, &QTimer::timeout, [this] { play(); });
        m_timer.start(10);
        m_clock.start();
    }
    // What the daemon did not take is not left in the pipe for the next recording.
    ~MicrophonePlayer()
    {
        if (m_fd < 0)
            return;
        ::close(m_fd);
        const int reader = ::open(m_path.constData(), O_RDONLY | O_NONBLOCK);
        char scrap[4096];
        while (reader >= 0 && ::read(reader, scrap, sizeof scrap) > 0) {
        }
        if (reader >= 0)
            ::close(reader);
    }
    bool isOpen() const { return m_fd >= 0; }

    void speak(const QList<float> &samples) { m_paced.append(bytesOf(samples)); }
    // Written at once; paced speech waits until it has gone.
    void burst(const QList<float> &samples)
    {
        m_burst.append(bytesOf(samples));
        play();
    }
    // Every burst has left the pipe for the daemon.
    bool burstTaken() const
    {
        int queued = 0;
        return m_burst.isEmpty() && ::ioctl(m_fd, FIONREAD, &queued) == 0 && queued == 0;
    }
    bool isSpeaking() const { return !m_paced.isEmpty(); }

private:
    static QByteArray bytesOf(const QList<float> &samples)
    {
        return QByteArray(reinterpret_cast<const char *>(samples.constData()), samples.size() * qsizetype(sizeof(float)));
    }

    void play()
    {
        while (!m_burst.isEmpty()) {
            const ssize_t n = ::write(m_fd, m_burst.constData(), size_t(m_burst.size()));
            if (n <= 0)
                return;
            m_burst.remove(0, n);
        }
        // 16 kHz float samples, counted from the start of the speech. A late timer catches up
        // by at most a tenth of a second.
        if (m_paced.isEmpty()) {
            m_pacedWritten = -1;
            return;
        }
        const qint64 due = m_clock.elapsed() * 64;
        m_pacedWritten = m_pacedWritten < 0 ? due : std::max(m_pacedWritten, due - 64 * 100);
        while (m_pacedWritten < due && !m_paced.isEmpty()) {
            const qsizetype wanted = qsizetype(std::min<qint64>(due - m_pacedWritten, 64 * 100)) & ~qsizetype(3);
            const ssize_t n = ::write(m_fd, m_paced.constData(), size_t(std::min(wanted, m_paced.size())));
            if (n <= 0)
                break;
            m_paced.remove(0, n);
            m_pacedWritten += n;
        }
    }

    QByteArray m_path;
    int m_fd = -1;
    QByteArray m_burst;
    QByteArray m_paced;
    qint64 m_pacedWritten = -1; // none while nothing is paced
    QElapsedTimer m_clock;
    QTimer m_timer;
};

// CPU time of each thread of a process, in nanoseconds, by thread id.
QHash<qint64, qint64> threadCpuTimes(qint64 pid)
{
    QHash<qint64, qint64> times;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks + u'/' + tid + QStringLiteral("/schedstat"));
        if (stat.open(QIODevice::ReadOnly))
            times.insert(tid.toLongLong(), stat.readAll().split(' ').value(0).toLongLong());
    }
    return times;
}

// The platform recognizer listens in German; Debian's English model put where the German one
// is looked up lets it hear English speech. False without the English model.
bool installEnglishAsGerman(const QString &dataHome)
{
    const auto english = SpeechModelLocator::modelFilesIn(QStringLiteral("/usr/share/pocketsphinx/model/en-us"));
    if (!english)
        return false;
    const QString german = dataHome + QStringLiteral("/CorvelMeeting/SpeechModels/de-DE");
    return QDir().mkpath(german)
        && QFile::link(english->acousticModelDirectory, german + QStringLiteral("/acoustic"))
        && QFile::link(english->languageModelFile, german + QStringLiteral("/model.lm.bin"))
        && QFile::link(english->dictionaryFile, german + QStringLiteral("/model.dict"));
}

// The middle of the tab bar's row in the 1100 x 650 window: its pills stand 40 px below the
// window's top, under the window controls.
constexpr int kTabBarMiddle = 54;

// Whether the engine button of the idle window's tab bar shows a model-state dot (orange or
// red): only the on-device engines have one.
bool showsEngineDot(const QImage &shot)
{
    for (int y = kTabBarMiddle - 15; y < std::min(kTabBarMiddle + 15, shot.height()); ++y)
        for (int x = 560; x < std::min(700, shot.width()); ++x) {
            const QColor c = shot.pixelColor(x, y);
            if (c.red() > 150 && c.blue() < 80 && c.red() > c.green() + 40)
                return true;
        }
    return false;
}

// Whether the tab bar shows the engine's model-state dot in the kit's red: the gated
// engine's "Models not loaded" or load failure. Looked for in the top band of the content
// column, right of the transcript header and left of the Notes column.
bool showsRedModelDot(const QImage &shot)
{
    for (int y = 0; y < std::min(160, shot.height()); ++y)
        for (int x = shot.width() / 3; x < shot.width() - 330; ++x) {
            // Red also when the locked menu draws it dimmed.
            const QColor c = shot.pixelColor(x, y);
            if (c.red() > 90 && c.red() > 3 * c.green() && c.red() > 3 * c.blue())
                return true;
        }
    return false;
}

// Drawn: more than one colour in the window's pixels.
// Where the application shows its window: straight on the test's X server, or as a client of
// weston, whose output is a window of that server of the main window's size. The window's
// points are the output's then, and input goes through the server's own devices.
class TestDisplay
{
    // Over nothing of the window's that reacts to it: its bottom left corner.
    static constexpr QPoint kParkedPointer{4, 640};

public:
    explicit TestDisplay(bool wayland = false)
        : m_wayland(wayland)
    {
    }
    bool isWayland() const { return m_wayland; }

    // The server, and on Wayland the compositor listening in runtimeDir, its desktop drawn
    // and the pointer moved into its output from outside: weston misses a pointer that was
    // there before it watched, and draws it at the top left corner.
    bool start(const QString &runtimeDir)
    {
        if (!x.start(QStringLiteral(CORVEL_XVFB)))
            return false;
        if (!m_wayland)
            return true;
        std::optional<xcb_window_t> output;
        const auto desktopDrawn = [&] {
            if (!(output = x.findWindow(WestonDisplay::kOutputWindowTitle)))
                return false;
            const QImage shot = x.grab(*output);
            return !shot.isNull() && shot.pixel(shot.width() / 2, shot.height() / 2) == QRgb(WestonDisplay::kBackground);
        };
        if (!weston.startOnX11(runtimeDir, x.display()) || !QTest::qWaitFor(desktopDrawn, kTimeoutMs))
            return false;
        // Drawn there: the arrow's tip is at the pointer.
        const auto pointerParked = [&] {
            return XvfbDisplay::isPainted(x.grab(*output).copy(kParkedPointer.x() - 4, kParkedPointer.y() - 4, 24, 14));
        };
        for (int attempt = 0; attempt < 5; ++attempt) {
            x.movePointerTo(1300, 850);
            QTest::qWait(100);
            x.movePointerTo(kParkedPointer.x(), kParkedPointer.y());
            if (QTest::qWaitFor(pointerParked, 2000))
                return true;
        }
        return false;
    }
    // The application's window once it is drawn; on Wayland the output it covers, which is
    // of one colour until then (black, then the desktop's) but for the parked pointer.
    std::optional<xcb_window_t> drawnWindow() const
    {
        const std::optional<xcb_window_t> window =
            x.findWindow(m_wayland ? WestonDisplay::kOutputWindowTitle : kWindowTitle);
        if (!window)
            return std::nullopt;
        const QImage shot = x.grab(*window);
        const bool drawn = m_wayland ? XvfbDisplay::isPainted(shot.copy(0, 0, shot.width(), kParkedPointer.y() - 10)) : XvfbDisplay::isPainted(shot);
        return drawn ? window : std::nullopt;
    }
    // What ends the application's display when killed: the X server, or the compositor.
    qint64 displayPid() const { return m_wayland ? weston.pid() : x.serverPid(); }

    QImage grab(xcb_window_t window) const { return x.grab(window); }
    void sendControlChord(xcb_window_t window, char key) const
    {
        if (m_wayland)
            x.typeControlChord(key);
        else
            x.sendControlChord(window, key);
    }
    // The pointer goes back to a corner no menu opens over, so that it hovers over nothing
    // the test compares.
    void sendClick(xcb_window_t window, int px, int py) const
    {
        if (!m_wayland) {
            x.sendClick(window, px, py);
            return;
        }
        x.pressAt(px, py);
        x.movePointerTo(kParkedPointer.x(), kParkedPointer.y());
    }
    void sendText(xcb_window_t window, const QString &text) const
    {
        if (m_wayland)
            x.typeText(text);
        else
            x.sendText(window, text);
    }
    void sendKeysyms(xcb_window_t window, std::initializer_list<xcb_keysym_t> keysyms) const
    {
        if (m_wayland)
            x.typeKeysyms(keysyms);
        else
            x.sendKeysyms(window, keysyms);
    }
    QString log() { return m_wayland ? QString::fromUtf8(weston.log()) : QString(); }

    XvfbDisplay x;
    WestonDisplay weston;

private:
    bool m_wayland;
};

// Chooses the platform recognizer in the engine menu of the tab bar and the microphone
// alone in the source menu left of it. False when the engine could not be chosen.
bool choosePlatformRecognizerAlone(TestDisplay &x, xcb_window_t window)
{
    // The engine menu's first row is the platform recognizer, which has no model-state dot.
    // Asked again when the menu was not open yet to take the keys.
    for (int attempt = 0; attempt < 5 && showsEngineDot(x.grab(window)); ++attempt) {
        x.sendClick(window, 625, kTabBarMiddle);
        QTest::qWait(300);
        x.sendKeysyms(window, {0xff54 /* Down */, 0xff0d /* Return */});
        (void)QTest::qWaitFor([&] { return !showsEngineDot(x.grab(window)); }, 2000);
    }
    if (showsEngineDot(x.grab(window)))
        return false;
    // The source menu's first row is the microphone alone. Its button's label changes with
    // the choice.
    const QRect sourceButton(515, kTabBarMiddle - 12, 120, 24);
    const QImage combined = x.grab(window).copy(sourceButton);
    for (int attempt = 0; attempt < 5 && x.grab(window).copy(sourceButton) == combined; ++attempt) {
        x.sendClick(window, 575, kTabBarMiddle);
        QTest::qWait(300);
        x.sendKeysyms(window, {0xff54 /* Down */, 0xff0d /* Return */});
        (void)QTest::qWaitFor([&] { return x.grab(window).copy(sourceButton) != combined; }, 2000);
    }
    return true;
}

// The application, with what it logs kept for the failure messages.
class LoggedApp
{
public:
    QProcess process;

    bool start(const QProcessEnvironment &env)
    {
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.setChildProcessModifier([] { ::signal(SIGTERM, SIG_DFL); });
        process.start(QStringLiteral(CORVEL_APP_EXECUTABLE), {});
        return process.waitForStarted(kTimeoutMs);
    }
    bool logged(const char *text) { return log().contains(text); }
    QString withLog(const QString &what) { return what + QStringLiteral("\nlog:\n") + QString::fromUtf8(log()); }
    const QByteArray &log()
    {
        m_log += process.readAllStandardError();
        return m_log;
    }

private:
    QByteArray m_log;
};

// The application's private runtime folder inside a scratch HOME, where a compositor listens.
QString runtimeDir(const QTemporaryDir &home)
{
    return home.filePath(QStringLiteral("runtime"));
}

// The application's folders inside a scratch HOME, on the test's X server.
QProcessEnvironment appEnvironment(const QTemporaryDir &home, const XvfbDisplay &x)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *folder : {"data", "config", "cache", "runtime"})
        QDir().mkpath(home.filePath(QString::fromLatin1(folder)));
    QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir(home));
    env.insert(QStringLiteral("DISPLAY"), x.display());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return env;
}

// The same on the test's display, X11 or Wayland.
QProcessEnvironment appEnvironment(const QTemporaryDir &home, const TestDisplay &display)
{
    QProcessEnvironment env = appEnvironment(home, display.x);
    if (display.isWayland())
        display.weston.applyTo(env);
    return env;
}

// The crash backup the application keeps in its defaults file, read afresh.
QString backupValue(const QString &defaultsPath, const QString &key)
{
    return UserDefaults(defaultsPath).stringForKey(key);
}

// The application on the test's X server with the platform recognizer chosen and the
// microphone alone, Debian's English model put where it looks for German, and its debug log.
struct PlatformRecognizerRun
{
    explicit PlatformRecognizerRun(bool wayland = false)
        : display(wayland)
    {
    }

    QTemporaryDir home;
    TestDisplay display;
    LoggedApp app;
    std::optional<xcb_window_t> window;

    QString defaultsPath() const { return home.filePath(QStringLiteral("config/CorvelMeeting/defaults.json")); }
    QString storePath() const { return home.filePath(QStringLiteral("data/CorvelMeeting/CorvelMeeting.store")); }
    // The application's log, and on Wayland the compositor's, for the failure messages.
    QString withLog(const QString &what)
    {
        const QString compositor = display.log();
        return app.withLog(what) + (compositor.isEmpty() ? QString() : QStringLiteral("\nweston:\n") + compositor);
    }

    // The application, when a failed check leaves it running, is ended with the test.
    ~PlatformRecognizerRun()
    {
        if (app.process.state() != QProcess::NotRunning) {
            app.process.kill();
            app.process.waitForFinished(5000);
        }
    }

    // Debian's English model where the recognizer looks for German; false without it.
    bool installModel() { return installEnglishAsGerman(home.filePath(QStringLiteral("data"))); }

    // Checks with the caller's test.
    void launch()
    {
        QVERIFY2(display.start(runtimeDir(home)), qPrintable(withLog(QStringLiteral("the display did not start"))));
        QProcessEnvironment env = appEnvironment(home, display);
        // The recognizer's own account of what it heard, for the failure messages.
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("com.studiocorvel.CorvelMeeting.app.debug=true"));
        QVERIFY(app.start(env));
        QTRY_VERIFY2_WITH_TIMEOUT((window = display.drawnWindow()).has_value(),
                                  qPrintable(withLog(QStringLiteral("no window drawn"))), kTimeoutMs);
        QVERIFY(choosePlatformRecognizerAlone(display, *window));
    }
};

// The application, when a failed check leaves it running, is ended with the test.
auto killedAtEnd(QProcess &app)
{
    return qScopeGuard([&app] {
        if (app.state() != QProcess::NotRunning) {
            app.kill();
            app.waitForFinished(5000);
        }
    });
}

QList<MeetingSession *> storedMeetings(const QString &storePath, std::unique_ptr<ModelContainer> &holder)
{
    holder.reset();
    if (!QFile::exists(storePath))
        return {};
    holder = openMeetingStore(storePath);
    return holder ? holder->mainContext()->fetch<MeetingSession>() : QList<MeetingSession *>();
}
} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void recordFromTheControlBar_data()
    {
        QTest::addColumn<bool>("wayland");
        QTest::newRow("X server") << false;
        QTest::newRow("Wayland compositor") << true;
    }

    void recordFromTheControlBar()
    {
        QFETCH(bool, wayland);
        const QString fifo = qEnvironmentVariable("CORVEL_MIC_FIFO");
        if (fifo.isEmpty() || qEnvironmentVariableIsEmpty("PULSE_SERVER"))
            QSKIP("needs the PulseAudio daemon of scripts/test.sh (PULSE_SERVER, CORVEL_MIC_FIFO)");
        if (!QFileInfo(QStringLiteral(CORVEL_XVFB)).isExecutable())
            QSKIP("Xvfb is not installed");
        if (wayland && !WestonDisplay::missing().isEmpty())
            QSKIP(qPrintable(WestonDisplay::missing()));

        QTemporaryDir home;
        TestDisplay x(wayland);
        QVERIFY2(x.start(runtimeDir(home)), qPrintable(x.log()));
        const QProcessEnvironment env = appEnvironment(home, x);
        const QString defaultsPath = home.filePath(QStringLiteral("config/CorvelMeeting/defaults.json"));
        const QString storePath = home.filePath(QStringLiteral("data/CorvelMeeting/CorvelMeeting.store"));

        QProcess app;
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::SeparateChannels);
        app.start(QStringLiteral(CORVEL_APP_EXECUTABLE), {});
        QVERIFY(app.waitForStarted(kTimeoutMs));
        auto cleanup = killedAtEnd(app);

        std::optional<xcb_window_t> window;
        QTRY_VERIFY_WITH_TIMEOUT((window = x.drawnWindow()).has_value(), kTimeoutMs);

        // Record: the control bar's record action, through its keyboard command. The window
        // takes the chord, the click and the keys in the order they were sent.
        x.sendControlChord(*window, 'r');
        // A note line typed into the Notes panel (the top of the right column) while it runs.
        const QString note = QStringLiteral("agree on the launch date\n");
        x.sendClick(*window, 930, 80);
        x.sendText(*window, note);
        // Not yet stored as a meeting: the typed note reaches the crash backup.
        QTRY_VERIFY_WITH_TIMEOUT(backupValue(defaultsPath, MeetingManager::kNotesBackupKey).startsWith(note), kTimeoutMs);

        QFile speechFile(kSpeech);
        QByteArray speech;
        if (speechFile.open(QIODevice::ReadOnly))
            speech = speechFile.readAll();
        else
            qWarning("no spoken recording at %s; the microphone hears silence", qPrintable(kSpeech));
        const QByteArray samples = microphoneSamples(speech, 3.0);
        const qsizetype played = playIntoFifo(fifo, samples);
        QVERIFY2(played >= 0, "the microphone pipe cannot be opened");
        qInfo("the microphone took %lld of %lld bytes", qint64(played), qint64(samples.size()));
        // A recognizer, when there is one, has its text in the transcript backup within a
        // few seconds; without one nothing comes and the bound passes.
        QTest::qWaitFor([&] { return !backupValue(defaultsPath, MeetingManager::kTranscriptBackupKey).isEmpty(); },
                        15000);

        const QImage shot = x.grab(*window);
        QVERIFY(!shot.isNull());
        QDir().mkpath(QStringLiteral(CORVEL_ARTIFACT_DIR));
        const QString shotPath = QStringLiteral(CORVEL_ARTIFACT_DIR "/endtoend-main-window%1.png")
                                     .arg(wayland ? QStringLiteral("-wayland") : QString());
        QVERIFY(shot.save(shotPath));
        qInfo("screenshot: %s", qPrintable(shotPath));

        // Quit: a running recording is stopped and the meeting saved.
        x.sendControlChord(*window, 'q');
        QVERIFY(app.waitForFinished(kTimeoutMs));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);
        const QString errors = QString::fromUtf8(app.readAllStandardError());

        auto store = openMeetingStore(storePath);
        QVERIFY(store);
        const auto meetings = store->mainContext()->fetch<MeetingSession>();
        const bool failed = errors.contains(QStringLiteral("Transcription error — ")) ||
                            errors.contains(QStringLiteral("Capture error — "));
        // The recording was stored when it stopped at quit, with the note typed during it.
        QCOMPARE(meetings.size(), 1);
        // (The editor's own continuation of the next line is its business, not checked here.)
        QVERIFY2(meetings[0]->userNotes().startsWith(note), qPrintable(meetings[0]->userNotes()));
        QVERIFY(meetings[0]->duration() > 0);
        if (!meetings[0]->transcript().trimmed().isEmpty()) {
            qInfo("transcript: %s", qPrintable(meetings[0]->transcript()));
        } else {
            // No recognizer produced text: the recording must have said why, as a
            // transcription or capture error (banner and log) or as the engine's model
            // state (the red dot of "Models not loaded").
            const bool modelStateShown = showsRedModelDot(shot);
            QVERIFY2(failed || modelStateShown,
                     qPrintable(QStringLiteral("no transcript and no error shown; stderr:\n") + errors));
            if (modelStateShown)
                qInfo("no recognizer model: the engine's model dot shows the failure");
            const QStringList lines = errors.split(u'\n');
            for (const QString &line : lines)
                if (line.contains(QStringLiteral(" error — ")))
                    qInfo("%s", qPrintable(line));
        }
    }

    void quitDuringSpeechKeepsItsLastWords_data()
    {
        QTest::addColumn<bool>("bySignal");
        QTest::newRow("Quit command") << false;
        QTest::newRow("SIGTERM") << true;
    }

    // The platform recognizer, chosen in the engine menu with the microphone alone, has just
    // begun on "go forward ten meters" when the quit comes (the command reached it at once,
    // as after a stall of a busy machine) and more speech goes on playing: the quit waits for
    // the recognizer's last final, and the store holds the command's last words. Released at
    // the stop instead, the recognizer's text at the quit was at most the command's first word.
    void quitDuringSpeechKeepsItsLastWords()
    {
        QFETCH(bool, bySignal);
        const QString fifo = qEnvironmentVariable("CORVEL_MIC_FIFO");
        if (fifo.isEmpty() || qEnvironmentVariableIsEmpty("PULSE_SERVER"))
            QSKIP("needs the PulseAudio daemon of scripts/test.sh (PULSE_SERVER, CORVEL_MIC_FIFO)");
        if (!QFileInfo(QStringLiteral(CORVEL_XVFB)).isExecutable())
            QSKIP("Xvfb is not installed");
        if (!QFileInfo::exists(QStringLiteral("/proc/self/schedstat")))
            QSKIP("the kernel keeps no scheduler statistics (/proc/*/task/*/schedstat)");
        QFile goForward(kSpeech);
        const QList<float> warmUp = SpeechTestAudio::librivox(QStringLiteral("sense_and_sensibility_01_austen_64kb-0880"));
        const QList<float> after = SpeechTestAudio::librivox(QStringLiteral("sense_and_sensibility_01_austen_64kb-0890"));
        if (!goForward.open(QIODevice::ReadOnly) || warmUp.isEmpty() || after.isEmpty())
            QSKIP("pocketsphinx-testdata or sox is not installed");
        const QByteArray pcm = goForward.readAll();
        QList<float> command;
        for (qsizetype i = 0; i + 1 < pcm.size(); i += 2)
            command.append(float(qint16(quint8(pcm[i]) | quint8(pcm[i + 1]) << 8)) / 32768.0f);

        PlatformRecognizerRun run;
        if (!run.installModel())
            QSKIP("pocketsphinx-en-us is not installed");
        run.launch();
        if (QTest::currentTestFailed())
            return;
        TestDisplay &x = run.display;
        const std::optional<xcb_window_t> &window = run.window;
        LoggedApp &logged = run.app;
        QProcess &app = logged.process;
        const auto withLog = [&](const QString &what) { return logged.withLog(what); };
        const QString defaultsPath = run.defaultsPath();
        const QString storePath = run.storePath();

        MicrophonePlayer microphone(fifo);
        QVERIFY2(microphone.isOpen(), "the microphone pipe cannot be opened");
        const QHash<qint64, qint64> threadsBefore = threadCpuTimes(app.processId());
        x.sendControlChord(*window, 'r');
        QTRY_VERIFY2_WITH_TIMEOUT(logged.logged("Apple Speech Pro recognition started"),
                                  qPrintable(withLog(QStringLiteral("not recording from the microphone alone"))), kTimeoutMs);
        // Speech sent before the capture opened its stream would not be heard.
        QTRY_VERIFY_WITH_TIMEOUT(AudioTest::recordStreamCount() >= 1, kTimeoutMs);

        // A first sentence, until the recognizer has caught up with it: its model is loaded and
        // nothing else waits for it. The transcript's backup is written once its text has not
        // changed for seconds.
        microphone.burst(warmUp + SpeechTestAudio::silence(1.5));
        QTRY_VERIFY2_WITH_TIMEOUT(!backupValue(defaultsPath, MeetingManager::kTranscriptBackupKey).isEmpty(),
                                  qPrintable(withLog(QStringLiteral("the first sentence was not transcribed"))), 120000);
        // The recognizer's thread is the recording's new thread that worked the most for it.
        qint64 decoder = 0;
        qint64 decoderTime = 0;
        const QHash<qint64, qint64> threadsHeard = threadCpuTimes(app.processId());
        for (auto it = threadsHeard.begin(); it != threadsHeard.end(); ++it)
            if (!threadsBefore.contains(it.key()) && it.value() > decoderTime) {
                decoder = it.key();
                decoderTime = it.value();
            }
        QVERIFY2(decoder != 0, "the recording started no thread");

        // The command at once, then more speech at its own pace. The quit comes as soon as the
        // recognizer has begun on the command (a few milliseconds of work, well before "ten"):
        // the command has reached the application, and all but its first word are still to
        // be recognized.
        microphone.burst(command + SpeechTestAudio::silence(1.0));
        microphone.speak(after);
        QTRY_VERIFY_WITH_TIMEOUT(microphone.burstTaken(), kTimeoutMs);
        QVERIFY2(QTest::qWaitFor([&] { return threadCpuTimes(app.processId()).value(decoder) - decoderTime >= 5'000'000; },
                                 kTimeoutMs),
                 qPrintable(withLog(QStringLiteral("the recognizer never began on the command"))));
        if (bySignal)
            QCOMPARE(::kill(pid_t(app.processId()), SIGTERM), 0);
        else
            x.sendControlChord(*window, 'q');
        QVERIFY(microphone.isSpeaking());
        QTRY_VERIFY_WITH_TIMEOUT(app.state() == QProcess::NotRunning, kTimeoutMs);
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);

        const QByteArray log = logged.log();
        {
            QDir().mkpath(QStringLiteral(CORVEL_ARTIFACT_DIR));
            QFile out(QStringLiteral(CORVEL_ARTIFACT_DIR "/endtoend-quit-%1.log").arg(bySignal ? "signal" : "command"));
            if (out.open(QIODevice::WriteOnly))
                out.write(log);
        }
        std::unique_ptr<ModelContainer> reader;
        const auto meetings = storedMeetings(storePath, reader);
        QVERIFY2(meetings.size() == 1, qPrintable(withLog(QStringLiteral("meetings stored: %1").arg(meetings.size()))));
        const QString transcript = meetings[0]->transcript();
        qInfo("stored: %s", qPrintable(transcript));
        const QStringList words = SpeechTestAudio::words(transcript);
        // "ten" and "meters" come after the first second of the command; neither is in the
        // sentences around it.
        QVERIFY2(words.contains(QStringLiteral("ten")) || words.contains(QStringLiteral("meters")),
                 qPrintable(withLog(QStringLiteral("stored: ") + transcript)));
    }

    void lostDisplayDuringSpeechKeepsTheMeeting_data()
    {
        QTest::addColumn<bool>("wayland");
        QTest::newRow("X server") << false;
        QTest::newRow("Wayland compositor") << true;
    }

    // The display goes away while the platform recognizer hears speech and a note has been
    // typed: the recognizer is still at work on the last words when the program learns of it.
    // Right after the program has ended, before any new start, the store holds the meeting
    // with the note and the words heard. (Waiting for the last words in an event loop there
    // ran the display's reader again, which ended the process before anything was saved. On
    // Wayland the first to learn of it is Qt's own reader thread, which ends the process
    // right after: the save is the main thread's, and that thread waits for it.)
    void lostDisplayDuringSpeechKeepsTheMeeting()
    {
        QFETCH(bool, wayland);
        const QString fifo = qEnvironmentVariable("CORVEL_MIC_FIFO");
        if (fifo.isEmpty() || qEnvironmentVariableIsEmpty("PULSE_SERVER"))
            QSKIP("needs the PulseAudio daemon of scripts/test.sh (PULSE_SERVER, CORVEL_MIC_FIFO)");
        if (!QFileInfo(QStringLiteral(CORVEL_XVFB)).isExecutable())
            QSKIP("Xvfb is not installed");
        if (wayland && !WestonDisplay::missing().isEmpty())
            QSKIP(qPrintable(WestonDisplay::missing()));
        const QList<float> warmUp = SpeechTestAudio::librivox(QStringLiteral("sense_and_sensibility_01_austen_64kb-0880"));
        const QList<float> after = SpeechTestAudio::librivox(QStringLiteral("sense_and_sensibility_01_austen_64kb-0890"));
        if (warmUp.isEmpty() || after.isEmpty())
            QSKIP("pocketsphinx-testdata or sox is not installed");

        PlatformRecognizerRun run(wayland);
        if (!run.installModel())
            QSKIP("pocketsphinx-en-us is not installed");
        run.launch();
        if (QTest::currentTestFailed())
            return;
        const xcb_window_t window = *run.window;
        const auto withLog = [&](const QString &what) { return run.withLog(what); };

        MicrophonePlayer microphone(fifo);
        QVERIFY2(microphone.isOpen(), "the microphone pipe cannot be opened");
        run.display.sendControlChord(window, 'r');
        QTRY_VERIFY2_WITH_TIMEOUT(run.app.logged("Apple Speech Pro recognition started"),
                                  qPrintable(withLog(QStringLiteral("not recording from the microphone alone"))), kTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(AudioTest::recordStreamCount() >= 1, kTimeoutMs);
        const QString note = QStringLiteral("keep the launch date\n");
        run.display.sendClick(window, 930, 80);
        run.display.sendText(window, note);
        QTRY_VERIFY2_WITH_TIMEOUT(backupValue(run.defaultsPath(), MeetingManager::kNotesBackupKey).startsWith(note),
                                  qPrintable(withLog(QStringLiteral("the note was not typed"))), kTimeoutMs);

        // A first sentence, heard and transcribed; then more speech at its own pace, and the
        // display goes away while it is being heard.
        microphone.burst(warmUp + SpeechTestAudio::silence(1.5));
        QTRY_VERIFY2_WITH_TIMEOUT(!backupValue(run.defaultsPath(), MeetingManager::kTranscriptBackupKey).isEmpty(),
                                  qPrintable(withLog(QStringLiteral("the first sentence was not transcribed"))), 120000);
        const QStringList heard = SpeechTestAudio::words(backupValue(run.defaultsPath(), MeetingManager::kTranscriptBackupKey));
        microphone.speak(after);
        QTest::qWait(1500);
        QVERIFY(microphone.isSpeaking());
        const pid_t server = pid_t(run.display.displayPid());
        QVERIFY(server > 0);
        QCOMPARE(::kill(server, SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(run.app.process.state() == QProcess::NotRunning, kTimeoutMs);
        QCOMPARE(run.app.process.exitStatus(), QProcess::NormalExit);
        QVERIFY2(run.app.logged("Saving before the end: the display connection broke"), run.app.log().constData());

        std::unique_ptr<ModelContainer> reader;
        const auto meetings = storedMeetings(run.storePath(), reader);
        QVERIFY2(meetings.size() == 1, qPrintable(withLog(QStringLiteral("meetings stored: %1").arg(meetings.size()))));
        QVERIFY2(meetings[0]->userNotes().startsWith(note), qPrintable(meetings[0]->userNotes()));
        const QString transcript = meetings[0]->transcript();
        qInfo("stored: %s", qPrintable(transcript));
        // The words of the first sentence, as its backup held them, are all in it.
        const QStringList stored = SpeechTestAudio::words(transcript);
        QVERIFY(!heard.isEmpty());
        for (const QString &word : heard)
            QVERIFY2(stored.contains(word), qPrintable(withLog(QStringLiteral("stored: ") + transcript)));
        QVERIFY(meetings[0]->duration() > 0);
        // The process ended only once the save had finished, its wait for the last words too.
        QVERIFY2(run.app.logged("Saved before the end"), run.app.log().constData());
    }

    // A first run with the model hub out of reach (HF_ENDPOINT on a closed port): Record with
    // the default engine, or with the chunked one chosen in the engine menu, while speech
    // plays. No model can be had, and the banner says so with the engine and the reason while
    // the recording goes on, rather than the window looking as if it transcribed.
    void recordWithoutTheModelHubSaysWhy_data()
    {
        QTest::addColumn<int>("menuRow"); // the engine menu's row to choose, 0 for the default
        QTest::addColumn<QString>("banner");
        QTest::newRow("Parakeet + VAD") << 0
            << "Parakeet + VAD: Network connection failed while reading the model hub's listing of ";
        QTest::newRow("Parakeet v3") << 2
            << "Parakeet v3: Parakeet model not loaded. Please download and load the model first.";
    }

    void recordWithoutTheModelHubSaysWhy()
    {
        QFETCH(int, menuRow);
        QFETCH(QString, banner);
        const QString fifo = qEnvironmentVariable("CORVEL_MIC_FIFO");
        if (fifo.isEmpty() || qEnvironmentVariableIsEmpty("PULSE_SERVER"))
            QSKIP("needs the PulseAudio daemon of scripts/test.sh (PULSE_SERVER, CORVEL_MIC_FIFO)");
        if (!QFileInfo(QStringLiteral(CORVEL_XVFB)).isExecutable())
            QSKIP("Xvfb is not installed");

        QTemporaryDir home;
        TestDisplay x;
        QVERIFY(x.start(runtimeDir(home)));
        QProcessEnvironment env = appEnvironment(home, x);
        env.insert(QStringLiteral("HF_ENDPOINT"), QString::fromLatin1(MiniHub::refusedEndpoint()));
        LoggedApp app;
        QVERIFY(app.start(env));
        auto cleanup = killedAtEnd(app.process);
        std::optional<xcb_window_t> window;
        QTRY_VERIFY_WITH_TIMEOUT((window = x.drawnWindow()).has_value(), kTimeoutMs);

        // The engine button's label changes with the choice.
        const QRect engineButton(560, kTabBarMiddle - 12, 140, 24);
        const QImage defaultEngine = x.grab(*window).copy(engineButton);
        for (int attempt = 0; menuRow > 0 && attempt < 5 && x.grab(*window).copy(engineButton) == defaultEngine;
             ++attempt) {
            x.sendClick(*window, 625, kTabBarMiddle);
            QTest::qWait(300);
            for (int row = 0; row < menuRow; ++row)
                x.sendKeysyms(*window, {0xff54 /* Down */});
            x.sendKeysyms(*window, {0xff0d /* Return */});
            (void)QTest::qWaitFor([&] { return x.grab(*window).copy(engineButton) != defaultEngine; }, 2000);
        }
        QCOMPARE(x.grab(*window).copy(engineButton) != defaultEngine, menuRow > 0);
        const QImage idle = x.grab(*window);

        MicrophonePlayer microphone(fifo);
        QVERIFY2(microphone.isOpen(), "the microphone pipe cannot be opened");
        x.sendControlChord(*window, 'r');
        microphone.speak(SpeechTestAudio::librivox(QStringLiteral("sense_and_sensibility_01_austen_64kb-0870")));
        const QString shown = QStringLiteral("Transcription error — ") + banner;
        QTRY_VERIFY2_WITH_TIMEOUT(app.logged(shown.toUtf8().constData()), qPrintable(app.withLog(shown)), kTimeoutMs);
        QVERIFY2(!app.logged("Transcription error — Parakeet + VAD: Models not loaded"), qPrintable(app.withLog({})));

        // The banner stands above the tab bar while the recording goes on: rows across the
        // content column tinted orange, which the idle window has none of (its orange is the
        // short Download badge).
        const auto bannerRows = [](const QImage &shot) {
            int rows = 0;
            for (int y = 30; y < std::min(110, shot.height()); ++y) {
                int orange = 0;
                for (int x = 20; x < std::min(750, shot.width()); ++x) {
                    const QColor c = shot.pixelColor(x, y);
                    orange += c.red() > c.blue() + 12 && c.green() > c.blue() ? 1 : 0;
                }
                rows += orange > 600 ? 1 : 0;
            }
            return rows;
        };
        QCOMPARE(bannerRows(idle), 0);
        QImage shot;
        QTRY_VERIFY_WITH_TIMEOUT(bannerRows(shot = x.grab(*window)) >= 20, kTimeoutMs);
        QDir().mkpath(QStringLiteral(CORVEL_ARTIFACT_DIR));
        QVERIFY(shot.save(QStringLiteral(CORVEL_ARTIFACT_DIR "/endtoend-no-model-%1.png").arg(menuRow)));
        QVERIFY2(!app.logged("Capture error — "), qPrintable(app.withLog({})));

        x.sendControlChord(*window, 'q');
        QVERIFY(app.process.waitForFinished(kTimeoutMs));
        QCOMPARE(app.process.exitCode(), 0);
    }

    void killedRecordingSurvivesTheNextStartAndRecord()
    {
        if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
            QSKIP("needs the PulseAudio daemon of scripts/test.sh (PULSE_SERVER)");
        if (!QFileInfo(QStringLiteral(CORVEL_XVFB)).isExecutable())
            QSKIP("Xvfb is not installed");
        XvfbDisplay x;
        QVERIFY2(x.start(QStringLiteral(CORVEL_XVFB)), "Xvfb did not start");
        QTemporaryDir home;
        const QProcessEnvironment env = appEnvironment(home, x);
        const QString defaultsPath = home.filePath(QStringLiteral("config/CorvelMeeting/defaults.json"));
        const QString storePath = home.filePath(QStringLiteral("data/CorvelMeeting/CorvelMeeting.store"));
        const QString note = QStringLiteral("agree on the launch date\n");
        const QString heard = QStringLiteral("we ship the first build in May");

        QProcess app;
        app.setProcessEnvironment(env);
        auto cleanup = killedAtEnd(app);
        auto launch = [&]() -> std::optional<xcb_window_t> {
            app.start(QStringLiteral(CORVEL_APP_EXECUTABLE), {});
            if (!app.waitForStarted(kTimeoutMs))
                return std::nullopt;
            std::optional<xcb_window_t> window;
            if (!QTest::qWaitFor([&] { return (window = x.findWindow(kWindowTitle)).has_value() && x.isPainted(*window); },
                                 kTimeoutMs))
                return std::nullopt;
            return window;
        };

        // First run: recording, a note typed, then SIGKILL.
        std::optional<xcb_window_t> window = launch();
        QVERIFY(window);
        x.sendControlChord(*window, 'r');
        x.sendClick(*window, 930, 80);
        x.sendText(*window, note);
        QTRY_VERIFY_WITH_TIMEOUT(backupValue(defaultsPath, MeetingManager::kNotesBackupKey).startsWith(note), kTimeoutMs);
        // The transcript held at the kill: the recognizer's backup, when this machine has a
        // recognizer model; otherwise written as it would have written it.
        if (backupValue(defaultsPath, MeetingManager::kTranscriptBackupKey).isEmpty()) {
            QTest::qWaitFor([&] { return !backupValue(defaultsPath, MeetingManager::kTranscriptBackupKey).isEmpty(); },
                            6000);
        }
        app.kill(); // SIGKILL
        QVERIFY(app.waitForFinished(kTimeoutMs));
        QCOMPARE(app.exitStatus(), QProcess::CrashExit);
        {
            UserDefaults defaults(defaultsPath);
            if (defaults.stringForKey(MeetingManager::kTranscriptBackupKey).isEmpty()) {
                QVERIFY(defaults.setString(MeetingManager::kTranscriptBackupKey, heard));
                QVERIFY(defaults.setDouble(MeetingManager::kDurationBackupKey, 12.0));
            }
        }
        const QString held = backupValue(defaultsPath, MeetingManager::kTranscriptBackupKey);
        std::unique_ptr<ModelContainer> reader;
        QVERIFY(storedMeetings(storePath, reader).isEmpty());
        reader.reset();

        // Second run: the backup is a stored meeting at once; then Record, and quit.
        window = launch();
        QVERIFY(window);
        QTRY_VERIFY_WITH_TIMEOUT(storedMeetings(storePath, reader).size() == 1, kTimeoutMs);
        reader.reset();
        x.sendControlChord(*window, 'r');
        x.sendControlChord(*window, 'q');
        QVERIFY(app.waitForFinished(kTimeoutMs));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);

        const auto meetings = storedMeetings(storePath, reader);
        bool both = false;
        for (MeetingSession *meeting : meetings)
            both |= meeting->userNotes().startsWith(note) && meeting->transcript() == held;
        QStringList seen;
        for (MeetingSession *meeting : meetings)
            seen.append(meeting->userNotes() + QStringLiteral(" | ") + meeting->transcript());
        QVERIFY2(both, qPrintable(seen.join(u'\n')));
        QVERIFY(!backupValue(defaultsPath, MeetingManager::kTranscriptBackupKey).contains(held));
    }
};

CORVEL_TEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
