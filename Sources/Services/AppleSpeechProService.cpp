/*
 * Turns microphone sound into a running series of partial and final transcript segments, by
 * default with PocketSphinx and a PulseAudio input. Samples go from the capture thread straight to
 * the current recognition request, and results come back through handleRecognitionResult, which
 * passes on new text and starts a fresh request after each final. A silence timer turns a partial
 * that has stopped changing into a final, and the last finalized text is remembered so that the
 * same words are not sent twice. Device events are queued to the service's own thread.
 */
#include "AppleSpeechProService.h"

#include "Log.h"
#include "PocketSphinxRecognizer.h"
#include "PulseMicrophoneInput.h"

#include <QPointer>
#include <QThread>

#include <utility>

AppleSpeechProService::Dependencies AppleSpeechProService::defaultDependencies()
{
    return {std::make_shared<PocketSphinxRecognizerFactory>(), &makePulseMicrophoneInput, &makeQtOneShotTimer};
}

AppleSpeechProService::AppleSpeechProService()
    : AppleSpeechProService(defaultDependencies())
{
}

AppleSpeechProService::AppleSpeechProService(Dependencies dependencies)
    : m_deps(std::move(dependencies))
    , m_recognition(
          this, [this](const std::optional<SpeechRecognitionResult> &result,
                       const std::optional<SpeechRecognitionError> &error) { handleRecognitionResult(result, error); })
    , m_silenceTimer(m_deps.makeTimer())
{
    setupSpeechRecognizer();
}

AppleSpeechProService::~AppleSpeechProService()
{
    // Nothing may call back into a half-destroyed service.
    if (m_microphone) {
        m_microphone->setDeviceChangeHandler(nullptr);
        m_microphone->setInterruptionHandler(nullptr);
        m_microphone->stop();
    }
}

void AppleSpeechProService::setupSpeechRecognizer()
{
    m_recognition.setRecognizer(m_deps.recognizers->makeRecognizer(QString::fromLatin1(localeIdentifier)));
    // The answer is only logged. Whether a recording can start is decided by isAvailable in
    // startRecognition.
    SpeechRecognizer::requestAuthorization([](SpeechAuthorizationStatus status) {
        switch (status) {
        case SpeechAuthorizationStatus::notDetermined:
            Log::debug(QStringLiteral("Speech recognition not determined"));
            break;
        case SpeechAuthorizationStatus::denied: Log::debug(QStringLiteral("Speech recognition denied")); break;
        case SpeechAuthorizationStatus::restricted: Log::debug(QStringLiteral("Speech recognition restricted")); break;
        case SpeechAuthorizationStatus::authorized: Log::debug(QStringLiteral("Speech recognition authorized")); break;
        }
    });
}

MicrophoneInput::SamplesHandler AppleSpeechProService::samplesHandler()
{
    // Runs on the capture thread: only hands the samples to the request of the moment.
    return [this](const float *samples, qsizetype count) { m_recognition.append(samples, std::size_t(count)); };
}

// Returns the failure text, or nullopt when the capture has started.
std::optional<QString> AppleSpeechProService::startMicrophone()
{
    return m_microphone->start(samplesHandler(), m_isPaused);
}

// Must be called on the thread the service lives in. A call while recognition already runs does
// nothing, so the transcript state is reset only for a new run.
void AppleSpeechProService::startRecognition()
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (m_isRecognizing)
        return;
    // Tested before m_isRecognizing is set, so a refused start leaves the service idle and a later
    // call can try again.
    if (!m_recognition.isAvailable()) {
        Log::debug(QStringLiteral("Speech recognizer not available"));
        // Without a model nothing would ever be transcribed; the owner shows why.
        reportError(m_recognition.unavailableReason());
        return;
    }
    // Stays true even if the microphone below is missing or fails to start. A later device change
    // is then still handled and can bring the capture up without a new start.
    m_isRecognizing = true;
    m_isPaused = false;
    m_recognition.setAudioPaused(false);
    m_processedSegmentCount = 0;
    m_lastPartialText.clear();
    m_lastFinalizedText.clear();
    m_pendingPartialText.clear();
    m_silenceTimer->stop();

    // The new request is put in place before the microphone starts, so the first samples already
    // have somewhere to go.
    m_recognition.replace();
    m_microphone = m_deps.makeMicrophone();

    if (!m_microphone->hasInputDevice()) {
        Log::error(QStringLiteral("No valid input device — recognition waits for a microphone"));
        reportError(QStringLiteral("No microphone is available"));
    } else if (const auto failure = startMicrophone()) {
        Log::debug(QStringLiteral("Failed to start audio engine: ") + *failure);
        reportError(*failure);
    } else {
        Log::debug(QStringLiteral("Apple Speech Pro recognition started"));
    }
    // Device events come from the capture thread; they are handled here, in order.
    QPointer<AppleSpeechProService> guard(this);
    m_microphone->setInterruptionHandler([guard](bool lost) {
        QMetaObject::invokeMethod(
            guard.data(),
            [guard, lost] {
                // Recognition may have stopped between queueing and running this, so the state is
                // tested again here.
                if (guard && guard->m_isRecognizing && guard->onCaptureLost)
                    guard->onCaptureLost(lost);
            },
            Qt::QueuedConnection);
    });
    m_microphone->setDeviceChangeHandler([guard] {
        // The handler is removed before the service goes away, so guard is alive here.
        QMetaObject::invokeMethod(
            guard.data(),
            [guard] {
                if (guard)
                    guard->handleEngineConfigurationChange();
            },
            Qt::QueuedConnection);
    });
}

