#include "MeetingSaveHooks.h"

#include "Log.h"
#include "MeetingManager.h"
#include "MeetingPersister.h"
#include "MeetingSession.h"
#include "ModelContext.h"
#include "ViewParts.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <utility>

MeetingSaveHooks::MeetingSaveHooks(MeetingManager &manager, ModelContext &context, Clock &clock, QObject *parent)
    : QObject(parent)
    , m_manager(manager)
    , m_context(context)
    , m_clock(clock)
    , m_wasRecording(manager.isRecording())
{
    // Every save of the context, the recoveries' and the sidebar's included.
    MeetingPersister::keepBackupInStep(manager, context);
    connect(&manager, &MeetingManager::isRecordingChanged, this, &MeetingSaveHooks::onRecordingChanged);
    connect(&manager, &MeetingManager::currentTranscriptChanged, this, &MeetingSaveHooks::onTextChanged);
    connect(&manager, &MeetingManager::userNotesChanged, this, &MeetingSaveHooks::onTextChanged);
    connect(&manager, &MeetingManager::finalSummaryChanged, this, &MeetingSaveHooks::onTextChanged);
    // The meeting left behind is written at once.
    connect(&manager, &MeetingManager::currentMeetingChanged, this, &MeetingSaveHooks::queueFlush);
    // Without its backup a new meeting would live in memory only: it goes into the store now.
    connect(&manager, &MeetingManager::sessionBackupFailed, this, [this] {
        if (!m_manager.currentMeeting())
            MeetingPersister::saveOrCreate(m_manager, m_context);
    });
    // Records changed outside the open meeting: a late summary or the last words of a
    // recording whose meeting is no longer shown, the notes autosave.
    // The write's own copy of the running length is no new change.
    connect(&context, &ModelContext::objectChanged, this, [this] {
        if (!m_writing)
            scheduleWrite();
    });
    connect(&context, &ModelContext::didSave, this, &MeetingSaveHooks::onSaved);
    connect(&context, &ModelContext::saveFailed, this, &MeetingSaveHooks::onSaveFailed);
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &MeetingSaveHooks::saveAtQuit);

    QTimer::singleShot(0, this, &MeetingSaveHooks::recoverEmergencyFiles);
    // What the manager holds now, before anyone used it, is the restored crash backup.
    if (!manager.currentMeeting()
        && (!manager.currentTranscript().isEmpty() || !manager.userNotes().isEmpty()
            || !manager.recordBackups().isEmpty()))
        QTimer::singleShot(0, this, &MeetingSaveHooks::recoverCrashBackup);
}

MeetingSaveHooks::~MeetingSaveHooks() = default;

void MeetingSaveHooks::recoverCrashBackup()
{
    if (m_manager.currentMeeting() || m_manager.isRecording())
        return;
    // The backups made while the store refused meetings go back into their records, or into
    // records made again with their ids when those are gone.
    if (const QList<MeetingManager::RecordBackup> backups = m_manager.recordBackups(); !backups.isEmpty()) {
        QHash<QUuid, MeetingSession *> records;
        for (MeetingSession *meeting : m_context.fetch<MeetingSession>())
            records.insert(meeting->id(), meeting);
        MeetingSession *open = nullptr;
        for (const MeetingManager::RecordBackup &backup : backups) {
            MeetingSession *record = records.value(backup.id);
            if (!record) {
                const QString title = backup.title.isEmpty()
                                          ? MeetingPersister::titleForNotes(backup.notes, QDateTime::currentDateTime())
                                          : backup.title;
                record = MeetingSession::recreated(backup.id, backup.createdAt, title);
                m_context.insert(record);
                records.insert(backup.id, record);
            }
            record->setUserNotes(backup.notes);
            record->setTranscript(backup.transcript);
            record->setDuration(backup.duration);
            if (backup.finalSummary)
                record->setFinalSummary(*backup.finalSummary);
            record->setUpdatedAt(QDateTime::currentDateTime());
            if (backup.open || !open)
                open = record;
        }
        // A new recording's own backup, written after the others, is a meeting of its own.
        if (!m_manager.currentTranscript().isEmpty() || !m_manager.userNotes().isEmpty()) {
            MeetingPersister::saveOrCreate(m_manager, m_context);
            if (MeetingSession *meeting = m_manager.currentMeeting())
                m_manager.loadMeeting(meeting);
            return;
        }
        MeetingPersister::markBackupPending(open);
        m_manager.loadMeeting(open);
        MeetingPersister::saveChanges(m_manager, m_context);
        return;
    }
    if (m_manager.currentTranscript().isEmpty() && m_manager.userNotes().isEmpty())
        return;
    // Created and saved like any new meeting: the backup keys go once that save succeeded.
    MeetingPersister::saveOrCreate(m_manager, m_context);
    // Opened as a stored meeting, so its transcript shows as text and a new recording
    // starts a meeting of its own.
    if (MeetingSession *meeting = m_manager.currentMeeting())
        m_manager.loadMeeting(meeting);
}

