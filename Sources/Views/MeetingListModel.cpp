/*
 * Keeps a sorted list of record pointers in step with a model context. The constructor connects
 * the context's three signals and then loads the list; after that, each slot handles one record
 * and wraps its edit in the matching begin and end calls, so attached views keep valid rows. The
 * full sort and the single insertions share one comparison, which is what lets a binary search
 * find a new record's row.
 */
#include "MeetingListModel.h"

#include "Log.h"
#include "MeetingSession.h"
#include "ModelContext.h"

#include <algorithm>

namespace {

bool newerFirst(const MeetingSession *a, const MeetingSession *b)
{
    // Equal dates fall through to the key, so the order doesn't depend on how records arrive: with
    // the same date, key 9 comes before key 7.
    if (a->createdAt() != b->createdAt())
        return a->createdAt() > b->createdAt();
    return a->persistentModelID().primaryKey > b->persistentModelID().primaryKey;
}

} // namespace

MeetingListModel::MeetingListModel(ModelContext &context, QObject *parent)
    : QAbstractListModel(parent)
    , m_context(context)
{
    connect(&context, &ModelContext::objectInserted, this, &MeetingListModel::inserted);
    connect(&context, &ModelContext::objectRemoved, this, &MeetingListModel::removed);
    connect(&context, &ModelContext::objectChanged, this, &MeetingListModel::changed);
    reload();
}

int MeetingListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_meetings.size());
}

QVariant MeetingListModel::data(const QModelIndex &index, int role) const
{
    // An invalid index has row -1, for which the lookup gives null instead of reading outside the
    // list.
    const MeetingSession *meeting = meetingAt(index.row());
    if (!index.isValid() || !meeting)
        return {};
    switch (role) {
    case Qt::DisplayRole: return meeting->title();
    case MeetingRole: return QVariant::fromValue(const_cast<MeetingSession *>(meeting));
    case IdRole: return meeting->id();
    case CreatedAtRole: return meeting->createdAt();
    case DurationRole: return meeting->duration();
    default: return {};
    }
}

QHash<int, QByteArray> MeetingListModel::roleNames() const
{
    return {{Qt::DisplayRole, "title"},
            {MeetingRole, "meeting"},
            {IdRole, "id"},
            {CreatedAtRole, "createdAt"},
            {DurationRole, "duration"}};
}

int MeetingListModel::rowOf(const MeetingSession *meeting) const
{
    return int(m_meetings.indexOf(const_cast<MeetingSession *>(meeting)));
}

void MeetingListModel::reload()
{
    QString error;
    QList<MeetingSession *> meetings = m_context.fetch<MeetingSession>(&error);
    if (!error.isEmpty())
        Log::error(QStringLiteral("Reading the meetings failed: ") + error);
    std::sort(meetings.begin(), meetings.end(), newerFirst);
    beginResetModel();
    m_meetings = meetings;
    endResetModel();
}

int MeetingListModel::insertionRow(const MeetingSession *meeting) const
{
    // Finds the first row whose record is not newer: with dates 5, 3, 1 in the list, a record
    // dated 4 gets row 1, and one older than all goes at the end.
    return int(std::lower_bound(m_meetings.begin(), m_meetings.end(), meeting, newerFirst) - m_meetings.begin());
}

void MeetingListModel::inserted(PersistentModel *object)
{
    auto *meeting = qobject_cast<MeetingSession *>(object);
    // A record that is already listed must not get a second row.
    if (!meeting || m_meetings.contains(meeting))
        return;
    const int row = insertionRow(meeting);
    beginInsertRows({}, row, row);
    m_meetings.insert(row, meeting);
    endInsertRows();
}

void MeetingListModel::removed(PersistentModel *object)
{
    // An object of another type casts to null, which isn't found, so the row is -1 and nothing is
    // removed.
    const int row = int(m_meetings.indexOf(qobject_cast<MeetingSession *>(object)));
    if (row < 0)
        return;
    beginRemoveRows({}, row, row);
    m_meetings.removeAt(row);
    endRemoveRows();
}

void MeetingListModel::changed(PersistentModel *object)
{
    const int row = int(m_meetings.indexOf(qobject_cast<MeetingSession *>(object)));
    // No roles are named, so views treat everything in the row as changed.
    if (row >= 0)
        Q_EMIT dataChanged(index(row), index(row));
}
