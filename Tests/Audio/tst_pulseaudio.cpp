// The PulseAudio client layer against the private daemon of the test script.
#include "AudioTestSupport.h"
#include "PulseAudio.h"
#include "TestEnvironment.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QTest>
#include <QThread>

using namespace PulseAudio;

// Slots that need the daemon first test haveServer() and skip without it, then open a context of
// their own. Sample, end and event handlers share lists with the test thread, so both sides lock a
// mutex around them. The daemon outlives a single slot: a slot that moves the default source to
// the monitor moves it back to corvel_mic, which serverFacts() and recordsMicrophoneAt16kHz() rely
// on.
class TestPulseAudio : public QObject
{
    Q_OBJECT

private:
    // Null has two causes here, no server or a failed connection. QSKIP returns only from the
    // function it stands in, so the slots repeat the haveServer() test and skip by themselves;
    // after that a null context can only be a failed connection, and QVERIFY(context) reports it.
    std::shared_ptr<Context> connectOrSkip()
    {
        if (!AudioTest::haveServer())
            return nullptr;
        auto connection = Context::connect();
        return connection.context;
    }

private Q_SLOTS:
    void connectWithoutServerFails()
    {
        const QByteArray saved = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", "unix:/nonexistent/corvel-no-server");
        const Connection connection = Context::connect();
        // Put back before the first QVERIFY, because a failing check leaves the slot at once and
        // the later slots would then look for the nonexistent socket.
        qputenv("PULSE_SERVER", saved);
        // qgetenv() gives an empty array for an unset variable too, so an empty value is removed
        // rather than left set.
        if (saved.isEmpty())
            qunsetenv("PULSE_SERVER");
        QVERIFY(!connection.context);
        QVERIFY(!connection.errorText.isEmpty());
    }

    void serverFacts()
    {
        if (!AudioTest::haveServer())
            QSKIP("PULSE_SERVER is not set: no private PulseAudio daemon");
        const auto context = connectOrSkip();
        QVERIFY(context);
        QVERIFY(context->isConnected());
        const auto info = context->serverInfo();
        QVERIFY(info);
        QCOMPARE(info->defaultSinkName, QStringLiteral("corvel_output"));
        QCOMPARE(info->defaultSourceName, QStringLiteral("corvel_mic"));
        QCOMPARE(context->defaultMicrophone(), std::optional<QString>(QStringLiteral("corvel_mic")));
        // PulseAudio gives each sink a monitor source, named here after the sink with ".monitor"
        // appended.
        QCOMPARE(context->defaultOutputMonitor(), std::optional<QString>(QStringLiteral("corvel_output.monitor")));
        QVERIFY(context->hasMicrophone());
        const auto monitor = context->sourceInfo(QStringLiteral("corvel_output.monitor"));
        QVERIFY(monitor);
        QVERIFY(monitor->isMonitor);
        QCOMPARE(monitor->monitorOfSink, QStringLiteral("corvel_output"));
        QVERIFY(!context->sourceInfo(QStringLiteral("no_such_source")));
    }

    // A default source that is a monitor is no microphone.
    void monitorAsDefaultSourceIsNoMicrophone()
    {
        if (!AudioTest::haveServer())
            QSKIP("PULSE_SERVER is not set: no private PulseAudio daemon");
        const auto context = connectOrSkip();
        QVERIFY(context);
        AudioTest::pactl({QStringLiteral("set-default-source"), QStringLiteral("corvel_output.monitor")});
        QTRY_COMPARE(context->serverInfo()->defaultSourceName, QStringLiteral("corvel_output.monitor"));
        QVERIFY(!context->defaultMicrophone());
        QVERIFY(context->hasMicrophone()); // corvel_mic still exists
        // The wait matters as much as the reset: the next slot records from the default source and
        // expects it to be corvel_mic.
        AudioTest::pactl({QStringLiteral("set-default-source"), QStringLiteral("corvel_mic")});
        QTRY_COMPARE(context->defaultMicrophone(), std::optional<QString>(QStringLiteral("corvel_mic")));
    }

