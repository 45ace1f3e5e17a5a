#include "ApplicationComponents.h"

#include "AppleSpeechProService.h"
#include "AudioCaptureManager.h"
#include "HybridAudioCaptureManager.h"
#include "HybridSpeechService.h"
#include "LLMService.h"
#include "MarkdownExporter.h"
#include "ParakeetService.h"
#include "VadEnhancedParakeetService.h"

std::unique_ptr<AudioCaptureManagerInterface> ApplicationRecordingComponents::makeAudioCaptureManager()
{
    return std::make_unique<AudioCaptureManager>();
}

std::unique_ptr<HybridAudioCaptureManagerInterface> ApplicationRecordingComponents::makeHybridAudioCaptureManager()
{
    return std::make_unique<HybridAudioCaptureManager>();
}

std::unique_ptr<AppleSpeechProServiceInterface> ApplicationRecordingComponents::makeAppleSpeechProService()
{
    return std::make_unique<AppleSpeechProService>();
}

std::unique_ptr<HybridSpeechServiceInterface> ApplicationRecordingComponents::makeHybridSpeechService()
{
    return std::make_unique<HybridSpeechService>();
}

ParakeetServiceInterface *ApplicationRecordingComponents::parakeetService()
{
    return &ParakeetService::shared();
}

VadEnhancedParakeetServiceInterface *ApplicationRecordingComponents::vadParakeetService()
{
    return &VadEnhancedParakeetService::shared();
}

QCoro::Task<std::optional<QString>> ApplicationSummaryComponents::generateSummary(
    QString transcript, QString timestampedTranscript, QString meetingTitle, QString notes, QString timestampedNotes,
    std::function<void(const QString &)> onToken)
{
    co_return co_await LLMService::shared().generateSummary(std::move(transcript), std::move(timestampedTranscript),
                                                            std::move(meetingTitle), std::move(notes),
                                                            std::move(timestampedNotes), std::move(onToken));
}

QCoro::Task<bool> ApplicationSummaryComponents::exportToAppleNotes(QString summary, QString transcript)
{
    co_return co_await MarkdownExporter::exportToAppleNotes(std::move(summary), std::move(transcript));
}

QCoro::Task<bool> ApplicationSummaryComponents::draftFollowUpEmail(QString summary, QString meetingTitle)
{
    co_return co_await MarkdownExporter::draftFollowUpEmail(std::move(summary), std::move(meetingTitle));
}
