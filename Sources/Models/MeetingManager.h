#pragma once

#include "Clock.h"
#include "Enumerations.h"
#include "RecordingComponents.h"
#include "SummaryInterfaces.h"
#include "TimestampedNote.h"
#include "TranscriptSegment.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <memory>
#include <optional>

class MeetingSession;
class UserDefaults;

// The one controller of the current meeting: the state the views show, the recording
// lifecycle over the capture and recognizer components, transcript assembly, stamped
// notes, autosave with crash backup, and the summary and export requests.
//
// Lives on the GUI thread; every public member is called there. Component callbacks may
// arrive on any thread: they are hopped to the GUI thread, hold the manager weakly and are
// dropped once it is gone. Operations that change several fields set them all first and
// emit the change signals afterwards.
class MeetingManager final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(bool isPaused READ isPaused NOTIFY isPausedChanged)
    Q_PROPERTY(QString currentTranscript READ currentTranscript NOTIFY currentTranscriptChanged)
    Q_PROPERTY(QStringList finalizedBlocks READ finalizedBlocks NOTIFY finalizedBlocksChanged)
    Q_PROPERTY(QString activePartialBlock READ activePartialBlock NOTIFY activePartialBlockChanged)
    Q_PROPERTY(QList<TranscriptSegment> transcriptSegments READ transcriptSegments NOTIFY transcriptSegmentsChanged)
    Q_PROPERTY(QString userNotes READ userNotes WRITE setUserNotes NOTIFY userNotesChanged)
    Q_PROPERTY(QList<TimestampedNote> timestampedNotes READ timestampedNotes NOTIFY timestampedNotesChanged)
    Q_PROPERTY(QString finalSummary READ finalSummary WRITE setFinalSummary NOTIFY finalSummaryChanged)
    Q_PROPERTY(
        TranscriptionEngine selectedEngine READ selectedEngine WRITE setSelectedEngine NOTIFY selectedEngineChanged)
    Q_PROPERTY(bool isGeneratingSummary READ isGeneratingSummary NOTIFY isGeneratingSummaryChanged)
    Q_PROPERTY(double recordingDuration READ recordingDuration NOTIFY recordingDurationChanged)
    Q_PROPERTY(AudioSource audioSource READ audioSource WRITE setAudioSource NOTIFY audioSourceChanged)
    Q_PROPERTY(
        TranscriptionLanguage transcriptionLanguage READ transcriptionLanguage NOTIFY transcriptionLanguageChanged)
    Q_PROPERTY(bool hasSystemAudioPermission READ hasSystemAudioPermission NOTIFY hasSystemAudioPermissionChanged)
    Q_PROPERTY(std::optional<QString> transcriptionError READ transcriptionError WRITE setTranscriptionError NOTIFY
                   transcriptionErrorChanged)
    // True while a capture of the running recording lost the sound server and records nothing.
    Q_PROPERTY(bool isCaptureInterrupted READ isCaptureInterrupted NOTIFY isCaptureInterruptedChanged)
    Q_PROPERTY(std::optional<QDateTime> recordingStartTime READ recordingStartTime NOTIFY recordingStartTimeChanged)
    // Notified whenever the clock starts, pauses, resumes or stops; views showing it read
    // it again on their own timer while it runs.
    Q_PROPERTY(double currentRecordingDuration READ currentRecordingDuration NOTIFY recordingClockChanged)
    Q_PROPERTY(MeetingSession *currentMeeting READ currentMeeting WRITE setCurrentMeeting NOTIFY currentMeetingChanged)
    Q_MOC_INCLUDE("MeetingSession.h")

