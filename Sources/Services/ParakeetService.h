#pragma once

#include "RecordingComponents.h"
#include "SpeechEngine.h"

#include <QMap>
#include <QObject>

class SharedLoad;
#include <QPointer>
#include <QStringList>

#include <memory>
#include <optional>

// The error this service raises from loadModels, with its user-facing description.
struct ParakeetError
{
    enum Kind { modelLoadFailed, transcriptionFailed, modelNotLoaded };
    Kind kind = modelLoadFailed;
    QString underlying;

    QString localizedDescription() const;
};

// The chunked on-device recognizer ("Parakeet v3"): 5-second chunks overlapping by half a
// second, final segments only, repeated overlap words removed. Lives on the GUI thread;
// every operation is called there. The recognizer itself runs on the engine's worker.
class ParakeetService : public QObject, public ParakeetServiceInterface
{
    Q_OBJECT
    Q_PROPERTY(bool isModelLoaded READ isModelLoaded NOTIFY isModelLoadedChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(double modelLoadProgress READ modelLoadProgress NOTIFY modelLoadProgressChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool modelsExist READ modelsExist NOTIFY modelsExistChanged)

public:
    enum class ModelVersion { v2, v3 };
    static QString rawValue(ModelVersion version);
    static ParakeetModelVersion engineVersion(ModelVersion version);

    static constexpr qsizetype chunkSamples = 80000;
    static constexpr qsizetype overlapSamples = 8000;
    static constexpr int overlapWordCount = 5;
    // Chunks handed to the recognizer and not yet reported, the one it works on included
    // (about 15 s of audio). A recognizer slower than real time misses the chunks beyond
    // this, and the owner is told once per recording, rather than the queue growing without
    // end. The chunk held at stop always goes, so the recording's last words are kept.
    static constexpr quint64 maxPendingChunks = 3;

    // The process-wide instance over the sherpa-onnx engine, created on first use.
    static ParakeetService &shared();
    // The shared instance when it exists, else null; creates nothing and starts no load.
    static ParakeetService *sharedIfCreated();
    // "CorvelMeeting/ParakeetModels" in the application-support folder, created when missing.
    static QString modelStorageDirectory();

    // Checks for the v3 models in modelFolder and, when present, loads them in a task.
    explicit ParakeetService(SpeechEngine &engine, QString modelFolder = modelStorageDirectory(),
                             QObject *parent = nullptr);
    ~ParakeetService() override;

    bool isModelLoaded() const { return m_isModelLoaded; }
    bool isFinishing() const override { return m_nextToEmit < m_nextTicket; }
    bool isLoading() const { return m_isLoading; }
    double modelLoadProgress() const { return m_modelLoadProgress; }
    // Empty when absent.
    QString errorMessage() const { return m_errorMessage; }
    bool modelsExist() const { return m_modelsExist; }

    void checkModelsExist(ModelVersion version);
    // Downloads when needed and loads. nullopt on success, else the raised error's description.
    // A call made while a load runs waits for that load and shares its outcome.
    QCoro::Task<std::optional<QString>> loadModels(ModelVersion version);

    void startRecognition() override;
    void appendAudioBuffer(const AudioBuffer &buffer) override;
    void pauseRecognition() override;
    void resumeRecognition() override;
    void stopRecognition() override;

    // The history-based removal of words that the overlap repeats.
    QString removeDuplicateOverlap(const QString &text) const;

Q_SIGNALS:
    void isModelLoadedChanged();
    void isLoadingChanged();
    void modelLoadProgressChanged();
    void errorMessageChanged();
    void modelsExistChanged();

private:
    struct Outcome
    {
        std::optional<QString> text; // absent: the transcription failed with error
        QString error;
        bool verbatim = false; // emitted as it is, outside the word history
        // The callbacks as they were when the chunk was taken: audio held at stop is
        // reported to the recording it belongs to, even if another has started since.
        std::function<void(const TranscriptSegment &)> deliver;
        std::function<void(const QString &)> fail;
        quint64 recording = 0; // the recording the chunk was cut from
    };

    void setModelLoaded(bool value);
    void setLoading(bool value);
    void setProgress(double value);
    void setErrorMessage(const QString &value);
    void setModelsExist(bool value);

    QCoro::Task<std::optional<QString>> runLoad(ModelVersion version);
    void beginRecognition();
    // Tells onError why the recording gets no words: the last load's own reason.
    void reportCannotTranscribe();
    // A queued chunk task re-checks the threshold; a flush takes whatever is held.
    void scheduleChunk();
    // flush: take whatever is held; atStop: the last chunk of the recording, never left out.
    QCoro::Task<> processAudioBuffer(bool flush, bool atStop = false);
    void reportFallingBehind(const std::function<void(const QString &)> &fail);
    void emitInOrder(quint64 ticket, Outcome outcome);
    void emitOutcome(const Outcome &outcome);
    // The word history as the given recording left it; empty for any other recording.
    QStringList historyOf(quint64 recording) const;
    static QString removeOverlapWith(const QStringList &history, const QString &text);

    SpeechEngine &m_engine;
    const QString m_modelFolder;

    bool m_isModelLoaded = false;
    bool m_isLoading = false;
    double m_modelLoadProgress = 0;
    QString m_errorMessage;
    bool m_modelsExist = false;

    bool m_isRecognizing = false;
    // A recording asked to start before the model was loaded; it starts when a load succeeds.
    bool m_recognitionWanted = false;
    // The engine's reason for the last failed load, until one succeeds.
    std::optional<QString> m_lastLoadFailure;
    bool m_reportedFallingBehind = false; // once per recording
    AudioBuffer m_audioBuffer;
    QStringList m_lastTranscribedWords;
    // Counts recordings, so a late chunk of an earlier one neither uses nor sets the history
    // of the recording under way.
    quint64 m_recording = 0;
    quint64 m_historyRecording = 0;
    std::optional<ParakeetModelSet> m_asrModels;
    std::shared_ptr<ParakeetRecognizer> m_asrManager;

    SharedLoad *m_load;

    // Segments and the word history follow submission order, whatever order results come in.
    quint64 m_nextTicket = 0;
    quint64 m_nextToEmit = 0;
    QMap<quint64, Outcome> m_finished;
};
