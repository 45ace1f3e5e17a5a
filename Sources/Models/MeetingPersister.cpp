#include "MeetingPersister.h"

#include "Log.h"
#include "MeetingManager.h"
#include "MeetingSession.h"
#include "ModelContext.h"

#include <QLocale>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

namespace MeetingPersister {

namespace {
constexpr int kMaxTitleCharacters = 50;

bool isLineBreak(QChar c)
{
    switch (c.unicode()) {
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0085:
    case 0x2028:
    case 0x2029: return true;
    default: return false;
    }
}

// Characters as the user sees them: a letter with its combining marks counts once.
int graphemeCount(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

// Set on a record whose save has not yet succeeded since it was created: the crash
// backup stays until one does.
constexpr char kBackupPendingProperty[] = "corvelCrashBackupPending";

bool save(ModelContext &context)
{
    const StoreResult saved = context.save();
    if (!saved)
        Log::error(QStringLiteral("MeetingPersister save failed: ") + saved.error);
    return saved.ok();
}

std::optional<QString> storedSummary(const QString &summary)
{
    return summary.isEmpty() ? std::nullopt : std::optional<QString>(summary);
}

// Every meeting with changes the store has not taken yet.
QList<MeetingSession *> unsavedMeetings(const ModelContext &context)
{
    QList<MeetingSession *> meetings;
    for (PersistentModel *model : context.insertedModels() + context.changedModels()) {
        auto *meeting = qobject_cast<MeetingSession *>(model);
        if (meeting && !meeting->isDeleted() && !meetings.contains(meeting))
            meetings.append(meeting);
    }
    return meetings;
}

// A saved record takes its crash backup away; while the store refuses meetings, the backup
// holds each of them as it stands, so a crash loses nothing typed since the store began
// failing, in the open meeting or in one left while it failed.
void settleBackup(MeetingManager &manager, ModelContext &context, MeetingSession *meeting, bool saved)
{
    if (saved && meeting && meeting->property(kBackupPendingProperty).toBool()) {
        meeting->setProperty(kBackupPendingProperty, QVariant());
        manager.clearSessionBackup();
    }
    const QList<MeetingSession *> unsaved = unsavedMeetings(context);
    if (!manager.backUpMeetings(unsaved) || saved)
        return;
    if (meeting && meeting == manager.currentMeeting() && unsaved.contains(meeting))
        meeting->setProperty(kBackupPendingProperty, true);
}

void createMeeting(MeetingManager &manager, ModelContext &context)
{
    // The running clock: a meeting saved while it records must not keep a length of 0.
    auto *meeting = new MeetingSession(generateTitle(manager), manager.currentTranscript(), manager.userNotes(),
                                       storedSummary(manager.finalSummary()), manager.currentRecordingDuration());
    context.insert(meeting);
    meeting->setProperty(kBackupPendingProperty, true);
    const bool saved = save(context);
    manager.setCurrentMeeting(meeting);
    settleBackup(manager, context, meeting, saved);
}
} // namespace

QString dateTitle(const QDateTime &now)
{
    const QLocale locale;
    return QStringLiteral("Meeting ") + locale.toString(now.date(), QLocale::ShortFormat) + QStringLiteral(", ")
           + locale.toString(now.time(), QLocale::ShortFormat);
}

QString titleForNotes(const QString &userNotes, const QDateTime &now)
{
    const QString notes = userNotes.trimmed();
    if (!notes.isEmpty()) {
        qsizetype end = 0;
        while (end < notes.size() && !isLineBreak(notes.at(end)))
            ++end;
        static const QRegularExpression heading(QStringLiteral("^#+\\s*"),
                                                QRegularExpression::UseUnicodePropertiesOption);
        const QString line = notes.first(end).remove(heading).trimmed();
        if (!line.isEmpty() && graphemeCount(line) <= kMaxTitleCharacters)
            return line;
    }
    return dateTitle(now);
}

QString generateTitle(MeetingManager &manager)
{
    return titleForNotes(manager.userNotes(), QDateTime::currentDateTime());
}

void saveOrCreate(MeetingManager &manager, ModelContext &context)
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

void syncLoadedMeeting(MeetingManager &manager, ModelContext &context)
{
    MeetingSession *meeting = manager.currentMeeting();
    if (!meeting)
        return;
    copyIntoLoadedMeeting(manager);
    meeting->setUpdatedAt(QDateTime::currentDateTime()); // also when no text changed
    settleBackup(manager, context, meeting, save(context));
}

void copyIntoLoadedMeeting(MeetingManager &manager)
{
    MeetingSession *meeting = manager.currentMeeting();
    if (!meeting)
        return;
    const QVariantList before = meeting->storedValues();
    meeting->setTranscript(manager.currentTranscript());
    meeting->setUserNotes(manager.userNotes());
    meeting->setFinalSummary(storedSummary(manager.finalSummary()));
    // While it records, and at its stop, the record follows the recording's length; a
    // meeting opened from the store reports its own stored length here.
    meeting->setDuration(manager.currentRecordingDuration());
    if (meeting->storedValues() != before)
        meeting->setUpdatedAt(QDateTime::currentDateTime());
}

void markBackupPending(MeetingSession *meeting)
{
    meeting->setProperty(kBackupPendingProperty, true);
}

void rename(MeetingSession *meeting, const QString &newTitle, ModelContext &context)
{
    const QString title = newTitle.trimmed();
    if (!meeting || title.isEmpty())
        return;
    meeting->setTitle(title);
    meeting->setUpdatedAt(QDateTime::currentDateTime());
    save(context);
}

bool saveChanges(MeetingManager &manager, ModelContext &context)
{
    copyIntoLoadedMeeting(manager);
    if (!context.hasChanges())
        return true;
    const bool saved = save(context);
    settleBackup(manager, context, manager.currentMeeting(), saved);
    return saved;
}

} // namespace MeetingPersister
