// Microphone capture and the combined capture against the private PulseAudio daemon:
// a pipe source fed with a tone as microphone, a null sink played into as the output.
#include "AudioCaptureManager.h"
#include "AudioTestSupport.h"
#include "HybridAudioCaptureManager.h"
#include "PulseMicrophoneInput.h"
#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QDeadlineTimer>
#include <QMutex>
#include <QPointer>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

using AudioTest::pactl;

Q_DECLARE_METATYPE(AudioSource)

namespace {

// Everything a capture hands on, from whatever thread.
struct Collector
{
    QMutex mutex;
    QList<float> samples;
    int buffers = 0;
    bool sawGuiThread = false;
    bool sawOtherThread = false;
    QStringList errors;
    QList<bool> lost; // what onCaptureLost told, in order

    template<typename Manager>
    void attach(Manager &manager)
    {
        manager.onCaptureLost = [this](bool isLost) { noteLost(isLost); };
        manager.onAudioBuffer = [this](const AudioBuffer &buffer) {
            QMutexLocker locker(&mutex);
            samples.append(buffer);
            ++buffers;
            (QThread::currentThread() == qApp->thread() ? sawGuiThread : sawOtherThread) = true;
        };
        manager.onCaptureError = [this](const QString &sentence) {
            QMutexLocker locker(&mutex);
            errors.append(sentence);
        };
    }
    void noteLost(bool isLost)
    {
        QMutexLocker locker(&mutex);
        lost.append(isLost);
    }
    QList<bool> lostList()
    {
        QMutexLocker locker(&mutex);
        return lost;
    }
    qsizetype size()
    {
        QMutexLocker locker(&mutex);
        return samples.size();
    }
    QStringList errorList()
    {
        QMutexLocker locker(&mutex);
        return errors;
    }
    QList<float> since(qsizetype from)
    {
        QMutexLocker locker(&mutex);
        return samples.mid(from);
    }
    // What arrives during the given time, and its rate in samples per second of wall time.
    QList<float> collectFor(int milliseconds, double *rate)
    {
        const qsizetype from = size();
        QElapsedTimer clock;
        clock.start();
        QTest::qWait(milliseconds);
        const QList<float> window = since(from);
        *rate = window.size() * 1000.0 / double(clock.elapsed());
        return window;
    }
    // Whether nothing arrives during the given time.
    bool staysQuietFor(int milliseconds)
    {
        const qsizetype from = size();
        QTest::qWait(milliseconds);
        return size() == from;
    }
    // Whether the last samples carry the tone.
    bool hasRecentTone(double frequency, double minimumPower = 0.01, qsizetype window = 4000)
    {
        return AudioTest::tonePower(since(size() - window), frequency) > minimumPower;
    }
};

// A capture with a collector attached to it, not started.
template<typename Manager>
struct Attached
{
    Attached() { collector.attach(manager); }
    Collector collector;
    Manager manager;
};

using Connector = std::function<PulseAudio::Connection()>;

// A combined capture with the microphone fed a 440 Hz tone and 1000 Hz played on an output.
struct MixedCapture
{
    explicit MixedCapture(AudioSource source, const QString &sink = QStringLiteral("corvel_output"),
                          const Connector &connector = {})
        : player(1000.0, 10.0, sink), manager(connector)
    {
        collector.attach(manager);
        manager.startCapture(source);
    }
    AudioTest::MicFeeder feeder{440.0};
    AudioTest::SystemPlayer player;
    Collector collector;
    HybridAudioCaptureManager manager;
};

// The three ways a recording captures: the microphone capture, the combined capture (both
// halves, or system audio alone) and the platform recognizer's own microphone input.
enum class CapturePath { microphone, combined, systemOnly, recognizerMicrophone };

struct AnyCapture
{
    explicit AnyCapture(CapturePath p, const Connector &connector = {}) : path(p)
    {
        switch (path) {
        case CapturePath::microphone:
            microphone = std::make_unique<AudioCaptureManager>(connector);
            collector.attach(*microphone);
            break;
        case CapturePath::combined:
        case CapturePath::systemOnly:
            hybrid = std::make_unique<HybridAudioCaptureManager>(connector);
            collector.attach(*hybrid);
            break;
        case CapturePath::recognizerMicrophone:
            input = makePulseMicrophoneInputWith(connector);
            input->setInterruptionHandler([this](bool isLost) { collector.noteLost(isLost); });
            // As the recognizer does: a new default input restarts the input on it (a reconnect
            // may open while the restarted server still sets its defaults).
            input->setDeviceChangeHandler([this] {
                QMetaObject::invokeMethod(
                    &restarts,
                    [this] {
                        if (started)
                            input->restart(samplesHandler(), paused, &restarts, [](const auto &) {});
                    },
                    Qt::QueuedConnection);
            });
            break;
        }
    }
    ~AnyCapture() { stop(); }
    void start()
    {
        if (microphone)
            microphone->startCapture();
        if (hybrid)
            hybrid->startCapture(path == CapturePath::combined ? AudioSource::both : AudioSource::systemAudio);
        if (input) {
            started = true;
            const auto failure = input->start(samplesHandler(), false);
            QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
        }
    }
    MicrophoneInput::SamplesHandler samplesHandler()
    {
        return [this](const float *samples, qsizetype count) {
            QMutexLocker locker(&collector.mutex);
            collector.samples.append(QList<float>(samples, samples + count));
            ++collector.buffers;
        };
    }
    void pause() { setPaused(true); }
    void resume() { setPaused(false); }
    void setPaused(bool paused)
    {
        if (microphone)
            paused ? microphone->pauseCapture() : microphone->resumeCapture();
        if (hybrid)
            paused ? hybrid->pauseCapture() : hybrid->resumeCapture();
        this->paused = paused;
        if (input)
            input->setPaused(paused);
    }
    void stop()
    {
        if (microphone)
            microphone->stopCapture();
        if (hybrid)
            hybrid->stopCapture();
        started = false;
        if (input)
            input->stop();
    }
    bool hasWorkUnderWay() const
    {
        return (microphone && microphone->hasWorkUnderWay()) || (hybrid && hybrid->hasWorkUnderWay());
    }
    int streams() const { return path == CapturePath::combined ? 2 : 1; }
    bool recordsMicrophone() const { return path != CapturePath::systemOnly; }
    bool recordsSystem() const { return path == CapturePath::combined || path == CapturePath::systemOnly; }
    // Whether the latest audio holds every tone this path records.
    bool hearsItsTones()
    {
        return (!recordsMicrophone() || collector.hasRecentTone(440.0, 0.005, 8000))
            && (!recordsSystem() || collector.hasRecentTone(1000.0, 0.005, 8000));
    }