    void recordsMicrophoneAt16kHz()
    {
        if (!AudioTest::haveServer())
            QSKIP("PULSE_SERVER is not set: no private PulseAudio daemon");
        const auto context = connectOrSkip();
        QVERIFY(context);
        AudioTest::MicFeeder feeder(440.0);
        QVERIFY(feeder.isFeeding());
        // The mutex and the list are declared before the stream and so destroyed after it; the
        // sample handler holds references to both.
        QMutex mutex;
        QList<float> received;
        RecordStream stream(context);
        // An empty name asks for the default source, which sourceName() must then report by its
        // real name. The result is an optional error text: empty means that the stream has
        // started.
        const auto failure = stream.start(
            QString(),
            [&](const float *samples, qsizetype count) {
                QMutexLocker locker(&mutex);
                received.append(QList<float>(samples, samples + count));
            },
            nullptr);
        QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
        QCOMPARE(stream.sourceName(), QStringLiteral("corvel_mic"));
        QElapsedTimer clock;
        clock.start();
        const auto count = [&] {
            QMutexLocker locker(&mutex);
            return received.size();
        };
        // 32000 samples are two seconds of sound at 16 kHz.
        QTRY_VERIFY_WITH_TIMEOUT(count() >= 32000, 30000);
        stream.stop();
        const double seconds = clock.elapsed() / 1000.0;
        QMutexLocker locker(&mutex);
        // 32000 samples in 2.1 seconds give about 15238 per second. The wide band allows for
        // start-up delay and buffering, yet would catch a stream delivered at 8000, 44100 or
        // 48000.
        const double rate = received.size() / seconds;
        QVERIFY2(rate > 12000 && rate < 20000, qPrintable(QString::number(rate)));
        // Skip the start, where silence may precede the tone.
        const QList<float> tail = received.mid(received.size() / 2);
        // A sine crosses zero twice in each period, so 440 Hz gives 880 crossings a second: 16000
        // samples should hold 880, give or take 88.
        const double expected = 880.0 * tail.size() / 16000.0;
        const int crossings = AudioTest::zeroCrossings(tail);
        QVERIFY2(std::abs(crossings - expected) < expected * 0.1,
                 qPrintable(QStringLiteral("%1 crossings, expected %2").arg(crossings).arg(expected)));
        const qsizetype after = received.size();
        // Unlocked before the wait, since a late handler call would otherwise block on the mutex
        // and could not add the samples that the check looks for.
        locker.unlock();
        QTest::qWait(200);
        QCOMPARE(received.size(), after); // nothing after stop
    }

