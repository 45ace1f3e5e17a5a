// What the on-device recognizers cost with a Parakeet-sized model (Benchmarks/make_bench_parakeet.py).
//   parakeet_cost MODEL_FOLDER SILERO_ONNX chunked SECONDS AUDIO_OUT.f32
//       loads the recognizer (time, resident memory), runs the chunked service over SECONDS of
//       speech as fast as it takes it, writes that audio for sherpa-onnx's own decode beside it
//   parakeet_cost MODEL_FOLDER SILERO_ONNX live SECONDS pauses|varied|nopauses
//       the voice-activity engine fed at real time: backlog every 10 s, speech end to final,
//       partials made
// Speech comes from the pocketsphinx-testdata recordings, trimmed and looped; "pauses" cuts
// it into 10 s utterances with 2 s of near silence between them, "varied" into utterances of
// 8.5 to 11.5 s (so that speech ends at every point of the partials' schedule).
// Figures are printed as "name: value" lines; the driver is Benchmarks/parakeet_cost.sh.
#include "ParakeetService.h"
#include "SherpaSpeechEngine.h"
#include "VadEnhancedParakeetService.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QPromise>
#include <QMutex>
#include <QProcess>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <random>

namespace {

constexpr int kRate = 16000;
// Live audio comes in 50 ms blocks, as the capture hands it on (its mixer flushes every 50 ms).
constexpr qint64 kLiveBlock = kRate / 20;
const char *kRecordings = "/usr/share/pocketsphinx/test/data/librivox";

double rssMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

void report(const char *name, double value)
{
    std::printf("%s: %.3f\n", name, value);
    std::fflush(stdout);
}

// One recording as 16 kHz floats, its quiet ends cut off so that recordings join without a pause.
QList<float> trimmedRecording(const QString &path)
{
    QProcess sox;
    sox.start(QStringLiteral("sox"), {path, QStringLiteral("-t"), QStringLiteral("raw"), QStringLiteral("-r"),
                                      QString::number(kRate), QStringLiteral("-e"), QStringLiteral("floating-point"),
                                      QStringLiteral("-b"), QStringLiteral("32"), QStringLiteral("-L"), QStringLiteral("-")});
    sox.waitForFinished(60000);
    const QByteArray bytes = sox.readAllStandardOutput();
    QList<float> samples(bytes.size() / qsizetype(sizeof(float)));
    memcpy(samples.data(), bytes.constData(), size_t(samples.size()) * sizeof(float));
    constexpr qsizetype frame = 320;
    auto loud = [&](qsizetype at) {
        double energy = 0;
        for (qsizetype i = at; i < at + frame; ++i)
            energy += double(samples[i]) * samples[i];
        return std::sqrt(energy / frame) > 0.01;
    };
    qsizetype first = 0, last = samples.size() - frame;
    while (first < last && !loud(first))
        first += frame;
    while (last > first && !loud(last))
        last -= frame;
    return samples.mid(first, last + frame - first);
}

struct Audio
{
    QList<float> samples;
    QList<qint64> speechEnds; // sample positions where an utterance stops
    qint64 speechSamples = 0;
};

// seconds of looped speech; with pauses, 10 s utterances (8.5 to 11.5 s when varied) each
// followed by 2 s of faint noise.
Audio speechAudio(double seconds, bool pauses, bool varied = false)
{
    QList<float> speech;
    const QDir dir(QString::fromLatin1(kRecordings));
    for (const QString &name : dir.entryList({QStringLiteral("*.wav")}, QDir::Files, QDir::Name))
        speech += trimmedRecording(dir.filePath(name));
    Audio audio;
    if (speech.isEmpty())
        return audio;
    std::mt19937 noise(26);
    std::normal_distribution<float> faint(0.0f, 0.0005f);
    std::uniform_int_distribution<qint64> length(qint64(8.5 * kRate), qint64(11.5 * kRate));
    const qint64 total = qint64(seconds * kRate), pause = 2 * kRate;
    qint64 from = 0;
    while (audio.samples.size() < total) {
        const qint64 utterance = !pauses ? total : varied ? length(noise) : 10 * kRate;
        for (qint64 i = 0; i < utterance && audio.samples.size() < total; ++i, ++audio.speechSamples)
            audio.samples.append(speech[(from++) % speech.size()]);
        audio.speechEnds.append(audio.samples.size());
        for (qint64 i = 0; pauses && i < pause && audio.samples.size() < total; ++i)
            audio.samples.append(faint(noise));
    }
    return audio;
}

// What the services ask of the engine, with times. Recognizer calls finish on its worker.
struct Stats
{
    QElapsedTimer clock;
    QMutex mutex;
    struct Request
    {
        double submitted = 0, finished = -1;
        qint64 samples = 0;
        bool final = false;
        bool pause = false;   // a pause's transcription, which may become the final
        bool skipped = false; // a partial or pause the service dropped before it was decoded
    };
    QList<Request> requests;
    qint64 detectorTaken = 0;
    // Live runs: the audio, how much of it was handed over, and the position just after the
    // chunk the detector was last given (the service drops its oldest input when behind).
    const QList<float> *audio = nullptr;
    qint64 fed = 0;
    qint64 detectorAt = 0;
    qint64 textChars = 0; // recognized, before the services' own handling
    qsizetype lastFinishedIndex = -1; // the request whose answer came last
    double pendingEndFed = -1, pendingDetectorEnd = -1;

