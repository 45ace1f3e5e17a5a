#pragma once

#include "OneShotTimer.h"
#include "SpeechRecognizer.h"

#include <QList>
#include <QObject>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

// The request and task of a recognizer service, replaced after every final. Only reports of
// the current task reach the handler: a replaced or ended task's late partials, finals and
// cancellation are dropped. All members except append() are for the GUI thread.
class RecognitionSession
{
public:
    RecognitionSession(QObject *context, SpeechRecognizer::ResultHandler handler);
    // Cancels the task, and ends a finish() still under way without its last words.
    ~RecognitionSession();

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
    // Ends the current request's audio and lets its task report the last final (or error)
    // for `grace`, counted by `timer`, again and again for as long as the recognizer is
    // behind and catching up. `last` is called on the GUI thread with that final, that error,
    // or neither when the time ran out; when the recognizer was so far behind that more
    // utterances wait, it is then called with each of their finals too. The wait ends with
    // the session at the latest (whose owner keeps it while isFinishing()); `last` must hold
    // copies, not the service.
    void finish(std::unique_ptr<OneShotTimer> timer, std::chrono::milliseconds grace,
                SpeechRecognizer::ResultHandler last);
    bool isActive() const { return m_task != nullptr; }
    // Whether the task of the last finish() has still to report.
    bool isFinishing() const { return m_finishing && *m_finishing; }

    // How far the recognizer is behind the audio it was given.
    std::chrono::milliseconds undecodedAudio() const;
    // Starts `timer` to run `onQuiet` once `quiet` passed without new text. Quiet is counted in
    // audio the recognizer decoded, where it tells: on a machine too busy to deliver or decode
    // the audio in time, time without text is no pause in the speech. While the recognizer is
    // still behind the audio when the time runs out, it waits that much longer, and while it is
    // inside an utterance it ends by itself, until it has. While the audio is paused, time alone
    // counts. The timer must go before the session does.
    void startQuietTimer(OneShotTimer &timer, std::chrono::milliseconds quiet, std::function<void()> onQuiet);
    // No audio comes while set (a paused capture).
    void setAudioPaused(bool paused) { m_audioPaused = paused; }

    // Any thread: audio for the request of the moment; dropped when there is none.
    void append(const float *samples, std::size_t count);
    void append(const QList<float> &samples) { append(samples.constData(), std::size_t(samples.size())); }

    // Audio on its way through capture and the decoder's pieces; behind by more is a backlog.
    static constexpr std::chrono::milliseconds kDecodeSlack{300};

private:
    struct Finishing;

    SpeechRecognizer::ResultHandler m_handler;
    std::shared_ptr<SpeechRecognizer> m_recognizer;
    // Receives the tasks' reports on the GUI thread; shared with finishing tasks, so that
    // those still report after the session is gone.
    std::shared_ptr<QObject> m_reports;
    // Where the current task's reports go: the handler, or the finishing step.
    std::shared_ptr<SpeechRecognizer::ResultHandler> m_route;
    std::shared_ptr<bool> m_finishing;
    // The waits of finish() under way, ended with the session.
    std::vector<std::weak_ptr<Finishing>> m_finishingTasks;
    std::shared_ptr<SpeechAudioBufferRecognitionRequest> m_request;
    std::shared_ptr<SpeechRecognitionTask> m_task;
    std::shared_ptr<quint64> m_generation = std::make_shared<quint64>(0);

    bool m_audioPaused = false;

    void waitForQuiet(OneShotTimer &timer, std::chrono::milliseconds quiet, std::optional<std::uint64_t> decodedAtStart,
                      std::chrono::milliseconds wait, std::function<void()> onQuiet);

    std::mutex m_appendMutex;
    std::shared_ptr<SpeechAudioBufferRecognitionRequest> m_appendRequest;
};