void AppleSpeechProService::handleRecognitionResult(const std::optional<SpeechRecognitionResult> &result,
                                                    const std::optional<SpeechRecognitionError> &error)
{
    if (error) {
        if (error->code == SpeechRecognitionError::Code::noSpeech) {
            // Silence is no failure for a continuous transcript: nothing is reported and listening
            // goes on with a new request.
            restartRecognitionForContinuous();
            return;
        }
        reportError(error->localizedDescription);
        return;
    }
    if (!result)
        return;
    const QStringList &segments = result->segments;
    // Segments accumulate within a request, so those already handled are skipped. With 2 processed
    // and 5 in the result, mid(2) leaves the last three; with 2 of 2 the list is empty.
    const QStringList newSegments = segments.size() > m_processedSegmentCount ? segments.mid(m_processedSegmentCount)
                                                                              : QStringList();
    const QString text = newSegments.join(QLatin1Char(' ')).trimmed();

    if (result->isFinal) {
        m_silenceTimer->stop();
        // The silence timer may already have sent this very text as final, in which case the
        // recognizer's own final is not sent again.
        if (!newSegments.isEmpty() && !text.isEmpty() && text != m_lastFinalizedText) {
            sendSegment(text, true);
            m_lastFinalizedText = text;
        }
        // Matters when the restart below returns early, because recognition has stopped or the
        // recognizer is unavailable. A restart that goes through sets the count back to 0 for the
        // new request.
        m_processedSegmentCount = int(segments.size());
        m_lastPartialText.clear();
        m_pendingPartialText.clear();
        restartRecognitionForContinuous();
        return;
    }
    // A repeated partial returns before the timer is started again, so the silence is measured
    // from the last change of the text, not from the last result.
    if (newSegments.isEmpty() || text.isEmpty() || text == m_lastPartialText)
        return;
    m_lastPartialText = text;
    m_pendingPartialText = text;
    sendSegment(text, false);
    startSilenceTimer();
}

void AppleSpeechProService::startSilenceTimer()
{
    QPointer<AppleSpeechProService> guard(this);
    // The threshold is in seconds and the timer takes whole milliseconds: 1.5 would become 1500.
    m_recognition.startQuietTimer(*m_silenceTimer, std::chrono::milliseconds(qint64(silenceThreshold * 1000)), [guard] {
        if (guard)
            guard->finalizePartialResult();
    });
}

// Runs when the silence timer fires and sends the waiting partial as final. The request itself
// goes on and m_lastPartialText is kept, so the same partial arriving again is ignored.
void AppleSpeechProService::finalizePartialResult()
{
    if (m_pendingPartialText.isEmpty())
        return;
    if (m_pendingPartialText == m_lastFinalizedText) {
        m_pendingPartialText.clear();
        return;
    }
    sendSegment(m_pendingPartialText, true);
    m_lastFinalizedText = m_pendingPartialText;
    m_pendingPartialText.clear();
}

// Leaves the pending partial and the silence timer alone, so after a noSpeech error, text still
// waiting is finalized on time. m_lastFinalizedText is kept too, which carries the duplicate test
// over from one request to the next.
void AppleSpeechProService::restartRecognitionForContinuous()
{
    if (!m_isRecognizing || !m_recognition.isAvailable())
        return;
    m_recognition.replace();
    m_processedSegmentCount = 0;
    m_lastPartialText.clear();
}

