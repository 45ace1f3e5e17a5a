#include "RecognitionSession.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <utility>

// What the finishing task needs stays alive until it is done: its recognizer (whose
// worker decodes it), the object its reports are posted to, the task itself.
struct RecognitionSession::Finishing : std::enable_shared_from_this<Finishing>
{
    std::shared_ptr<SpeechRecognizer> recognizer;
    std::shared_ptr<QObject> reports;
    std::shared_ptr<SpeechRecognitionTask> task;
    std::shared_ptr<SpeechRecognizer::ResultHandler> route;
    SpeechRecognizer::ResultHandler last;
    std::unique_ptr<OneShotTimer> timer; // its callback holds this object until done
    std::shared_ptr<bool> pending;
    std::chrono::milliseconds grace{0};
    std::size_t undecoded = 0; // at the last look

    bool isBehind() const { return recognizer->undecodedSamples() > std::size_t(kDecodeSlack.count() * 16); }

    void startGrace()
    {
        timer->start(grace, [self = shared_from_this()] { self->graceOver(); });
    }

    // A recognizer still working through what it heard gets another grace for as long as it
    // makes headway: on a busy machine the last words are that far behind the stop. (A quit
    // does not wait for this: it has a bound of its own, and then ends the owner.)
    void graceOver()
    {
        const std::size_t behind = recognizer->undecodedSamples();
        if (isBehind() && behind < undecoded) {
            undecoded = behind;
            startGrace();
            return;
        }
        done(std::nullopt, std::nullopt);
    }

    void reported(const std::optional<SpeechRecognitionResult> &result,
                  const std::optional<SpeechRecognitionError> &error)
    {
        // The audio heard before the stop may hold more utterances than this one: each
        // becomes a final of its own, as during the recording.
        if (!error && isBehind()) {
            last(result, error);
            decodeTheRest();
            return;
        }
        done(result, error);
    }

    // A task for an ended, empty request takes over what the previous one left.
    void decodeTheRest()
    {
        task->cancel();
        auto request = std::make_shared<SpeechAudioBufferRecognitionRequest>();
        request->requiresOnDeviceRecognition = true;
        request->shouldReportPartialResults = false;
        request->endAudio();
        undecoded = recognizer->undecodedSamples();
        task = recognizer->recognitionTask(request, reports.get(),
                                           [route = route](const std::optional<SpeechRecognitionResult> &result,
                                                           const std::optional<SpeechRecognitionError> &error) {
                                               if (*route)
                                                   (*route)(result, error);
                                           });
        startGrace();
    }

    void done(const std::optional<SpeechRecognitionResult> &result, const std::optional<SpeechRecognitionError> &error)
    {
        if (!last)
            return;
        const auto deliver = std::exchange(last, nullptr);
        *pending = false;
        *route = nullptr;
        task->cancel();
        timer->stop();
        // The timer (and with it this object) goes once its callback has returned.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [discard = std::shared_ptr<OneShotTimer>(std::move(timer))] {},
            Qt::QueuedConnection);
        task.reset();
        recognizer.reset();
        deliver(result, error);
    }

    // The owner went: nothing more is delivered, and the task, the timer and the recognizer
    // are let go now, not left to a grace that nobody waits for.
    void abandon()
    {
        if (!last)
            return;
        last = nullptr;
        *pending = false;
        *route = nullptr;
        task->cancel();
        timer->stop();
        timer.reset(); // its callback held this object
        task.reset();
        recognizer.reset();
    }
};

RecognitionSession::RecognitionSession(QObject *context, SpeechRecognizer::ResultHandler handler)
    : m_handler(std::move(handler))
    // Released on the GUI thread, never inside one of its own events. While the application
    // object is going away (its queue torn down, locked) a finishing task's report object is
    // left to the process exit.
    , m_reports(new QObject, [](QObject *object) {
        if (!QCoreApplication::closingDown())
            delete object;
    })
{
    m_reports->moveToThread(context->thread());
}

RecognitionSession::~RecognitionSession()
{
    if (m_task)
        m_task->cancel();
    // A finishing task ends with its owner, its last words undelivered: it holds the
    // recognizer, whose worker must not outlive the service.
    for (const std::weak_ptr<Finishing> &weak : m_finishingTasks)
        if (const auto finishing = weak.lock())
            finishing->abandon();
}

void RecognitionSession::setRecognizer(std::unique_ptr<SpeechRecognizer> recognizer)
{
    end();
    m_recognizer = std::move(recognizer);
}

QString RecognitionSession::unavailableReason() const
{
    return m_recognizer ? m_recognizer->unavailableReason() : QStringLiteral("Speech recognizer not available");
}

