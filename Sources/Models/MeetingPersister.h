#pragma once

#include <QDateTime>
#include <QString>

class MeetingManager;
class MeetingSession;
class ModelContext;

// Turns the meeting manager's current state into stored meeting records. Stateless; every
// operation runs on the GUI thread with the store's main context. Save failures are logged;
// the context reports them (saveFailed) to the save hooks, which show them and retry, and
// the changes stay pending in the context for the next save.
//
// The crash backup is cleared only once the record has really been saved: a record whose
// first save failed keeps the backup until a later save of it succeeds. While saves of the
// open record fail, each failed save writes that record's texts into the backup.
// Every save of the context that succeeds, whoever made it, takes the backup of the
// meetings it wrote away (keepBackupInStep), deleted ones included.
namespace MeetingPersister {

void saveOrCreate(MeetingManager &manager, ModelContext &context);
void syncLoadedMeeting(MeetingManager &manager, ModelContext &context);
// The copying half of syncLoadedMeeting: the record in memory takes the manager's texts and
// length, and moves its updatedAt when any of them changed; nothing is written to the file.
void copyIntoLoadedMeeting(MeetingManager &manager);
void rename(MeetingSession *meeting, const QString &newTitle, ModelContext &context);
QString generateTitle(MeetingManager &manager);
// Copies into the open record, then saves whatever the context holds unsaved (logging a
// failure, clearing the crash backup once the open record is stored); true when all is stored.
bool saveChanges(MeetingManager &manager, ModelContext &context);
// The record holds what a crash backup restored: its next successful save clears the backup.
void markBackupPending(MeetingSession *meeting);
// From now on, as long as both live, each save of the context that succeeds removes the
// crash backup of the meetings it wrote or deleted, and that of a new meeting once its
// record is stored. Once per manager and context; later calls do nothing.
void keepBackupInStep(MeetingManager &manager, ModelContext &context);

// The title rule on the notes text: the first line without its leading "#" run, when it
// has 1 to 50 user-visible characters; otherwise "Meeting " and the date and time of now.
QString titleForNotes(const QString &userNotes, const QDateTime &now);
// "Meeting " followed by the short numeric date and short time in the user's locale.
QString dateTitle(const QDateTime &now);

} // namespace MeetingPersister
