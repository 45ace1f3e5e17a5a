// Real-time factor of the platform recognizer layer, used the way the recognizer services use
// it (partial results on, a new request after every final), next to pocketsphinx decoding the
// same recordings by itself in one go; "ratio" is ours over pocketsphinx's (target: <= 1.1).
// Run: build/Benchmarks/bench_speechrecognizer

#include "BenchmarkMain.h"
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
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

double totalSeconds()
{
    double samples = 0;
    for (const auto &r : recordings())
        samples += double(r.size());
    return samples / 16000.0;
}

// pocketsphinx by itself: one utterance per recording, decoded in one call.
class DirectDecoder
{
public:
    explicit DirectDecoder(const SpeechModelFiles &files)
    {
        cmd_ln_s *config = cmd_ln_init(nullptr, ps_args(), 1, "-hmm", files.acousticModelDirectory.toLocal8Bit().constData(),
                                       "-lm", files.languageModelFile.toLocal8Bit().constData(), "-dict",
                                       files.dictionaryFile.toLocal8Bit().constData(), "-samprate", "16000", "-logfn",
                                       "/dev/null", static_cast<char *>(nullptr));
        m_decoder = ps_init(config);
        cmd_ln_free_r(config);
    }
    ~DirectDecoder() { ps_free(m_decoder); }

    void decode(const QList<float> &recording)
    {
        m_pcm.resize(size_t(recording.size()));
        for (qsizetype i = 0; i < recording.size(); ++i)
            m_pcm[size_t(i)] = short(std::lround(std::clamp(recording[i], -1.0f, 1.0f) * 32767.0f));
        ps_start_utt(m_decoder);
        ps_process_raw(m_decoder, m_pcm.data(), m_pcm.size(), 0, 1);
        ps_end_utt(m_decoder);
        benchmark::DoNotOptimize(ps_get_hyp(m_decoder, nullptr));
    }

private:
    ps_decoder_s *m_decoder = nullptr;
    std::vector<short> m_pcm;
};

// Our recognizer as the services drive it: partial results on, a new request after every
// final, until the audio runs out ("no speech").
void recognizeAsServicesDo(PocketSphinxRecognizer &recognizer, QObject *context, const QList<float> &recording)
{
    auto request = std::make_shared<SpeechAudioBufferRecognitionRequest>();
    request->append(recording);
    request->endAudio();
    for (bool finished = false; !finished;) {
        bool reported = false;
        auto task = recognizer.recognitionTask(
            request, context,
            [&](const std::optional<SpeechRecognitionResult> &result, const std::optional<SpeechRecognitionError> &error) {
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

// Both on each recording in turn, so that the load of a shared machine hits both alike.
void BM_SideBySide(benchmark::State &state)
{
    const auto files = SpeechModelLocator::find(QStringLiteral("en-US"));
    if (!files || recordings().isEmpty()) {
        state.SkipWithError("pocketsphinx-en-us or pocketsphinx-testdata is missing");
        return;
    }
    DirectDecoder direct(*files);
    PocketSphinxRecognizer recognizer(QStringLiteral("en-US"));
    QObject context;
    recognizeAsServicesDo(recognizer, &context, QList<float>(1600, 0.0f)); // the model is loaded
    double directSeconds = 0;
    double recognizerSeconds = 0;
    for (auto _ : state) {
        for (const auto &recording : recordings()) {
            QElapsedTimer timer;
            timer.start();
            direct.decode(recording);
            directSeconds += double(timer.nsecsElapsed()) / 1e9;
            timer.restart();
            recognizeAsServicesDo(recognizer, &context, recording);
            recognizerSeconds += double(timer.nsecsElapsed()) / 1e9;
        }
    }
    const double audio = totalSeconds() * double(state.iterations());
    state.counters["RTF_pocketsphinx"] = directSeconds / audio;
    state.counters["RTF_recognizer"] = recognizerSeconds / audio;
    state.counters["ratio"] = recognizerSeconds / directSeconds;
}

} // namespace

BENCHMARK(BM_SideBySide)->Unit(benchmark::kMillisecond)->Iterations(3);

CORVEL_BENCHMARK_MAIN(QCoreApplication)
