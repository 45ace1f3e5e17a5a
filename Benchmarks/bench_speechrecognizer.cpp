// Real-time factor of the platform recognizer layer, used the way the recognizer services use
// it (partial results on, a new request after every final), next to pocketsphinx decoding the
// same recordings by itself in one go. Run: build/Benchmarks/bench_speechrecognizer

#include "PocketSphinxRecognizer.h"
#include "SpeechModelLocator.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QEventLoop>

#include <cmath>

// pocketsphinx's own C interface, declared here because its headers are private to the
// recognizer layer; the library itself comes with that layer.
extern "C" {
struct cmd_ln_s;
struct ps_decoder_s;
struct arg_s;
const arg_s *ps_args(void);
cmd_ln_s *cmd_ln_init(cmd_ln_s *inout, const arg_s *defn, int strict, ...);
int cmd_ln_free_r(cmd_ln_s *cmdln);
ps_decoder_s *ps_init(cmd_ln_s *config);
int ps_free(ps_decoder_s *ps);
int ps_start_utt(ps_decoder_s *ps);
int ps_process_raw(ps_decoder_s *ps, const short *data, size_t n_samples, int no_search, int full_utt);
int ps_end_utt(ps_decoder_s *ps);
const char *ps_get_hyp(ps_decoder_s *ps, int *out_best_score);
}

namespace {

const char *kRecordings = "/usr/share/pocketsphinx/test/data/librivox";

QList<QList<float>> loadRecordings()
{
    QList<QList<float>> all;
    const QStringList files = QDir(QString::fromLatin1(kRecordings)).entryList({QStringLiteral("*.wav")}, QDir::Files, QDir::Name);
    for (const QString &name : files) {
        QProcess sox;
        sox.start(QStringLiteral("sox"), {QString::fromLatin1(kRecordings) + QLatin1Char('/') + name, QStringLiteral("-t"),
                                          QStringLiteral("raw"), QStringLiteral("-e"), QStringLiteral("floating-point"),
                                          QStringLiteral("-b"), QStringLiteral("32"), QStringLiteral("-L"), QStringLiteral("-")});
        sox.waitForFinished(30000);
        const QByteArray bytes = sox.readAllStandardOutput();
        QList<float> samples(bytes.size() / qsizetype(sizeof(float)));
        memcpy(samples.data(), bytes.constData(), size_t(samples.size()) * sizeof(float));
        all << samples;
    }
    return all;
}

const QList<QList<float>> &recordings()
{
    static const QList<QList<float>> all = loadRecordings();
    return all;
}

// Runs the event loop until `done` (results arrive as queued calls).
template <typename Pred>
void waitUntil(Pred done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 100);
}

double totalSeconds()
{
    double samples = 0;
    for (const auto &r : recordings())
        samples += double(r.size());
    return samples / 16000.0;
}

void reportRealTimeFactor(benchmark::State &state, double busySeconds)
{
    const double audio = totalSeconds() * double(state.iterations());
    state.counters["RTF"] = benchmark::Counter(busySeconds / audio);
    state.counters["audio_s"] = totalSeconds();
}

void BM_PocketSphinxDirect(benchmark::State &state)
{
    const auto files = SpeechModelLocator::find(QStringLiteral("en-US"));
    if (!files || recordings().isEmpty()) {
        state.SkipWithError("pocketsphinx-en-us or pocketsphinx-testdata is missing");
        return;
    }
    cmd_ln_s *config = cmd_ln_init(nullptr, ps_args(), 1, "-hmm", files->acousticModelDirectory.toLocal8Bit().constData(), "-lm",
                                   files->languageModelFile.toLocal8Bit().constData(), "-dict",
                                   files->dictionaryFile.toLocal8Bit().constData(), "-samprate", "16000", "-logfn", "/dev/null",
                                   static_cast<char *>(nullptr));
    ps_decoder_s *decoder = ps_init(config);
    cmd_ln_free_r(config);
    double busy = 0;
    std::vector<short> pcm;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        for (const auto &recording : recordings()) {
            pcm.resize(size_t(recording.size()));
            for (qsizetype i = 0; i < recording.size(); ++i)
                pcm[size_t(i)] = short(std::lround(std::clamp(recording[i], -1.0f, 1.0f) * 32767.0f));
            ps_start_utt(decoder);
            ps_process_raw(decoder, pcm.data(), pcm.size(), 0, 1);
            ps_end_utt(decoder);
            benchmark::DoNotOptimize(ps_get_hyp(decoder, nullptr));
        }
        busy += double(timer.nsecsElapsed()) / 1e9;
    }
    ps_free(decoder);
    reportRealTimeFactor(state, busy);
}

void BM_RecognizerAsServicesUseIt(benchmark::State &state)
{
    PocketSphinxRecognizer recognizer(QStringLiteral("en-US"));
    if (!recognizer.isAvailable() || recordings().isEmpty()) {
        state.SkipWithError("pocketsphinx-en-us or pocketsphinx-testdata is missing");
        return;
    }
    QObject context;
    // Warm-up: the model loads on the worker when the recognizer is made.
    {
        bool done = false;
        auto request = std::make_shared<SpeechAudioBufferRecognitionRequest>();
        request->endAudio();
        auto task = recognizer.recognitionTask(request, &context, [&](const auto &, const auto &) { done = true; });
        waitUntil([&] { return done; });
    }
    double busy = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        for (const auto &recording : recordings()) {
            auto request = std::make_shared<SpeechAudioBufferRecognitionRequest>();
            request->shouldReportPartialResults = true;
            request->append(recording);
            request->endAudio();
            // Until the audio runs out ("no speech"), a new request after every final.
            for (bool finished = false; !finished;) {
                bool reported = false;
                auto task = recognizer.recognitionTask(request, &context, [&](const std::optional<SpeechRecognitionResult> &result,
                                                                               const std::optional<SpeechRecognitionError> &error) {
                    if (error || (result && result->isFinal)) {
                        reported = true;
                        finished = error.has_value();
                    }
                });
                waitUntil([&] { return reported; });
                request = std::make_shared<SpeechAudioBufferRecognitionRequest>();
                request->endAudio();
            }
        }
        busy += double(timer.nsecsElapsed()) / 1e9;
    }
    reportRealTimeFactor(state, busy);
}

} // namespace

BENCHMARK(BM_PocketSphinxDirect)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RecognizerAsServicesUseIt)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