    double now() const { return double(clock.nsecsElapsed()) / 1e9; }

    int outstanding()
    {
        QMutexLocker lock(&mutex);
        return int(std::count_if(requests.cbegin(), requests.cend(), [](const Request &r) { return r.finished < 0; }));
    }
    double queuedSeconds()
    {
        QMutexLocker lock(&mutex);
        qint64 samples = 0;
        for (const Request &r : requests)
            samples += r.finished < 0 ? r.samples : 0;
        return double(samples) / kRate;
    }
    double lastFinished()
    {
        QMutexLocker lock(&mutex);
        double last = 0;
        for (const Request &r : requests)
            last = std::max(last, r.finished);
        return last;
    }
};

// The engine's future mapped on this (the GUI) thread once it has finished. Not then(): with
// Qt 6.4 a continuation attached while the engine's worker finishes the future can crash that
// worker in QFutureInterfaceBase::reportStarted (seen as "Parakeet recogn" segfaults).
template <typename T, typename Map>
QFuture<T> mapWhenFinished(QFuture<T> future, Map map)
{
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    auto *watcher = new QFutureWatcher<T>();
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, promise, future, map]() mutable {
        promise->addResult(map(future.result()));
        promise->finish();
        watcher->deleteLater();
    });
    watcher->setFuture(future);
    return promise->future();
}

class MeasuredRecognizer : public ParakeetRecognizer
{
public:
    MeasuredRecognizer(std::shared_ptr<ParakeetRecognizer> inner, Stats &stats) : m_inner(std::move(inner)), m_stats(stats) {}

    QFuture<EngineResult<QString>> transcribe(QList<float> samples) override
    {
        const qsizetype index = record(samples.size(), true);
        return measured(index, m_inner->transcribe(std::move(samples)));
    }
    QFuture<EngineResult<QString>> transcribePartial(QList<float> samples,
                                                     std::shared_ptr<const std::atomic_bool> skip) override
    {
        const qsizetype index = record(samples.size(), false);
        return measured(index, m_inner->transcribePartial(std::move(samples), std::move(skip)));
    }
    QFuture<EngineResult<QString>> transcribeAhead(QList<float> samples, std::shared_ptr<const std::atomic_bool> skip) override
    {
        const qsizetype index = record(samples.size(), false, true);
        return measured(index, m_inner->transcribeAhead(std::move(samples), std::move(skip)));
    }

private:
    qsizetype record(qsizetype samples, bool final, bool pause = false)
    {
        QMutexLocker lock(&m_stats.mutex);
        m_stats.requests.append(Stats::Request{m_stats.now(), -1, samples, final, pause});
        return m_stats.requests.size() - 1;
    }
    QFuture<EngineResult<QString>> measured(qsizetype index, QFuture<EngineResult<QString>> future)
    {
        Stats *stats = &m_stats;
        return mapWhenFinished(future, [stats, index](EngineResult<QString> result) {
            QMutexLocker lock(&stats->mutex);
            stats->requests[index].finished = stats->now();
            stats->lastFinishedIndex = index;
            stats->requests[index].skipped = result.code == SpeechEngineError::skipped;
            stats->textChars += result.ok() ? result.value->size() : 0;
            return result;
        });
    }

