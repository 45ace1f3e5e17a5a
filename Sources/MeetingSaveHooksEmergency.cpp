// The emergency file: what a quit nobody could answer failed to store, and its recovery.

#include "AppPaths.h"
#include "Log.h"
#include "MeetingManager.h"
#include "MeetingSaveHooks.h"
#include "MeetingSession.h"
#include "ModelContext.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Shared by writeEmergencyFile and recoverEmergencyFiles. A file whose array sits under another
// key reads as holding no meetings, so changing this text needs a way to read files already on
// disk.
const QString kMeetings = QStringLiteral("meetings");

// Takes the whole record, not just its changed fields, so recovery can rebuild a meeting the store
// has never seen. Times go out in UTC with milliseconds, so they name the same instant if the next
// run uses another time zone.
QJsonObject toJson(const MeetingSession &meeting)
{
    QJsonObject object{
        {QStringLiteral("id"), meeting.id().toString(QUuid::WithoutBraces)},
        {QStringLiteral("title"), meeting.title()},
        {QStringLiteral("createdAt"), meeting.createdAt().toUTC().toString(Qt::ISODateWithMs)},
        {QStringLiteral("updatedAt"), meeting.updatedAt().toUTC().toString(Qt::ISODateWithMs)},
        {QStringLiteral("transcript"), meeting.transcript()},
        {QStringLiteral("userNotes"), meeting.userNotes()},
        {QStringLiteral("duration"), meeting.duration()},
    };
    // The key is left out when there is no summary; applyTo turns the missing key back into
    // nullopt, which keeps "none" distinct from an empty summary.
    if (meeting.finalSummary())
        object.insert(QStringLiteral("finalSummary"), *meeting.finalSummary());
    return object;
}

// Overwrites the meeting with the file's state. The id and createdAt are not handled here, since
// recoverEmergencyFiles needs them earlier, to find or recreate the record. A missing title keeps
// the current one; a missing transcript or notes become empty and a missing duration becomes 0.
void applyTo(MeetingSession &meeting, const QJsonObject &object)
{
    meeting.setTitle(object.value(QStringLiteral("title")).toString(meeting.title()));
    meeting.setTranscript(object.value(QStringLiteral("transcript")).toString());
    meeting.setUserNotes(object.value(QStringLiteral("userNotes")).toString());
    const QJsonValue summary = object.value(QStringLiteral("finalSummary"));
    meeting.setFinalSummary(summary.isString() ? std::optional<QString>(summary.toString()) : std::nullopt);
    meeting.setDuration(object.value(QStringLiteral("duration")).toDouble());
    const QDateTime updated = QDateTime::fromString(object.value(QStringLiteral("updatedAt")).toString(),
                                                    Qt::ISODateWithMs);
    // Set last, so the file's time stands whatever the setters above do to it. An unreadable time
    // becomes the present one.
    meeting.setUpdatedAt(updated.isValid() ? updated.toLocalTime() : QDateTime::currentDateTime());
}

