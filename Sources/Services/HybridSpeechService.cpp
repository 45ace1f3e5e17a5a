#include "HybridSpeechService.h"

#include "HybridAudioCaptureManager.h"
#include "Log.h"
#include "PocketSphinxRecognizer.h"
#include "PulseSystemAudioProbe.h"

#include <QCoro/QCoroFuture>
#include <QPointer>
#include <QThread>

#include <utility>

HybridSpeechService::Dependencies HybridSpeechService::defaultDependencies()
{
    return {std::make_shared<PocketSphinxRecognizerFactory>(),
            [] { return std::make_unique<HybridAudioCaptureManager>(); }, &makeQtOneShotTimer, &probePulseSystemAudio};
}

HybridSpeechService::HybridSpeechService()
    : HybridSpeechService(defaultDependencies())
{
}

HybridSpeechService::HybridSpeechService(Dependencies dependencies)
    : m_deps(std::move(dependencies))
    , m_recognition(
          this, [this](const std::optional<SpeechRecognitionResult> &result,
                       const std::optional<SpeechRecognitionError> &error) { handleRecognitionResult(result, error); })
    , m_stabilityTimer(m_deps.makeTimer())
{
    setupSpeechRecognizer();
    // Guarded by a QPointer: the service may be gone before the probe answers, and a
    // QFuture::then context that is destroyed first is a fault in Qt 6.4.
    HybridSpeechService::checkSystemAudioPermission();
}

HybridSpeechService::~HybridSpeechService()
{
    if (m_capture)
        m_capture->stopCapture();
}

QString HybridSpeechService::localeIdentifier(TranscriptionLanguage language)
{
    return language == TranscriptionLanguage::english ? QStringLiteral("en-US") : QStringLiteral("de-DE");
}

QString HybridSpeechService::localeIdentifier() const
{
    return m_recognition.recognizer() ? m_recognition.recognizer()->localeIdentifier() : QString();
}

void HybridSpeechService::setupSpeechRecognizer()
{
    const QString identifier = localeIdentifier(m_language);
    m_recognition.setRecognizer(m_deps.recognizers->makeRecognizer(identifier));
    Log::debug(QStringLiteral("Speech recognizer configured for locale: ") + identifier);
    SpeechRecognizer::requestAuthorization([](SpeechAuthorizationStatus status) {
        if (status == SpeechAuthorizationStatus::authorized)
            Log::debug(QStringLiteral("Speech recognition authorized"));
        else
            Log::debug(QStringLiteral("Speech recognition not authorized"));
    });
}

QCoro::Task<> HybridSpeechService::startRecognition(AudioSource source, TranscriptionLanguage language)
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (m_isRecognizing)
        co_return;
    if (language != m_language) {
        m_language = language;
        setupSpeechRecognizer();
    }
    if (!m_recognition.isAvailable()) {
        Log::debug(QStringLiteral("Speech recognizer not available"));
        reportError(m_recognition.unavailableReason());
        co_return;
    }
    m_audioSource = source;
    m_isRecognizing = true;
    m_isPaused = false;
    m_lastSentFinalText.clear();
    m_currentPartialText.clear();
    m_errorMessage.reset();

    m_recognition.replace();

    // One 16 kHz mono stream, system audio alone or mixed with the microphone.
    m_capture = m_deps.makeCapture();
    const quint64 captureGeneration = ++m_captureGeneration;
    QPointer<HybridSpeechService> guard(this);
    m_capture->onAudioBuffer = [guard, captureGeneration](const AudioBuffer &buffer) {
        // Delivered on the GUI thread.
        if (guard && guard->m_captureGeneration == captureGeneration)
            guard->appendAudio(buffer);
    };
    m_capture->onCaptureError = [guard, captureGeneration](const QString &sentence) {
        QMetaObject::invokeMethod(
            guard,
            [guard, captureGeneration, sentence] {
                if (guard && guard->m_captureGeneration == captureGeneration)
                    guard->handleCaptureError(sentence);
            },
            Qt::QueuedConnection);
    };
    m_capture->onCaptureLost = [guard, captureGeneration](bool lost) {
        // Called on the GUI thread.
        if (guard && guard->m_captureGeneration == captureGeneration && guard->onCaptureLost)
            guard->onCaptureLost(lost);
    };
    m_capture->startCapture(source);
    Log::debug(QStringLiteral("Hybrid speech recognition started with source: ") + rawValue(source));
    co_return;
}

void HybridSpeechService::appendAudio(const AudioBuffer &buffer)
{
    // A paused meeting transcribes nothing, system audio included.
    if (!m_isRecognizing || m_isPaused)
        return;
    m_recognition.append(buffer);
}

void HybridSpeechService::handleCaptureError(const QString &sentence)
{
    if (!m_isRecognizing)
        return;
    // The capture has logged it; the owner shows it.
    m_errorMessage = sentence;
    reportError(sentence);
}

