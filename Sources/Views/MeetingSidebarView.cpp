/*
 * Shows the stored meetings as a column of header, scrolling list and footer, and turns the user's
 * choices into calls on the manager, the persister and the context. The list model drives the
 * rows: its insert, remove and reset signals add or retire row widgets, and m_rows must keep the
 * model's order. Rows send their requests back here. The selected meeting, the set of checked ids
 * and the edit mode flag are shared state from which the refresh methods derive what is shown, so
 * each change is followed by those refreshes. Work in hand is saved before another meeting is
 * loaded or begun.
 */
#include "MeetingSidebarView.h"

#include "DurationFormat.h"
#include "Log.h"
#include "MeetingListModel.h"
#include "MeetingManager.h"
#include "MeetingPersister.h"
#include "MeetingRowView.h"
#include "MeetingSession.h"
#include "ModelContext.h"
#include "ViewParts.h"

#include "CorvelDesignKit/CorvelDesignKit.h"

#include <QAbstractButton>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// A text-only button in the plain style (the header's "Edit" / "Done").
class PlainTextButton final : public QAbstractButton
{
public:
    PlainTextButton(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
        : QAbstractButton(parent)
        , m_color(color)
    {
        setText(text);
        setFont(font);
        setCursor(Qt::PointingHandCursor);
        // A click leaves the keyboard focus where it is.
        setFocusPolicy(Qt::NoFocus);
    }
    QSize sizeHint() const override { return fontMetrics().size(Qt::TextSingleLine, text()) + QSize(2, 2); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(isDown() ? Color::withOpacity(m_color, 0.7) : m_color);
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
    }

private:
    QColor m_color;
};

// The full-width button under the list: a symbol and a text on a rounded background.
class FooterButton final : public QAbstractButton
{
public:
    // Colours for the resting and the hovered state. An invalid fill means that no background is
    // painted, which is how the New Meeting button stays bare until the pointer is over it.
    struct Look
    {
        QColor color;
        QColor hoverColor;
        QColor fill;
        QColor hoverFill;
    };

    FooterButton(const QString &symbol, const Look &look, QWidget *parent)
        : QAbstractButton(parent)
        , m_symbol(symbol)
        , m_look(look)
    {
        setAttribute(Qt::WA_Hover);
        setFont(corvelFont(12, CorvelFontWeight::medium));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFocusPolicy(Qt::NoFocus);
    }
    bool isHovering() const { return underMouse() || m_hovering; }
    QSize sizeHint() const override
    {
        const QSize textSize = fontMetrics().size(Qt::TextSingleLine, text());
        // The width is text, a gap of 6 and the symbol's box, the same sum paintEvent centres. The
        // height is at least 14 plus 8 above and below: text 12 high gives 30, text 18 high gives
        // 34.
        return {textSize.width() + 6 + CorvelSymbols::boxSize(12).width(), std::max(textSize.height(), 14) + 16};
    }

protected:
    bool event(QEvent *event) override
    {
        if (event->type() == QEvent::Enter || event->type() == QEvent::Leave) {
            // paintEvent picks its colours by this flag, so it is set before the repaint is
            // requested. The event still goes to the base class.
            m_hovering = event->type() == QEvent::Enter;
            update();
        }
        return QAbstractButton::event(event);
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor fill = m_hovering ? m_look.hoverFill : m_look.fill;
        if (fill.isValid() && fill.alpha() > 0)
            CorvelPainting::fillRounded(painter, QRectF(rect()), 8, fill);
        const QColor color = m_hovering ? m_look.hoverColor : m_look.color;
        const int textWidth = fontMetrics().horizontalAdvance(text());
        const QSize box = CorvelSymbols::boxSize(12);
        const int total = box.width() + 6 + textWidth;
        // Centres symbol and text as one block. In a button 200 wide, with a box of 14 and text of
        // 80, the total is 100, the symbol starts at 50 and the text at 70. The gap of 6 must
        // match the one in sizeHint.
        const int left = (width() - total) / 2;
        CorvelSymbols::paint(painter, QRectF(left, (height() - box.height()) / 2.0, box.width(), box.height()),
                             m_symbol, 12, color);
        painter.setPen(color);
        painter.drawText(QRect(left + box.width() + 6, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft,
                         text());
    }

private:
    QString m_symbol;
    Look m_look;
    bool m_hovering = false;
};

// The current meeting's card: the selection fill with a faint accent outline.
class CurrentMeetingCard final : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        CorvelPainting::fillRounded(painter, QRectF(rect()), 8, Color::corvelSelection());
        CorvelPainting::strokeInside(painter, QRectF(rect()), 8, Color::corvelAccentStrokeFaint(), 1);
    }
};

