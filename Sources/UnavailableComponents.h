#pragma once

#include "RecordingComponents.h"
#include "SummaryInterfaces.h"

// Components that do nothing, for programs that need a meeting manager without engines
// (benchmarks of the views). They never pretend to work: a capture reports that it is
// unavailable, recognizers produce nothing, a summary yields no text and an export fails.
class UnavailableRecordingComponents final : public RecordingComponentFactory
{
public:
    UnavailableRecordingComponents();
    ~UnavailableRecordingComponents() override;

    std::unique_ptr<AudioCaptureManagerInterface> makeAudioCaptureManager() override;
    std::unique_ptr<HybridAudioCaptureManagerInterface> makeHybridAudioCaptureManager() override;
    std::unique_ptr<AppleSpeechProServiceInterface> makeAppleSpeechProService() override;
    std::unique_ptr<HybridSpeechServiceInterface> makeHybridSpeechService() override;
    ParakeetServiceInterface *parakeetService() override;
    VadEnhancedParakeetServiceInterface *vadParakeetService() override;

private:
    std::unique_ptr<ParakeetServiceInterface> m_parakeet;
    std::unique_ptr<VadEnhancedParakeetServiceInterface> m_vadParakeet;
};

class UnavailableSummaryService final : public SummaryServiceInterface, public SummaryExporterInterface
{
public:
    QCoro::Task<std::optional<QString>> generateSummary(QString, QString, QString, QString, QString,
                                                        std::function<void(const QString &)>) override;
    QCoro::Task<bool> exportToAppleNotes(QString, QString) override;
    QCoro::Task<bool> draftFollowUpEmail(QString, QString) override;
};
