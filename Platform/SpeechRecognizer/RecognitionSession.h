#pragma once

#include "SpeechRecognizer.h"

#include <QList>
#include <QObject>

#include <memory>
#include <mutex>

// The request and task of a recognizer service, replaced after every final. Only reports of
// the current task reach the handler: a replaced or ended task's late partials, finals and
// cancellation are dropped. All members except append() are for the GUI thread.
class RecognitionSession
{
public:
    RecognitionSession(QObject *context, SpeechRecognizer::ResultHandler handler);
    ~RecognitionSession(); // cancels the task

    void setRecognizer(std::unique_ptr<SpeechRecognizer> recognizer);
    SpeechRecognizer *recognizer() const { return m_recognizer.get(); }
    bool isAvailable() const { return m_recognizer && m_recognizer->isAvailable(); }
    // Why there is no recognition ("No speech model is installed for de-DE").
    QString unavailableReason() const;

    // A new request (on the device, partial results, punctuation) and a task for it; the
    // previous task is cancelled, its audio not ended.
    void replace();
    // Ends the current request's audio and cancels its task; nothing is reported afterwards.
    void end();
    bool isActive() const { return m_task != nullptr; }

    // Any thread: audio for the request of the moment; dropped when there is none.
    void append(const float *samples, std::size_t count);
    void append(const QList<float> &samples) { append(samples.constData(), std::size_t(samples.size())); }

private:
    QObject *m_context;
    SpeechRecognizer::ResultHandler m_handler;
    std::unique_ptr<SpeechRecognizer> m_recognizer;
    std::shared_ptr<SpeechAudioBufferRecognitionRequest> m_request;
    std::shared_ptr<SpeechRecognitionTask> m_task;
    std::shared_ptr<quint64> m_generation = std::make_shared<quint64>(0);

    std::mutex m_appendMutex;
    std::shared_ptr<SpeechAudioBufferRecognitionRequest> m_appendRequest;
};