// The flag is kept as well as passed on, because a device change during the pause restarts the
// microphone with it. The microphone does not exist before the first start.
void AppleSpeechProService::pauseRecognition()
{
    m_isPaused = true;
    m_recognition.setAudioPaused(true);
    if (m_microphone)
        m_microphone->setPaused(true);
}

void AppleSpeechProService::resumeRecognition()
{
    m_isPaused = false;
    m_recognition.setAudioPaused(false);
    if (m_microphone)
        m_microphone->setPaused(false);
}

void AppleSpeechProService::stopRecognition()
{
    if (!m_isRecognizing)
        return;
    // Cleared first, so device events still queued and a restart still awaiting its answer find
    // recognition ended and do nothing.
    m_isRecognizing = false;
    m_silenceTimer->stop();
    if (m_microphone) {
        m_microphone->setDeviceChangeHandler(nullptr);
        m_microphone->setInterruptionHandler(nullptr);
        m_microphone->stop();
    }
    // Speech after the last partial only becomes text in the recognizer's final: the audio
    // ends and the final is awaited briefly; without one, the pending partial stands in.
    const QString pending = m_pendingPartialText != m_lastFinalizedText ? m_pendingPartialText : QString();
    // Later finals are utterances the recognizer had not reached at the stop.
    m_recognition.finish(m_deps.makeTimer(), kStopGrace,
                         [deliver = onTranscriptUpdate, processed = m_processedSegmentCount, pending = QString(pending),
                          lastFinal = m_lastFinalizedText](const std::optional<SpeechRecognitionResult> &result,
                                                           const std::optional<SpeechRecognitionError> &) mutable {
                             // Works on copies taken at the stop, since the members are cleared
                             // right after finish is called and may belong to a new run by the
                             // time a result arrives.
                             const QString text = result
                                                      ? result->segments.mid(processed).join(QLatin1Char(' ')).trimmed()
                                                      : QString();
                             const QString last = text.isEmpty() ? pending : text;
                             // The skipped count and the fallback serve the first answer only. If
                             // that brings no text, a pending "see you" is sent; a later final
                             // with the segment "bye" is then read from its start and sent as
                             // "bye".
                             processed = 0;
                             pending.clear();
                             if (!last.isEmpty() && last != lastFinal && deliver) {
                                 deliver(TranscriptSegment::make(last, true));
                                 lastFinal = last;
                             }
                         });
    m_processedSegmentCount = 0;
    m_lastPartialText.clear();
    m_pendingPartialText.clear();
    m_lastFinalizedText.clear();
    Log::debug(QStringLiteral("Apple Speech Pro recognition stopped"));
}

void AppleSpeechProService::handleEngineConfigurationChange()
{
    // The event was queued from the capture thread and may arrive after a stop, when the
    // microphone must not be started again.
    if (!m_isRecognizing || !m_microphone)
        return;
    Log::error(QStringLiteral("Audio device changed mid-recognition — reinstalling tap"));
    // Restarts paused when the meeting is paused; the input does the waiting for the server
    // off the GUI thread and answers here.
    m_microphone->restart(samplesHandler(), m_isPaused, this, [this](const MicrophoneInput::RestartOutcome &outcome) {
        // The answer comes later, and a meeting stopped in the meantime should not show a device
        // error. After a failure m_isRecognizing stays true, so the next device change tries
        // again.
        if (!m_isRecognizing)
            return;
        if (!outcome.hasDevice) {
            Log::error(QStringLiteral("No valid input device after change — recognition stalled"));
            reportError(QStringLiteral("No microphone is available"));
        } else if (outcome.failure) {
            Log::error(QStringLiteral("Engine restart after device change failed: ") + *outcome.failure);
            reportError(*outcome.failure);
        } else {
            Log::debug(QStringLiteral("Recovered after device change (")
                       + QString::number(m_microphone->sampleRate(), 'f', 1) + QStringLiteral(" Hz)"));
        }
    });
}

void AppleSpeechProService::sendSegment(const QString &text, bool isFinal)
{
    if (onTranscriptUpdate)
        onTranscriptUpdate(TranscriptSegment::make(text, isFinal));
}

void AppleSpeechProService::reportError(const QString &description)
{
    if (onError)
        onError(description);
}