public:
    // The crash backup of an interrupted, unsaved recording.
    static inline const QString kNotesBackupKey = QStringLiteral("currentSessionNotes");
    static inline const QString kTranscriptBackupKey = QStringLiteral("currentSessionTranscript");
    static inline const QString kDurationBackupKey = QStringLiteral("currentSessionDuration");
    // Shown as the transcription error while a capture waits for the sound server.
    static inline const QString kCaptureLostSentence = QStringLiteral("Audio capture was lost; reconnecting…");
    // The crash backup of the meetings the store refuses: one key holding a list, one entry
    // for every meeting with changes not yet stored, each with its record's id, so that a
    // meeting's texts are written together and each goes once its save succeeds. A defaults
    // file of an earlier version may hold a single entry (id, notes, transcript, duration).
    static inline const QString kRecordBackupKey = QStringLiteral("currentSessionRecord");
    struct RecordBackup
    {
        QUuid id;
        QString notes;
        QString transcript;
        double duration = 0;
        // Absent in the single entry of an earlier version.
        QString title;
        QDateTime createdAt;
        std::optional<std::optional<QString>> finalSummary;
        bool open = false; // the meeting open when it was written
    };

    // Restores the crash backup from defaults. The references must outlive the manager.
    MeetingManager(RecordingComponentFactory &components, SummaryServiceInterface &summaryService,
                   SummaryExporterInterface &exporter, UserDefaults &defaults, Clock &clock, QObject *parent = nullptr);
    ~MeetingManager() override;

    bool isRecording() const { return m_isRecording; }
    bool isPaused() const { return m_isPaused; }
    QString currentTranscript() const { return m_currentTranscript; }
    QStringList finalizedBlocks() const { return m_finalizedBlocks; }
    QString activePartialBlock() const { return m_activePartialBlock; }
    QList<TranscriptSegment> transcriptSegments() const { return m_transcriptSegments; }
    QString userNotes() const { return m_userNotes; }
    // Every set, equal or not, stamps completed lines and schedules the notes autosave.
    void setUserNotes(const QString &notes);
    QList<TimestampedNote> timestampedNotes() const { return m_timestampedNotes; }
    QString finalSummary() const { return m_finalSummary; }
    void setFinalSummary(const QString &summary);
    TranscriptionEngine selectedEngine() const { return m_selectedEngine; }
    void setSelectedEngine(TranscriptionEngine engine);
    bool isGeneratingSummary() const { return m_isGeneratingSummary; }
    double recordingDuration() const { return m_recordingDuration; }
    AudioSource audioSource() const { return m_audioSource; }
    void setAudioSource(AudioSource source);
    TranscriptionLanguage transcriptionLanguage() const { return m_transcriptionLanguage; }
    bool hasSystemAudioPermission() const { return m_hasSystemAudioPermission; }
    std::optional<QString> transcriptionError() const { return m_transcriptionError; }
    // The views clear it when the user dismisses the message.
    void setTranscriptionError(const std::optional<QString> &error);
    bool isCaptureInterrupted() const { return m_isCaptureInterrupted; }
    // The open stored meeting, or null for a recording not yet saved. Set by loadMeeting
    // and by the persister when it creates the record; the record is owned by the store.
    MeetingSession *currentMeeting() const;
    void setCurrentMeeting(MeetingSession *meeting);
    std::optional<QDateTime> recordingStartTime() const { return m_recordingStartTime; }

    // Seconds since the start of the running recording, pauses excluded, never negative;
    // recordingDuration when none runs.
    double currentRecordingDuration() const;
    // True while the recognizer of the stopped recording still transcribes its last chunk.
    bool isFinishingTranscription() const;
    // Recording time of each final segment when it was taken in.
    QHash<QUuid, double> segmentElapsedTimes() const { return m_segmentElapsedTimes; }

    void startRecording();
    void pauseRecording();
    void resumeRecording();
    void stopRecording();
    void resetForNewMeeting();
    void loadMeeting(MeetingSession *meeting);
    QCoro::Task<> checkSystemAudioPermission();

    // Removes the crash backup of the new recording (the notes, transcript and duration
    // keys); a pending notes write aimed at it is cancelled with them. The backup of the
    // meetings the store refused stays: backUpMeetings alone changes it.
    void clearSessionBackup();
    // Writes the crash backup of these meetings, the store's refused ones, in place of the
    // one held (each record's texts; the open one's as the manager holds them); an empty
    // list removes it. False (and sessionBackupFailed) when it cannot be written.
    bool backUpMeetings(const QList<MeetingSession *> &meetings);
    // Removes the entries of these meetings from that backup, the others staying as written:
    // the store holds them now, or they were deleted. False (and sessionBackupFailed) when
    // the backup cannot be written.
    bool settleRecordBackups(const QSet<QUuid> &meetingIds);
    // The crash backup of the meetings the store refused, in the order written.
    QList<RecordBackup> recordBackups() const;

    // Note lines stamped during recording.
    void captureNewNotesWithTimestamp();
    void addTimestampedNote(const QString &text);
    // The completed, trimmed, non-empty note lines of text, duplicates included.
    static QStringList completedLines(const QString &text);

    // The texts handed to the summary service.
    QString getTimestampedNotesForLLM() const;
    QString getTimestampedTranscriptForLLM() const;
    // Leaves isGeneratingSummary false on return; streamed text and the result reach only
    // the meeting that asked.
    QCoro::Task<> generateSummary();
    QCoro::Task<bool> exportToAppleNotes();
    QCoro::Task<bool> draftFollowUpEmail();

    // Debounce delays, and the longest a changing transcript waits for its backup.
    static constexpr std::chrono::milliseconds kNotesAutosaveDelay{500};
    static constexpr std::chrono::milliseconds kTranscriptAutosaveDelay{5000};
    static constexpr std::chrono::milliseconds kTranscriptAutosaveMaxWait{30000};

Q_SIGNALS:
    void isRecordingChanged();
    void isPausedChanged();
    void currentTranscriptChanged();
    void finalizedBlocksChanged();
    void activePartialBlockChanged();
    void transcriptSegmentsChanged();
    void userNotesChanged();
    void timestampedNotesChanged();
    void finalSummaryChanged();
    void selectedEngineChanged();
    void isGeneratingSummaryChanged();
    void recordingDurationChanged();
    void audioSourceChanged();
    void transcriptionLanguageChanged();
    void hasSystemAudioPermissionChanged();
    void transcriptionErrorChanged();
    void isCaptureInterruptedChanged();
    void currentMeetingChanged();
    void recordingStartTimeChanged();
    void recordingClockChanged();
    // The crash backup could not be written: until the meeting is stored it lives in memory only.
    void sessionBackupFailed();

private:
    struct Impl;
    std::unique_ptr<Impl> d;

    bool m_isRecording = false;
    bool m_isPaused = false;
    QString m_currentTranscript;
    QStringList m_finalizedBlocks;
    QString m_activePartialBlock;
    QList<TranscriptSegment> m_transcriptSegments;
    QString m_userNotes;
    QList<TimestampedNote> m_timestampedNotes;
    QString m_finalSummary;
    TranscriptionEngine m_selectedEngine = TranscriptionEngine::parakeetVad;
    bool m_isGeneratingSummary = false;
    double m_recordingDuration = 0.0;
    AudioSource m_audioSource = AudioSource::both;
    TranscriptionLanguage m_transcriptionLanguage = TranscriptionLanguage::german;
    bool m_hasSystemAudioPermission = false;
    std::optional<QString> m_transcriptionError;
    bool m_isCaptureInterrupted = false;
    std::optional<QDateTime> m_recordingStartTime;
    QHash<QUuid, double> m_segmentElapsedTimes;
};
