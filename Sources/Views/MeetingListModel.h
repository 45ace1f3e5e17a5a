#pragma once

#include <QAbstractListModel>
#include <QList>

class MeetingSession;
class ModelContext;
class PersistentModel;

// Every meeting of the store's context, newest first by createdAt, as one list model. It
// follows the context's insertions, removals and changes row by row (a change of a record
// is a dataChanged of its row, never a rebuild); reload() reads the store again.
// GUI thread only; the records belong to the context.
class MeetingListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role { MeetingRole = Qt::UserRole + 1, IdRole, CreatedAtRole, DurationRole };

    explicit MeetingListModel(ModelContext &context, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    QList<MeetingSession *> meetings() const { return m_meetings; }
    MeetingSession *meetingAt(int row) const { return m_meetings.value(row); }
    int rowOf(const MeetingSession *meeting) const;

    // Reads every live record again (a failed read logs and leaves the list empty).
    void reload();

private:
    void inserted(PersistentModel *object);
    void removed(PersistentModel *object);
    void changed(PersistentModel *object);
    // Where a record goes so the list stays newest first (equal dates: the later record first).
    int insertionRow(const MeetingSession *meeting) const;

    ModelContext &m_context;
    QList<MeetingSession *> m_meetings;
};