    CapturePath path;
    bool started = false;
    bool paused = false;
    QObject restarts; // receives the input's restarts, on the test's thread
    Collector collector;
    std::unique_ptr<AudioCaptureManager> microphone;
    std::unique_ptr<HybridAudioCaptureManager> hybrid;
    std::unique_ptr<MicrophoneInput> input;
};

// A capture of one path with the microphone's tone and the output's, through an outage of
// its server. After a step that failed (the failure is recorded), the test returns.
struct OutageRig
{
    OutageRig(const AudioTest::Server &s, CapturePath path, const Connector &connector = {})
        : server(s), capture(path, connector)
    {
        player.emplace(1000.0, 60.0);
    }
    // Starts the capture until it hears its tones, then stops the server (or kills it, as a
    // crash would) until the user is told.
    void startThenLoseServer(bool crash = false)
    {
        capture.start();
        QTRY_VERIFY_WITH_TIMEOUT(capture.hearsItsTones(), 15000);
        QVERIFY(capture.collector.lostList().isEmpty());
        QVERIFY(crash ? AudioTest::serverCrash(server) : AudioTest::serverDown(server));
        player.reset();
        QTRY_COMPARE_WITH_TIMEOUT(capture.collector.lostList(), QList<bool>{true}, 10000);
    }
    // Starts the server again, and the output's tone.
    void bringServerBack()
    {
        QVERIFY(AudioTest::serverUp(server));
        player.emplace(1000.0, 60.0);
    }
    // Once the user was told that audio flows again: the tones arrive, every half has its one
    // stream, no sentence was shown; then the capture stops and leaves nothing open.
    void recordsAgainThenStops()
    {
        const qsizetype back = capture.collector.size();
        QTRY_VERIFY_WITH_TIMEOUT(capture.collector.size() > back + 8000 && capture.hearsItsTones(), 20000);
        QCOMPARE(AudioTest::recordStreamCount(), capture.streams());
        QVERIFY2(capture.collector.errorList().isEmpty(), qPrintable(capture.collector.errorList().join(u'|')));
        capture.stop();
        QTRY_COMPARE(AudioTest::recordStreamCount(), 0);
    }

    AudioTest::Server server;
    AudioTest::MicFeeder feeder{440.0};
    std::optional<AudioTest::SystemPlayer> player;
    AnyCapture capture;
};

// Connections to the server whose every record stream, once it runs, is handed to the hook
// of the moment: on the thread that started it, before the capture has taken it over and while
// nothing watches its connection yet. Declared after what its hooks use: a stream a worker
// still starts once the test is over finds no hook.
class HookedConnections
{
public:
    using Hook = std::function<void(PulseAudio::RecordStream &)>;

    ~HookedConnections() { setHook({}); }
    Connector connector()
    {
        return [shared = m_shared] {
            PulseAudio::Connection connection = PulseAudio::Context::connect();
            if (connection.context)
                connection.context->setStreamStartHook([shared](PulseAudio::RecordStream &stream) {
                    Hook hook;
                    {
                        std::lock_guard lock(shared->mutex);
                        hook = shared->hook;
                    }
                    if (hook)
                        hook(stream);
                });
            return connection;
        };
    }
    void setHook(Hook hook)
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->hook = std::move(hook);
    }

private:
    struct Shared
    {
        std::mutex mutex;
        Hook hook;
    };
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

// Kills the server (as a crash would) just after the next stream a capture opens runs, and lets
// the capture go on only once that stream's end has been told: the loss falls between a
// stream's start and its take-over. Any thread may spring it.
struct CrashAsStreamOpens
{
    explicit CrashAsStreamOpens(const AudioTest::Server &s) : server(s) { }
    void arm(HookedConnections &connections)
    {
        armed = true;
        connections.setHook([this](PulseAudio::RecordStream &stream) { spring(stream); });
    }
    void spring(PulseAudio::RecordStream &stream)
    {
        if (!armed.exchange(false))
            return;
        // After a start still under way has set up the devices: the crash is this stream's.
        const bool crashed = AudioTest::serverScriptSucceeds(QStringLiteral("crash"), server);
        QDeadlineTimer deadline(30000);
        while (stream.isRunning() && !deadline.hasExpired())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Takes the main-loop lock: the callback that ended the stream, and the handlers it ran,
        // have returned.
        (void)stream.sourceName();
        sprung = crashed && !stream.isRunning() ? 1 : -1;
    }

    AudioTest::Server server;
    std::atomic<bool> armed{false};
    std::atomic<int> sprung{0}; // 1 once done, -1 when the server or the stream did not end
};

// Holds the next stream a capture opens, just after it runs, until released; notes the
// worker thread it holds.
struct HoldAsStreamOpens
{
    void arm(HookedConnections &connections)
    {
        armed = true;
        connections.setHook([this](PulseAudio::RecordStream &) {
            if (!armed.exchange(false))
                return;
            {
                std::lock_guard lock(mutex);
                thread = QThread::currentThread();
            }
            reached.release();
            letGo.acquire();
        });
    }
    QPointer<QThread> heldThread()
    {
        std::lock_guard lock(mutex);
        return thread;
    }

    std::atomic<bool> armed{false};
    QSemaphore reached;
    QSemaphore letGo;
    std::mutex mutex;
    QPointer<QThread> thread;
};

// Runs a step of a test (a helper with QtTest checks of its own); returns once it failed.
#define STEP(call)                                                                                                     \
    do {                                                                                                               \
        call;                                                                                                          \
        if (QTest::currentTestFailed())                                                                                \
            return;                                                                                                    \
    } while (false)

// How many samples the ramp is read over on each side of a pause on PipeWire.
constexpr qsizetype kRead = 32;

// The ramp's number at the end (or the start) of some samples: the median over all of them,
// each counted back (or forward) to that end, so that a few numbers off do not move it.
qint64 rampAt(const QList<float> &samples, bool atEnd)
{
    QList<qint64> numbers;
    for (qsizetype i = 0; i < samples.size(); ++i) {
        const qint64 number = AudioTest::MicRampFeeder::numberOf(samples[i]);
        numbers.append(atEnd ? number + (samples.size() - 1 - i) : number - i);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers.isEmpty() ? 0 : numbers[numbers.size() / 2];
}
qint64 rampAtEnd(const QList<float> &samples) { return rampAt(samples, true); }
qint64 rampAtStart(const QList<float> &samples) { return rampAt(samples, false); }

void addServerColumn()
{
    QTest::addColumn<QString>("server");
}
using AudioTest::forEachServer;

// A row on the given server, its kind first in the tag.
QTestData &serverRow(const QString &kind, const QString &name)
{
    return QTest::newRow(qPrintable(kind + QStringLiteral(": ") + name)) << kind;
}

// One row per server, for a test with no other column.
void addServerRows()
{
    addServerColumn();
    forEachServer([](const QString &kind) { QTest::newRow(qPrintable(kind)) << kind; });
}

// The same rows of two columns on each server (its kind first in the tag).
template<typename First, typename Second>
void addServerRows(const char *first, const char *second,
                   std::initializer_list<std::tuple<const char *, First, Second>> rows)
{
    addServerColumn();
    QTest::addColumn<First>(first);
    QTest::addColumn<Second>(second);
    forEachServer([&rows](const QString &kind) {
        for (const auto &[name, a, b] : rows)
            serverRow(kind, QLatin1String(name)) << a << b;
    });
}

// A module loaded for one test and unloaded at its end (unless the test unloads it).
class Module
{
public:
    explicit Module(const QStringList &arguments)
    {
        bool ok = false;
        m_index = pactl(QStringList{QStringLiteral("load-module")} + arguments, &ok);
        if (!ok)
            m_index.clear();
    }
    ~Module() { unload(); }
    bool isLoaded() const { return !m_index.isEmpty(); }
    // Gone with a server that stopped: its number may name another module on the next one.
    void forget() { m_index.clear(); }
    void unload()
    {
        if (!m_index.isEmpty())
            pactl({QStringLiteral("unload-module"), m_index});
        m_index.clear();
    }

private:
    QString m_index;
};

void setDefaultSource(const QString &name) { pactl({QStringLiteral("set-default-source"), name}); }
void setDefaultSink(const QString &name) { pactl({QStringLiteral("set-default-sink"), name}); }

// Makes a device the default, and returns once a new connection is told so (false after 20 s):
// PipeWire's pulse server refuses a device it is still adding, and its session manager names
// the new default a moment after the request.
bool becomesDefault(bool sink, const QString &name)
{
    const QString set = sink ? QStringLiteral("set-default-sink") : QStringLiteral("set-default-source");
    const QString get = sink ? QStringLiteral("get-default-sink") : QStringLiteral("get-default-source");
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        pactl({set, name});
        for (int look = 0; look < 10; ++look) {
            if (pactl({get}) == name)
                return true;
            QTest::qWait(50);
        }
    }
    return false;
}

const QString kMonitor = QStringLiteral("corvel_output.monitor");

// The module of the test script's output.
QString mainOutputModule()
{
    const QString output = pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")});
    for (const QString &line : output.split(QLatin1Char('\n')))
        if (line.contains(QStringLiteral("sink_name=corvel_output ")) || line.endsWith(QStringLiteral("sink_name=corvel_output")))
            return line.section(QLatin1Char('\t'), 0, 0);
    return {};
}

// Puts the test script's output back for the tests that follow.
void restoreMainOutput()
{
    pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=corvel_output"),
           QStringLiteral("sink_properties=device.description=CorvelOutput")});
    setDefaultSink(QStringLiteral("corvel_output"));
}