// Plain text format keeps a label from reading markup in its text; by default a QLabel guesses the
// format from the content.
QLabel *plainLabel(const QFont &font, const QColor &color, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    corvelSetForeground(*label, color);
    return label;
}

} // namespace

MeetingSidebarView::MeetingSidebarView(MeetingManager &meetingManager, ModelContext &modelContext, QWidget *parent)
    : QWidget(parent)
    , m_manager(meetingManager)
    , m_context(modelContext)
    , m_model(new MeetingListModel(modelContext, this))
{
    // Its deletions and renames save the context themselves: they too take the crash
    // backup of what they stored away.
    MeetingPersister::keepBackupInStep(meetingManager, modelContext);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QWidget(this);
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(12, 40, 12, 8);
    auto *heading = plainLabel(corvelFont(13, CorvelFontWeight::medium), Color::primary(), header);
    heading->setText(tr("Meetings"));
    headerRow->addWidget(heading);
    headerRow->addStretch(1);
    m_selectionCount = plainLabel(corvelFont(11, CorvelFontWeight::medium), Color::corvelAccent(), header);
    m_selectionCount->setObjectName(QStringLiteral("selectionCount"));
    headerRow->addWidget(m_selectionCount);
    m_countBadge = plainLabel(corvelFont(11, CorvelFontWeight::medium), Color::corvelTextSecondary(), header);
    m_countBadge->setObjectName(QStringLiteral("countBadge"));
    m_countBadge->setStyleSheet(
        QStringLiteral("QLabel { background: %1; border-radius: 4px; padding: 2px 6px; color: %2; }")
            .arg(Color::css(Color::corvelChipFill()), Color::css(Color::corvelTextSecondary())));
    headerRow->addWidget(m_countBadge);
    m_editButton = new PlainTextButton(tr("Edit"), corvelFont(11, CorvelFontWeight::medium), Color::corvelAccent(),
                                       header);
    m_editButton->setObjectName(QStringLiteral("editButton"));
    headerRow->addWidget(m_editButton);
    column->addWidget(header);
    column->addWidget(new CorvelDivider(0.3, 0, this));

    auto *list = new QWidget;
    m_listLayout = new QVBoxLayout(list);
    m_listLayout->setContentsMargins(8, 8, 8, 8);
    // The layout of this list is also how addRow finds the parent for new rows: it asks
    // m_listLayout for its parent widget.
    m_listLayout->setSpacing(4);

    m_currentRow = new CurrentMeetingCard(list);
    m_currentRow->setObjectName(QStringLiteral("currentMeetingRow"));
    m_currentRow->setAttribute(Qt::WA_Hover);
    // The card has no hover handling of its own; eventFilter watches it for enter and leave to
    // show or hide the save button.
    m_currentRow->installEventFilter(this);
    auto *currentLine = new QHBoxLayout(m_currentRow);
    currentLine->setContentsMargins(10, 8, 10, 8);
    currentLine->setSpacing(10);
    m_recordingDot = new CorvelStatusDot(Color::corvelRecording(), 8, true, m_currentRow);
    currentLine->addWidget(m_recordingDot);
    m_currentIcon = new CorvelSymbolView(QStringLiteral("doc.text"), 12, Color::corvelAccent(), m_currentRow);
    currentLine->addWidget(m_currentIcon);
    auto *currentTexts = new QVBoxLayout;
    currentTexts->setSpacing(2);
    m_currentTitle = plainLabel(corvelFont(15, CorvelFontWeight::regular), Color::primary(), m_currentRow);
    m_currentDate = plainLabel(corvelFont(12, CorvelFontWeight::regular), Color::corvelTextSecondary(), m_currentRow);
    currentTexts->addWidget(m_currentTitle);
    currentTexts->addWidget(m_currentDate);
    currentLine->addLayout(currentTexts, 1);
    QFont clockFont = corvelFont(10, CorvelFontWeight::medium);
    m_currentClock = plainLabel(clockFont, Color::corvelTextSecondary(), m_currentRow);
    m_currentClock->setObjectName(QStringLiteral("currentMeetingClock"));
    currentLine->addWidget(m_currentClock);
    m_saveButton = new CorvelSymbolButton(QStringLiteral("square.and.arrow.down"), 10, Color::corvelAccent(),
                                          m_currentRow);
    m_saveButton->setObjectName(QStringLiteral("saveButton"));
    corvelTooltip(m_saveButton, tr("Save meeting"));
    currentLine->addWidget(m_saveButton);
    // The card keeps layout index 0 even while hidden, and the stretch stays last. addRow counts
    // on this when it inserts at row + 1; another widget placed ahead of the card would shift
    // every meeting by one.
    m_listLayout->addWidget(m_currentRow);
    m_listLayout->addStretch(1);
    column->addWidget(clearScrollArea(list, this), 1);
    column->addWidget(new CorvelDivider(0.3, 0, this));

    auto *footer = new QWidget(this);
    auto *footerLayout = new QVBoxLayout(footer);
    footerLayout->setContentsMargins(12, 12, 12, 12);
    m_newButton = new FooterButton(QStringLiteral("plus"),
                                   {Color::corvelTextSecondary(), Color::primary(), QColor(), Color::corvelHover()},
                                   footer);
    m_newButton->setObjectName(QStringLiteral("newMeetingButton"));
    m_newButton->setText(tr("New Meeting"));
    footerLayout->addWidget(m_newButton);
    const QColor red = Color::red();
    const QColor redFill = Color::withOpacity(red, 0.1);
    m_deleteButton = new FooterButton(QStringLiteral("trash"), {red, red, redFill, redFill}, footer);
    m_deleteButton->setObjectName(QStringLiteral("deleteSelectedButton"));
    footerLayout->addWidget(m_deleteButton);
    column->addWidget(footer);

    connect(m_editButton, &QAbstractButton::clicked, this, [this] {
        // Inside an ease-in-out of 0.2 s: what the new mode shows fades in.
        setEditMode(!m_isEditMode);
        const auto fadeIn = [](QWidget *widget) {
            if (widget && !widget->isHidden())
                CorvelAnimation::fadeIn(*widget, CorvelAnimation::kToggleMilliseconds, QEasingCurve::InOutQuad);
        };
        // The mode has already changed here, so this asks for the new one. Entering edit mode
        // fades in the check boxes, leaving it fades in the count badge that was hidden meanwhile.
        // Widgets that the refresh left hidden are skipped.
        if (m_isEditMode) {
            for (MeetingRowView *row : std::as_const(m_rows))
                fadeIn(row->checkBox());
        } else {
            fadeIn(m_countBadge);
        }
    });
    connect(m_saveButton, &QAbstractButton::clicked, this,
            [this] { MeetingPersister::saveOrCreate(m_manager, m_context); });
    connect(m_newButton, &QAbstractButton::clicked, this, &MeetingSidebarView::newMeeting);
    connect(m_deleteButton, &QAbstractButton::clicked, this, &MeetingSidebarView::showBatchDeleteConfirmation);

    // The model reports after it has inserted, so addRow can already read the new entries. Both
    // ends of the range are included, and going upwards puts each row at its final index.
    connect(m_model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex &, int first, int last) {
        for (int row = first; row <= last; ++row)
            addRow(row);
        refreshHeader();
    });
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex &, int first, int last) {
        removeRows(first, last);
        refreshHeader();
    });
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] {
        rebuildRows();
        refreshHeader();
    });

    // The selection follows the manager from its next change on, not the value found now.
    connect(&m_manager, &MeetingManager::currentMeetingChanged, this,
            [this] { setSelectedMeeting(m_manager.currentMeeting()); });
    // Recording state, transcript and clock affect the card alone, so these three leave the rows
    // and the footer untouched.
    connect(&m_manager, &MeetingManager::isRecordingChanged, this, &MeetingSidebarView::refreshCurrentMeetingRow);
    connect(&m_manager, &MeetingManager::currentTranscriptChanged, this, &MeetingSidebarView::refreshCurrentMeetingRow);
    connect(&m_manager, &MeetingManager::recordingClockChanged, this, &MeetingSidebarView::refreshCurrentMeetingRow);

    // The model was created before the connections above, so entries it already holds were
    // announced to no one and must be fetched here.
    rebuildRows();
    refreshHeader();
    refreshCurrentMeetingRow();
    refreshFooter();
}

