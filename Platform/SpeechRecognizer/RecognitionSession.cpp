#include "RecognitionSession.h"

RecognitionSession::RecognitionSession(QObject *context, SpeechRecognizer::ResultHandler handler)
    : m_context(context)
    , m_handler(std::move(handler))
{
}

RecognitionSession::~RecognitionSession()
{
    if (m_task)
        m_task->cancel();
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
    m_task = m_recognizer->recognitionTask(
        request, m_context,
        [handler = m_handler, current, generation](const std::optional<SpeechRecognitionResult> &result,
                                                   const std::optional<SpeechRecognitionError> &error) {
            const auto now = current.lock();
            if (now && *now == generation)
                handler(result, error);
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
}

void RecognitionSession::append(const float *samples, std::size_t count)
{
    std::lock_guard lock(m_appendMutex);
    if (m_appendRequest)
        m_appendRequest->append(samples, count);
}
