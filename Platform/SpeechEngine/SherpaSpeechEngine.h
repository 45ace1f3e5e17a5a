#pragma once

#include "ModelDownloader.h"
#include "SpeechEngine.h"

#include <QHash>
#include <QMutex>

#include <functional>

// The speech engine over sherpa-onnx. Recognition and detection each run on one serial
// worker thread; downloads on a third.
class SherpaSpeechEngine : public SpeechEngine
{
public:
    struct Catalog
    {
        std::function<HubModel(ParakeetModelVersion)> parakeet;
        HubModel sileroVad;
    };

    // The published Parakeet TDT 0.6B int8 transducers and the Silero VAD model.
    static Catalog pinnedCatalog();

    // Cores this process may run on: those of its CPU affinity (hyper-threads of one core count
    // once), lowered by a CPU quota on its cgroups.
    static int usableCores(const QString &cgroupRoot = QStringLiteral("/sys/fs/cgroup"),
                           const QString &procCgroup = QStringLiteral("/proc/self/cgroup"),
                           const QString &cpuRoot = QStringLiteral("/sys/devices/system/cpu"));
    // All usable cores up to four; three quarters of more, at most eight.
    static int defaultRecognizerThreads(const QString &cgroupRoot = QStringLiteral("/sys/fs/cgroup"),
                                        const QString &procCgroup = QStringLiteral("/proc/self/cgroup"),
                                        const QString &cpuRoot = QStringLiteral("/sys/devices/system/cpu"));

    // recognizerThreads 0: defaultRecognizerThreads().
    explicit SherpaSpeechEngine(Catalog catalog = pinnedCatalog(), int recognizerThreads = 0);
    ~SherpaSpeechEngine() override;

    bool modelsExist(const QString &folder, ParakeetModelVersion version) override;
    QFuture<EngineResult<QString>> downloadModels(const QString &folder, ParakeetModelVersion version) override;
    QFuture<EngineResult<ParakeetModelSet>> loadModels(const QString &modelFolder,
                                                       ParakeetModelVersion version) override;
    QFuture<EngineResult<std::shared_ptr<ParakeetRecognizer>>> createRecognizer(ParakeetModelSet models) override;
    QFuture<EngineResult<std::shared_ptr<VoiceActivityDetector>>> createVoiceActivityDetector(
        VadDetectorConfig config, VadSegmentationConfig segmentation, const QString &folder) override;

private:
    Catalog m_catalog;
    int m_recognizerThreads;
    QMutex m_mutex;
    QHash<QString, QFuture<EngineResult<std::shared_ptr<ParakeetRecognizer>>>> m_recognizers;
};