MeetingSidebarView::~MeetingSidebarView() = default;

QList<MeetingRowView *> MeetingSidebarView::rows() const
{
    return m_rows;
}

// Relies on m_rows having the model's order. The bounds check gives null for a meeting the model
// does not know, and also while the model has changed but the widgets have not yet followed.
MeetingRowView *MeetingSidebarView::rowFor(const MeetingSession *meeting) const
{
    const int row = m_model->rowOf(meeting);
    return row >= 0 && row < m_rows.size() ? m_rows[row] : nullptr;
}

void MeetingSidebarView::addRow(int row)
{
    MeetingSession *meeting = m_model->meetingAt(row);
    auto *view = new MeetingRowView(meeting, m_listLayout->parentWidget());
    // The handlers hold the record weakly. If it is destroyed while its row still exists, they
    // pass null, and selecting, deleting and toggling then return without effect.
    QPointer<MeetingSession> record(meeting);
    connect(view, &MeetingRowView::selectRequested, this, [this, record] { selectMeeting(record); });
    connect(view, &MeetingRowView::deleteRequested, this, [this, record] { requestDelete(record); });
    connect(view, &MeetingRowView::toggleSelectionRequested, this, [this, record] { toggleSelection(record); });
    connect(view, &MeetingRowView::renameRequested, this,
            [this, record](const QString &title) { MeetingPersister::rename(record, title, m_context); });
    m_rows.insert(row, view);
    // After the current-meeting row, in list order.
    m_listLayout->insertWidget(row + 1, view);
    // A row created late takes over the current mode, check and selection, so a rebuilt list looks
    // as before. Matching goes by id and not by pointer, so it also holds if another object stands
    // for the same record. refreshRows applies the same three rules; keep both in step.
    view->setEditMode(m_isEditMode);
    view->setChecked(meeting && m_selectedMeetingIDs.contains(meeting->id()));
    view->setSelected(meeting && m_selectedMeeting && m_selectedMeeting->id() == meeting->id());
}