    std::shared_ptr<ParakeetRecognizer> m_inner;
    Stats &m_stats;
};

// Where chunk lies in audio, searching from `from` up to `end`; `from` when not found.
qint64 locate(const QList<float> &audio, const QList<float> &chunk, qint64 from, qint64 end)
{
    for (qint64 at = from; at + chunk.size() <= end; ++at)
        if (audio[at] == chunk[0] && memcmp(audio.constData() + at, chunk.constData(), size_t(chunk.size()) * sizeof(float)) == 0)
            return at;
    return from;
}

class MeasuredDetector : public VoiceActivityDetector
{
public:
    MeasuredDetector(std::shared_ptr<VoiceActivityDetector> inner, Stats &stats) : m_inner(std::move(inner)), m_stats(stats) {}

    QFuture<EngineResult<VadEvent>> processChunk(QList<float> chunk) override
    {
        m_stats.detectorTaken += chunk.size(); // taken out of the service's input on the GUI thread
        if (m_stats.audio)
            m_stats.detectorAt = locate(*m_stats.audio, chunk, m_stats.detectorAt, m_stats.fed) + chunk.size();
        return m_inner->processChunk(std::move(chunk));
    }
    void resetStream() override { m_inner->resetStream(); }

private:
    std::shared_ptr<VoiceActivityDetector> m_inner;
    Stats &m_stats;
};

class MeasuringEngine : public SpeechEngine
{
public:
    MeasuringEngine(SherpaSpeechEngine &inner, Stats &stats) : m_inner(inner), m_stats(stats) {}

    bool modelsExist(const QString &folder, ParakeetModelVersion version) override
    {
        return m_inner.modelsExist(folder, version);
    }
    QFuture<EngineResult<QString>> downloadModels(const QString &folder, ParakeetModelVersion version) override
    {
        return m_inner.downloadModels(folder, version);
    }
    QFuture<EngineResult<ParakeetModelSet>> loadModels(const QString &folder, ParakeetModelVersion version) override
    {
        return m_inner.loadModels(folder, version);
    }
    QFuture<EngineResult<std::shared_ptr<ParakeetRecognizer>>> createRecognizer(ParakeetModelSet models) override
    {
        Stats *stats = &m_stats;
        const double before = rssMiB();
        QElapsedTimer timer;
        timer.start();
        auto created = m_inner.createRecognizer(std::move(models));
        created.waitForFinished(); // the load is what is measured here
        report("load_s", double(timer.nsecsElapsed()) / 1e9);
        report("rss_before_load_mib", before);
        report("rss_loaded_mib", rssMiB());
        return mapWhenFinished(created, [stats](EngineResult<std::shared_ptr<ParakeetRecognizer>> result) {
            if (result.ok())
                result.value = std::make_shared<MeasuredRecognizer>(*result.value, *stats);
            return result;
        });
    }
    QFuture<EngineResult<std::shared_ptr<VoiceActivityDetector>>> createVoiceActivityDetector(
        VadDetectorConfig config, VadSegmentationConfig segmentation, const QString &folder) override
    {
        Stats *stats = &m_stats;
        return mapWhenFinished(m_inner.createVoiceActivityDetector(config, segmentation, folder),
                               [stats](EngineResult<std::shared_ptr<VoiceActivityDetector>> result) {
                if (result.ok())
                    result.value = std::make_shared<MeasuredDetector>(*result.value, *stats);
                return result;
            });
    }

private:
    SherpaSpeechEngine &m_inner;
    Stats &m_stats;
};

HubFile pinnedAsItLies(const QString &path)
{
    QFile file(path);
    QCryptographicHash sha(QCryptographicHash::Sha256);
    if (file.open(QIODevice::ReadOnly))
        sha.addData(&file);
    return {QFileInfo(path).fileName(), file.size(), sha.result().toHex()};
}