// Holds the private daemon stopped (SIGSTOP) and lets it go on (SIGCONT) when destroyed, also
// when the test fails. Should the daemon still be stopped after 20 s, a watchdog lets it go on
// and notes that it had to: whatever waited for it that long froze its thread.
class StalledServer
{
public:
    StalledServer() : m_pid(qEnvironmentVariableIntValue("CORVEL_PULSE_PID"))
    {
        if (m_pid <= 0 || ::kill(m_pid, SIGSTOP) != 0)
            return;
        m_stopped = true;
        m_watchdog = std::thread([this] {
            std::unique_lock lock(m_mutex);
            if (!m_wake.wait_for(lock, std::chrono::seconds(20), [this] { return !m_stopped; })) {
                m_rescued = true;
                resumeLocked();
            }
        });
    }
    ~StalledServer()
    {
        resume();
        if (m_watchdog.joinable())
            m_watchdog.join();
    }
    bool isStopped()
    {
        std::lock_guard lock(m_mutex);
        return m_stopped;
    }
    bool watchdogRescued()
    {
        std::lock_guard lock(m_mutex);
        return m_rescued;
    }
    void resume()
    {
        std::lock_guard lock(m_mutex);
        resumeLocked();
        m_wake.notify_all();
    }

private:
    void resumeLocked()
    {
        if (m_stopped)
            ::kill(m_pid, SIGCONT);
        m_stopped = false;
    }

    const qint64 m_pid;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopped = false;
    bool m_rescued = false;
    std::thread m_watchdog;
};

} // namespace

Q_DECLARE_METATYPE(CapturePath)

#define REQUIRE_SERVER()                                                                                               \
    if (!AudioTest::haveServer())                                                                                      \
    QSKIP("PULSE_SERVER is not set: no private PulseAudio daemon")

// Points the process at the row's server (see addServerColumn); skips the row when it does not run.
#define USE_ROW_SERVER()                                                                                               \
    QFETCH(QString, server);                                                                                           \
    const auto target = AudioTest::server(server);                                                                     \
    if (!target)                                                                                                       \
        QSKIP("that sound server is not running");                                                                     \
    AudioTest::use(*target)

