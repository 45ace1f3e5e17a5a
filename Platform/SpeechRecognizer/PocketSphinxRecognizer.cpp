#include "PocketSphinxRecognizer.h"

#include "Log.h"

#include <pocketsphinx.h>

#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace {

constexpr int kSampleRate = 16000;
// Samples fed to the decoder at a time (128 ms): an utterance end is seen that close to where
// it happens; smaller pieces cost decoding time.
constexpr std::size_t kFeedSamples = 2048;
// A partial result at most every quarter second of audio.
constexpr std::size_t kPartialEverySamples = kSampleRate / 4;
// An utterance that never pauses (music, noise) is closed after this long.
constexpr std::size_t kMaxUtteranceSamples = 30 * kSampleRate;

struct TaskState
{
    std::shared_ptr<SpeechAudioBufferRecognitionRequest> request;
    SpeechRecognizer::ResultHandler handler;
    QObject *context = nullptr;
    // Shared with reports already posted, so that cancel() also stops those.
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    std::mutex deliveryMutex;

    bool isCancelled() const { return cancelled->load(); }

    // Worker thread. Posts one report to the context's thread unless the task was cancelled;
    // the mutex keeps a cancel() from slipping between the check and the post.
    void deliver(std::optional<SpeechRecognitionResult> result, std::optional<SpeechRecognitionError> error)
    {
        std::lock_guard lock(deliveryMutex);
        if (cancelled->load())
            return;
        QMetaObject::invokeMethod(
            context,
            [handler = handler, result = std::move(result), error = std::move(error), flag = cancelled]() {
                if (!flag->load())
                    handler(result, error);
            },
            Qt::QueuedConnection);
    }

    void cancel()
    {
        {
            std::lock_guard lock(deliveryMutex);
            cancelled->store(true);
        }
        request->interrupt();
    }
};

class PocketSphinxTask : public SpeechRecognitionTask
{
public:
    explicit PocketSphinxTask(std::shared_ptr<TaskState> state)
        : m_state(std::move(state))
    {
    }
    void cancel() override { m_state->cancel(); }

private:
    std::shared_ptr<TaskState> m_state;
};

QStringList wordsOf(const char *hyp)
{
    if (!hyp)
        return {};
    QStringList words = QString::fromUtf8(hyp).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Fillers such as "<sil>" or "[NOISE]" are not words.
    words.removeIf([](const QString &w) { return w.startsWith(QLatin1Char('<')) || w.startsWith(QLatin1Char('[')); });
    return words;
}

} // namespace

// Owns the decoder and the thread it runs on. Tasks are decoded one after the other.
class DecoderWorker
{
public:
    DecoderWorker(QString locale, std::optional<SpeechModelFiles> files)
        : m_locale(std::move(locale))
        , m_files(std::move(files))
    {
        m_thread = std::thread([this] { run(); });
    }

    ~DecoderWorker()
    {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
            for (auto &task : m_queue)
                task->cancel();
            if (m_current)
                m_current->cancel();
        }
        m_wake.notify_all();
        m_thread.join();
        if (m_decoder)
            ps_free(m_decoder);
    }

    // Any thread: audio waiting in the requests of the running and queued tasks, in the
    // request the next task takes over, and taken but not yet fed to the decoder.
    std::size_t undecodedSamples() const
    {
        std::lock_guard lock(m_mutex);
        std::size_t count = m_inHand.load();
        if (m_current)
            count += m_current->request->pendingSamples();
        for (const auto &task : m_queue)
            count += task->request->pendingSamples();
        if (m_previousRequest && !(m_current && m_current->request == m_previousRequest))
            count += m_previousRequest->pendingSamples();
        return count;
    }

    std::uint64_t decodedSamples() const { return m_decoded.load(); }
    bool isInUtterance() const { return m_inUtterance.load(); }

    void enqueue(std::shared_ptr<TaskState> task)
    {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(task));
        }
        m_wake.notify_all();
    }

