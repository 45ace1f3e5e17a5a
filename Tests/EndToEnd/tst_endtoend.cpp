// The real application under Xvfb with the test command's PulseAudio daemon.
//
// A killed run: a recording with a typed note is ended by SIGKILL; the next start stores it
// as a meeting at once, and a new recording and quit keep both the note and the transcript.
//
// A recording
// started from the control bar's Record command hears a spoken recording through the
// microphone pipe source while a note is typed into the Notes panel, the application quits
// (stopping and saving), and the store is checked. With a recognizer model at hand the meeting holds the transcript; without one
// the recording fails visibly (a transcription or capture error in the banner and the log,
// or the engine's model state "Models not loaded").
#include "MeetingManager.h"
#include "MeetingSession.h"
#include "StoreFixture.h"
#include "UserDefaults.h"
#include "TestEnvironment.h"
#include "XvfbDisplay.h"

#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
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
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("DISPLAY"), x.display());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return env;
}

// Drawn: more than one colour in the window's pixels.
bool isPainted(const XvfbDisplay &x, xcb_window_t window)
{
    const QImage shot = x.grab(window);
    if (shot.isNull())
        return false;
    const QRgb first = shot.pixel(0, 0);
    for (int y = 0; y < shot.height(); y += 7)
        for (int px = 0; px < shot.width(); px += 7)
            if (shot.pixel(px, y) != first)
                return true;
    return false;
}

// The crash backup the application keeps in its defaults file, read afresh.
QString backupValue(const QString &defaultsPath, const QString &key)
{
    return UserDefaults(defaultsPath).stringForKey(key);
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
    void recordFromTheControlBarUnderXvfb()
    {
        const QString fifo = qEnvironmentVariable("CORVEL_MIC_FIFO");
        if (fifo.isEmpty() || qEnvironmentVariableIsEmpty("PULSE_SERVER"))
            QSKIP("needs the PulseAudio daemon of scripts/test.sh (PULSE_SERVER, CORVEL_MIC_FIFO)");
        if (!QFileInfo(QStringLiteral(CORVEL_XVFB)).isExecutable())
            QSKIP("Xvfb is not installed");

        XvfbDisplay x;
        QVERIFY2(x.start(QStringLiteral(CORVEL_XVFB)), "Xvfb did not start");

        QTemporaryDir home;
        const QProcessEnvironment env = appEnvironment(home, x);
        const QString defaultsPath = home.filePath(QStringLiteral("config/CorvelMeeting/defaults.json"));
        const QString storePath = home.filePath(QStringLiteral("data/CorvelMeeting/CorvelMeeting.store"));

        QProcess app;
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::SeparateChannels);
        app.start(QStringLiteral(CORVEL_APP_EXECUTABLE), {});
        QVERIFY(app.waitForStarted(kTimeoutMs));
        auto cleanup = qScopeGuard([&app] {
            if (app.state() != QProcess::NotRunning) {
                app.kill();
                app.waitForFinished(5000);
            }
        });

        std::optional<xcb_window_t> window;
        QTRY_VERIFY_WITH_TIMEOUT((window = x.findWindow(kWindowTitle)).has_value(), kTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(isPainted(x, *window), kTimeoutMs);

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
        const QString shotPath = QStringLiteral(CORVEL_ARTIFACT_DIR "/endtoend-main-window.png");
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
        auto cleanup = qScopeGuard([&app] {
            if (app.state() != QProcess::NotRunning) {
                app.kill();
                app.waitForFinished(5000);
            }
        });
        auto launch = [&]() -> std::optional<xcb_window_t> {
            app.start(QStringLiteral(CORVEL_APP_EXECUTABLE), {});
            if (!app.waitForStarted(kTimeoutMs))
                return std::nullopt;
            std::optional<xcb_window_t> window;
            if (!QTest::qWaitFor([&] { return (window = x.findWindow(kWindowTitle)).has_value() && isPainted(x, *window); },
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
