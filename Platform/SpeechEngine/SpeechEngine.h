#pragma once

#include "Result.h"

#include <QDeadlineTimer>
#include <QFuture>
#include <QList>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>

// The on-device speech engine: the Parakeet transducer recognizer, the streaming Silero
// voice-activity detector and the download of their model files. Every call is made on
// the GUI thread; the work runs on the engine's serial workers and is awaited as a QFuture.

// What went wrong, for the callers' decisions; the failure's text says it to people.
enum class SpeechEngineError {
    none,
    skipped,       // a partial or ahead-of-time transcription whose skip flag was set before it started
    network,       // a download lost or never reached the model hub
    disk,          // a download could not write its files, or there is not space enough for them
    download,      // a download refused or failed otherwise (an address, a pin, a checksum, an answer)
    model,         // model files missing, incomplete or not loadable
    engineMissing, // this build has no on-device speech engine
    recognition,   // a transcription failed
    input,         // samples the call does not take
    stopped,       // the process is ending: the engine's workers were stopped before this ran
};

// A value, or the failure's code and localized description.
template <typename T>
using EngineResult = Result<T, SpeechEngineError>;

enum class ParakeetModelVersion { v2, v3 };

// The model files of one version, found on disk; cheap to copy.
struct ParakeetModelSet
{
    ParakeetModelVersion version = ParakeetModelVersion::v3;
    QString encoder, decoder, joiner, tokens;
};

// A loaded recognizer. Each transcription starts from a fresh decoder state (a new stream)
// and is given no language. Calls run in submission order.
class ParakeetRecognizer
{
public:
    virtual ~ParakeetRecognizer() = default;
    virtual QFuture<EngineResult<QString>> transcribe(QList<float> samples16k) = 0;
    // A result that is shown only until the next one: it runs beside transcribe's calls, so
    // a final never waits behind it, and is not decoded at all when `skip` is set before it
    // starts (the result then fails with SpeechEngineError::skipped).
    virtual QFuture<EngineResult<QString>> transcribePartial(QList<float> samples16k,
                                                             std::shared_ptr<const std::atomic_bool> skip)
    {
        Q_UNUSED(skip);
        return transcribe(std::move(samples16k));
    }
    // A transcription that may become a final: it runs beside partials and finals, on a
    // thread that is free where one is, and is not decoded when `skip` is set before it
    // starts (the result then fails with SpeechEngineError::skipped).
    virtual QFuture<EngineResult<QString>> transcribeAhead(QList<float> samples16k,
                                                           std::shared_ptr<const std::atomic_bool> skip)
    {
        Q_UNUSED(skip);
        return transcribe(std::move(samples16k));
    }

    // The text of a skipped transcription.
    static inline const QString skippedError = QStringLiteral("The partial transcription was skipped");
};

struct VadDetectorConfig
{
    float threshold = 0.5f;
};

// The segmentation settings the services hand over. The engine applies minimum speech,
// minimum silence and maximum speech duration; it has no counterpart for the others.
struct VadSegmentationConfig
{
    double minSpeechDuration = 0.25;
    double minSilenceDuration = 0.4;
    double maxSpeechDuration = 480;
    double speechPadding = 0.3;
    float silenceThresholdForSplitting = 0.3f;
    std::optional<float> negativeThreshold;
    float negativeThresholdOffset = 0.15f;
    double minSilenceAtMaxSpeech = 0.098;
    bool useMaxPossibleSilenceAtMaxSpeech = true;
};

// pause: while speaking, a short silence has begun that may become the end of speech;
// resume: speech went on after a pause before the end of speech was reached.
enum class VadEvent { none, speechStart, speechEnd, pause, resume };

// A streaming detector. Calls run in submission order on its worker.
class VoiceActivityDetector
{
public:
    // Silero's own window at 16 kHz: each call is judged on its own, so the end of speech is
    // told with the window in which the minimum silence runs out, not with a larger block.
    static constexpr int chunkSize = 512;

    virtual ~VoiceActivityDetector() = default;
    // Exactly chunkSize samples; any other length fails.
    virtual QFuture<EngineResult<VadEvent>> processChunk(QList<float> chunk) = 0;
    // A fresh stream state, taking effect after the chunks already submitted.
    virtual void resetStream() = 0;
};

class SpeechEngine
{
public:
    virtual ~SpeechEngine() = default;

    // The engine the application uses (sherpa-onnx), created on first use.
    static SpeechEngine &shared();
    // For the end of the process, once nothing awaits the engine any more: downloads are
    // cancelled, work not yet started fails with SpeechEngineError::stopped, and the workers'
    // threads end once the call each is in has returned. Waits for that until `deadline`
    // (a load inside the engine cannot be interrupted); true when every thread ended, so
    // that nothing of the engine runs while the exit handlers destroy its static state. No
    // engine work may be asked for afterwards.
    static bool stopWorkers(QDeadlineTimer deadline);

    // True when the complete model files of the version lie in the folder.
    virtual bool modelsExist(const QString &folder, ParakeetModelVersion version) = 0;
    // Fetches the files when missing (one download per folder at a time); the result is the
    // folder that holds them.
    virtual QFuture<EngineResult<QString>> downloadModels(const QString &folder, ParakeetModelVersion version) = 0;
    // Finds and checks the files in the folder that downloadModels returned.
    virtual QFuture<EngineResult<ParakeetModelSet>> loadModels(const QString &modelFolder,
                                                               ParakeetModelVersion version) = 0;
    // The recognizer over a model set. Overlapping and later calls for the same files share
    // one recognizer, so both services hold one copy of the weights.
    virtual QFuture<EngineResult<std::shared_ptr<ParakeetRecognizer>>> createRecognizer(ParakeetModelSet models) = 0;
    // The detector over the Silero model in the folder, fetched into it when missing.
    virtual QFuture<EngineResult<std::shared_ptr<VoiceActivityDetector>>> createVoiceActivityDetector(
        VadDetectorConfig config, VadSegmentationConfig segmentation, const QString &folder) = 0;
};