void MeetingSidebarView::removeRows(int first, int last)
{
    // Runs backwards so that taking one row out does not shift the indexes still to come. For an
    // empty list rebuildRows passes -1 as last, and the loop does not run.
    for (int row = last; row >= first && row < m_rows.size(); --row) {
        MeetingRowView *view = m_rows.takeAt(row);
        m_listLayout->removeWidget(view);
        // The widget lives on until the event loop deletes it, and outside the layout it would
        // stay visible at its old place. Deleting at once is no option, because one of the row's
        // own signals may still be running.
        view->hide();
        view->deleteLater();
    }
}

void MeetingSidebarView::rebuildRows()
{
    removeRows(0, int(m_rows.size()) - 1);
    for (int row = 0; row < m_model->rowCount(); ++row)
        addRow(row);
}

// The badge counts all meetings and shows outside edit mode; the selection count takes its place
// only once something is checked. In edit mode with no checks neither is visible.
void MeetingSidebarView::refreshHeader()
{
    m_countBadge->setText(QString::number(m_model->rowCount()));
    m_countBadge->setVisible(!m_isEditMode);
    m_selectionCount->setText(QString::number(m_selectedMeetingIDs.size()) + tr(" selected"));
    m_selectionCount->setVisible(m_isEditMode && !m_selectedMeetingIDs.isEmpty());
    m_editButton->setText(m_isEditMode ? tr("Done") : tr("Edit"));
    m_editButton->updateGeometry();
}

// Cheap to call after any change: the row setters return at once when their value is unchanged, so
// only rows that differ are refreshed.
void MeetingSidebarView::refreshRows()
{
    for (MeetingRowView *view : std::as_const(m_rows)) {
        const MeetingSession *meeting = view->meeting();
        view->setEditMode(m_isEditMode);
        view->setChecked(meeting && m_selectedMeetingIDs.contains(meeting->id()));
        view->setSelected(meeting && m_selectedMeeting && m_selectedMeeting->id() == meeting->id());
    }
}

