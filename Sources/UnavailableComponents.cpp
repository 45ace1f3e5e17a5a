#include "UnavailableComponents.h"

namespace {
const QString kUnavailable = QStringLiteral("Audio capture is not available in this build.");

class Capture final : public AudioCaptureManagerInterface
{
public:
    void startCapture() override
    {
        if (onCaptureError)
            onCaptureError(kUnavailable);
    }
    void pauseCapture() override {}
    void resumeCapture() override {}
    void stopCapture() override {}
};

class HybridCapture final : public HybridAudioCaptureManagerInterface
{
public:
    void startCapture(AudioSource) override
    {
        if (onCaptureError)
            onCaptureError(kUnavailable);
    }
    void pauseCapture() override {}
    void resumeCapture() override {}
    void stopCapture() override {}
};

class Parakeet final : public ParakeetServiceInterface
{
public:
    void startRecognition() override {}
    void appendAudioBuffer(const AudioBuffer &) override {}
    void pauseRecognition() override {}
    void resumeRecognition() override {}
    void stopRecognition() override {}
};

class VadParakeet final : public VadEnhancedParakeetServiceInterface
{
public:
    bool isModelLoaded() const override { return false; }
    QCoro::Task<std::optional<QString>> loadModels() override
    {
        co_return QStringLiteral("The on-device speech engine is not available in this build.");
    }
    void startRecognition() override {}
    void appendAudioBuffer(const AudioBuffer &) override {}
    void pauseRecognition() override {}
    void resumeRecognition() override {}
    void stopRecognition() override {}
};

class SpeechPro final : public AppleSpeechProServiceInterface
{
public:
    void startRecognition() override
    {
        if (onError)
            onError(QStringLiteral("Speech recognition is not available in this build."));
    }
    void pauseRecognition() override {}
    void resumeRecognition() override {}
    void stopRecognition() override {}
};

class HybridSpeech final : public HybridSpeechServiceInterface
{
public:
    QCoro::Task<> startRecognition(AudioSource, TranscriptionLanguage) override
    {
        if (onError)
            onError(QStringLiteral("Speech recognition is not available in this build."));
        co_return;
    }
    void pauseRecognition() override {}
    void resumeRecognition() override {}
    void stopRecognition() override {}
    QCoro::Task<> checkSystemAudioPermission() override { co_return; }
    bool hasSystemAudioPermission() const override { return false; }
};
} // namespace

UnavailableRecordingComponents::UnavailableRecordingComponents()
    : m_parakeet(std::make_unique<Parakeet>())
    , m_vadParakeet(std::make_unique<VadParakeet>())
{
}

UnavailableRecordingComponents::~UnavailableRecordingComponents() = default;

std::unique_ptr<AudioCaptureManagerInterface> UnavailableRecordingComponents::makeAudioCaptureManager()
{
    return std::make_unique<Capture>();
}

std::unique_ptr<HybridAudioCaptureManagerInterface> UnavailableRecordingComponents::makeHybridAudioCaptureManager()
{
    return std::make_unique<HybridCapture>();
}

std::unique_ptr<AppleSpeechProServiceInterface> UnavailableRecordingComponents::makeAppleSpeechProService()
{
    return std::make_unique<SpeechPro>();
}

std::unique_ptr<HybridSpeechServiceInterface> UnavailableRecordingComponents::makeHybridSpeechService()
{
    return std::make_unique<HybridSpeech>();
}

ParakeetServiceInterface *UnavailableRecordingComponents::parakeetService()
{
    return m_parakeet.get();
}
VadEnhancedParakeetServiceInterface *UnavailableRecordingComponents::vadParakeetService()
{
    return m_vadParakeet.get();
}

QCoro::Task<std::optional<QString>> UnavailableSummaryService::generateSummary(QString, QString, QString, QString,
                                                                               QString,
                                                                               std::function<void(const QString &)>)
{
    co_return std::nullopt;
}

QCoro::Task<bool> UnavailableSummaryService::exportToAppleNotes(QString, QString)
{
    co_return false;
}
QCoro::Task<bool> UnavailableSummaryService::draftFollowUpEmail(QString, QString)
{
    co_return false;
}