    void recordsOutputMonitorAndEndsWhenOutputGoes()
    {
        if (!AudioTest::haveServer())
            QSKIP("PULSE_SERVER is not set: no private PulseAudio daemon");
        const auto context = connectOrSkip();
        QVERIFY(context);
        bool ok = false;
        // pactl prints the index of the loaded module; unload-module takes it further down.
        const QString module = AudioTest::pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                                 QStringLiteral("sink_name=corvel_extra")},
                                                &ok);
        QVERIFY(ok);
        AudioTest::SystemPlayer player(1000.0, 5.0, QStringLiteral("corvel_extra"));
        QMutex mutex;
        QList<float> received;
        QString endReason;
        // Empty until the end handler has run, so "not told yet" stays distinct from "told while
        // not running".
        std::optional<bool> runningWhenTold;
        RecordStream stream(context);
        const auto failure = stream.start(
            QStringLiteral("corvel_extra.monitor"),
            [&](const float *samples, qsizetype count) {
                QMutexLocker locker(&mutex);
                received.append(QList<float>(samples, samples + count));
            },
            [&](const QString &reason) {
                // What the handler posts to another thread may run there before the handler
                // returns: by now the stream must read as stopped.
                const bool running = stream.isRunning();
                // Locked only after isRunning() has returned, so the handler never calls into the
                // stream while it holds the mutex.
                QMutexLocker locker(&mutex);
                runningWhenTold = running;
                endReason = reason;
            });
        QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
        // The null sink's monitor yields nothing until the player's audio reaches it.
        auto count = [&] {
            QMutexLocker locker(&mutex);
            return received.size();
        };
        QTRY_VERIFY_WITH_TIMEOUT(count() > 0, 10000);
        const qsizetype first = count();
        QTRY_VERIFY_WITH_TIMEOUT(count() >= first + 16000, 20000);
        {
            // Held for this block only: the end handler needs the mutex to record the reason, and
            // told() locks it again.
            QMutexLocker locker(&mutex);
            const QList<float> tail = received.mid(received.size() / 2);
            // Two crossings per period of the 1000 Hz tone: 8000 samples should hold 1000.
            const double expected = 2000.0 * tail.size() / 16000.0;
            QVERIFY2(tail.size() > 4000, qPrintable(QString::number(received.size())));
            QVERIFY2(std::abs(AudioTest::zeroCrossings(tail) - expected) < expected * 0.1,
                     qPrintable(QString::number(AudioTest::zeroCrossings(tail))));
        }
        // Removing the sink takes its monitor away from under the running stream.
        AudioTest::pactl({QStringLiteral("unload-module"), module});
        const auto told = [&] {
            QMutexLocker locker(&mutex);
            return runningWhenTold.has_value();
        };
        QTRY_VERIFY_WITH_TIMEOUT(told(), 20000);
        QVERIFY(!stream.isRunning());
        QMutexLocker locker(&mutex);
        QCOMPARE(endReason, QStringLiteral("The audio device was removed"));
        QCOMPARE(runningWhenTold, std::optional<bool>(false));
    }

    void reportsDeviceEvents()
    {
        if (!AudioTest::haveServer())
            QSKIP("PULSE_SERVER is not set: no private PulseAudio daemon");
        const auto context = connectOrSkip();
        QVERIFY(context);
        QMutex mutex;
        QList<DeviceEvent> events;
        context->setDeviceEventHandler([&](DeviceEvent event) {
            QMutexLocker locker(&mutex);
            events.append(event);
        });
        auto seen = [&](DeviceEvent event) {
            QMutexLocker locker(&mutex);
            return events.contains(event);
        };
        AudioTest::pactl({QStringLiteral("set-default-source"), QStringLiteral("corvel_output.monitor")});
        QTRY_VERIFY(seen(DeviceEvent::defaultSourceChanged));
        AudioTest::pactl({QStringLiteral("set-default-source"), QStringLiteral("corvel_mic")});
        // A null sink brings its monitor source along, so one module causes both a sink and a
        // source event, on loading and on unloading.
        const QString module = AudioTest::pactl(
            {QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=corvel_ev")});
        QTRY_VERIFY(seen(DeviceEvent::sinkAdded));
        QTRY_VERIFY(seen(DeviceEvent::sourceAdded));
        AudioTest::pactl({QStringLiteral("unload-module"), module});
        QTRY_VERIFY(seen(DeviceEvent::sinkRemoved));
        QTRY_VERIFY(seen(DeviceEvent::sourceRemoved));
        context->setDeviceEventHandler(nullptr);
        {
            // Cleared only after the handler is gone; the other way round, an event arriving in
            // between would stay in the list.
            QMutexLocker locker(&mutex);
            events.clear();
        }
        AudioTest::pactl({QStringLiteral("set-default-source"), QStringLiteral("corvel_output.monitor")});
        // There is nothing to poll for when no event should come, so the wait has a fixed length.
        QTest::qWait(300);
        AudioTest::pactl({QStringLiteral("set-default-source"), QStringLiteral("corvel_mic")});
        QMutexLocker locker(&mutex);
        QVERIFY(events.isEmpty());
    }
};

CORVEL_TEST_GUILESS_MAIN(TestPulseAudio)
#include "tst_pulseaudio.moc"