void MeetingSaveHooks::onRecordingChanged()
{
    const bool recording = m_manager.isRecording();
    if (m_wasRecording && !recording) {
        m_saveAfterRecording = true;
        queueFlush();
    }
    m_wasRecording = recording;
}

// After the manager's operation has finished, but without the coalescing delay.
void MeetingSaveHooks::queueFlush()
{
    if (m_flushQueued || m_quitting)
        return;
    m_flushQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_flushQueued = false;
            if (!m_quitting)
                writeNow();
        },
        Qt::QueuedConnection);
}

// The record takes the texts at once, so a later switch to another meeting cannot drop
// them; only the file write waits.
void MeetingSaveHooks::onTextChanged()
{
    MeetingPersister::copyIntoLoadedMeeting(m_manager);
    scheduleWrite();
}

// A debounce that still writes at least every kWriteMaxWait while the changes go on.
void MeetingSaveHooks::scheduleWrite()
{
    if (m_quitting)
        return;
    const auto now = m_clock.now();
    if (!m_firstUnwrittenChange)
        m_firstUnwrittenChange = now;
    const auto deadline = *m_firstUnwrittenChange + kWriteMaxWait;
    const auto delay = std::max(Clock::Duration::zero(), std::min<Clock::Duration>(kWriteDelay, deadline - now));
    m_writeTimer = m_clock.schedule(delay, [this] { writeNow(); });
}

void MeetingSaveHooks::writeNow()
{
    m_writeTimer.reset();
    m_firstUnwrittenChange.reset();
    const QScopedValueRollback writing(m_writing, true);
    if (std::exchange(m_saveAfterRecording, false))
        MeetingPersister::saveOrCreate(m_manager, m_context); // creates the record of a new meeting
    MeetingPersister::saveChanges(m_manager, m_context);
}

void MeetingSaveHooks::onSaved()
{
    if (m_context.hasChanges())
        return;
    m_retryTimer.reset();
    removeStoredEmergencyFiles();
    if (m_saveError) {
        m_saveError.reset();
        Q_EMIT saveErrorChanged();
    }
}

void MeetingSaveHooks::onSaveFailed(const QString &error)
{
    if (m_saveError != error) {
        m_saveError = error;
        Q_EMIT saveErrorChanged();
    }
    if (!m_retryTimer && !m_quitting)
        m_retryTimer = m_clock.schedule(kRetryInterval, [this] {
            m_retryTimer.reset();
            writeNow();
        });
}

