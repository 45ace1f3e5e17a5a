#pragma once

#include "MeetingSession.h"

#include <QHash>
#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QUuid>
#include <QWidget>

class MeetingListModel;
class MeetingManager;
class MeetingRowView;
class ModelContext;
class QAbstractButton;
class QLabel;
class QVBoxLayout;

// The content of the main window's sidebar card: the stored meetings newest first, a row
// for the current meeting while it is recorded or has a transcript not yet stored, and the
// "New Meeting" button (or, in edit mode with meetings checked, the batch-delete button).
//
// It keeps no meeting data: the list is one MeetingListModel over the store's context,
// the current meeting is the manager's, and every action goes through MeetingManager,
// MeetingPersister or the context. What it keeps is view state: the meeting it treats as
// open (following the manager's currentMeeting from its next change on), the checked
// meetings, edit mode and the pending confirmations. GUI thread only.
class MeetingSidebarView : public QWidget
{
    Q_OBJECT

public:
    // Both must outlive the view.
    MeetingSidebarView(MeetingManager &meetingManager, ModelContext &modelContext, QWidget *parent = nullptr);
    ~MeetingSidebarView() override;

    void selectMeeting(MeetingSession *meeting);
    void toggleSelection(MeetingSession *meeting);
    // Asks for confirmation of deleting one meeting; nothing goes before "Delete".
    void requestDelete(MeetingSession *meeting);
    void deleteMeeting(MeetingSession *meeting);
    void deleteSelectedMeetings();
    // "New Meeting": stores the current meeting, then starts a new one.
    void newMeeting();
    void setEditMode(bool editMode);

    MeetingSession *selectedMeeting() const { return m_selectedMeeting; }
    bool isEditMode() const { return m_isEditMode; }
    QSet<QUuid> selectedMeetingIDs() const { return m_selectedMeetingIDs; }

    MeetingListModel *model() const { return m_model; }
    // The rows in list order.
    QList<MeetingRowView *> rows() const;
    MeetingRowView *rowFor(const MeetingSession *meeting) const;

    QWidget *currentMeetingRow() const { return m_currentRow; }
    QLabel *currentMeetingTitle() const { return m_currentTitle; }
    QLabel *currentMeetingClock() const { return m_currentClock; }
    QAbstractButton *saveButton() const { return m_saveButton; }
    QLabel *countBadge() const { return m_countBadge; }
    QLabel *selectionCountLabel() const { return m_selectionCount; }
    QAbstractButton *editButton() const { return m_editButton; }
    QAbstractButton *newMeetingButton() const { return m_newButton; }
    QAbstractButton *deleteSelectedButton() const { return m_deleteButton; }
    // The confirmation on screen, or null.
    QMessageBox *deleteConfirmation() const { return m_deleteAlert; }
    QMessageBox *batchDeleteConfirmation() const { return m_batchAlert; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setSelectedMeeting(MeetingSession *meeting);
    void addRow(int row);
    void removeRows(int first, int last);
    void rebuildRows();
    void refreshHeader();
    void refreshRows();
    void refreshCurrentMeetingRow();
    void refreshFooter();
    // Saves the deletions; on failure logs, brings the records back and reads the store
    // again, so the list shows what the store holds.
    void saveDeletions(const QList<MeetingSession *> &deleted);
    void showBatchDeleteConfirmation();

    MeetingManager &m_manager;
    ModelContext &m_context;
    MeetingListModel *m_model = nullptr;

    QPointer<MeetingSession> m_selectedMeeting;
    bool m_isEditMode = false;
    QSet<QUuid> m_selectedMeetingIDs;
    bool m_isHoveringCurrentMeeting = false;
    QPointer<MeetingSession> m_meetingToDelete;

    QList<MeetingRowView *> m_rows;
    QVBoxLayout *m_listLayout = nullptr;
    QLabel *m_countBadge = nullptr;
    QLabel *m_selectionCount = nullptr;
    QAbstractButton *m_editButton = nullptr;
    QWidget *m_currentRow = nullptr;
    QWidget *m_recordingDot = nullptr;
    QWidget *m_currentIcon = nullptr;
    QLabel *m_currentTitle = nullptr;
    QLabel *m_currentDate = nullptr;
    QLabel *m_currentClock = nullptr;
    QAbstractButton *m_saveButton = nullptr;
    QAbstractButton *m_newButton = nullptr;
    QAbstractButton *m_deleteButton = nullptr;
    QPointer<QMessageBox> m_deleteAlert;
    QPointer<QMessageBox> m_batchAlert;
};
