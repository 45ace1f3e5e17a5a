// CPU cost of "Mic + System" capture and mixing.
//  - BM_MixOneMinute: the mixer alone over one minute of audio from both sources.
//  - BM_MicAndSystemCapture: the real capture against the PulseAudio server of PULSE_SERVER
//    (run inside the test script's daemons), delivering to a sink that only counts samples;
//    reports the process's CPU time per second of wall time as a fraction of one core
//    (the thread that feeds the test microphone is left out).
#include "BenchmarkMain.h"
#include "../Tests/Audio/AudioTestSupport.h"
#include "AudioMixer.h"
#include "HybridAudioCaptureManager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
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
    state.counters["cpu_fraction_of_core"] = cpu / wall;
    state.counters["cpu_seconds_per_minute"] = cpu / wall * 60.0;
    state.counters["samples_per_second"] = double(samples) / wall;
}
BENCHMARK(BM_MicAndSystemCapture)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

CORVEL_BENCHMARK_MAIN(QCoreApplication)
