#include "MeetingPersister.h"

#include "Log.h"
#include "MeetingManager.h"
#include "MeetingSession.h"
#include "ModelContext.h"

#include <QLocale>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QTextBoundaryFinder>

#include <utility>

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

// Follows one context for the manager: the meetings changed, inserted or removed since the
// context's last successful save. Whoever saves it (the persister, the sidebar's deletion, a
// recovery at start), a save that succeeds has written all of them, and their crash backup
// goes; so it does whenever the context holds nothing unsaved any more. Entries of other
// meetings stay, such as those of an earlier run not restored yet.
class BackupSettler final : public QObject
{
public:
    BackupSettler(MeetingManager &manager, ModelContext &context)
        : QObject(&manager)
        , m_manager(manager)
        , m_context(&context)
    {
        for (PersistentModel *model : context.insertedModels() + context.changedModels() + context.deletedModels())
            follow(model);
        connect(&context, &ModelContext::objectInserted, this, &BackupSettler::follow);
        connect(&context, &ModelContext::objectChanged, this, &BackupSettler::follow);
        // A meeting the store never took just disappears: when nothing is left to save, no
        // save will come to settle it.
        connect(&context, &ModelContext::objectRemoved, this, [this](PersistentModel *model) {
            follow(model);
            if (!m_context->hasChanges())
                settle();
        });
        connect(&context, &ModelContext::didSave, this, &BackupSettler::settle);
        connect(&context, &QObject::destroyed, this, &QObject::deleteLater);
    }

    const ModelContext *context() const { return m_context; }

private:
    // The context owns its meetings until it is destroyed, removed ones included.
    void follow(PersistentModel *model)
    {
        if (auto *meeting = qobject_cast<MeetingSession *>(model))
            m_unsaved.insert(meeting);
    }

    void settle()
    {
        QSet<QUuid> stored;
        bool newMeetingStored = false;
        for (MeetingSession *meeting : std::exchange(m_unsaved, {})) {
            stored.insert(meeting->id());
            if (meeting->property(kBackupPendingProperty).toBool()) {
                meeting->setProperty(kBackupPendingProperty, QVariant());
                newMeetingStored = true;
            }
        }
        if (newMeetingStored)
            m_manager.clearSessionBackup();
        m_manager.settleRecordBackups(stored);
    }

    MeetingManager &m_manager;
    QPointer<ModelContext> m_context;
    QSet<MeetingSession *> m_unsaved;
};

// While the store refuses meetings, the backup holds each of them as it stands, so a crash
// loses nothing typed since the store began failing, in the open meeting or in one left
// while it failed.
void backUpRefused(MeetingManager &manager, ModelContext &context, MeetingSession *meeting)
{
    const QList<MeetingSession *> unsaved = unsavedMeetings(context);
    if (manager.backUpMeetings(unsaved) && meeting && meeting == manager.currentMeeting() && unsaved.contains(meeting))
        meeting->setProperty(kBackupPendingProperty, true);
}

// A save that succeeds is settled by the BackupSettler.
bool saveAndBackUp(MeetingManager &manager, ModelContext &context, MeetingSession *meeting)
{
    keepBackupInStep(manager, context);
    const bool saved = save(context);
    if (!saved)
        backUpRefused(manager, context, meeting);
    return saved;
}

void createMeeting(MeetingManager &manager, ModelContext &context)
{
    // The running clock: a meeting saved while it records must not keep a length of 0.
    auto *meeting = new MeetingSession(generateTitle(manager), manager.currentTranscript(), manager.userNotes(),
                                       storedSummary(manager.finalSummary()), manager.currentRecordingDuration());
    keepBackupInStep(manager, context);
    context.insert(meeting);
    meeting->setProperty(kBackupPendingProperty, true);
    const bool saved = save(context);
    manager.setCurrentMeeting(meeting);
    if (!saved)
        backUpRefused(manager, context, meeting);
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
    saveAndBackUp(manager, context, meeting);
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
    return saveAndBackUp(manager, context, manager.currentMeeting());
}

void keepBackupInStep(MeetingManager &manager, ModelContext &context)
{
    for (QObject *child : manager.children()) {
        if (auto *settler = dynamic_cast<BackupSettler *>(child); settler && settler->context() == &context)
            return;
    }
    new BackupSettler(manager, context);
}

} // namespace MeetingPersister