void MeetingSaveHooks::saveAtQuit()
{
    if (m_quitting) {
        // The process may end as soon as this returns (Qt exits after a lost display).
        hurryQuit();
        if (m_context.hasChanges())
            writeEmergencyFile();
        return;
    }
    const QScopedValueRollback quitting(m_quitting, true);
    // The quit's one deadline, on both clocks: the injected one for the wait below, the
    // monotonic one for the wait that runs no event loop (saveAtLostDisplay).
    m_quitDeadline = QDeadlineTimer(m_quitWaitBound);
    const Clock::TimePoint waitEnds = m_clock.now() + m_quitWaitBound;
    const bool askPerson = std::exchange(m_quitAskedByPerson, false);
    m_quitHurried = false;
    // The quit writes everything itself: no coalesced write or retry runs while it lasts.
    m_writeTimer.reset();
    m_retryTimer.reset();
    m_firstUnwrittenChange.reset();
    if (m_manager.isRecording())
        m_manager.stopRecording();
    // The recognizer's last chunk (a few seconds of speech) belongs in the meeting.
    if (m_manager.isFinishingTranscription() && !m_quitHurried) {
        Log::debug(QStringLiteral("Waiting for the last words of the recording before quitting"));
        // The window says why the quit takes a moment; the loop below keeps it painting.
        m_waitingForLastWords = true;
        Q_EMIT waitingForLastWordsChanged();
        QEventLoop loop;
        m_quitWait = &loop;
        const auto deadline = m_clock.schedule(std::max(Clock::Duration::zero(), waitEnds - m_clock.now()),
                                               [&loop] { loop.quit(); });
        QTimer poll;
        connect(&poll, &QTimer::timeout, &loop, [&] {
            if (!m_manager.isFinishingTranscription())
                loop.quit();
        });
        poll.start(20);
        if (m_manager.isFinishingTranscription() && !m_quitHurried)
            loop.exec();
        QCoreApplication::processEvents(); // the segments' hop to the manager
        m_waitingForLastWords = false;
        Q_EMIT waitingForLastWordsChanged();
    }
    storeAll();
    if (m_context.hasChanges() && askPerson && !m_quitHurried)
        askUntilSavedOrDismissed();
    else if (m_context.hasChanges())
        writeEmergencyFile();
    if (!m_context.hasChanges())
        removeStoredEmergencyFiles();
}

void MeetingSaveHooks::storeAll()
{
    m_saveAfterRecording = false;
    // Two tries: a store taken away fails the first and is reopened by the second.
    MeetingPersister::saveOrCreate(m_manager, m_context);
    MeetingPersister::saveChanges(m_manager, m_context);
}

void MeetingSaveHooks::saveAtLostDisplay()
{
    // Inside a quit's wait the quit's deadline holds; the wait already spent is not given again.
    if (!m_quitting)
        m_quitDeadline = QDeadlineTimer(m_quitWaitBound);
    // A quit waiting or asking when the display went away never resumes.
    m_quitHurried = true;
    if (m_quitWait)
        m_quitWait->quit();
    const QScopedValueRollback quitting(m_quitting, true);
    m_writeTimer.reset();
    m_retryTimer.reset();
    m_firstUnwrittenChange.reset();
    if (m_manager.isRecording())
        m_manager.stopRecording();
    // Stored before anything else runs: the wait below may not return.
    const auto keep = [this] {
        storeAll();
        if (m_context.hasChanges())
            writeEmergencyFile();
        else
            removeStoredEmergencyFiles();
    };
    keep();
    if (takeLastWordsWithoutEventLoop())
        keep();
}

// The recognizers' results reach the manager as queued calls (and a QFuture's as its
// watcher's call-out): those posted events alone are delivered, never the event
// dispatcher, which would read the display again. Timers do not run, so the quit's deadline
// is watched here. True when the transcript changed.
bool MeetingSaveHooks::takeLastWordsWithoutEventLoop()
{
    const QString before = m_manager.currentTranscript();
    const auto deliver = [] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::FutureCallOut);
    };
    deliver();
    if (m_manager.isFinishingTranscription())
        Log::debug(QStringLiteral("Taking the last words of the recording without the display"));
    while (m_manager.isFinishingTranscription() && !m_quitDeadline.hasExpired()) {
        QThread::msleep(10);
        deliver();
    }
    return m_manager.currentTranscript() != before;
}