void HybridSpeechService::handleRecognitionResult(const std::optional<SpeechRecognitionResult> &result,
                                                  const std::optional<SpeechRecognitionError> &error)
{
    if (error) {
        if (error->code == SpeechRecognitionError::Code::noSpeech) {
            finalizeCurrentPartialIfNeeded();
            restartRecognitionImmediately();
            return;
        }
        reportError(error->localizedDescription);
        return;
    }
    if (!result)
        return;
    const QString text = result->formattedString().trimmed();
    if (result->isFinal) {
        m_stabilityTimer->stop();
        if (!text.isEmpty() && text != m_lastSentFinalText) {
            sendSegment(text, true);
            m_lastSentFinalText = text;
            Log::debug(QStringLiteral("✅ FINAL sent: '") + text.left(50) + QStringLiteral("...'"));
        }
        m_currentPartialText.clear();
        // Also after an empty final: the task is over and only a new one hears more.
        restartRecognitionImmediately();
        return;
    }
    if (text.isEmpty())
        return;
    m_currentPartialText = text;
    sendSegment(text, false);
    startStabilityTimer();
}

void HybridSpeechService::startStabilityTimer()
{
    QPointer<HybridSpeechService> guard(this);
    m_recognition.startQuietTimer(*m_stabilityTimer, std::chrono::milliseconds(qint64(stabilityInterval * 1000)),
                                  [guard] {
                                      if (guard)
                                          guard->finalizeCurrentPartialIfNeeded();
                                  });
}

void HybridSpeechService::finalizeCurrentPartialIfNeeded()
{
    if (m_currentPartialText.isEmpty() || m_currentPartialText == m_lastSentFinalText)
        return;
    const QString text = m_currentPartialText;
    sendSegment(text, true);
    m_lastSentFinalText = text;
    m_currentPartialText.clear();
    Log::debug(QStringLiteral("⏱️ STABILITY FINAL sent: '") + text.left(50) + QStringLiteral("...'"));
}

void HybridSpeechService::restartRecognitionImmediately()
{
    if (!m_isRecognizing || !m_recognition.isAvailable())
        return;
    m_recognition.replace();
    m_currentPartialText.clear();
    Log::debug(QStringLiteral("🔄 Recognition restarted (fast)"));
}

void HybridSpeechService::pauseRecognition()
{
    m_isPaused = true;
    if (m_capture)
        m_capture->pauseCapture();
    m_stabilityTimer->stop();
}

void HybridSpeechService::resumeRecognition()
{
    m_isPaused = false;
    if (m_capture)
        m_capture->resumeCapture();
}

void HybridSpeechService::stopRecognition()
{
    if (!m_isRecognizing)
        return;
    // The capture hands on its last samples as it stops: they still go into the request.
    if (m_capture) {
        m_capture->stopCapture();
        m_capture.reset();
    }
    m_isRecognizing = false;
    m_stabilityTimer->stop();
    ++m_captureGeneration;
    // The audio ends and the recognizer's final is awaited briefly: it holds the speech after
    // the last partial. Without one, the pending partial stands in.
    const QString pending = m_currentPartialText != m_lastSentFinalText ? m_currentPartialText : QString();
    // Later finals are utterances the recognizer had not reached at the stop.
    m_recognition.finish(m_deps.makeTimer(), kStopGrace,
                         [deliver = onTranscriptUpdate, pending = QString(pending),
                          lastFinal = m_lastSentFinalText](const std::optional<SpeechRecognitionResult> &result,
                                                           const std::optional<SpeechRecognitionError> &) mutable {
                             const QString text = result ? result->formattedString().trimmed() : QString();
                             const QString last = text.isEmpty() ? pending : text;
                             pending.clear();
                             if (!last.isEmpty() && last != lastFinal && deliver) {
                                 deliver(TranscriptSegment::make(last, true));
                                 lastFinal = last;
                             }
                         });
    Log::debug(QStringLiteral("Hybrid speech recognition stopped"));
}

QCoro::Task<> HybridSpeechService::checkSystemAudioPermission()
{
    QPointer<HybridSpeechService> guard(this);
    const quint64 probe = ++m_probeGeneration;
    const bool available = co_await m_deps.probeSystemAudio();
    // An older probe that answers late must not overwrite a newer answer.
    if (!guard || probe != m_probeGeneration)
        co_return;
    m_hasSystemAudioPermission = available;
}

void HybridSpeechService::sendSegment(const QString &text, bool isFinal)
{
    if (onTranscriptUpdate)
        onTranscriptUpdate(TranscriptSegment::make(text, isFinal));
}

void HybridSpeechService::reportError(const QString &description)
{
    if (onError)
        onError(description);
}