void RecognitionSession::replace()
{
    if (!m_recognizer)
        return;
    auto request = std::make_shared<SpeechAudioBufferRecognitionRequest>();
    request->requiresOnDeviceRecognition = true;
    request->shouldReportPartialResults = true;
    request->addsPunctuation = true;
    {
        std::lock_guard lock(m_appendMutex);
        m_appendRequest = request;
    }
    m_request = request;
    auto previous = std::move(m_task);
    const quint64 generation = ++*m_generation;
    // The generation lives as long as any report that may still arrive; the session does not.
    std::weak_ptr<quint64> current = m_generation;
    m_route = std::make_shared<SpeechRecognizer::ResultHandler>(
        [handler = m_handler, current, generation](const std::optional<SpeechRecognitionResult> &result,
                                                   const std::optional<SpeechRecognitionError> &error) {
            const auto now = current.lock();
            if (now && *now == generation)
                handler(result, error);
        });
    m_task = m_recognizer->recognitionTask(request, m_reports.get(),
                                           [route = m_route](const std::optional<SpeechRecognitionResult> &result,
                                                             const std::optional<SpeechRecognitionError> &error) {
                                               if (*route)
                                                   (*route)(result, error);
                                           });
    if (previous)
        previous->cancel();
}

void RecognitionSession::end()
{
    ++*m_generation;
    {
        std::lock_guard lock(m_appendMutex);
        m_appendRequest.reset();
    }
    if (m_request)
        m_request->endAudio();
    if (m_task)
        m_task->cancel();
    m_request.reset();
    m_task.reset();
    m_route.reset();
}

void RecognitionSession::finish(std::unique_ptr<OneShotTimer> timer, std::chrono::milliseconds grace,
                                SpeechRecognizer::ResultHandler last)
{
    if (!m_task) {
        end();
        if (last)
            last(std::nullopt, std::nullopt);
        return;
    }
    ++*m_generation;
    {
        std::lock_guard lock(m_appendMutex);
        m_appendRequest.reset();
    }
    auto finishing = std::make_shared<Finishing>();
    finishing->recognizer = m_recognizer;
    finishing->reports = m_reports;
    finishing->task = std::move(m_task);
    finishing->route = std::move(m_route);
    finishing->last = std::move(last);
    finishing->timer = std::move(timer);
    finishing->pending = std::make_shared<bool>(true);
    finishing->grace = grace;
    finishing->undecoded = m_recognizer->undecodedSamples();
    m_finishing = finishing->pending;
    std::erase_if(m_finishingTasks, [](const std::weak_ptr<Finishing> &task) { return task.expired(); });
    m_finishingTasks.push_back(finishing);
    std::weak_ptr<Finishing> weak = finishing;
    *finishing->route = [weak](const std::optional<SpeechRecognitionResult> &result,
                               const std::optional<SpeechRecognitionError> &error) {
        if (const auto self = weak.lock(); self && self->last && (error || (result && result->isFinal)))
            self->reported(result, error);
    };
    finishing->startGrace();
    m_request->endAudio();
    m_request.reset();
}

std::chrono::milliseconds RecognitionSession::undecodedAudio() const
{
    // Requests carry 16 kHz audio.
    return std::chrono::milliseconds(m_recognizer ? qint64(m_recognizer->undecodedSamples() / 16) : 0);
}

void RecognitionSession::startQuietTimer(OneShotTimer &timer, std::chrono::milliseconds quiet,
                                         std::function<void()> onQuiet)
{
    const std::optional<std::uint64_t> decoded = m_recognizer ? m_recognizer->decodedSamples() : std::nullopt;
    waitForQuiet(timer, quiet, decoded, quiet, std::move(onQuiet));
}

void RecognitionSession::waitForQuiet(OneShotTimer &timer, std::chrono::milliseconds quiet,
                                      std::optional<std::uint64_t> decodedAtStart, std::chrono::milliseconds wait,
                                      std::function<void()> onQuiet)
{
    using namespace std::chrono_literals;
    // Replaces this very callback, so nothing of it is used afterwards.
    timer.start(wait, [this, &timer, quiet, decodedAtStart, onQuiet = std::move(onQuiet)] {
        // A recognizer inside an utterance sends its own final for it; a partial sent as final
        // before that would be followed by the same words again.
        if (!m_audioPaused && m_recognizer && m_recognizer->isInUtterance()) {
            waitForQuiet(timer, quiet, decodedAtStart, quiet, onQuiet);
            return;
        }
        if (const auto behind = undecodedAudio(); behind > kDecodeSlack) {
            waitForQuiet(timer, quiet, decodedAtStart, std::clamp<std::chrono::milliseconds>(behind, 100ms, quiet),
                         onQuiet);
            return;
        }
        const std::optional<std::uint64_t> decoded = m_recognizer ? m_recognizer->decodedSamples() : std::nullopt;
        if (!m_audioPaused && decodedAtStart && decoded) {
            // Requests carry 16 kHz audio.
            const auto heard = std::chrono::milliseconds(qint64((*decoded - std::min(*decoded, *decodedAtStart)) / 16));
            if (heard < quiet) {
                waitForQuiet(timer, quiet, decodedAtStart,
                             std::clamp<std::chrono::milliseconds>(quiet - heard, 100ms, quiet), onQuiet);
                return;
            }
        }
        onQuiet();
    });
}

void RecognitionSession::append(const float *samples, std::size_t count)
{
    std::lock_guard lock(m_appendMutex);
    if (m_appendRequest)
        m_appendRequest->append(samples, count);
}