private:
    // Everything below runs on the worker thread.
    void run()
    {
        if (m_files)
            loadDecoder();
        for (;;) {
            std::shared_ptr<TaskState> task;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_quit || !m_queue.empty(); });
                if (m_quit)
                    return;
                task = m_queue.front();
                m_queue.pop_front();
                m_current = task;
            }
            decode(*task);
            std::lock_guard lock(m_mutex);
            m_current.reset();
        }
    }

    void loadDecoder()
    {
        cmd_ln_t *config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm",
                                       m_files->acousticModelDirectory.toLocal8Bit().constData(), "-lm",
                                       m_files->languageModelFile.toLocal8Bit().constData(), "-dict",
                                       m_files->dictionaryFile.toLocal8Bit().constData(), "-samprate", "16000",
                                       "-logfn", "/dev/null", static_cast<char *>(nullptr));
        if (config) {
            m_decoder = ps_init(config);
            cmd_ln_free_r(config);
        }
        if (!m_decoder) {
            m_loadError = QStringLiteral("The speech model for %1 could not be loaded").arg(m_locale);
            Log::error(m_loadError);
        }
    }

    // A task that fails before decoding ends its request too: nobody reads it, and the capture
    // would otherwise keep filling it for the rest of the recording.
    void fail(TaskState &task, SpeechRecognitionError::Code code, const QString &description)
    {
        task.request->endAudio();
        task.deliver(std::nullopt, SpeechRecognitionError{code, description});
    }

    void decode(TaskState &task)
    {
        if (!m_files) {
            fail(task, SpeechRecognitionError::Code::modelUnavailable,
                 QStringLiteral("No speech model is installed for %1").arg(m_locale));
            return;
        }
        if (!m_decoder) {
            fail(task, SpeechRecognitionError::Code::decoderFailure, m_loadError);
            return;
        }
        if (ps_start_utt(m_decoder) < 0) {
            fail(task, SpeechRecognitionError::Code::decoderFailure,
                 QStringLiteral("The speech decoder could not start"));
            return;
        }
        const bool partials = task.request->shouldReportPartialResults;
        // Audio that followed the previous utterance, also what reached its request before
        // the owner replaced it, begins this one.
        std::vector<float> samples = std::move(m_carryOver);
        m_carryOver.clear();
        std::shared_ptr<SpeechAudioBufferRecognitionRequest> previous;
        {
            std::lock_guard lock(m_mutex);
            previous = std::exchange(m_previousRequest, nullptr);
        }
        if (previous && previous != task.request)
            previous->drainInto(samples);
        m_inHand = samples.size();
        std::vector<int16> pcm;
        bool heardSpeech = false;
        std::size_t sincePartial = 0;
        std::size_t uttSamples = 0;
        QStringList lastPartial;
        bool more = true;

        while (!task.isCancelled()) {
            if (samples.empty()) {
                if (!more)
                    break;
                more = task.request->takeAudio(samples, std::chrono::milliseconds(100));
                m_inHand = samples.size();
                continue;
            }
            std::size_t offset = 0;
            bool utteranceEnded = false;
            while (offset < samples.size() && !task.isCancelled()) {
                const std::size_t n = std::min(kFeedSamples, samples.size() - offset);
                pcm.resize(n);
                for (std::size_t i = 0; i < n; ++i)
                    pcm[i] = static_cast<int16>(std::lround(std::clamp(samples[offset + i], -1.0f, 1.0f) * 32767.0f));
                ps_process_raw(m_decoder, pcm.data(), n, FALSE, FALSE);
                m_decoded += n;
                offset += n;
                m_inHand = samples.size() - offset;
                const bool inSpeech = ps_get_in_speech(m_decoder);
                heardSpeech = heardSpeech || inSpeech;
                m_inUtterance = heardSpeech;
                if (heardSpeech)
                    uttSamples += n;
                if (heardSpeech && (!inSpeech || uttSamples >= kMaxUtteranceSamples)) {
                    utteranceEnded = true;
                    break;
                }
                sincePartial += n;
                if (partials && heardSpeech && sincePartial >= kPartialEverySamples) {
                    sincePartial = 0;
                    QStringList words = wordsOf(ps_get_hyp(m_decoder, nullptr));
                    if (!words.isEmpty() && words != lastPartial) {
                        lastPartial = words;
                        task.deliver(SpeechRecognitionResult{words, false}, std::nullopt);
                    }
                }
            }
            if (utteranceEnded) {
                // What follows the utterance starts the next task of this recognizer.
                m_carryOver.assign(samples.begin() + static_cast<std::ptrdiff_t>(offset), samples.end());
                {
                    std::lock_guard lock(m_mutex);
                    m_previousRequest = task.request;
                }
                finishUtterance(task);
                return;
            }
            samples.clear();
            m_inHand = 0;
        }
        m_inHand = 0;
        if (task.isCancelled()) {
            ps_end_utt(m_decoder);
            m_inUtterance = false;
            return;
        }
        // The audio ended.
        if (heardSpeech) {
            finishUtterance(task);
        } else {
            ps_end_utt(m_decoder);
            task.deliver(std::nullopt, SpeechRecognitionError{SpeechRecognitionError::Code::noSpeech,
                                                              QStringLiteral("No speech detected")});
        }
    }

    // The final is on its way before the utterance counts as over.
    void finishUtterance(TaskState &task)
    {
        ps_end_utt(m_decoder);
        task.deliver(SpeechRecognitionResult{wordsOf(ps_get_hyp(m_decoder, nullptr)), true}, std::nullopt);
        m_inUtterance = false;
    }

    const QString m_locale;
    const std::optional<SpeechModelFiles> m_files;
    ps_decoder_t *m_decoder = nullptr;
    QString m_loadError;
    std::vector<float> m_carryOver;
    // The request of the last utterance, whose later audio begins the next task.
    std::shared_ptr<SpeechAudioBufferRecognitionRequest> m_previousRequest; // guarded by m_mutex
    std::atomic<std::size_t> m_inHand{0};
    std::atomic<std::uint64_t> m_decoded{0};
    std::atomic<bool> m_inUtterance{false};

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<TaskState>> m_queue;
    std::shared_ptr<TaskState> m_current;
    bool m_quit = false;
    std::thread m_thread;
};

