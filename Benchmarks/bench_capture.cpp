// CPU cost of "Mic + System" capture and mixing.
//  - BM_MixOneMinute: the mixer alone over one minute of audio from both sources.
//  - BM_MicAndSystemCapture: the real capture against the PulseAudio server of PULSE_SERVER
//    (run inside the test script's daemons), delivering to a sink that only counts samples;
//    reports the process's CPU time per second of wall time as a fraction of one core
//    (the thread that feeds the test microphone is left out; the system tone's player reads
//    its own file). At the same time, two parec processes record the same two sources at the
//    same format (16 kHz mono float, 40 ms fragments), and the ratio of the capture's CPU to
//    theirs is reported.
//  - BM_FollowDefaultOutput: "System Audio Only" while the default output switches between two
//    null sinks, the new one playing a tone of its own; the time from the switch (just before pactl
//    set-default-sink starts, so pactl's own start counts too) to the first delivered buffer
//    that ends in the new output's tone (and, as moved_median_ms, to the moment the capture
//    reports its stream on the new monitor). Median, fastest and slowest of several switches.
//  - BM_RejoinAfterRestart: "Mic + System" while the sound server (PulseAudio, or PipeWire with
//    its pulse server) is stopped and started again, 1 s later, five times; the time from the
//    moment the server answers again (scripts/audio-server.sh notes it, polling every 50 ms) to
//    the first delivered buffer that ends in the microphone's tone, and to the first that ends
//    in the system tone (played again once the server is back, with a short-latency recording
//    of the output keeping the fresh null sink rendering). Median and slowest of each.
//  The two capture benchmarks run on each server the test script started (argument 1: 0 for
//  PulseAudio, 1 for PipeWire).
#include "BenchmarkMain.h"
#include "AudioTestSupport.h"
#include "AudioMixer.h"
#include "HybridAudioCaptureManager.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <algorithm>
#include <ctime>
#include <memory>
#include <vector>

