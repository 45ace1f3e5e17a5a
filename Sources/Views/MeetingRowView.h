#pragma once

#include "MeetingSession.h"

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>

class CorvelSymbolButton;
class CorvelSymbolView;
class QLabel;
class QLineEdit;

// One stored meeting in the sidebar list: an icon (a check box in edit mode), the title
// with the day of creation and the compact duration beneath it, and, while hovered outside
// edit mode, rename and delete actions. Renaming happens in place: the title becomes a
// field that commits on Return or focus loss and cancels on Escape.
//
// The row changes no data; it reports the user's choice through its signals. It follows
// its record's title, date and duration as they change. Titles are shown as plain text.
class MeetingRowView : public QWidget
{
    Q_OBJECT

public:
    explicit MeetingRowView(MeetingSession *meeting, QWidget *parent = nullptr);

    MeetingSession *meeting() const { return m_meeting; }

    bool isSelected() const { return m_isSelected; }
    void setSelected(bool selected);
    bool isEditMode() const { return m_isEditMode; }
    void setEditMode(bool editMode);
    bool isChecked() const { return m_isChecked; }
    void setChecked(bool checked);

    bool isHovering() const { return m_isHovering; }
    bool isEditingTitle() const { return m_isEditingTitle; }
    QString editedTitle() const;

    void startEditing();
    void commitRename();
    void cancelRename();

    // The fill behind the row: checked, else selected, else hovered, else none (invalid).
    QColor backgroundColor() const;
    // The second line: "dd.MM", and " · " with the compact duration when it is above 0.
    QString dateText() const;
    QString durationText() const;

    QLabel *titleLabel() const;
    QLineEdit *titleField() const { return m_titleField; }
    CorvelSymbolButton *checkBox() const { return m_checkBox; }
    CorvelSymbolButton *renameButton() const { return m_renameButton; }
    CorvelSymbolButton *deleteButton() const { return m_deleteButton; }

Q_SIGNALS:
    void selectRequested();
    void deleteRequested();
    void toggleSelectionRequested();
    void renameRequested(const QString &newTitle);

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refreshRecord();
    void refreshState();

    QPointer<MeetingSession> m_meeting;
    bool m_isSelected = false;
    bool m_isEditMode = false;
    bool m_isChecked = false;
    bool m_isHovering = false;
    bool m_isEditingTitle = false;
    bool m_pressed = false;

    CorvelSymbolButton *m_checkBox = nullptr;
    CorvelSymbolView *m_icon = nullptr;
    QLabel *m_title = nullptr;
    QLineEdit *m_titleField = nullptr;
    QLabel *m_date = nullptr;
    QLabel *m_dot = nullptr;
    QLabel *m_duration = nullptr;
    CorvelSymbolButton *m_renameButton = nullptr;
    CorvelSymbolButton *m_deleteButton = nullptr;
};