void MeetingSidebarView::refreshCurrentMeetingRow()
{
    const bool recording = m_manager.isRecording();
    // A running recording shows the card even with a stored meeting selected. Without one, it
    // takes both an empty selection and a transcript that is not empty, so choosing a stored
    // meeting hides the card.
    const bool shown = recording || (!m_selectedMeeting && !m_manager.currentTranscript().isEmpty());
    m_currentRow->setVisible(shown);
    if (!shown)
        return;
    m_recordingDot->setVisible(recording);
    m_currentIcon->setVisible(!recording);
    m_currentTitle->setText(recording ? tr("Recording...") : tr("Current Meeting"));
    // The time of this refresh, not the start of the recording. As the recording clock also
    // triggers the refresh, the text moves on while recording.
    m_currentDate->setText(QLocale().toString(QDateTime::currentDateTime(), QStringLiteral("dd.MM.yyyy HH:mm")));
    m_currentClock->setVisible(recording);
    if (recording)
        m_currentClock->setText(DurationFormat::clock(m_manager.currentRecordingDuration()));
    m_saveButton->setVisible(!recording && m_isHoveringCurrentMeeting);
}

void MeetingSidebarView::refreshFooter()
{
    // Decides between the two footer buttons, so exactly one of them is offered. With edit mode
    // on, the first check swaps New Meeting for the delete button, for instance "Delete 3
    // Meetings", and removing the last check swaps it back.
    const bool deleting = m_isEditMode && !m_selectedMeetingIDs.isEmpty();
    m_newButton->setVisible(!deleting);
    m_deleteButton->setVisible(deleting);
    m_deleteButton->setText(tr("Delete ") + QString::number(m_selectedMeetingIDs.size()) + tr(" Meetings"));
    m_deleteButton->update();
}

// Changes only what the sidebar marks as selected; it neither loads nor saves. The card is
// refreshed too, because its visibility depends on whether a meeting is selected.
void MeetingSidebarView::setSelectedMeeting(MeetingSession *meeting)
{
    m_selectedMeeting = meeting;
    refreshRows();
    refreshCurrentMeetingRow();
}

void MeetingSidebarView::setEditMode(bool editMode)
{
    m_isEditMode = editMode;
    // Leaving edit mode drops the checks; entering it checks nothing.
    if (!m_isEditMode)
        m_selectedMeetingIDs.clear();
    // The checks are dropped before this point because header, rows and footer all read the set.
    refreshHeader();
    refreshRows();
    refreshFooter();
}

void MeetingSidebarView::selectMeeting(MeetingSession *meeting)
{
    // Choosing the meeting that is already selected does nothing, so it is not saved and loaded
    // again.
    if (!meeting || (m_selectedMeeting && m_selectedMeeting->id() == meeting->id()))
        return;
    // The work in hand is stored first, a running recording up to now included.
    MeetingPersister::saveOrCreate(m_manager, m_context);
    // Comes after the save, so that a change of the current meeting signalled during the save
    // cannot replace the user's choice.
    setSelectedMeeting(meeting);
    m_manager.loadMeeting(meeting);
}

// Order matters: the save reads the work from the manager, so it must run before the reset. The
// selection is cleared explicitly because it can differ from the manager's current meeting, and
// then the manager may have no change to announce.
void MeetingSidebarView::newMeeting()
{
    MeetingPersister::saveOrCreate(m_manager, m_context);
    m_manager.resetForNewMeeting();
    setSelectedMeeting(nullptr);
}

void MeetingSidebarView::toggleSelection(MeetingSession *meeting)
{
    if (!meeting)
        return;
    // remove() tells whether the id was in the set, so one call both unchecks a checked meeting
    // and reveals an unchecked one, which is then added.
    if (!m_selectedMeetingIDs.remove(meeting->id()))
        m_selectedMeetingIDs.insert(meeting->id());
    refreshHeader();
    refreshRows();
    refreshFooter();
}

// Only asks; the deletion happens in the button handler. An earlier box that is still open is
// closed first, so there is one question at a time, about the meeting remembered last.
void MeetingSidebarView::requestDelete(MeetingSession *meeting)
{
    if (!meeting)
        return;
    m_meetingToDelete = meeting;
    if (m_deleteAlert)
        m_deleteAlert->close();
    QMessageBox *box = makeConfirmation(this, tr("Delete Meeting?"),
                                        QStringLiteral("\"") + meeting->title() + QStringLiteral("\"")
                                            + tr(" will be permanently deleted. This cannot be undone."));
    QAbstractButton *confirm = addCancelAndConfirm(*box, tr("Delete"));
    connect(box, &QMessageBox::buttonClicked, this, [this, confirm](QAbstractButton *clicked) {
        // Copied and cleared before the answer is examined, so Cancel forgets the meeting as well.
        // The guarded copy is null if the record vanished while the box was open, and then nothing
        // is deleted.
        QPointer<MeetingSession> subject = m_meetingToDelete;
        m_meetingToDelete = nullptr;
        if (clicked == confirm && subject)
            deleteMeeting(subject);
    });
    m_deleteAlert = box;
    // open() returns at once and does not wait for the answer, which is why the outcome is handled
    // in the connected lambda.
    box->open();
}

