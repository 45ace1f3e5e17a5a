// CPU cost of "Mic + System" capture and mixing.
//  - BM_MixOneMinute: the mixer alone over one minute of audio from both sources.
//  - BM_MicAndSystemCapture: the real capture against the PulseAudio server of PULSE_SERVER
//    (run inside the test script's daemons), delivering to a sink that only counts samples;
//    reports the process's CPU time per second of wall time as a fraction of one core
//    (the thread that feeds the test microphone is left out). In the same run, two parec
//    processes record the same two sources at the same format (16 kHz mono float, 40 ms
//    fragments), and the ratio of the capture's CPU to theirs is reported.
#include "BenchmarkMain.h"
#include "../Tests/Audio/AudioTestSupport.h"
#include "AudioMixer.h"
#include "HybridAudioCaptureManager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <ctime>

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

void BM_MicAndSystemCapture(benchmark::State &state)
{
    if (!AudioTest::haveServer()) {
        state.SkipWithError("PULSE_SERVER is not set: no PulseAudio daemon");
        return;
    }
    const int seconds = int(state.range(0));
    double cpu = 0.0, wall = 0.0;
    qint64 samples = 0;
    for (auto _ : state) {
        AudioTest::MicFeeder feeder(440.0);
        AudioTest::SystemPlayer player(1000.0, seconds + 4.0);
        HybridAudioCaptureManager manager;
        manager.onAudioBuffer = [&samples](const AudioBuffer &buffer) { samples += buffer.size(); };
        manager.startCapture(AudioSource::both);
        runEventLoop(2000); // past the start and the output's late first audio
        const qint64 before = samples;
        const double cpuStart = processCpuSeconds();
        const double feederStart = feeder.cpuSeconds();
        QElapsedTimer clock;
        clock.start();
        runEventLoop(seconds * 1000);
        // The feeder's CPU is the test microphone's, not the capture's.
        cpu += (processCpuSeconds() - cpuStart) - (feeder.cpuSeconds() - feederStart);
        wall += clock.elapsed() / 1000.0;
        samples = samples - before;
        manager.stopCapture();
    }
    // The same two streams recorded by parec, for comparison.
    double parecCpu = 0.0, parecWall = 0.0;
    {
        AudioTest::MicFeeder feeder(440.0);
        AudioTest::SystemPlayer player(1000.0, seconds + 4.0);
        QList<QProcess *> recorders;
        for (const QString &device : {QStringLiteral("corvel_mic"), QStringLiteral("corvel_output.monitor")}) {
            auto *recorder = new QProcess;
            recorder->setStandardOutputFile(QProcess::nullDevice());
            recorder->start(QStringLiteral("parec"),
                            {QStringLiteral("--device=") + device, QStringLiteral("--format=float32le"),
                             QStringLiteral("--rate=16000"), QStringLiteral("--channels=1"),
                             QStringLiteral("--latency-msec=40"), QStringLiteral("--raw")});
            recorder->waitForStarted(5000);
            recorders << recorder;
        }
        runEventLoop(2000);
        double start = 0.0;
        for (QProcess *recorder : recorders)
            start += childCpuSeconds(recorder->processId());
        QElapsedTimer clock;
        clock.start();
        runEventLoop(seconds * 1000);
        double end = 0.0;
        for (QProcess *recorder : recorders)
            end += childCpuSeconds(recorder->processId());
        parecWall = clock.elapsed() / 1000.0;
        parecCpu = end - start;
        for (QProcess *recorder : recorders) {
            recorder->kill();
            recorder->waitForFinished(5000);
            delete recorder;
        }
    }
    state.counters["cpu_fraction_of_core"] = cpu / wall;
    state.counters["cpu_seconds_per_minute"] = cpu / wall * 60.0;
    state.counters["samples_per_second"] = double(samples) / wall;
    state.counters["parec_pair_fraction_of_core"] = parecCpu / parecWall;
    state.counters["ratio_to_parec"] = parecCpu > 0.0 ? (cpu / wall) / (parecCpu / parecWall) : 0.0;
}
BENCHMARK(BM_MicAndSystemCapture)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

CORVEL_BENCHMARK_MAIN(QCoreApplication)
