#include "MeetingManager.h"

#include "MeetingManagerPrivate.h"

MeetingManager::MeetingManager(RecordingComponentFactory &components, SummaryServiceInterface &summaryService,
                               SummaryExporterInterface &exporter, UserDefaults &defaults, Clock &clock,
                               QObject *parent)
    : QObject(parent), d(std::make_unique<Impl>(components, summaryService, exporter, defaults, clock))
{
}

MeetingManager::~MeetingManager() = default;

void MeetingManager::setUserNotes(const QString &notes) { m_userNotes = notes; }
void MeetingManager::setFinalSummary(const QString &summary) { m_finalSummary = summary; }
void MeetingManager::setSelectedEngine(TranscriptionEngine engine) { m_selectedEngine = engine; }
void MeetingManager::setAudioSource(AudioSource source) { m_audioSource = source; }
void MeetingManager::setTranscriptionError(const std::optional<QString> &error) { m_transcriptionError = error; }
MeetingSession *MeetingManager::currentMeeting() const { return d->currentMeeting; }
void MeetingManager::setCurrentMeeting(MeetingSession *meeting) { d->currentMeeting = meeting; }
double MeetingManager::currentRecordingDuration() const { return m_recordingDuration; }
void MeetingManager::startRecording() {}
void MeetingManager::pauseRecording() {}
void MeetingManager::resumeRecording() {}
void MeetingManager::stopRecording() {}
void MeetingManager::resetForNewMeeting() {}
void MeetingManager::loadMeeting(MeetingSession *) {}
QCoro::Task<> MeetingManager::checkSystemAudioPermission() { co_return; }
void MeetingManager::clearSessionBackup() {}
void MeetingManager::captureNewNotesWithTimestamp() {}
void MeetingManager::addTimestampedNote(const QString &) {}
QStringList MeetingManager::completedLines(const QString &) { return {}; }
QString MeetingManager::getTimestampedNotesForLLM() const { return {}; }
QString MeetingManager::getTimestampedTranscriptForLLM() const { return {}; }
QCoro::Task<> MeetingManager::generateSummary() { co_return; }
QCoro::Task<bool> MeetingManager::exportToAppleNotes() { co_return false; }
QCoro::Task<bool> MeetingManager::draftFollowUpEmail() { co_return false; }
