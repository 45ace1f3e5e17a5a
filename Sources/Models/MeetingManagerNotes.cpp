// Stamped note lines, the debounced notes write and the crash backup of the transcript.

#include "Log.h"
#include "MeetingManagerPrivate.h"
#include "MeetingSession.h"
#include "UserDefaults.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

bool isLineBreak(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x000A && u <= 0x000D) || u == 0x0085 || u == 0x2028 || u == 0x2029;
}

bool isLineBlank(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QString trimBlanks(QStringView piece)
{
    qsizetype first = 0;
    qsizetype last = piece.size();
    while (first < last && isLineBlank(piece.at(first)))
        ++first;
    while (last > first && isLineBlank(piece.at(last - 1)))
        --last;
    return piece.sliced(first, last - first).toString();
}

} // namespace

QStringList MeetingManager::completedLines(const QString &text)
{
    QList<QStringView> pieces;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (isLineBreak(text.at(i))) {
            pieces.append(QStringView(text).sliced(start, i - start));
            start = i + 1;
        }
    }
    // The piece after the last line break is the line still being typed.
    QStringList lines;
    for (QStringView piece : pieces) {
        QString line = trimBlanks(piece);
        if (line.isEmpty() || line == u"-" || line == u"*")
            continue;
        lines.append(line);
    }
    return lines;
}

// The k-th copy of a line is stamped when the previous notes held fewer than k copies.
void MeetingManager::captureNewNotesWithTimestamp()
{
    if (!m_isRecording) {
        d->previousNotesContent = m_userNotes;
        return;
    }
    QHash<QString, int> previousCounts;
    for (const QString &line : completedLines(d->previousNotesContent))
        ++previousCounts[line];
    QHash<QString, int> seen;
    for (const QString &line : completedLines(m_userNotes)) {
        if (++seen[line] > previousCounts.value(line))
            addTimestampedNote(line);
    }
    d->previousNotesContent = m_userNotes;
}

void MeetingManager::addTimestampedNote(const QString &text)
{
    m_timestampedNotes.append(
        TimestampedNote{QUuid::createUuid(), text, d->clock.currentDateTime(), currentRecordingDuration()});
    d->markChanged(&MeetingManager::timestampedNotesChanged);
}

// Every set, equal or not, stamps completed lines and schedules the notes write.
void MeetingManager::setUserNotes(const QString &notes)
{
    Impl::Batch batch(*d);
    d->assign(m_userNotes, notes, &MeetingManager::userNotesChanged);
    d->scheduleNotesAutosave();
}

// Where the notes go is decided now: the meeting open now, or the backup when none is.
void MeetingManager::Impl::scheduleNotesAutosave()
{
    q.captureNewNotesWithTimestamp();
    notesAutosaveTask.reset();
    const QString notes = q.m_userNotes;
    std::optional<QPointer<MeetingSession>> meeting;
    if (currentMeeting)
        meeting = currentMeeting;
    notesAutosaveTargetsBackup = !meeting.has_value();
    QPointer<MeetingManager> self(&q);
    notesAutosaveTask = clock.schedule(kNotesAutosaveDelay, [self, notes, meeting] {
        if (self)
            self->d->persistNotes(notes, meeting);
    });
}

void MeetingManager::Impl::persistNotes(const QString &notes, const std::optional<QPointer<MeetingSession>> &meeting)
{
    notesAutosaveTargetsBackup = false;
    if (!meeting) {
        // A record created since holds these notes; writing the backup now would have the
        // next launch restore them as a second meeting.
        if (currentMeeting)
            return;
        if (!defaults.setString(kNotesBackupKey, notes))
            reportBackupFailure();
        return;
    }
    MeetingSession *record = meeting->data();
    if (!record)
        return;
    record->setUserNotes(notes);
    record->setUpdatedAt(clock.currentDateTime());
}

// A debounce that still writes at least every kTranscriptAutosaveMaxWait while changes
// go on, so steady partial results cannot hold the backup off for a whole meeting. Each
// change replaces the pending write, so the transcript read when it fires is the one of
// the last change.
void MeetingManager::Impl::scheduleTranscriptAutosave()
{
    transcriptAutosaveTask.reset();
    const auto now = clock.now();
    if (!firstUnsavedTranscriptChange)
        firstUnsavedTranscriptChange = now;
    const auto deadline = *firstUnsavedTranscriptChange + kTranscriptAutosaveMaxWait;
    const auto delay = std::max(Clock::Duration::zero(),
                                std::min<Clock::Duration>(kTranscriptAutosaveDelay, deadline - now));
    QPointer<MeetingManager> self(&q);
    transcriptAutosaveTask = clock.schedule(delay, [self] {
        if (!self)
            return;
        self->d->firstUnsavedTranscriptChange.reset();
        self->d->persistTranscript(self->m_currentTranscript);
    });
}

void MeetingManager::Impl::persistTranscript(const QString &transcript)
{
    if (currentMeeting || !q.m_isRecording)
        return;
    if (!defaults.setString(kTranscriptBackupKey, transcript)
        || !defaults.setDouble(kDurationBackupKey, q.currentRecordingDuration()))
        reportBackupFailure();
}

void MeetingManager::Impl::reportBackupFailure()
{
    Log::error(QStringLiteral("The crash backup could not be written to ") + defaults.filePath());
    Q_EMIT q.sessionBackupFailed();
}

void MeetingManager::clearSessionBackup()
{
    if (d->notesAutosaveTargetsBackup) {
        d->notesAutosaveTask.reset();
        d->notesAutosaveTargetsBackup = false;
    }
    d->defaults.remove(kNotesBackupKey);
    d->defaults.remove(kTranscriptBackupKey);
    d->defaults.remove(kDurationBackupKey);
}