class TestAudioCapture : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup()
    {
        if (QTest::currentTestFailed())
            QVERIFY(AudioTest::keepServersRunning());
        if (AudioTest::haveServer()) {
            // On the server the test used: the defaults the next test expects.
            setDefaultSource(QStringLiteral("corvel_mic"));
            setDefaultSink(QStringLiteral("corvel_output"));
            QTRY_COMPARE(AudioTest::recordStreamCount(), 0);
        }
        // Rows on another server leave it for the one the other tests use.
        if (!AudioTest::servers().isEmpty())
            AudioTest::use(AudioTest::servers().first());
    }

    // The sound server restarts mid-recording (a crash, an update): the user is told at once,
    // the capture keeps trying, and once the server is back every half records again on its
    // default device.
    void serverRestartIsRejoined_data()
    {
        addServerRows<CapturePath, bool>("path", "crash",
                                         {{"microphone", CapturePath::microphone, false},
                                          {"mic and system", CapturePath::combined, false},
                                          {"system only", CapturePath::systemOnly, false},
                                          {"recognizer microphone", CapturePath::recognizerMicrophone, false},
                                          {"microphone, crash", CapturePath::microphone, true},
                                          {"mic and system, crash", CapturePath::combined, true}});
    }
    void serverRestartIsRejoined()
    {
        USE_ROW_SERVER();
        QFETCH(CapturePath, path);
        QFETCH(bool, crash);
        OutageRig rig(*target, path);
        AnyCapture &capture = rig.capture;
        STEP(rig.startThenLoseServer(crash));
        QTest::qWait(1000); // a few waits go by without an answer
        QCOMPARE(capture.collector.lostList(), QList<bool>{true});

        STEP(rig.bringServerBack());
        QTRY_COMPARE_WITH_TIMEOUT(capture.collector.lostList(), (QList<bool>{true, false}), 20000);
        STEP(rig.recordsAgainThenStops());
    }

    // Pause or stop while the server is away do what they say once it is back.
    void outageActionsHold_data()
    {
        addServerRows<CapturePath, bool>("path", "stopInstead",
                                         {{"pause, microphone", CapturePath::microphone, false},
                                          {"stop, microphone", CapturePath::microphone, true},
                                          {"pause, mic and system", CapturePath::combined, false},
                                          {"stop, mic and system", CapturePath::combined, true},
                                          {"pause, recognizer microphone", CapturePath::recognizerMicrophone, false},
                                          {"stop, recognizer microphone", CapturePath::recognizerMicrophone, true}});
    }
    void outageActionsHold()
    {
        USE_ROW_SERVER();
        QFETCH(CapturePath, path);
        QFETCH(bool, stopInstead);
        OutageRig rig(*target, path);
        AnyCapture &capture = rig.capture;
        STEP(rig.startThenLoseServer());
        stopInstead ? capture.stop() : capture.pause();
        STEP(rig.bringServerBack());

        if (stopInstead) {
            // Past the longest wait between two attempts: none opened anything.
            QTest::qWait(3000);
            QTRY_VERIFY(!capture.hasWorkUnderWay());
            QCOMPARE(AudioTest::recordStreamCount(), 0);
            QCOMPARE(capture.collector.lostList(), QList<bool>{true});
            return;
        }
        // Paused, the streams open again but deliver nothing until the resume.
        QTRY_COMPARE_WITH_TIMEOUT(capture.collector.lostList(), (QList<bool>{true, false}), 20000);
        QCOMPARE(AudioTest::recordStreamCount(), capture.streams());
        const qsizetype atPause = capture.collector.size();
        QTest::qWait(500);
        QCOMPARE(capture.collector.size(), atPause);
        capture.resume();
        QTRY_VERIFY_WITH_TIMEOUT(capture.collector.size() > atPause + 8000 && capture.hearsItsTones(), 20000);
        capture.stop();
    }

    // The server goes away again just as a stream opens, before the capture watches it: while
    // the capture starts, or while it reconnects after a first restart. The user is told, and
    // the capture records again once the server is back.
    void serverLostAsAStreamOpens_data()
    {
        addServerRows<CapturePath, bool>("path", "reconnecting",
                                         {{"microphone, start", CapturePath::microphone, false},
                                          {"mic and system, start", CapturePath::combined, false},
                                          {"system only, start", CapturePath::systemOnly, false},
                                          {"recognizer microphone, start", CapturePath::recognizerMicrophone, false},
                                          {"microphone, reconnect", CapturePath::microphone, true},
                                          {"mic and system, reconnect", CapturePath::combined, true},
                                          {"system only, reconnect", CapturePath::systemOnly, true},
                                          {"recognizer microphone, reconnect", CapturePath::recognizerMicrophone, true}});
    }
    void serverLostAsAStreamOpens()
    {
        USE_ROW_SERVER();
        QFETCH(CapturePath, path);
        QFETCH(bool, reconnecting);
        CrashAsStreamOpens crash(*target);
        HookedConnections connections;
        OutageRig rig(*target, path, connections.connector());
        AnyCapture &capture = rig.capture;
        const auto lost = [&] {
            const QList<bool> told = capture.collector.lostList();
            return !told.isEmpty() && told.last();
        };
        if (reconnecting) {
            STEP(rig.startThenLoseServer());
            crash.arm(connections);
            STEP(rig.bringServerBack());
        } else {
            crash.arm(connections);
            STEP(capture.start());
        }
        QTRY_VERIFY_WITH_TIMEOUT(crash.sprung != 0, 40000);
        QCOMPARE(crash.sprung.load(), 1);
        // Nothing flows: the user is told so.
        QTRY_VERIFY2_WITH_TIMEOUT(lost(), qPrintable(capture.collector.errorList().join(u'|')), 10000);
        QVERIFY2(capture.collector.errorList().isEmpty(), qPrintable(capture.collector.errorList().join(u'|')));

        STEP(rig.bringServerBack());
        QTRY_VERIFY_WITH_TIMEOUT(!lost(), 20000);
        STEP(rig.recordsAgainThenStops());
    }

    // Work on one half that the server's loss discarded (a microphone recovery after a new
    // default input, a move to a new default output) ends after the same work began anew: the
    // one under way still counts, so a further change waits for it instead of starting a
    // second one beside it.
    void discardedWorkLeavesTheNextOne_data()
    {
        addServerColumn();
        QTest::addColumn<bool>("system");
        forEachServer([](const QString &kind) {
            serverRow(kind, QStringLiteral("microphone recovery")) << false;
            serverRow(kind, QStringLiteral("system audio move")) << true;
        });
    }
    void discardedWorkLeavesTheNextOne()
    {
        USE_ROW_SERVER();
        QFETCH(bool, system);
        QTemporaryDir dir;
        // A new default device of the half: a second input, or a second output.
        const auto newDevice = [&](const QString &name) {
            if (system)
                return std::make_unique<Module>(QStringList{QStringLiteral("module-null-sink"),
                                                            QStringLiteral("sink_name=") + name});
            return std::make_unique<Module>(QStringList{
                QStringLiteral("module-pipe-source"), QStringLiteral("source_name=") + name,
                QStringLiteral("file=") + dir.filePath(name + QStringLiteral(".fifo")),
                QStringLiteral("format=float32le"), QStringLiteral("rate=16000"), QStringLiteral("channels=1")});
        };
        const auto makeDefault = [&](const QString &name) { return becomesDefault(system, name); };
        AudioTest::MicFeeder feeder(440.0);
        AudioTest::SystemPlayer player(1000.0, 60.0);
        HoldAsStreamOpens first;
        HoldAsStreamOpens second;
        HookedConnections connections;
        const auto letAllGo = qScopeGuard([&] {
            first.letGo.release(8);
            second.letGo.release(8);
        });
        Collector collector;
        HybridAudioCaptureManager manager(connections.connector());
        collector.attach(manager);
        const auto underWay = [&] { return system ? manager.isFollowingOutput() : manager.isRecoveryPending(); };
        manager.startCapture(system ? AudioSource::systemAudio : AudioSource::microphone);
        QTRY_VERIFY_WITH_TIMEOUT(collector.size() > 8000 && collector.hasRecentTone(system ? 1000.0 : 440.0), 15000);

        // A new default device: the work on it is held once its stream runs.
        const auto before = newDevice(QStringLiteral("corvel_before"));
        QVERIFY(before->isLoaded());
        first.arm(connections);
        QVERIFY(makeDefault(QStringLiteral("corvel_before")));
        QTRY_VERIFY_WITH_TIMEOUT(first.reached.available() > 0, 20000);

        // The server restarts meanwhile: that work is discarded, the capture reconnects.
        QVERIFY(AudioTest::serverCrash(*target));
        before->forget();
        QTRY_COMPARE_WITH_TIMEOUT(collector.lostList(), QList<bool>{true}, 10000);
        QVERIFY(AudioTest::serverUp(*target));
        AudioTest::SystemPlayer playerAfter(1000.0, 60.0);
        QTRY_COMPARE_WITH_TIMEOUT(collector.lostList(), (QList<bool>{true, false}), 20000);

        // Another new default device: the work on it is held as well.
        const auto after = newDevice(QStringLiteral("corvel_after"));
        QVERIFY(after->isLoaded());
        second.arm(connections);
        QVERIFY(makeDefault(QStringLiteral("corvel_after")));
        QTRY_VERIFY_WITH_TIMEOUT(second.reached.available() > 0, 20000);
        QVERIFY(underWay());

        // The discarded work ends (its thread object goes once the capture heard of its end).
        const QPointer<QThread> discarded = first.heldThread();
        QVERIFY(discarded);
        first.letGo.release();
        QTRY_VERIFY_WITH_TIMEOUT(!discarded, 20000);
        QVERIFY(underWay());

        second.letGo.release();
        QTRY_VERIFY_WITH_TIMEOUT(!underWay(), 20000);
        QVERIFY(system ? manager.hasSystemStream() : manager.hasMicrophoneStream());
        QVERIFY2(collector.errorList().isEmpty(), qPrintable(collector.errorList().join(u'|')));
        manager.stopCapture();
    }

    // A stop discards a recovery still waiting: a start after it recovers from the next device
    // change at once, whenever the discarded one ends.
    void restartAfterStopRecovers()
    {
        REQUIRE_SERVER();
        QTemporaryDir dir;
        Module second({QStringLiteral("module-pipe-source"), QStringLiteral("source_name=corvel_mic2"),
                       QStringLiteral("file=") + dir.filePath(QStringLiteral("second.fifo")),
                       QStringLiteral("format=float32le"), QStringLiteral("rate=16000"), QStringLiteral("channels=1")});
        QVERIFY(second.isLoaded());
        AudioTest::MicFeeder feeder(440.0);
        HoldAsStreamOpens held;
        HookedConnections connections;
        const auto letGo = qScopeGuard([&] { held.letGo.release(8); });
        Collector collector;
        HybridAudioCaptureManager manager(connections.connector());
        collector.attach(manager);
        manager.startCapture(AudioSource::microphone);
        QTRY_VERIFY_WITH_TIMEOUT(collector.size() > 8000, 15000);
        held.arm(connections);
        setDefaultSource(QStringLiteral("corvel_mic2"));
        QTRY_VERIFY_WITH_TIMEOUT(held.reached.available() > 0, 20000);
        manager.stopCapture();

        manager.startCapture(AudioSource::microphone);
        QTRY_VERIFY_WITH_TIMEOUT(manager.hasMicrophoneStream() && !manager.isStarting(), 15000);
        setDefaultSource(QStringLiteral("corvel_mic"));
        QTRY_VERIFY_WITH_TIMEOUT(manager.isRecoveryPending(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!manager.isRecoveryPending(), 20000);
        QVERIFY(manager.hasMicrophoneStream());
        QTRY_VERIFY_WITH_TIMEOUT(collector.hasRecentTone(440.0), 15000);
        manager.stopCapture();
    }

    // A case that failed may leave its server crashed, frozen or with other defaults: the
    // cleanup after it brings the server back with its devices as defaults, so the cases after
    // it record again.
    void failedCaseLeavesTheServersRunning_data()
    {
        addServerColumn();
        QTest::addColumn<QString>("left");
        forEachServer([](const QString &kind) {
            for (const char *left : {"crashed", "frozen", "on another input"})
                serverRow(kind, QLatin1String(left)) << QString::fromLatin1(left);
        });
    }
    void failedCaseLeavesTheServersRunning()
    {
        USE_ROW_SERVER();
        QFETCH(QString, left);
        if (left == QLatin1String("crashed")) {
            QVERIFY(AudioTest::serverCrash(*target));
        } else if (left == QLatin1String("frozen")) {
            const qint64 pid = target->pid();
            QVERIFY(pid > 0); // 0 would stop this process's own group
            QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
        } else {
            setDefaultSource(kMonitor);
        }

        QVERIFY(AudioTest::keepServersRunning());
        AudioTest::use(*target);
        AudioTest::MicFeeder feeder(440.0);
        Attached<AudioCaptureManager> rig;
        auto &[collector, manager] = rig;
        manager.startCapture();
        QTRY_VERIFY_WITH_TIMEOUT(collector.size() > 8000 && collector.hasRecentTone(440.0), 15000);
        QVERIFY2(collector.errorList().isEmpty(), qPrintable(collector.errorList().join(u'|')));
        manager.stopCapture();
    }

    // No server at all: the start sentences, and nothing runs.
    void noServer()
    {
        const QByteArray saved = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", "unix:/nonexistent/corvel-no-server");
        Attached<AudioCaptureManager> micRig;
        auto &[mic, microphone] = micRig;
        microphone.startCapture();
        QTRY_VERIFY(!microphone.isStarting());
        QVERIFY(!microphone.isCapturing());

        Attached<HybridAudioCaptureManager> mixedRig;
        auto &[mixed, hybrid] = mixedRig;
        hybrid.startCapture(AudioSource::both);
        QTRY_VERIFY(!hybrid.isStarting());
        hybrid.stopCapture();
        qputenv("PULSE_SERVER", saved);
        if (saved.isEmpty())
            qunsetenv("PULSE_SERVER");

        QCOMPARE(mic.errorList().size(), 1);
        QVERIFY2(mic.errorList().first().startsWith(QStringLiteral("Could not start microphone: ")),
                 qPrintable(mic.errorList().first()));
        const QStringList errors = mixed.errorList();
        QCOMPARE(errors.size(), 2);
        QVERIFY(errors[0].startsWith(QStringLiteral("Couldn't start the microphone: ")));
        QVERIFY(errors[1].startsWith(QStringLiteral("Couldn't start system audio: ")));
        QVERIFY(errors[1].size() > QStringLiteral("Couldn't start system audio: ").size());
        QCOMPARE(mixed.size(), 0);
    }

    void microphoneDeliversTheTone_data() { addServerRows(); }
    void microphoneDeliversTheTone()
    {
        USE_ROW_SERVER();
        AudioTest::MicFeeder feeder(440.0);
        QVERIFY(feeder.isFeeding());
        Attached<AudioCaptureManager> rig;
        auto &[collector, manager] = rig;
        manager.startCapture();
        QTRY_VERIFY(manager.isCapturing());
        QTRY_VERIFY(collector.size() > 0);
        double rate = 0.0;
        const QList<float> window = collector.collectFor(2000, &rate);
        manager.stopCapture();
        QVERIFY2(rate > 14000 && rate < 18000, qPrintable(QString::number(rate)));
        const double expected = 880.0 * window.size() / 16000.0;
        QVERIFY(std::abs(AudioTest::zeroCrossings(window) - expected) < expected * 0.05);
        // Block by block: PipeWire's pipe source first hands on what an earlier feeder left in
        // the pipe, a tone of another phase.
        QVERIFY(AudioTest::steadyTonePower(window, 440.0) > 0.05);
        QVERIFY(collector.sawOtherThread); // on the capture thread, as the interface says
        QVERIFY(collector.errorList().isEmpty());
        QVERIFY(collector.staysQuietFor(200));
    }

    // A default source that is a monitor counts as no microphone, at start and after a change.
    void monitorAsDefaultIsNoMicrophone()
    {
        REQUIRE_SERVER();
        setDefaultSource(kMonitor);
        Attached<AudioCaptureManager> rig;
        auto &[collector, manager] = rig;
        manager.startCapture();
        QTRY_VERIFY(!manager.isStarting());
        QVERIFY(!manager.isCapturing());
        QCOMPARE(collector.errorList(), QStringList{QStringLiteral("No microphone input available")});

        setDefaultSource(QStringLiteral("corvel_mic"));
        AudioTest::MicFeeder feeder;
        Attached<AudioCaptureManager> runningRig;
        auto &[second, running] = runningRig;
        running.startCapture();
        QTRY_VERIFY(second.size() > 0);
        setDefaultSource(kMonitor);
        QTRY_COMPARE(second.errorList(), (QStringList{QStringLiteral("No microphone input available"),
                                                      QStringLiteral("Microphone unavailable after device change")}));
        QVERIFY(!running.hasStream());
        running.stopCapture();
    }

    // Switching the default source mid-capture moves the capture to it; removing it moves back.
    void deviceChangeResumesTheFlow()
    {
        REQUIRE_SERVER();
        QTemporaryDir dir;
        const QString fifo = dir.filePath(QStringLiteral("second.fifo"));
        Module second({QStringLiteral("module-pipe-source"), QStringLiteral("source_name=corvel_mic2"),
                       QStringLiteral("file=") + fifo, QStringLiteral("format=float32le"),
                       QStringLiteral("rate=16000"), QStringLiteral("channels=1")});
        QVERIFY(second.isLoaded());
        AudioTest::MicFeeder low(440.0);
        AudioTest::MicFeeder high(1000.0, fifo.toUtf8());
        QVERIFY(high.isFeeding());

        Attached<AudioCaptureManager> rig;
        auto &[collector, manager] = rig;
        manager.startCapture();
        QTRY_VERIFY(collector.size() > 8000);

        setDefaultSource(QStringLiteral("corvel_mic2"));
        QTRY_VERIFY_WITH_TIMEOUT(collector.hasRecentTone(1000.0, 0.05, 8000) && !collector.hasRecentTone(440.0, 0.005, 8000),
                                 20000);

        second.unload(); // the server falls back to corvel_mic
        QTRY_VERIFY_WITH_TIMEOUT(collector.hasRecentTone(440.0, 0.05, 8000) && !collector.hasRecentTone(1000.0, 0.005, 8000),
                                 20000);
        QVERIFY(collector.errorList().isEmpty());
        manager.stopCapture();
    }

    void pauseHoldsAcrossDeviceChange()
    {
        REQUIRE_SERVER();
        AudioTest::MicFeeder feeder;
        Attached<AudioCaptureManager> rig;
        auto &[collector, manager] = rig;
        manager.startCapture();
        QTRY_VERIFY(collector.size() > 0);
        manager.pauseCapture();
        // What was recorded before the pause still arrives; then nothing more.
        QTRY_VERIFY_WITH_TIMEOUT(manager.isPauseSettled(), 10000);
        const qsizetype atPause = collector.size();
        setDefaultSource(kMonitor);
        setDefaultSource(QStringLiteral("corvel_mic"));
        QTRY_VERIFY_WITH_TIMEOUT(manager.isRecoveryPending(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!manager.isRecoveryPending(), 20000);
        QTest::qWait(500); // nothing may arrive while paused
        QCOMPARE(collector.size(), atPause);
        manager.resumeCapture();
        QTRY_VERIFY(collector.size() > atPause + 4000);
        QVERIFY(collector.errorList().isEmpty());
        manager.stopCapture();
    }

    // A stop while a recovery waits for the server discards it: whenever the recovery ends,
    // nothing records, nothing arrives and nothing is said.
    void stopDuringRecoveryDoesNothing()
    {
        REQUIRE_SERVER();
        QTemporaryDir dir;
        Module second({QStringLiteral("module-pipe-source"), QStringLiteral("source_name=corvel_mic2"),
                       QStringLiteral("file=") + dir.filePath(QStringLiteral("second.fifo")),
                       QStringLiteral("format=float32le"), QStringLiteral("rate=16000"), QStringLiteral("channels=1")});
        QVERIFY(second.isLoaded());
        AudioTest::MicFeeder feeder;
        HoldAsStreamOpens held;
        HookedConnections connections;
        const auto letGo = qScopeGuard([&] { held.letGo.release(8); });
        Collector collector;
        AudioCaptureManager manager(connections.connector());
        collector.attach(manager);
        manager.startCapture();
        QTRY_VERIFY_WITH_TIMEOUT(collector.size() > 0, 15000);

        // The recovery onto the new default input is held once its stream runs.
        held.arm(connections);
        QVERIFY(becomesDefault(false, QStringLiteral("corvel_mic2")));
        QTRY_VERIFY_WITH_TIMEOUT(held.reached.available() > 0, 20000);
        QVERIFY(manager.isRecoveryPending());
        manager.stopCapture();
        QVERIFY(!manager.isRecoveryPending());
        const qsizetype atStop = collector.size();

        const QPointer<QThread> recovery = held.heldThread();
        QVERIFY(recovery);
        held.letGo.release();
        QTRY_VERIFY_WITH_TIMEOUT(!recovery && !manager.hasWorkUnderWay(), 20000);
        QVERIFY(!manager.hasStream());
        QVERIFY(!manager.isCapturing());
        QCOMPARE(collector.size(), atStop);
        QVERIFY(collector.errorList().isEmpty());
        QTRY_COMPARE(AudioTest::recordStreamCount(), 0);
    }

    // "Mic + System": both tones in one stream, on the GUI thread, at about 16 kHz.
    void micAndSystemAreMixed_data() { addServerRows(); }
    void micAndSystemAreMixed()
    {
        USE_ROW_SERVER();
        MixedCapture rig(AudioSource::both);
        auto &collector = rig.collector;
        auto &manager = rig.manager;
        QTRY_VERIFY(manager.hasSystemStream());
        QTRY_VERIFY(manager.isFlushTimerActive());
        // Wait until both tones reach the mix (the null sink starts late; the microphone pipe
        // first hands over what queued while its source was suspended).
        QTRY_VERIFY_WITH_TIMEOUT(collector.hasRecentTone(1000.0) && collector.hasRecentTone(440.0), 8000);
        double rate = 0.0;
        const QList<float> window = collector.collectFor(1500, &rate);
        manager.stopCapture();
        QVERIFY2(rate > 14000 && rate < 18000, qPrintable(QString::number(rate)));
        // Each tone at half its amplitude: 0.25 -> power about 0.0156. Counted block by block:
        // on a loaded machine the feeder misses its turn now and then, and the pipe source
        // fills the gap with silence, so not every block holds both; a mix that drops a half
        // or does not halve them has none.
        constexpr qsizetype kBlock = 1600;
        int paired = 0, blocks = 0;
        QStringList powers;
        for (qsizetype at = 0; at + kBlock <= window.size(); at += kBlock, ++blocks) {
            const QList<float> block = window.mid(at, kBlock);
            const double mic = AudioTest::tonePower(block, 440.0);
            const double system = AudioTest::tonePower(block, 1000.0);
            if (mic > 0.01 && mic < 0.03 && system > 0.01 && system < 0.03)
                ++paired;
            powers << QStringLiteral("%1/%2").arg(mic, 0, 'g', 2).arg(system, 0, 'g', 2);
        }
        QVERIFY2(blocks >= 10 && paired * 4 >= blocks, qPrintable(powers.join(u' ')));
        QVERIFY(collector.sawGuiThread);
        QVERIFY(!collector.sawOtherThread);
        QVERIFY(collector.errorList().isEmpty());
        QVERIFY(collector.staysQuietFor(200));
    }

    // A new default output mid-recording: system audio moves to its monitor, with no
    // sentence, and the microphone (with "Mic + System") carries on beside it; also when the
    // server does not announce the new default, and when it goes on naming the old default to
    // the capture's connection while a new connection is told the new one.
    void systemAudioFollowsTheDefaultOutput_data()
    {
        addServerColumn();
        QTest::addColumn<AudioSource>("source");
        QTest::addColumn<QString>("told");
        forEachServer([](const QString &kind) {
            for (const QString &told :
                 {QStringLiteral("announced"), QStringLiteral("unannounced"), QStringLiteral("stale")}) {
                const QString suffix = told == QLatin1String("announced") ? QString() : QStringLiteral(", ") + told;
                serverRow(kind, QStringLiteral("system only") + suffix) << AudioSource::systemAudio << told;
                serverRow(kind, QStringLiteral("mic and system") + suffix) << AudioSource::both << told;
            }
        });
    }
    void systemAudioFollowsTheDefaultOutput()
    {
        USE_ROW_SERVER();
        QFETCH(AudioSource, source);
        QFETCH(QString, told);
        Module headset({QStringLiteral("module-null-sink"), QStringLiteral("sink_name=corvel_headset")});
        QVERIFY(headset.isLoaded());
        // The capture's connections, to tell afterwards which default they were given.
        auto made = std::make_shared<QList<std::shared_ptr<PulseAudio::Context>>>();
        auto madeMutex = std::make_shared<std::mutex>();
        const Connector connector = [told, made, madeMutex] {
            PulseAudio::Connection connection = PulseAudio::Context::connect();
            if (!connection.context)
                return connection;
            std::lock_guard lock(*madeMutex);
            if (told == QLatin1String("unannounced"))
                connection.context->stopDefaultAnnouncements();
            else if (told == QLatin1String("stale") && made->isEmpty())
                connection.context->freezeDefaults();
            made->append(connection.context);
            return connection;
        };
        const auto capturesConnectionsName = [made, madeMutex] {
            std::lock_guard lock(*madeMutex);
            QStringList names;
            for (const auto &context : *made)
                if (const auto info = context->serverInfo())
                    names << info->defaultSinkName;
            return names.join(u',');
        };
        MixedCapture rig(source, QStringLiteral("corvel_output"), connector);
        auto &collector = rig.collector;
        auto &manager = rig.manager;
        QTRY_VERIFY(manager.hasSystemStream());
        QTRY_VERIFY_WITH_TIMEOUT(collector.hasRecentTone(1000.0), 10000);

        AudioTest::SystemPlayer onHeadset(700.0, 20.0, QStringLiteral("corvel_headset"));
        // The server's part: a new connection is told the new default.
        QVERIFY(becomesDefault(true, QStringLiteral("corvel_headset")));
        // The capture's: it moves, whatever its own connection was told.
        QTRY_VERIFY2_WITH_TIMEOUT(manager.systemSourceName() == QStringLiteral("corvel_headset.monitor"),
                                  qPrintable(QStringLiteral("recording %1; the capture's connections name %2")
                                                 .arg(manager.systemSourceName(), capturesConnectionsName())),
                                  10000);
        // (The server moves the 1000 Hz playback to the new default as well, so the old output
        // falls silent: only the capture's move puts the 700 Hz tone into the recording.)
        QTRY_VERIFY_WITH_TIMEOUT(collector.hasRecentTone(700.0, 0.01, 8000), 10000);
        // Block by block: PipeWire's pipe source, pacing itself by its FIFO's fill, may shift the
        // microphone tone's phase once as the server regroups its graph around the new output.
        if (source == AudioSource::both)
            QVERIFY(AudioTest::steadyTonePower(collector.since(collector.size() - 8000), 440.0) > 0.01);
        QVERIFY(collector.errorList().isEmpty());
        // Only the stream on the new monitor (and the microphone's) is left.
        QTRY_COMPARE(AudioTest::recordStreamCount(), source == AudioSource::both ? 2 : 1);
        manager.stopCapture();
    }

    // The server refuses the record stream on the new default's monitor (a source takes a
    // bounded number of recordings, and another client holds them all): the sentence says so,
    // and system audio goes on from the output it had. PulseAudio only: PipeWire sets no such
    // bound, and nothing else makes it refuse a monitor that is there.
    void refusedMoveIsReported()
    {
        REQUIRE_SERVER();
        Module full({QStringLiteral("module-null-sink"), QStringLiteral("sink_name=corvel_full")});
        QVERIFY(full.isLoaded());
        const PulseAudio::Connection other = PulseAudio::Context::connect(QStringLiteral("corvel-filler"));
        QVERIFY(other.context);
        std::vector<std::unique_ptr<PulseAudio::RecordStream>> fillers;
        std::optional<QString> refusal;
        while (!refusal && fillers.size() < 1000) {
            auto stream = std::make_unique<PulseAudio::RecordStream>(other.context);
            refusal = stream->start(QStringLiteral("corvel_full.monitor"), {}, {}, true);
            if (!refusal)
                fillers.push_back(std::move(stream));
        }
        QVERIFY2(refusal, "the server took every recording");
        QVERIFY(!fillers.empty());

        MixedCapture rig(AudioSource::systemAudio);
        auto &collector = rig.collector;
        auto &manager = rig.manager;
        QTRY_VERIFY(manager.hasSystemStream());
        QTRY_VERIFY_WITH_TIMEOUT(collector.hasRecentTone(1000.0), 10000);
        setDefaultSink(QStringLiteral("corvel_full"));
        QTRY_COMPARE_WITH_TIMEOUT(collector.errorList(),
                                  QStringList{QStringLiteral("System audio could not follow the new output: ") + *refusal},
                                  10000);
        QTRY_VERIFY_WITH_TIMEOUT(!manager.isFollowingOutput(), 10000);
        QVERIFY(manager.hasSystemStream());
        QCOMPARE(manager.systemSourceName(), kMonitor);
        manager.stopCapture();
    }

    // The output recorded goes away: with another output left, system audio goes on there
    // without a sentence; with none left, it ends with one and the microphone goes on alone.
    void outputRemoved_data()
    {
        addServerRows<AudioSource, bool>("source", "otherOutputLeft",
                                         {{"system only, other output", AudioSource::systemAudio, true},
                                          {"mic and system, other output", AudioSource::both, true},
                                          {"system only, no output left", AudioSource::systemAudio, false},
                                          {"mic and system, no output left", AudioSource::both, false}});
    }
    void outputRemoved()
    {
        USE_ROW_SERVER();
        QFETCH(AudioSource, source);
        QFETCH(bool, otherOutputLeft);
        Module sink({QStringLiteral("module-null-sink"), QStringLiteral("sink_name=corvel_output2")});
        QVERIFY(sink.isLoaded());
        setDefaultSink(QStringLiteral("corvel_output2"));
        QTRY_COMPARE(AudioTest::pactl({QStringLiteral("get-default-sink")}), QStringLiteral("corvel_output2"));
        MixedCapture rig(source, QStringLiteral("corvel_output2"));
        auto &collector = rig.collector;
        auto &manager = rig.manager;
        QTRY_VERIFY(manager.hasSystemStream());
        QTRY_VERIFY_WITH_TIMEOUT(collector.hasRecentTone(1000.0), 10000);

        const auto restore = qScopeGuard([otherOutputLeft] {
            if (!otherOutputLeft)
                restoreMainOutput();
        });
        std::optional<AudioTest::SystemPlayer> onMain;
        if (otherOutputLeft) {
            onMain.emplace(700.0, 20.0);
        } else {
            const QString outputModule = mainOutputModule();
            QVERIFY(!outputModule.isEmpty());
            pactl({QStringLiteral("unload-module"), outputModule});
        }
        sink.unload();
        if (otherOutputLeft) {
            QTRY_COMPARE_WITH_TIMEOUT(manager.systemSourceName(), kMonitor, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(collector.hasRecentTone(700.0, 0.01, 8000), 10000);
            QVERIFY(manager.hasSystemStream());
            QVERIFY(collector.errorList().isEmpty());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(
                collector.errorList(),
                QStringList{QStringLiteral("System audio recording stopped: The audio device was removed")}, 10000);
            QVERIFY(!manager.hasSystemStream());
            QVERIFY(manager.isCapturing());
            if (source == AudioSource::systemAudio) {
                // Nothing more arrives: the flush timer finds nothing on several ticks.
                QVERIFY(collector.staysQuietFor(500));
            } else {
                // The microphone alone: its tone at full strength, no system tone.
                QTRY_VERIFY_WITH_TIMEOUT(AudioTest::tonePower(collector.since(collector.size() - 8000), 440.0) > 0.05,
                                         10000);
                QVERIFY(AudioTest::tonePower(collector.since(collector.size() - 8000), 1000.0) < 0.001);
            }
        }
        manager.stopCapture();
    }

    // A sound server that stopped answering freezes nothing: the start returns at once and the
    // window's event loop runs on; once the server answers again the capture runs. A stop (and
    // the release of the capture) while it still does not answer returns at once as well.
    void stalledServer_data()
    {
        addServerRows<bool, bool>("combined", "stopWhileStalled",
                                  {{"microphone, server answers again", false, false},
                                   {"microphone, stopped while stalled", false, true},
                                   {"mic and system, server answers again", true, false},
                                   {"mic and system, stopped while stalled", true, true}});
    }
    void stalledServer()
    {
        USE_ROW_SERVER();
        QFETCH(bool, combined);
        QFETCH(bool, stopWhileStalled);
        if (qEnvironmentVariableIntValue("CORVEL_PULSE_PID") <= 0)
            QSKIP("CORVEL_PULSE_PID is not set: the daemon cannot be stalled");
        AudioTest::MicFeeder feeder;
        Collector collector;
        std::unique_ptr<AudioCaptureManager> microphone;
        std::unique_ptr<HybridAudioCaptureManager> hybrid;
        if (combined) {
            hybrid = std::make_unique<HybridAudioCaptureManager>();
            collector.attach(*hybrid);
        } else {
            microphone = std::make_unique<AudioCaptureManager>();
            collector.attach(*microphone);
        }
        const auto isStarting = [&] { return combined ? hybrid->isStarting() : microphone->isStarting(); };
        int ticks = 0;
        QTimer ticker;
        ticker.setInterval(10);
        connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
        ticker.start();

        StalledServer stall;
        QVERIFY(stall.isStopped());
        combined ? hybrid->startCapture(AudioSource::both) : microphone->startCapture();
        QVERIFY(isStarting());
        QTRY_VERIFY_WITH_TIMEOUT(ticks >= 20, 30000);
        QVERIFY(isStarting());
        if (stopWhileStalled) {
            combined ? hybrid->stopCapture() : microphone->stopCapture();
            hybrid.reset();
            microphone.reset();
            const int atStop = ticks;
            QTRY_VERIFY_WITH_TIMEOUT(ticks >= atStop + 20, 30000);
        }
        QVERIFY2(!stall.watchdogRescued(), "the event loop waited for the stalled server");
        stall.resume();
        if (!stopWhileStalled) {
            QTRY_VERIFY_WITH_TIMEOUT(collector.size() > 1600, 20000);
            QTRY_VERIFY_WITH_TIMEOUT(!isStarting(), 20000);
            QCOMPARE(collector.errorList(), QStringList());
            combined ? hybrid->stopCapture() : microphone->stopCapture();
        } else {
            QCOMPARE(collector.size(), 0);
            QCOMPARE(collector.errorList(), QStringList());
        }
    }

    void stopDuringDelayedStartLeavesNothing()
    {
        REQUIRE_SERVER();
        QSemaphore gate;
        HybridAudioCaptureManager manager([&gate] {
            gate.acquire();
            return PulseAudio::Context::connect();
        });
        Collector collector;
        collector.attach(manager);
        manager.startCapture(AudioSource::systemAudio);
        QVERIFY(manager.isStarting());
        manager.stopCapture();
        QVERIFY(!manager.isStarting());
        gate.release();
        QTRY_VERIFY_WITH_TIMEOUT(!manager.hasWorkUnderWay(), 20000);
        QVERIFY(!manager.hasSystemStream());
        QVERIFY(!manager.isFlushTimerActive());
        QTRY_COMPARE(AudioTest::recordStreamCount(), 0);
        QVERIFY(collector.errorList().isEmpty());
        QCOMPARE(collector.size(), 0);
    }

    // Without a microphone "Mic + System" says so and delivers system audio alone.
    void missingMicrophoneIsReported()
    {
        REQUIRE_SERVER();
        setDefaultSource(kMonitor);
        AudioTest::SystemPlayer player(1000.0, 10.0);
        Attached<HybridAudioCaptureManager> rig;
        auto &[collector, manager] = rig;
        manager.startCapture(AudioSource::both);
        QTRY_COMPARE(collector.errorList(),
                     QStringList{QStringLiteral("Couldn't start the microphone: No microphone input available")});
        QVERIFY(!manager.hasMicrophoneStream());
        QTRY_VERIFY(manager.hasSystemStream());
        QTRY_VERIFY_WITH_TIMEOUT(collector.hasRecentTone(1000.0, 0.05), 8000);
        manager.stopCapture();
    }

    // No output at all: the system half says so, the flush timer runs all the same.
    void noOutputIsReported_data() { addServerRows(); }
    void noOutputIsReported()
    {
        USE_ROW_SERVER();
        const QString module = mainOutputModule();
        QVERIFY(!module.isEmpty());
        pactl({QStringLiteral("unload-module"), module});
        // PipeWire puts up its placeholder output in its own time: once it is there, the row
        // is the case a user meets.
        if (target->isPipeWire())
            QTRY_COMPARE(pactl({QStringLiteral("get-default-sink")}), QStringLiteral("auto_null"));
        Collector collector;
        {
            AudioTest::MicFeeder feeder;
            HybridAudioCaptureManager manager;
            collector.attach(manager);
            manager.startCapture(AudioSource::systemAudio);
            QTRY_VERIFY(!manager.isStarting());
            QVERIFY(manager.isFlushTimerActive());
            QVERIFY(!manager.hasSystemStream());
            QTest::qWait(300);
            manager.stopCapture();
        }
        restoreMainOutput();
        QCOMPARE(collector.errorList(), QStringList{QStringLiteral("System audio: no display found")});
        QCOMPARE(collector.size(), 0);
    }

    // What was recorded before a pause and waits to be handed on is kept: after the resume the
    // delivery goes on with the sample after the last one delivered before the pause.
    void pauseKeepsWhatWaits_data() { addServerRows(); }
    void pauseKeepsWhatWaits()
    {
        USE_ROW_SERVER();
        // Numbers above any sample of a tone an earlier test left in the pipe (PipeWire's pipe
        // source hands that on first).
        constexpr qint64 kFirst = qint64(1) << 20;
        AudioTest::MicRampFeeder feeder(0, kFirst);
        QVERIFY(feeder.isFeeding());
        Attached<HybridAudioCaptureManager> rig;
        auto &[collector, manager] = rig;
        manager.startCapture(AudioSource::microphone);
        const auto lastNumber = [&] {
            QMutexLocker locker(&collector.mutex);
            return collector.samples.isEmpty() ? qint64(0) : AudioTest::MicRampFeeder::numberOf(collector.samples.last());
        };
        // Past the ramp's first 100 ms: PipeWire's resampler still rings on the step from what
        // the pipe held before.
        QTRY_VERIFY_WITH_TIMEOUT(lastNumber() >= kFirst + 1600, 10000);
        for (int round = 0; round < 3; ++round) {
            // Between two flushes, with samples received and not yet handed on.
            QTRY_VERIFY_WITH_TIMEOUT(manager.pendingSamples() > 0, 10000);
            manager.pauseCapture();
            const qsizetype atPause = collector.size();
            const qint64 last = lastNumber();
            QVERIFY(last >= kFirst);
            // Nothing is handed on while paused; meanwhile the feeder goes on past what was recorded.
            QTest::qWait(300);
            QCOMPARE(collector.size(), atPause);
            manager.resumeCapture();
            QTRY_VERIFY_WITH_TIMEOUT(collector.size() > atPause + kRead, 10000);
            const QList<float> after = collector.since(atPause);
            if (target->isPipeWire()) {
                // PipeWire's graph runs at 48 kHz and paces the pipe by its fill: the ramp comes
                // through its resampler, each number within about one of its due value, and one
                // late block of the feeder makes it ring. Read over a few numbers on each side of
                // the pause; a lost or repeated fragment is hundreds.
                const qint64 before = rampAtEnd(collector.since(atPause - kRead).first(kRead));
                const qint64 next = rampAtStart(after.first(kRead));
                QVERIFY2(std::abs(next - (before + 1)) <= 2,
                         qPrintable(QStringLiteral("%1 after %2").arg(next).arg(before)));
            } else {
                QCOMPARE(AudioTest::MicRampFeeder::numberOf(after.first()), last + 1);
            }
            QTRY_VERIFY_WITH_TIMEOUT(collector.size() > atPause + 8000, 10000);
        }
        QVERIFY(collector.errorList().isEmpty());
        manager.stopCapture();
    }

    // While paused nothing is captured or delivered, also across a device change; at resume
    // both sources go on in step.
    void hybridPauseHolds_data() { addServerRows(); }
    void hybridPauseHolds()
    {
        USE_ROW_SERVER();
        MixedCapture rig(AudioSource::both);
        auto &collector = rig.collector;
        auto &manager = rig.manager;
        QTRY_VERIFY_WITH_TIMEOUT(collector.hasRecentTone(1000.0), 10000);
        manager.pauseCapture();
        const qsizetype atPause = collector.size();
        setDefaultSource(kMonitor);
        setDefaultSource(QStringLiteral("corvel_mic"));
        QTRY_VERIFY_WITH_TIMEOUT(manager.isRecoveryPending(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!manager.isRecoveryPending(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(manager.isPauseSettled(), 10000);
        QTest::qWait(500); // nothing may arrive while paused
        QCOMPARE(collector.size(), atPause);
        int buffersAtResume = 0;
        {
            QMutexLocker locker(&collector.mutex);
            buffersAtResume = collector.buffers;
        }
        manager.resumeCapture();
        QTRY_VERIFY(collector.size() > atPause);
        // The first buffer after resume holds at most a few flush intervals, not the pause.
        QVERIFY2(collector.size() - atPause < 4000, qPrintable(QString::number(collector.size() - atPause)));
        QVERIFY(manager.hasMicrophoneStream());
        // Both sources come back into the mix.
        QTRY_VERIFY_WITH_TIMEOUT(collector.hasRecentTone(440.0, 0.01, 8000) && collector.hasRecentTone(1000.0, 0.01, 8000),
                                 5000);
        QVERIFY(collector.errorList().isEmpty());
        QVERIFY(buffersAtResume > 0);
        manager.stopCapture();
    }
};

CORVEL_TEST_GUILESS_MAIN(TestAudioCapture)
#include "tst_audiocapture.moc"