void MeetingSaveHooks::askUntilSavedOrDismissed()
{
    while (m_context.hasChanges()) {
        const QString error = m_saveError.value_or(QStringLiteral("The store could not be written."));
        const QuitChoice choice = m_quitQuestion ? m_quitQuestion(error) : askWithDialog(error);
        if (m_quitHurried) {
            writeEmergencyFile();
            return;
        }
        if (choice == QuitChoice::quitAnyway) {
            Log::error(QStringLiteral("Quit with unsaved meetings: ") + error);
            return;
        }
        if (choice == QuitChoice::saveAsMarkdown) {
            if (writeMarkdownFile())
                return;
            continue;
        }
        MeetingPersister::saveChanges(m_manager, m_context);
    }
}

void MeetingSaveHooks::hurryQuit()
{
    if (!m_quitting)
        return;
    m_quitHurried = true;
    if (m_quitWait)
        m_quitWait->quit();
    if (m_quitDialog)
        m_quitDialog->reject();
}

QString MeetingSaveHooks::unsavedMarkdown() const
{
    QList<PersistentModel *> models = m_context.insertedModels() + m_context.changedModels();
    QString text;
    for (PersistentModel *model : std::as_const(models)) {
        auto *meeting = qobject_cast<MeetingSession *>(model);
        if (!meeting)
            continue;
        if (!text.isEmpty())
            text += QStringLiteral("\n\n---\n\n");
        text += QStringLiteral("# ") + meeting->title() + QStringLiteral("\n\n## Notes\n\n") + meeting->userNotes();
        if (meeting->finalSummary())
            text += QStringLiteral("\n\n## Summary\n\n") + *meeting->finalSummary();
        text += QStringLiteral("\n\n## Transcript\n\n") + meeting->transcript() + u'\n';
    }
    return text;
}

bool MeetingSaveHooks::writeMarkdownFile()
{
    const QString path = m_chooseMarkdownFile ? m_chooseMarkdownFile() : chooseFileWithDialog();
    if (path.isEmpty())
        return false;
    QFile file(path);
    // Meeting content: readable by the user alone from the first byte.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate, QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(unsavedMarkdown().toUtf8()) < 0 || !file.flush()) {
        Log::error(QStringLiteral("Could not write the meetings to ") + path + QStringLiteral(": ")
                   + file.errorString());
        return false;
    }
    return true;
}

MeetingSaveHooks::QuitChoice MeetingSaveHooks::askWithDialog(const QString &error)
{
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return QuitChoice::quitAnyway;
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Meeting Not Saved"),
                    QStringLiteral("Your meeting could not be saved."), QMessageBox::NoButton);
    box.setObjectName(QStringLiteral("unsavedAtQuitDialog"));
    box.setTextFormat(Qt::PlainText);
    setPlainInformativeText(box, error);
    QPushButton *retry = box.addButton(QStringLiteral("Try Again"), QMessageBox::AcceptRole);
    QPushButton *markdown = box.addButton(QStringLiteral("Save as Markdown…"), QMessageBox::ActionRole);
    QPushButton *quit = box.addButton(QStringLiteral("Quit Anyway"), QMessageBox::DestructiveRole);
    retry->setObjectName(QStringLiteral("retryButton"));
    markdown->setObjectName(QStringLiteral("saveAsMarkdownButton"));
    quit->setObjectName(QStringLiteral("quitAnywayButton"));
    box.setDefaultButton(retry);
    box.setEscapeButton(retry);
    m_quitDialog = &box;
    box.exec();
    if (box.clickedButton() == quit)
        return QuitChoice::quitAnyway;
    if (box.clickedButton() == markdown)
        return QuitChoice::saveAsMarkdown;
    return QuitChoice::retry;
}

QString MeetingSaveHooks::chooseFileWithDialog()
{
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return {};
    return QFileDialog::getSaveFileName(nullptr, QStringLiteral("Save Meeting as Markdown"),
                                        QDir::home().filePath(QStringLiteral("Meeting.md")),
                                        QStringLiteral("Markdown (*.md)"));
}
