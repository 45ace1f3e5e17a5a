#pragma once

#include "MicrophoneInput.h"
#include "OneShotTimer.h"
#include "RecognitionSession.h"
#include "RecordingComponents.h"
#include "SpeechRecognizer.h"

#include <QObject>

#include <chrono>
#include <memory>

// The engine "Apple Speech Pro" for the microphone: the platform recognizer in German on its
// own microphone capture. A partial that no new partial text or final follows within 0.8 s is
// sent again as final; after each recognizer final the request is replaced and recognition
// goes on.
//
// Threads: every operation and every callback it makes runs on the GUI thread, except the
// sample handler of the microphone, which only appends to the current request.
class AppleSpeechProService : public QObject, public AppleSpeechProServiceInterface
{
    Q_OBJECT

public:
    struct Dependencies
    {
        std::shared_ptr<SpeechRecognizerFactory> recognizers;
        MicrophoneInputFactory makeMicrophone;
        OneShotTimerFactory makeTimer;
    };
    // The real recognizer, microphone and timer.
    static Dependencies defaultDependencies();

    AppleSpeechProService();
    explicit AppleSpeechProService(Dependencies dependencies);
    ~AppleSpeechProService() override;

    void startRecognition() override;
    void pauseRecognition() override;
    void resumeRecognition() override;
    void stopRecognition() override;

    static constexpr double silenceThreshold = 0.8;
    // How long a stop waits for the recognizer's last final.
    static constexpr std::chrono::milliseconds kStopGrace{2000};
    static constexpr const char *localeIdentifier = "de-DE";

    bool isRecognizing() const { return m_isRecognizing; }
    // After a stop, until the recognizer's last final arrived or the wait for it ended.
    bool isFinishing() const { return m_recognition.isFinishing(); }
    QString lastFinalizedText() const { return m_lastFinalizedText; }

private:
    void setupSpeechRecognizer();
    void handleRecognitionResult(const std::optional<SpeechRecognitionResult> &result,
                                 const std::optional<SpeechRecognitionError> &error);
    void restartRecognitionForContinuous();
    void startSilenceTimer();
    void finalizePartialResult();
    void handleEngineConfigurationChange();

    std::optional<QString> startMicrophone();
    MicrophoneInput::SamplesHandler samplesHandler();
    void sendSegment(const QString &text, bool isFinal);
    void reportError(const QString &description);

    Dependencies m_deps;
    // Recognizer, request and task; the capture thread appends through it.
    RecognitionSession m_recognition;
    std::unique_ptr<MicrophoneInput> m_microphone;
    std::unique_ptr<OneShotTimer> m_silenceTimer;

    bool m_isRecognizing = false;
    bool m_isPaused = false;
    int m_processedSegmentCount = 0;
    QString m_lastPartialText;
    QString m_lastFinalizedText;
    QString m_pendingPartialText;
};
