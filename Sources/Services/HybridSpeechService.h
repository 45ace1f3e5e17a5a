#pragma once

#include "OneShotTimer.h"
#include "RecognitionSession.h"
#include "RecordingComponents.h"
#include "SpeechRecognizer.h"

#include <QFuture>
#include <QObject>

#include <chrono>
#include <memory>
#include <optional>

// The engine "Apple Speech Pro" for "System Audio Only" and "Mic + System": the platform
// recognizer on the combined capture's one 16 kHz mono stream (system audio alone or mixed
// with the microphone). A partial that no further result follows within 1.5 s is sent again
// as final; after every final the request is replaced at once.
//
// Threads: everything runs on the GUI thread; captured buffers are appended to the current
// request from whatever thread the capture delivers them on.
class HybridSpeechService : public QObject, public HybridSpeechServiceInterface
{
    Q_OBJECT

public:
    using CaptureFactory = std::function<std::unique_ptr<HybridAudioCaptureManagerInterface>()>;
    // Answers, off the GUI thread, whether system audio can be captured.
    using SystemAudioProbe = std::function<QFuture<bool>()>;

    struct Dependencies
    {
        std::shared_ptr<SpeechRecognizerFactory> recognizers;
        CaptureFactory makeCapture;
        OneShotTimerFactory makeTimer;
        SystemAudioProbe probeSystemAudio;
    };
    // The real recognizer, combined capture, timer and PulseAudio probe.
    static Dependencies defaultDependencies();

    HybridSpeechService();
    explicit HybridSpeechService(Dependencies dependencies);
    ~HybridSpeechService() override;

    QCoro::Task<> startRecognition(AudioSource source, TranscriptionLanguage language) override;
    void pauseRecognition() override;
    void resumeRecognition() override;
    void stopRecognition() override;
    QCoro::Task<> checkSystemAudioPermission() override;
    bool hasSystemAudioPermission() const override { return m_hasSystemAudioPermission; }

    // The last capture failure's sentence, also passed to onError.
    std::optional<QString> errorMessage() const { return m_errorMessage; }
    bool isRecognizing() const { return m_isRecognizing; }
    // After a stop, until the recognizer's last final arrived or the wait for it ended.
    bool isFinishing() const { return m_recognition.isFinishing(); }
    QString localeIdentifier() const;

    static constexpr double stabilityInterval = 1.5;
    // How long a stop waits for the recognizer's last final.
    static constexpr std::chrono::milliseconds kStopGrace{2000};
    static QString localeIdentifier(TranscriptionLanguage language);

private:
    void setupSpeechRecognizer();
    void handleRecognitionResult(const std::optional<SpeechRecognitionResult> &result,
                                 const std::optional<SpeechRecognitionError> &error);
    void finalizeCurrentPartialIfNeeded();
    void restartRecognitionImmediately();
    void startStabilityTimer();
    void handleCaptureError(const QString &sentence);
    void appendAudio(const AudioBuffer &buffer);
    void sendSegment(const QString &text, bool isFinal);
    void reportError(const QString &description);

    Dependencies m_deps;
    bool m_hasSystemAudioPermission = false;
    std::optional<QString> m_errorMessage;
    RecognitionSession m_recognition;
    std::unique_ptr<HybridAudioCaptureManagerInterface> m_capture;
    bool m_isRecognizing = false;
    bool m_isPaused = false;
    AudioSource m_audioSource = AudioSource::both;
    TranscriptionLanguage m_language = TranscriptionLanguage::german;
    QString m_lastSentFinalText;
    QString m_currentPartialText;
    std::unique_ptr<OneShotTimer> m_stabilityTimer;
    // Captures of earlier runs deliver nothing into a later one.
    quint64 m_captureGeneration = 0;
    quint64 m_probeGeneration = 0; // the latest system-audio probe's number
};