// The files as they lie, under the folder's own name, so the engine takes them as present.
SherpaSpeechEngine::Catalog localCatalog(const QString &models, const QString &silero)
{
    QList<HubFile> files;
    for (const char *name : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"})
        files.append(pinnedAsItLies(models + QLatin1Char('/') + QLatin1String(name)));
    const QString modelName = QFileInfo(models).fileName();
    SherpaSpeechEngine::Catalog catalog;
    catalog.parakeet = [files, modelName](ParakeetModelVersion) {
        return HubModel{QStringLiteral("https://unused.invalid"), QStringLiteral("unused"), modelName, files};
    };
    const QFileInfo vad(silero);
    catalog.sileroVad = HubModel{QStringLiteral("https://unused.invalid"), QStringLiteral("unused"), vad.dir().dirName(),
                                 {pinnedAsItLies(silero)}};
    return catalog;
}

// Runs events until idle: no recognizer call open, none started for three seconds. False
// when still busy at the limit.
bool drain(Stats &stats, double limitSeconds)
{
    const double until = stats.now() + limitSeconds;
    qsizetype seen = -1;
    double quietSince = stats.now();
    // Sleeps between looks: a spinning loop would take a core from the recognizer.
    QTimer tick;
    tick.start(50);
    while (stats.now() < until) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        qsizetype count;
        {
            QMutexLocker lock(&stats.mutex);
            count = stats.requests.size();
        }
        if (count != seen || stats.outstanding() > 0) {
            seen = count;
            quietSince = stats.now();
        } else if (stats.now() - quietSince > 3.0) {
            return true;
        }
    }
    std::printf("warning: still busy %.0f s after the audio ended\n", limitSeconds);
    return false;
}

int runChunked(SpeechEngine &engine, Stats &stats, const QString &modelParent, double seconds, const QString &audioOut)
{
    const Audio audio = speechAudio(seconds, false);
    if (audio.samples.isEmpty()) {
        std::printf("error: pocketsphinx-testdata recordings are missing\n");
        return 1;
    }
    QFile out(audioOut);
    if (!out.open(QIODevice::WriteOnly)
        || out.write(reinterpret_cast<const char *>(audio.samples.constData()), audio.samples.size() * qint64(sizeof(float)))
               < 0)
        return 1;
    out.close();
    ParakeetService service(engine, modelParent);
    if (const auto failure = QCoro::waitFor(service.loadModels(ParakeetService::ModelVersion::v3))) {
        std::printf("error: %s\n", qPrintable(*failure));
        return 1;
    }
    int segments = 0, errors = 0;
    service.onTranscriptUpdate = [&](const TranscriptSegment &) { ++segments; };
    service.onError = [&](const QString &text) {
        ++errors;
        std::printf("service error: %s\n", qPrintable(text));
    };
    service.startRecognition();
    const double start = stats.now();
    // As fast as the service takes it: the next chunk is cut while one decodes and one waits,
    // so the recognizer never idles and the service never leaves a chunk out for lagging.
    QTimer tick;
    tick.start(50);
    for (qsizetype at = 0; at < audio.samples.size(); at += 1600) {
        while (stats.outstanding() >= int(ParakeetService::maxPendingChunks) - 1)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        service.appendAudioBuffer(audio.samples.mid(at, 1600));
        QCoreApplication::processEvents();
    }
    service.stopRecognition();
    drain(stats, 600);
    const double busy = stats.lastFinished() - start;
    double recognizerSeconds = 0, transcribedSamples = 0;
    for (const Stats::Request &r : std::as_const(stats.requests)) {
        recognizerSeconds += r.finished - r.submitted;
        transcribedSamples += double(r.samples);
    }
    report("audio_s", double(audio.samples.size()) / kRate);
    report("requests", double(stats.requests.size()));
    report("transcribed_audio_s", transcribedSamples / kRate);
    report("segments", segments);
    report("recognized_chars", double(stats.textChars));
    report("service_errors", errors);
    report("ours_wall_s", busy);
    report("ours_rtf", busy / (double(audio.samples.size()) / kRate));
    return 0;
}

