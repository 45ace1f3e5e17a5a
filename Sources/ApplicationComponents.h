#pragma once

#include "RecordingComponents.h"
#include "SummaryInterfaces.h"

// The components the application hands its meeting manager. The summary service is
// reached lazily: LLMService is created on the first summary request (or by the views that
// show it), not at launch.
class ApplicationRecordingComponents final : public RecordingComponentFactory
{
public:
    std::unique_ptr<AudioCaptureManagerInterface> makeAudioCaptureManager() override;
    std::unique_ptr<HybridAudioCaptureManagerInterface> makeHybridAudioCaptureManager() override;
    std::unique_ptr<AppleSpeechProServiceInterface> makeAppleSpeechProService() override;
    std::unique_ptr<HybridSpeechServiceInterface> makeHybridSpeechService() override;
    ParakeetServiceInterface *parakeetService() override;
    VadEnhancedParakeetServiceInterface *vadParakeetService() override;
};

class ApplicationSummaryComponents final : public SummaryServiceInterface, public SummaryExporterInterface
{
public:
    QCoro::Task<std::optional<QString>> generateSummary(QString transcript, QString timestampedTranscript,
                                                        QString meetingTitle, QString notes, QString timestampedNotes,
                                                        std::function<void(const QString &)> onToken) override;
    QCoro::Task<bool> exportToAppleNotes(QString summary, QString transcript) override;
    QCoro::Task<bool> draftFollowUpEmail(QString summary, QString meetingTitle) override;
};
