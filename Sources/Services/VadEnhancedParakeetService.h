#pragma once

#include "RecordingComponents.h"
#include "SpeechEngine.h"
#include "VadTranscriptionRules.h"

#include <QObject>
#include <QTimer>

class SharedLoad;
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// The voice-activity-gated on-device recognizer ("Parakeet + VAD"), the default engine. The
// detector cuts the audio into utterances; each is transcribed as partials about every 2 s
// and once more as a final at speech end. Lives on the GUI thread; every operation is called
// there. Detector and recognizer run on the engine's workers.
class VadEnhancedParakeetService : public QObject, public VadEnhancedParakeetServiceInterface
{
    Q_OBJECT
    Q_PROPERTY(bool isModelLoaded READ isModelLoaded NOTIFY isModelLoadedChanged)
    Q_PROPERTY(bool isVadLoaded READ isVadLoaded NOTIFY isVadLoadedChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(QString loadingStatus READ loadingStatus NOTIFY loadingStatusChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool modelsExist READ modelsExist NOTIFY modelsExistChanged)

public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr int sampleRate = VadTranscriptionRules::sampleRate;
    static constexpr qsizetype inputCap = 80000;
    static constexpr qsizetype lookbackSamples = 12800;
    static constexpr qsizetype finalMinimum = VadTranscriptionRules::finalMinimum;
    static constexpr std::chrono::milliseconds maxProcessingTime = VadTranscriptionRules::maxProcessingTime;
    // Finals are cut at 30 s, at the quietest 100 ms of the 3 s before.
    static constexpr qsizetype maxFinalSamples = VadTranscriptionRules::maxFinalSamples;
    static constexpr qsizetype quietSearchSamples = 3 * sampleRate;
    static constexpr qsizetype quietWindowSamples = sampleRate / 10;

    static VadEnhancedParakeetService &shared();
    // The shared instance when it exists, else null; creates nothing and starts no load.
    static VadEnhancedParakeetService *sharedIfCreated();
    static QString modelStorageDirectory();
    static QString vadStorageDirectory();

    // Starts a task that loads at once when the recognizer's models are already on disk.
    explicit VadEnhancedParakeetService(SpeechEngine &engine, QString modelFolder = modelStorageDirectory(),
                                        QString vadFolder = vadStorageDirectory(), Clock clock = {},
                                        QObject *parent = nullptr);
    ~VadEnhancedParakeetService() override;

    bool isModelLoaded() const override { return m_isModelLoaded; }
    // From a stop until the last final of its flush is delivered: while the detector still
    // reads the rest of the input, and while any final decodes.
    bool isFinishing() const override { return m_flushPending || m_finalTranscriptions > 0; }
    bool isVadLoaded() const { return m_isVadLoaded; }
    bool isLoading() const { return m_isLoading; }
    QString loadingStatus() const { return m_loadingStatus; }
    QString errorMessage() const { return m_errorMessage; } // empty when absent
    bool modelsExist() const { return m_modelsExist; }

    // Told on the GUI thread when the detector reports speech start and end.
    std::function<void()> onSpeechStart;
    std::function<void()> onSpeechEnd;

    // nullopt on success, else the engine's error. A call made while a load runs waits for it
    // and shares its outcome, so two loads never fetch into one folder at once.
    QCoro::Task<std::optional<QString>> loadModels() override;
    void startRecognition() override;
    void appendAudioBuffer(const AudioBuffer &buffer) override;
    void pauseRecognition() override;
    void resumeRecognition() override;
    void stopRecognition() override;

    static const VadDetectorConfig vadConfig;
    static const VadSegmentationConfig vadSegmentConfig;

Q_SIGNALS:
    void isModelLoadedChanged();
    void isVadLoadedChanged();
    void isLoadingChanged();
    void loadingStatusChanged();
    void errorMessageChanged();
    void modelsExistChanged();

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Deliver = std::function<void(const TranscriptSegment &)>;
    using Fail = std::function<void(const QString &)>;

    void setModelLoaded(bool value);
    void setVadLoaded(bool value);
    void setLoading(bool value);
    void setLoadingStatus(const QString &value);
    void setErrorMessage(const QString &value);
    void setModelsExist(bool value);

    QCoro::Task<> autoLoadModelsIfAvailable();
    QCoro::Task<std::optional<QString>> runLoad();
    void beginRecognition();
    // Tells onError why the recording gets no words: the last load's own reason.
    void reportCannotTranscribe();
    void cancelRun();
    QCoro::Task<> processVadBuffer(quint64 run);
    void handleSpeechStart(qint64 chunkStart);
    QCoro::Task<> handleSpeechEnd();
    void maybeStartPartial();
    void handlePause();
    void handleResume();
    QCoro::Task<> transcribePause();
    QCoro::Task<> transcribePartial();
    void showPartial(const QString &text, quint64 utteranceNumber, quint64 started, const Deliver &deliver);
    void forgetPauseTranscription();
    void dropPartial();
    VadTranscriptionRules::State ruleState() const;
    void noteRecognitionSpeed(std::chrono::nanoseconds took, qsizetype samples);
    QCoro::Task<> transcribeSpeechBuffer(bool isFinal, Deliver deliver, Fail fail);
    QCoro::Task<> transcribeUtterance(AudioBuffer utterance, bool isFinal, Deliver deliver, Fail fail);
    void resetIntake();
    void takeIn(const AudioBuffer &buffer);
    void startRun();
    void flushIntake();
    void finishFlush();
    void abandonFlush();
    static qsizetype quietCut(const AudioBuffer &audio);
    void cutLongUtterance();
    void reportFallingBehind();

    SpeechEngine &m_engine;
    const QString m_modelFolder;
    const QString m_vadFolder;
    Clock m_clock;

    bool m_isModelLoaded = false;
    bool m_isVadLoaded = false;
    bool m_isLoading = false;
    QString m_loadingStatus;
    QString m_errorMessage;
    bool m_modelsExist = false;

    bool m_isRecognizing = false;
    // A recording asked to start before the models were loaded; it starts when a load succeeds.
    bool m_recognitionWanted = false;
    // The engine's reason for the last failed load, until one succeeds.
    std::optional<QString> m_lastLoadFailure;
    bool m_isProcessingVad = false;
    bool m_isTranscribingPartial = false;
    int m_finalTranscriptions = 0; // final utterances being transcribed
    AudioBuffer m_vadInputBuffer;
    AudioBuffer m_speechAudioBuffer;
    // The newest samples taken in, enough to reach 0.8 s before any chunk still waiting for
    // the detector; m_recentEnd is the intake position just after its last sample.
    AudioBuffer m_recentAudio;
    qint64 m_recentEnd = 0;
    // Intake position of the first sample in m_vadInputBuffer.
    qint64 m_vadInputStart = 0;
    // Intake position up to which samples already belong to an utterance.
    qint64 m_utteranceTakenUpTo = 0;
    bool m_isSpeaking = false;
    // Set to skip the partial under way; a partial reports only while its utterance, counted
    // by m_utteranceNumber, is still being spoken.
    std::shared_ptr<std::atomic_bool> m_partialSkip;
    quint64 m_utteranceNumber = 0;
    // Partials and pauses' transcriptions are numbered as they start: one that answers after a
    // newer one was shown is not shown over it.
    quint64 m_partialsStarted = 0;
    quint64 m_partialShown = 0;
    std::chrono::nanoseconds m_lastPartialCost{0};
    // The detector hears a pause in the utterance (a short silence that may become its end).
    bool m_paused = false;
    // The utterance up to the pause, transcribed as it began beside any partial under way:
    // when the pause becomes the end of speech, its result is the final, already (nearly)
    // decoded; when speech goes on it is shown as a partial.
    struct PauseTranscription
    {
        QFuture<EngineResult<QString>> result;
        qsizetype samples = 0;
        quint64 utteranceNumber = 0;
        std::shared_ptr<std::atomic_bool> skip;
    };
    std::optional<PauseTranscription> m_pauseTranscription;
    int m_pauseTranscriptionsInFlight = 0;
    double m_recognitionSecondsPerSecond = 0; // measured, 0 until known
    TimePoint m_lastPartialTime = TimePoint::min();
    TimePoint m_lastProcessingStart = TimePoint::min();
    // The current run's number; 0 when none. Cancelling bumps m_runCounter so the old run
    // takes no further chunk, though a transcription it awaits still reports.
    quint64 m_currentVadTask = 0;
    quint64 m_runCounter = 0;
    // A stop or pause whose received audio the detector has still to read; m_flushEnd is the
    // intake position it reads up to, the callbacks those of that moment.
    bool m_reportedFallingBehind = false; // once per recording
    bool m_flushPending = false;
    qint64 m_flushEnd = 0;
    Deliver m_flushDeliver;
    Fail m_flushFail;
    QTimer m_flushBound; // how long the detector may take for it

    std::shared_ptr<VoiceActivityDetector> m_vadManager;
    std::optional<ParakeetModelSet> m_asrModels;
    std::shared_ptr<ParakeetRecognizer> m_asrManager;

    SharedLoad *m_load;
};
