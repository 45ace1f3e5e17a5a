#pragma once

#include "Log.h"
#include "MeetingSession.h"
#include "ModelContext.h"

#include <QDateTime>
#include <QString>

#include <optional>

class MeetingManager;

// Turns the meeting manager's current state into stored meeting records. Stateless; every
// operation runs on the GUI thread with the store's main context. Save failures are logged
// and otherwise not reported; the changes stay pending in the context for the next save.
//
// The crash backup is cleared only once the record has really been saved: a record whose
// first save failed keeps the backup until a later save of it succeeds.
namespace MeetingPersister {

void saveOrCreate(MeetingManager &manager, ModelContext &context);
void syncLoadedMeeting(MeetingManager &manager, ModelContext &context);
void rename(MeetingSession *meeting, const QString &newTitle, ModelContext &context);
QString generateTitle(MeetingManager &manager);

// The title rule on the notes text: the first line without its leading "#" run, when it
// has 1 to 50 user-visible characters; otherwise "Meeting " and the date and time of now.
QString titleForNotes(const QString &userNotes, const QDateTime &now);
// "Meeting " followed by the short numeric date and short time in the user's locale.
QString dateTitle(const QDateTime &now);

namespace detail {

// Dynamic property set on a record whose save has not yet succeeded since it was created.
inline constexpr char kBackupPendingProperty[] = "corvelCrashBackupPending";

bool save(ModelContext &context);

// The operations over any manager-shaped type, so they can be tested without a recording.
template<typename Manager>
void clearBackupIfSaved(Manager &manager, MeetingSession *meeting, bool saved)
{
    if (saved && meeting->property(kBackupPendingProperty).toBool()) {
        meeting->setProperty(kBackupPendingProperty, QVariant());
        manager.clearSessionBackup();
    }
}

template<typename Manager>
void syncLoadedMeeting(Manager &manager, ModelContext &context)
{
    MeetingSession *meeting = manager.currentMeeting();
    if (!meeting)
        return;
    meeting->setTranscript(manager.currentTranscript());
    meeting->setUserNotes(manager.userNotes());
    const QString summary = manager.finalSummary();
    meeting->setFinalSummary(summary.isEmpty() ? std::nullopt : std::optional<QString>(summary));
    meeting->setUpdatedAt(QDateTime::currentDateTime());
    clearBackupIfSaved(manager, meeting, save(context));
}

template<typename Manager>
void createMeeting(Manager &manager, ModelContext &context)
{
    const QString title = titleForNotes(manager.userNotes(), QDateTime::currentDateTime());
    const QString summary = manager.finalSummary();
    auto *meeting = new MeetingSession(title, manager.currentTranscript(), manager.userNotes(),
                                       summary.isEmpty() ? std::nullopt : std::optional<QString>(summary),
                                       manager.recordingDuration());
    context.insert(meeting);
    meeting->setProperty(kBackupPendingProperty, true);
    const bool saved = save(context);
    manager.setCurrentMeeting(meeting);
    clearBackupIfSaved(manager, meeting, saved);
}

template<typename Manager>
void saveOrCreate(Manager &manager, ModelContext &context)
{
    if (manager.currentMeeting()) {
        syncLoadedMeeting(manager, context);
        return;
    }
    // Raw texts: notes of blanks only still count as content; a summary alone does not.
    if (manager.currentTranscript().isEmpty() && manager.userNotes().isEmpty())
        return;
    createMeeting(manager, context);
}

} // namespace detail
} // namespace MeetingPersister