// Owner-only from its first byte, complete or absent: written beside, then renamed.
bool writePrivateFile(const QString &path, const QByteArray &contents)
{
    // The partial file lies in the target's own folder because rename replaces a file in one step
    // only within a single file system.
    const QByteArray part = QFile::encodeName(path + QStringLiteral(".part"));
    const int fd = ::open(part.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The mode given to open counts only when the file is created; a .part left by an interrupted
    // write would keep its old permissions without this.
    bool ok = ::fchmod(fd, 0600) == 0;
    qsizetype done = 0;
    // One write may take only part of the data. With 10000 bytes of which the first call takes
    // 4096, the next starts at offset 4096 and asks for 5904.
    while (ok && done < contents.size()) {
        const ssize_t written = ::write(fd, contents.constData() + done, size_t(contents.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        ok = written > 0;
        done += ok ? written : 0;
    }
    // The data must reach the disk before the rename gives it the final name. The calls stand left
    // of "&& ok" so that they run after a failed write too; otherwise the descriptor would leak.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(part.constData(), QFile::encodeName(path).constData()) == 0)
        return true;
    ::unlink(part.constData());
    return false;
}
} // namespace

// In order of preference. This initializes m_emergencyFolders, so the application name is read
// when the hooks are constructed, and setting it later does not move the last folder.
QStringList MeetingSaveHooks::defaultEmergencyFolders()
{
    return {AppPaths::applicationSupportDirectory(), AppPaths::configDirectory(),
            QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QLatin1Char('/')
                + QCoreApplication::applicationName()};
}

// True means nothing is left without a copy: either a file was written or no meeting was unsaved.
// False means every folder failed.
bool MeetingSaveHooks::writeEmergencyFile()
{
    QJsonArray meetings;
    const QList<PersistentModel *> unsaved = m_context.insertedModels() + m_context.changedModels();
    for (PersistentModel *model : unsaved) {
        if (auto *meeting = qobject_cast<MeetingSession *>(model))
            meetings.append(toJson(*meeting));
    }
    if (meetings.isEmpty())
        return true;
    const QByteArray contents = QJsonDocument(QJsonObject{{kMeetings, meetings}}).toJson(QJsonDocument::Compact);
    // One file per run, replaced by each later write of the same run.
    const QString name =
        kEmergencyFilePrefix
        + QStringLiteral("%1-%2.json").arg(QDateTime::currentMSecsSinceEpoch()).arg(QCoreApplication::applicationPid());
    for (const QString &folder : std::as_const(m_emergencyFolders)) {
        if (folder.isEmpty() || !AppPaths::makePrivateFolder(folder))
            continue;
        const QString path = QDir(folder).filePath(name);
        if (!writePrivateFile(path, contents))
            continue;
        // The name carries the current time, so a second write normally gets a new path. The
        // earlier file goes only after the new one is complete, so one whole copy exists
        // throughout.
        if (!m_emergencyFile.isEmpty() && m_emergencyFile != path)
            QFile::remove(m_emergencyFile);
        m_emergencyFile = path;
        Log::error(QStringLiteral("The store refused %1 meeting(s); kept in %2 until the next start stores them")
                       .arg(meetings.size())
                       .arg(path));
        // The file holds every refused meeting whole: their backups would only repeat it.
        m_manager.clearSessionBackup();
        // Recovery skips ids that have a record backup, so one left here would make the next start
        // pass over the same meeting in this file.
        m_manager.backUpMeetings({});
        return true;
    }
    Log::error(
        QStringLiteral("No application folder takes the emergency file: %1 meeting(s) are lost").arg(meetings.size()));
    return false;
}

void MeetingSaveHooks::recoverEmergencyFiles()
{
    // Sorted below by file name as text. That matches time order because the leading milliseconds
    // all have 13 digits: 1700000000000-95 comes before 1700000000001-7, whatever the process ids.
    QStringList files;
    for (const QString &folder : std::as_const(m_emergencyFolders)) {
        const QDir dir(folder);
        for (const QString &name :
             dir.entryList({kEmergencyFilePrefix + QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
            const QString path = dir.filePath(name);
            // Leaves out this run's own file and those already read, so a repeated call does not
            // put older text over later edits.
            if (path != m_emergencyFile && !m_recoveredFiles.contains(path))
                files.append(path);
        }
    }
    if (files.isEmpty())
        return;
    // Oldest first, whatever folder took them: a later file holds the later state. The names
    // differ only in the time and the process id.
    std::sort(files.begin(), files.end(),
              [](const QString &a, const QString &b) { return QFileInfo(a).fileName() < QFileInfo(b).fileName(); });
    QHash<QUuid, MeetingSession *> stored;
    for (MeetingSession *meeting : m_context.fetch<MeetingSession>())
        stored.insert(meeting->id(), meeting);
    // A crash backup holds such a meeting as a later run left it (writing a file clears the
    // backup), and storing the file's older state here would settle that backup away.
    QSet<QUuid> backedUp;
    for (const MeetingManager::RecordBackup &backup : m_manager.recordBackups())
        backedUp.insert(backup.id);
    for (const QString &path : std::as_const(files)) {
        QFile file(path);
        QJsonParseError error{};
        const QJsonDocument document = file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll(), &error)
                                                                      : QJsonDocument();
        // A file that did not open and one that did not parse both end up here. Neither joins
        // m_recoveredFiles, so neither is deleted.
        if (!document.isObject()) {
            Log::error(QStringLiteral("Emergency file %1 cannot be read; it is left as it is").arg(path));
            continue;
        }
        for (const QJsonValue &value : document.object().value(kMeetings).toArray()) {
            const QJsonObject object = value.toObject();
            const QUuid id(object.value(QStringLiteral("id")).toString());
            if (backedUp.contains(id))
                continue;
            MeetingSession *meeting = stored.value(id);
            if (!meeting) {
                // Made again as it was made: a later file of the same meeting (a run that
                // could not store it either) finds it here, and the sidebar dates it right.
                const QDateTime created = QDateTime::fromString(object.value(QStringLiteral("createdAt")).toString(),
                                                                Qt::ISODateWithMs);
                meeting = MeetingSession::recreated(id, created.toLocalTime(),
                                                    object.value(QStringLiteral("title")).toString());
                m_context.insert(meeting);
                // Without this entry, a later file with the same id would create a second record
                // instead of updating this one.
                stored.insert(meeting->id(), meeting);
            }
            applyTo(*meeting, object);
        }
        // Also reached when each meeting in the file was skipped for its backup; the file is then
        // removed with the others.
        m_recoveredFiles.append(path);
    }
    // A failure is retried like any other; the files go once the store holds them.
    if (const StoreResult saved = m_context.save())
        removeStoredEmergencyFiles();
    else
        Log::error(QStringLiteral("The meetings of an emergency file could not be stored yet: ") + saved.error);
}

void MeetingSaveHooks::removeStoredEmergencyFiles()
{
    // While anything is unsaved, the files may be the only lasting copy, so they all stay until a
    // call finds no pending changes.
    if (m_context.hasChanges())
        return;
    for (const QString &path : std::as_const(m_recoveredFiles))
        QFile::remove(path);
    m_recoveredFiles.clear();
    if (!m_emergencyFile.isEmpty()) {
        QFile::remove(m_emergencyFile);
        m_emergencyFile.clear();
    }
}