int runLive(SpeechEngine &engine, Stats &stats, const QString &modelParent, const QString &vadParent, double seconds,
            bool pauses, bool varied)
{
    const Audio audio = speechAudio(seconds, pauses, varied);
    if (audio.samples.isEmpty()) {
        std::printf("error: pocketsphinx-testdata recordings are missing\n");
        return 1;
    }
    stats.audio = &audio.samples;
    VadEnhancedParakeetService service(engine, modelParent, vadParent);
    if (const auto failure = QCoro::waitFor(service.loadModels())) {
        std::printf("error: %s\n", qPrintable(*failure));
        return 1;
    }
    // Wall time at which each live block was handed over.
    QList<double> fedAt;
    qint64 fed = 0;
    QList<std::pair<qint64, qint64>> utterances; // where the detector was at speech start and end
    qint64 speechStartAt = -1;
    QList<double> endToFinal, detectorToFinal, endToFinalDecodeStart, finalDecode;
    QList<double> endToFinalFromPause, endToFinalAtEnd; // by where the final's decode began
    bool endPending = false;
    int finals = 0, partials = 0, errors = 0, finalsFromPause = 0;
    service.onSpeechStart = [&] { speechStartAt = stats.detectorAt; };
    service.onSpeechEnd = [&] {
        utterances.append({speechStartAt, stats.detectorAt});
        // The utterance's real end: the last one in the audio at or before what the detector has seen.
        qint64 end = -1;
        for (qint64 e : audio.speechEnds)
            if (e > speechStartAt && e <= stats.detectorAt)
                end = e;
        QMutexLocker lock(&stats.mutex);
        endPending = true;
        stats.pendingDetectorEnd = stats.now();
        stats.pendingEndFed = end > 0 && (end - 1) / kLiveBlock < fedAt.size() ? fedAt[(end - 1) / kLiveBlock] : -1;
    };
    // Speech end to final: until the first final segment after each end reaches the owner.
    service.onTranscriptUpdate = [&](const TranscriptSegment &segment) {
        ++(segment.isFinal ? finals : partials);
        QMutexLocker lock(&stats.mutex);
        if (!segment.isFinal || !endPending)
            return;
        endPending = false;
        if (stats.pendingEndFed >= 0)
            endToFinal.append(stats.now() - stats.pendingEndFed);
        detectorToFinal.append(stats.now() - stats.pendingDetectorEnd);
        // The final is the answer that just came: where its decode began, and how long it took.
        if (stats.lastFinishedIndex >= 0) {
            const Stats::Request &r = stats.requests[stats.lastFinishedIndex];
            if (stats.pendingEndFed >= 0) {
                endToFinalDecodeStart.append(r.submitted - stats.pendingEndFed);
                (r.final ? endToFinalAtEnd : endToFinalFromPause).append(stats.now() - stats.pendingEndFed);
            }
            finalDecode.append(r.finished - r.submitted);
            finalsFromPause += r.final ? 0 : 1;
        }
    };
    service.onError = [&](const QString &text) {
        ++errors;
        std::printf("service error: %s\n", qPrintable(text));
    };
    service.startRecognition();

    const double start = stats.now();
    double nextReport = 10;
    double maxBacklog = 0;
    std::printf("# t_s fed_s backlog_s dropped_s recognizer_queue recognizer_queued_audio_s\n");
    QTimer feeder;
    feeder.setTimerType(Qt::PreciseTimer);
    QObject::connect(&feeder, &QTimer::timeout, [&] {
        const double elapsed = stats.now() - start;
        while (fed < audio.samples.size() && fed < qint64(elapsed * kRate)) {
            stats.fed = std::min<qint64>(fed + kLiveBlock, audio.samples.size());
            service.appendAudioBuffer(audio.samples.mid(fed, kLiveBlock));
            fedAt.append(stats.now());
            fed += kLiveBlock;
        }
        const double backlog = double(fed - stats.detectorAt) / kRate;
        maxBacklog = std::max(maxBacklog, backlog);
        if (elapsed >= nextReport) {
            std::printf("backlog %.0f %.1f %.2f %.1f %d %.1f\n", elapsed, double(fed) / kRate, backlog,
                        double(stats.detectorAt - stats.detectorTaken) / kRate, stats.outstanding(), stats.queuedSeconds());
            std::fflush(stdout);
            nextReport += 10;
        }
    });
    feeder.start(int(1000 * kLiveBlock / kRate));
    while (fed < audio.samples.size())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    feeder.stop();
    const double fedEnd = stats.now();
    const qint64 behindAtEnd = fed - stats.detectorAt;
    service.stopRecognition();
    const bool drained = drain(stats, 120);

    int partialRequests = 0, partialsSkipped = 0, finalRequests = 0, pauseRequests = 0, pausesSkipped = 0;
    double partialAudio = 0, busy = 0;
    int unfinished = 0;
    for (const Stats::Request &r : std::as_const(stats.requests)) {
        if (r.finished < 0) {
            ++unfinished;
            busy += stats.now() - r.submitted;
        } else {
            busy += r.finished - r.submitted;
        }
        if (r.pause) {
            ++pauseRequests;
            pausesSkipped += r.skipped ? 1 : 0;
            continue;
        }
        if (!r.final) {
            ++partialRequests;
            partialsSkipped += r.skipped ? 1 : 0;
            partialAudio += double(r.samples) / kRate;
            continue;
        }
        ++finalRequests;
    }
    auto summary = [](const char *name, QList<double> values) {
        if (values.isEmpty())
            return;
        std::sort(values.begin(), values.end());
        const auto at = [&](double q) { return values[qsizetype(std::min(double(values.size() - 1), q * values.size()))]; };
        std::printf("%s: n=%lld median=%.3f p90=%.3f max=%.3f\n", name, (long long)values.size(), at(0.5), at(0.9),
                    values.last());
    };
    report("audio_s", double(audio.samples.size()) / kRate);
    report("utterances_in_audio", double(audio.speechEnds.size()));
    report("utterances_detected", double(utterances.size()));
    report("backlog_max_s", maxBacklog);
    report("backlog_at_end_of_feed_s", double(behindAtEnd) / kRate);
    // Skipped over between the chunks the detector was given: dropped by the service.
    report("dropped_before_detection_s", double(stats.detectorAt - stats.detectorTaken) / kRate);
    report("drained_within_120s", drained ? 1 : 0);
    report("drain_after_feed_s", stats.lastFinished() - fedEnd);
    report("partial_requests", partialRequests);
    report("partial_requests_if_every_2s_of_speech", std::floor(double(audio.speechSamples) / kRate / 2.0));
    report("partial_requests_skipped_before_decoding", partialsSkipped);
    report("partial_audio_s", partialAudio);
    report("partial_segments", partials);
    report("pause_requests", pauseRequests);
    report("pause_requests_skipped_before_decoding", pausesSkipped);
    report("final_requests", finalRequests);
    report("final_segments", finals);
    report("finals_from_pause_transcription", finalsFromPause);
    report("recognized_chars", double(stats.textChars));
    report("service_errors", errors);
    report("requests_unfinished_at_exit", unfinished);
    report("recognizer_busy_s_per_fed_s", busy / (fedEnd - start));
    summary("speech_end_to_final_s", endToFinal);
    summary("detector_end_to_final_s", detectorToFinal);
    summary("speech_end_to_final_decode_start_s", endToFinalDecodeStart);
    summary("final_decode_s", finalDecode);
    summary("speech_end_to_final_s_from_pause_transcription", endToFinalFromPause);
    summary("speech_end_to_final_s_decoded_at_speech_end", endToFinalAtEnd);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 6) {
        std::fprintf(stderr, "usage: parakeet_cost MODEL_FOLDER SILERO_ONNX chunked SECONDS AUDIO_OUT.f32\n"
                             "       parakeet_cost MODEL_FOLDER SILERO_ONNX live SECONDS pauses|varied|nopauses\n");
        return 2;
    }
    const QString models = QFileInfo(args[1]).absoluteFilePath(), silero = QFileInfo(args[2]).absoluteFilePath();
    qputenv("HF_ENDPOINT", "http://127.0.0.1:9"); // nothing is fetched
    // PARAKEET_COST_THREADS tries another thread count than the engine's own choice.
    const int threads = qEnvironmentVariableIntValue("PARAKEET_COST_THREADS");
    SherpaSpeechEngine sherpa(localCatalog(models, silero), threads);
    Stats stats;
    stats.clock.start();
    MeasuringEngine engine(sherpa, stats);
    report("recognizer_threads", threads > 0 ? threads : SherpaSpeechEngine::defaultRecognizerThreads());
    const QString modelParent = QFileInfo(models).path(), vadParent = QFileInfo(QFileInfo(silero).path()).path();
    if (args[3] == QLatin1String("chunked"))
        return runChunked(engine, stats, modelParent, args[4].toDouble(), args[5]);
    const bool varied = args[5] == QLatin1String("varied");
    return runLive(engine, stats, modelParent, vadParent, args[4].toDouble(), varied || args[5] == QLatin1String("pauses"),
                   varied);
}