namespace {

QJsonObject backupEntry(const MeetingManager::RecordBackup &backup)
{
    QJsonObject entry{
        {QStringLiteral("id"), backup.id.toString(QUuid::WithoutBraces)},
        {QStringLiteral("title"), backup.title},
        {QStringLiteral("createdAt"), backup.createdAt.toUTC().toString(Qt::ISODateWithMs)},
        {QStringLiteral("notes"), backup.notes},
        {QStringLiteral("transcript"), backup.transcript},
        {QStringLiteral("duration"), backup.duration},
        {QStringLiteral("finalSummary"), QJsonValue::Null},
    };
    if (backup.finalSummary && *backup.finalSummary)
        entry.insert(QStringLiteral("finalSummary"), **backup.finalSummary);
    if (backup.open)
        entry.insert(QStringLiteral("open"), true);
    return entry;
}

std::optional<MeetingManager::RecordBackup> backupFrom(const QJsonObject &entry)
{
    const QUuid id(entry.value(QStringLiteral("id")).toString());
    if (id.isNull())
        return std::nullopt;
    MeetingManager::RecordBackup backup{id, entry.value(QStringLiteral("notes")).toString(),
                                        entry.value(QStringLiteral("transcript")).toString(),
                                        entry.value(QStringLiteral("duration")).toDouble()};
    backup.title = entry.value(QStringLiteral("title")).toString();
    const QDateTime created = QDateTime::fromString(entry.value(QStringLiteral("createdAt")).toString(),
                                                    Qt::ISODateWithMs);
    if (created.isValid())
        backup.createdAt = created.toLocalTime();
    if (entry.contains(QStringLiteral("finalSummary"))) {
        const QJsonValue summary = entry.value(QStringLiteral("finalSummary"));
        backup.finalSummary = summary.isString() ? std::optional<QString>(summary.toString()) : std::nullopt;
    }
    backup.open = entry.value(QStringLiteral("open")).toBool();
    return backup;
}

} // namespace

bool MeetingManager::backUpMeetings(const QList<MeetingSession *> &meetings)
{
    QJsonArray entries;
    bool holdsOpenMeeting = false;
    for (MeetingSession *meeting : meetings) {
        RecordBackup backup{meeting->id(), meeting->userNotes(), meeting->transcript(), meeting->duration()};
        backup.title = meeting->title();
        backup.createdAt = meeting->createdAt();
        backup.finalSummary = meeting->finalSummary();
        if (meeting == currentMeeting()) {
            backup.notes = m_userNotes;
            backup.transcript = m_currentTranscript;
            backup.duration = currentRecordingDuration();
            backup.open = holdsOpenMeeting = true;
        }
        entries.append(backupEntry(backup));
    }
    UserDefaults &defaults = d->defaults;
    bool written = true;
    if (entries.isEmpty()) {
        written = !defaults.contains(kRecordBackupKey) || defaults.remove(kRecordBackupKey);
    } else {
        const QString text = QString::fromUtf8(QJsonDocument(entries).toJson(QJsonDocument::Compact));
        // Each write rewrites the defaults file: none when nothing changed.
        written = (defaults.contains(kRecordBackupKey) && defaults.stringForKey(kRecordBackupKey) == text)
                  || defaults.setString(kRecordBackupKey, text);
    }
    // The open record's backup holds all of a new recording's backup, which would come back
    // as a second meeting; removed only once the record's is written.
    for (const QString &key : {kNotesBackupKey, kTranscriptBackupKey, kDurationBackupKey}) {
        if (holdsOpenMeeting && written && defaults.contains(key))
            written = defaults.remove(key);
    }
    if (!written)
        d->reportBackupFailure();
    return written;
}

bool MeetingManager::settleRecordBackups(const QSet<QUuid> &meetingIds)
{
    UserDefaults &defaults = d->defaults;
    if (meetingIds.isEmpty() || !defaults.contains(kRecordBackupKey))
        return true;
    const QJsonDocument document = QJsonDocument::fromJson(defaults.stringForKey(kRecordBackupKey).toUtf8());
    const auto settled = [&meetingIds](const QJsonValue &entry) {
        return meetingIds.contains(QUuid(entry.toObject().value(QStringLiteral("id")).toString()));
    };
    // The entries left are kept as they were written, an earlier version's single one too.
    QJsonArray kept;
    if (document.isObject()) {
        if (!settled(document.object()))
            return true;
    } else {
        const QJsonArray entries = document.array();
        for (const QJsonValue &entry : entries) {
            if (!settled(entry))
                kept.append(entry);
        }
        if (kept.size() == entries.size())
            return true;
    }
    const bool written = kept.isEmpty() ? defaults.remove(kRecordBackupKey)
                                        : defaults.setString(
                                            kRecordBackupKey,
                                            QString::fromUtf8(QJsonDocument(kept).toJson(QJsonDocument::Compact)));
    if (!written)
        d->reportBackupFailure();
    return written;
}

QList<MeetingManager::RecordBackup> MeetingManager::recordBackups() const
{
    const QJsonDocument document = QJsonDocument::fromJson(d->defaults.stringForKey(kRecordBackupKey).toUtf8());
    // An earlier version kept the open meeting alone, as one object.
    const QJsonArray entries = document.isObject() ? QJsonArray{document.object()} : document.array();
    QList<RecordBackup> backups;
    for (const QJsonValue &entry : entries) {
        if (std::optional<RecordBackup> backup = backupFrom(entry.toObject()))
            backups.append(std::move(*backup));
    }
    if (document.isObject() && !backups.isEmpty())
        backups.first().open = true;
    return backups;
}