void MeetingSidebarView::showBatchDeleteConfirmation()
{
    if (m_batchAlert)
        m_batchAlert->close();
    const QString count = QString::number(m_selectedMeetingIDs.size());
    QMessageBox *box = makeConfirmation(this, tr("Delete Meetings?"),
                                        count + tr(" meetings will be permanently deleted. This cannot be undone."));
    QAbstractButton *confirm = addCancelAndConfirm(*box, tr("Delete All ") + count);
    connect(box, &QMessageBox::buttonClicked, this, [this, confirm](QAbstractButton *clicked) {
        // The checked ids are read from the set when the answer comes; only the count in the texts
        // is fixed when the box is built.
        if (clicked == confirm)
            deleteSelectedMeetings();
    });
    m_batchAlert = box;
    box->open();
}

void MeetingSidebarView::deleteMeeting(MeetingSession *meeting)
{
    // A record already marked as deleted is left alone, so a repeated request does not remove and
    // save twice.
    if (!meeting || meeting->isDeleted())
        return;
    // Whether the meeting is open is the manager's to say: the sidebar's selection is empty
    // after it was rebuilt, while the manager may still write into this record.
    const bool isOpen = m_manager.currentMeeting() == meeting;
    if (isOpen || m_selectedMeeting == meeting)
        setSelectedMeeting(nullptr);
    // Unlike newMeeting, nothing is saved before the reset: the work in hand belongs to the
    // meeting being deleted. The reset precedes the removal so that the manager has let go of the
    // record by then.
    if (isOpen)
        m_manager.resetForNewMeeting();
    m_context.remove(meeting);
    saveDeletions({meeting});
}

void MeetingSidebarView::deleteSelectedMeetings()
{
    MeetingSession *open = m_manager.currentMeeting();
    // The open meeting is looked at first because it needs the manager reset as well. The other
    // branch covers a meeting that is selected here but not open in the manager, where clearing
    // the selection is enough.
    if (open && m_selectedMeetingIDs.contains(open->id())) {
        setSelectedMeeting(nullptr);
        m_manager.resetForNewMeeting();
    } else if (m_selectedMeeting && m_selectedMeetingIDs.contains(m_selectedMeeting->id())) {
        setSelectedMeeting(nullptr);
    }
    QList<MeetingSession *> deleted;
    // Removes all checked meetings and then saves once. With A and C checked out of A, B and C,
    // both are removed while B, even if open, stays loaded. Ids that the model no longer lists are
    // passed over.
    for (MeetingSession *meeting : m_model->meetings()) {
        if (m_selectedMeetingIDs.contains(meeting->id())) {
            m_context.remove(meeting);
            deleted.append(meeting);
        }
    }
    saveDeletions(deleted);
    m_selectedMeetingIDs.clear();
    // Runs whether or not the save succeeded: after a failure the meetings are back in the list,
    // but unchecked and outside edit mode.
    setEditMode(false);
}

// Expects records already removed from the context and makes that lasting. On failure all of them
// are put back, and the reload brings the list in line with the context again. The selection and
// the manager's reset are not undone.
void MeetingSidebarView::saveDeletions(const QList<MeetingSession *> &deleted)
{
    const StoreResult saved = m_context.save();
    if (saved)
        return;
    Log::error(QStringLiteral("Deleting meetings failed: ") + saved.error);
    // The file still holds them: keep them instead of leaving deletions pending that a
    // later save would carry out unasked.
    for (MeetingSession *meeting : deleted)
        m_context.insert(meeting);
    m_model->reload();
}

bool MeetingSidebarView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_currentRow && (event->type() == QEvent::Enter || event->type() == QEvent::Leave)) {
        // Kept as a flag because other refreshes of the card, such as the end of a recording, must
        // also know whether the pointer is over it. The event is only observed and goes on to the
        // card.
        m_isHoveringCurrentMeeting = event->type() == QEvent::Enter;
        refreshCurrentMeetingRow();
    }
    return QWidget::eventFilter(watched, event);
}