PocketSphinxRecognizer::PocketSphinxRecognizer(const QString &localeIdentifier)
    : PocketSphinxRecognizer(localeIdentifier, SpeechModelLocator::find(localeIdentifier))
{
}

PocketSphinxRecognizer::PocketSphinxRecognizer(const QString &localeIdentifier, std::optional<SpeechModelFiles> files)
    : m_locale(localeIdentifier)
    , m_files(std::move(files))
    , m_worker(std::make_unique<DecoderWorker>(m_locale, m_files))
{
}

PocketSphinxRecognizer::~PocketSphinxRecognizer() = default;

QString PocketSphinxRecognizer::unavailableReason() const
{
    return m_files ? QString() : QStringLiteral("No speech model is installed for %1").arg(m_locale);
}

std::size_t PocketSphinxRecognizer::undecodedSamples() const
{
    return m_worker->undecodedSamples();
}

std::optional<std::uint64_t> PocketSphinxRecognizer::decodedSamples() const
{
    return m_worker->decodedSamples();
}

bool PocketSphinxRecognizer::isInUtterance() const
{
    return m_worker->isInUtterance();
}

std::shared_ptr<SpeechRecognitionTask> PocketSphinxRecognizer::recognitionTask(
    std::shared_ptr<SpeechAudioBufferRecognitionRequest> request, QObject *context, ResultHandler handler)
{
    auto state = std::make_shared<TaskState>();
    state->request = std::move(request);
    state->handler = std::move(handler);
    state->context = context;
    m_worker->enqueue(state);
    return std::make_shared<PocketSphinxTask>(state);
}

std::unique_ptr<SpeechRecognizer> PocketSphinxRecognizerFactory::makeRecognizer(const QString &localeIdentifier)
{
    return std::make_unique<PocketSphinxRecognizer>(localeIdentifier);
}