namespace {

// Runs the event loop for the given time, as the application would.
void runEventLoop(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// CPU time of another (single-threaded) process in nanoseconds, from /proc: the ticks of
// /proc/<pid>/stat are too coarse for a second of audio.
double childCpuSeconds(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/schedstat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0.0;
    return file.readAll().split(' ').value(0).toDouble() / 1e9;
}

double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void BM_MixOneMinute(benchmark::State &state)
{
    const QList<float> mic(341, 0.25f), system(320, -0.25f);
    for (auto _ : state) {
        AudioMixer mixer(AudioSource::both);
        qint64 micTotal = 0, systemTotal = 0, sent = 0;
        for (int tick = 0; tick < 60 * 20; ++tick) {
            while (micTotal < (tick + 1) * 800) {
                mixer.appendMicrophone(mic.constData(), mic.size());
                micTotal += mic.size();
            }
            while (systemTotal < (tick + 1) * 800) {
                mixer.appendSystem(system.constData(), system.size());
                systemTotal += system.size();
            }
            sent += mixer.flush().size();
        }
        benchmark::DoNotOptimize(sent);
    }
}
BENCHMARK(BM_MixOneMinute)->Unit(benchmark::kMillisecond);

// Points the process at the server of argument `index`; false (and the benchmark skipped) when
// that server does not run.
bool useServerOf(benchmark::State &state, int index)
{
    const QList<AudioTest::Server> &servers = AudioTest::servers();
    if (index >= servers.size()) {
        state.SkipWithError("that sound server is not running (run inside scripts/test-services.sh)");
        return false;
    }
    AudioTest::use(servers[index]);
    state.SetLabel(servers[index].kind.toStdString());
    return true;
}

void BM_MicAndSystemCapture(benchmark::State &state)
{
    if (!useServerOf(state, int(state.range(1))))
        return;
    const int seconds = int(state.range(0));
    double cpu = 0.0, wall = 0.0, parecCpu = 0.0;
    qint64 samples = 0;
    for (auto _ : state) {
        AudioTest::MicFeeder feeder(440.0);
        AudioTest::SystemPlayer player(1000.0, seconds + 4.0);
        HybridAudioCaptureManager manager;
        manager.onAudioBuffer = [&samples](const AudioBuffer &buffer) { samples += buffer.size(); };
        manager.startCapture(AudioSource::both);
        // The same two streams recorded by parec at the same time: both under the same load of
        // the machine, which changes from one second to the next on a shared one.
        std::vector<std::unique_ptr<QProcess>> recorders;
        for (const QString &device : {QStringLiteral("corvel_mic"), QStringLiteral("corvel_output.monitor")}) {
            auto recorder = std::make_unique<QProcess>();
            recorder->setStandardOutputFile(QProcess::nullDevice());
            recorder->start(QStringLiteral("parec"),
                            {QStringLiteral("--device=") + device, QStringLiteral("--format=float32le"),
                             QStringLiteral("--rate=16000"), QStringLiteral("--channels=1"),
                             QStringLiteral("--latency-msec=40"), QStringLiteral("--raw")});
            recorder->waitForStarted(5000);
            recorders.push_back(std::move(recorder));
        }
        const auto parecSeconds = [&recorders] {
            double total = 0.0;
            for (const auto &recorder : recorders)
                total += childCpuSeconds(recorder->processId());
            return total;
        };
        runEventLoop(2000); // past the start and the output's late first audio
        const qint64 before = samples;
        const double cpuStart = processCpuSeconds();
        const double feederStart = feeder.cpuSeconds();
        const double parecStart = parecSeconds();
        QElapsedTimer clock;
        clock.start();
        runEventLoop(seconds * 1000);
        // The feeder's CPU is the test microphone's, not the capture's.
        cpu += (processCpuSeconds() - cpuStart) - (feeder.cpuSeconds() - feederStart);
        parecCpu += parecSeconds() - parecStart;
        wall += clock.elapsed() / 1000.0;
        samples = samples - before;
        manager.stopCapture();
        for (const auto &recorder : recorders) {
            recorder->kill();
            recorder->waitForFinished(5000);
        }
    }
    state.counters["cpu_fraction_of_core"] = cpu / wall;
    state.counters["cpu_seconds_per_minute"] = cpu / wall * 60.0;
    state.counters["samples_per_second"] = double(samples) / wall;
    state.counters["parec_pair_fraction_of_core"] = parecCpu / wall;
    state.counters["ratio_to_parec"] = parecCpu > 0.0 ? cpu / parecCpu : 0.0;
}
BENCHMARK(BM_MicAndSystemCapture)->Args({20, 0})->Args({20, 1})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RejoinAfterRestart(benchmark::State &state)
{
    if (!useServerOf(state, int(state.range(1))))
        return;
    const AudioTest::Server server = AudioTest::servers()[int(state.range(1))];
    const int restarts = int(state.range(0));
    QList<double> microphoneMs, systemMs;
    for (auto _ : state) {
        AudioTest::MicFeeder feeder(440.0);
        auto player = std::make_unique<AudioTest::SystemPlayer>(1000.0, 600.0);
        double answeredAt = 0.0; // wall clock, seconds
        double microphoneAt = 0.0, systemAt = 0.0;
        HybridAudioCaptureManager manager;
        manager.onAudioBuffer = [&](const AudioBuffer &buffer) {
            if (answeredAt <= 0.0 || buffer.size() < 320)
                return;
            const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
            const QList<float> last = buffer.last(320);
            if (microphoneAt <= 0.0 && AudioTest::tonePower(last, 440.0) > 0.003)
                microphoneAt = now;
            if (systemAt <= 0.0 && AudioTest::tonePower(last, 1000.0) > 0.003)
                systemAt = now;
        };
        manager.startCapture(AudioSource::both);
        runEventLoop(3000);
        for (int i = 0; i < restarts; ++i) {
            answeredAt = microphoneAt = systemAt = 0.0;
            player.reset();
            AudioTest::serverDown(server);
            runEventLoop(1000);
            // Started on its own so that the capture's event loop runs while the server comes up.
            QProcess up;
            up.start(QStringLiteral("bash"), {qEnvironmentVariable("CORVEL_AUDIO_SERVER_SCRIPT"), QStringLiteral("up"),
                                              server.kind, QString::fromLocal8Bit(server.dir)});
            while (up.state() != QProcess::NotRunning)
                runEventLoop(5);
            AudioTest::use(server);
            // As in BM_FollowDefaultOutput: a short-latency recording of the output keeps the
            // fresh null sink rendering in short blocks, so the tone sounds at once.
            QProcess keeper;
            keeper.setStandardOutputFile(QProcess::nullDevice());
            keeper.start(QStringLiteral("parec"), {QStringLiteral("--device=corvel_output.monitor"),
                                                   QStringLiteral("--latency-msec=20"), QStringLiteral("--raw")});
            keeper.waitForStarted(5000);
            player = std::make_unique<AudioTest::SystemPlayer>(1000.0, 600.0);
            QFile stamp(QString::fromLocal8Bit(server.dir) + QStringLiteral("/answered-at"));
            if (stamp.open(QIODevice::ReadOnly))
                answeredAt = QString::fromLatin1(stamp.readAll()).trimmed().toDouble();
            QElapsedTimer waited;
            waited.start();
            while ((microphoneAt <= 0.0 || systemAt <= 0.0) && waited.elapsed() < 20000)
                runEventLoop(5);
            microphoneMs << (microphoneAt > 0.0 ? (microphoneAt - answeredAt) * 1000.0 : 20000.0);
            systemMs << (systemAt > 0.0 ? (systemAt - answeredAt) * 1000.0 : 20000.0);
            keeper.kill();
            keeper.waitForFinished(5000);
        }
        manager.stopCapture();
    }
    std::sort(microphoneMs.begin(), microphoneMs.end());
    std::sort(systemMs.begin(), systemMs.end());
    if (microphoneMs.isEmpty())
        return;
    state.counters["microphone_median_ms"] = microphoneMs[microphoneMs.size() / 2];
    state.counters["microphone_slowest_ms"] = microphoneMs.last();
    state.counters["system_median_ms"] = systemMs[systemMs.size() / 2];
    state.counters["system_slowest_ms"] = systemMs.last();
}
BENCHMARK(BM_RejoinAfterRestart)->Args({5, 0})->Args({5, 1})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FollowDefaultOutput(benchmark::State &state)
{
    if (!useServerOf(state, 0))
        return;
    const int switches = int(state.range(0));
    const QStringList sinks{QStringLiteral("corvel_follow_a"), QStringLiteral("corvel_follow_b")};
    QStringList modules;
    for (const QString &sink : sinks)
        modules << AudioTest::pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                     QStringLiteral("sink_name=") + sink});
    const QString previousDefault = AudioTest::pactl({QStringLiteral("get-default-sink")});
    // A null sink nobody listens to renders seconds ahead, so a tone started on it sounds only
    // that much later: a low-latency recording of each monitor keeps both sinks running in short
    // blocks, as a sound card does.
    std::vector<std::unique_ptr<QProcess>> keepers;
    for (const QString &sink : sinks) {
        auto keeper = std::make_unique<QProcess>();
        keeper->setStandardOutputFile(QProcess::nullDevice());
        keeper->start(QStringLiteral("parec"), {QStringLiteral("--device=") + sink + QStringLiteral(".monitor"),
                                                QStringLiteral("--latency-msec=20"), QStringLiteral("--raw")});
        keeper->waitForStarted(5000);
        keepers.push_back(std::move(keeper));
    }
    QList<double> milliseconds, movedMilliseconds; // to the new tone's arrival, to the stream's move
    for (auto _ : state) {
        // Each switch brings a tone of its own, played on the new output before the switch: the
        // server moves the streams of the old default along, so only a tone that never played
        // on the old output tells that the capture records the new one.
        double tone = 500.0;
        std::unique_ptr<AudioTest::SystemPlayer> previous =
            std::make_unique<AudioTest::SystemPlayer>(tone, 10.0 + switches * 3.0, sinks[0], 0.4f);
        AudioTest::pactl({QStringLiteral("set-default-sink"), sinks[0]});
        bool arrived = false;
        QElapsedTimer sinceSwitch;
        double elapsed = 0.0;
        HybridAudioCaptureManager manager;
        manager.onAudioBuffer = [&](const AudioBuffer &buffer) {
            if (arrived || buffer.size() < 320)
                return;
            if (AudioTest::tonePower(buffer.last(320), tone) > 0.01) {
                arrived = true;
                elapsed = double(sinceSwitch.nsecsElapsed()) / 1e6;
            }
        };
        manager.startCapture(AudioSource::systemAudio);
        QElapsedTimer waited;
        waited.start();
        while (!arrived && waited.elapsed() < 10000)
            runEventLoop(10);
        if (!arrived) {
            state.SkipWithError("system audio never carried the first output's tone");
            break;
        }
        for (int i = 1; i <= switches; ++i) {
            const QString &target = sinks[i % 2];
            auto next = std::make_unique<AudioTest::SystemPlayer>(500.0 + 200.0 * i, 10.0, target, 0.4f);
            runEventLoop(1000); // the new output's tone plays before the switch
            tone = 500.0 + 200.0 * i;
            arrived = false;
            sinceSwitch.start();
            AudioTest::pactl({QStringLiteral("set-default-sink"), target});
            waited.start();
            double moved = -1;
            while (!arrived && waited.elapsed() < 5000) {
                runEventLoop(1);
                if (moved < 0 && manager.systemSourceName() == target + QStringLiteral(".monitor"))
                    moved = double(sinceSwitch.nsecsElapsed()) / 1e6;
            }
            milliseconds << (arrived ? elapsed : 5000.0);
            movedMilliseconds << (moved >= 0 ? moved : 5000.0);
            previous = std::move(next);
        }
        manager.stopCapture();
    }
    for (const auto &keeper : keepers) {
        keeper->kill();
        keeper->waitForFinished(5000);
    }
    AudioTest::pactl({QStringLiteral("set-default-sink"), previousDefault});
    for (const QString &module : modules)
        AudioTest::pactl({QStringLiteral("unload-module"), module});
    if (milliseconds.isEmpty())
        return;
    std::sort(milliseconds.begin(), milliseconds.end());
    std::sort(movedMilliseconds.begin(), movedMilliseconds.end());
    state.counters["moved_median_ms"] = movedMilliseconds[movedMilliseconds.size() / 2];
    state.counters["follow_median_ms"] = milliseconds[milliseconds.size() / 2];
    state.counters["follow_fastest_ms"] = milliseconds.first();
    state.counters["follow_slowest_ms"] = milliseconds.last();
}
BENCHMARK(BM_FollowDefaultOutput)->Arg(9)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

CORVEL_BENCHMARK_MAIN(QCoreApplication)
