/*
 * Builds one list row and keeps it showing its meeting record and its own flags. Two refresh
 * methods do the work: refreshRecord copies title, date and duration from the record, and
 * refreshState derives what is visible and in which colour from the selected, checked, edit mode,
 * hover and title editing flags. Setters and event handlers change a flag first and then call
 * refreshState. Clicks and a finished rename leave as signals; the label shows a new title only
 * once the record itself reports it. The record is held weakly, so the texts become empty when it
 * is gone.
 */
#include "MeetingRowView.h"

#include "DurationFormat.h"
#include "MeetingSession.h"

#include "CorvelDesignKit/CorvelDesignKit.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The toolkit's accent: the application palette's highlight.
QColor accent(const QWidget &widget)
{
    return widget.palette().color(QPalette::Highlight);
}

// A one-line plain-text label that truncates its text with an ellipsis.
class ElidingLabel final : public QLabel
{
public:
    // The ignored horizontal policy and the minimum width of 1 let the layout squeeze the label
    // freely. Otherwise a long title would ask for its full width and push the row wider than the
    // list.
    explicit ElidingLabel(QWidget *parent)
        : QLabel(parent)
    {
        setTextFormat(Qt::PlainText);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setMinimumWidth(1);
    }
    void setFullText(const QString &text)
    {
        m_fullText = text;
        elide();
    }
    QString fullText() const { return m_fullText; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        elide();
    }

private:
    // Works from m_fullText and not from text(), which may already be cut: after a narrow phase
    // the full title can come back. Line breaks become spaces so that "Plan\nQ3" stays on one line
    // as "Plan Q3".
    void elide()
    {
        QString line = m_fullText;
        line.replace(u'\n', u' ');
        setText(fontMetrics().elidedText(line, Qt::ElideRight, std::max(width(), 1)));
    }
    QString m_fullText;
};

} // namespace

MeetingRowView::MeetingRowView(MeetingSession *meeting, QWidget *parent)
    : QWidget(parent)
    , m_meeting(meeting)
{
    setAttribute(Qt::WA_Hover);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(10);

    m_checkBox = new CorvelSymbolButton(QStringLiteral("circle"), 16, Color::corvelTextSecondary(), this);
    m_checkBox->setObjectName(QStringLiteral("checkBox"));
    row->addWidget(m_checkBox);
    m_icon = new CorvelSymbolView(QStringLiteral("doc.text"), 12, Color::corvelTextSecondary(), this);
    row->addWidget(m_icon);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *title = new ElidingLabel(this);
    m_title = title;
    m_title->setObjectName(QStringLiteral("title"));
    corvelFont(*m_title, 15, CorvelFontWeight::regular);
    corvelSetForeground(*m_title, Color::primary());
    texts->addWidget(m_title);
    m_titleField = new QLineEdit(this);
    m_titleField->setObjectName(QStringLiteral("titleField"));
    m_titleField->setFrame(false);
    m_titleField->setPlaceholderText(QString());
    corvelFont(*m_titleField, 15, CorvelFontWeight::regular);
    QPalette fieldPalette = m_titleField->palette();
    fieldPalette.setColor(QPalette::Base, Qt::transparent);
    fieldPalette.setColor(QPalette::Text, Color::primary());
    m_titleField->setPalette(fieldPalette);
    // As high as the label it replaces: a line edit adds margins above and below its text,
    // which would make the row grow while the title is edited.
    m_titleField->setTextMargins(0, 0, 0, 0);
    // Measured after the label got its font above; read earlier, the hint would be that of the
    // default font.
    m_titleField->setFixedHeight(m_title->sizeHint().height());
    m_titleField->hide();
    m_titleField->installEventFilter(this);
    texts->addWidget(m_titleField);

    auto *details = new QHBoxLayout;
    details->setSpacing(6);
    auto detailLabel = [this](const QColor &color) {
        auto *label = new QLabel(this);
        label->setTextFormat(Qt::PlainText);
        corvelFont(*label, 12, CorvelFontWeight::regular);
        corvelSetForeground(*label, color);
        return label;
    };
    m_date = detailLabel(Color::corvelTextSecondary());
    m_dot = detailLabel(Color::withOpacity(Color::corvelTextSecondary(), 0.5));
    m_dot->setFont(QFont());
    m_dot->setText(QStringLiteral("\u00B7"));
    m_duration = detailLabel(Color::corvelTextSecondary());
    details->addWidget(m_date);
    details->addWidget(m_dot);
    details->addWidget(m_duration);
    details->addStretch(1);
    texts->addLayout(details);
    row->addLayout(texts, 1);

    m_renameButton = new CorvelSymbolButton(QStringLiteral("pencil"), 10, Color::corvelTextSecondary(), this);
    m_renameButton->setObjectName(QStringLiteral("renameButton"));
    corvelTooltip(m_renameButton, tr("Rename meeting"));
    row->addWidget(m_renameButton);
    m_deleteButton = new CorvelSymbolButton(QStringLiteral("trash"), 10, Color::corvelTextSecondary(), this);
    m_deleteButton->setObjectName(QStringLiteral("deleteButton"));
    row->addWidget(m_deleteButton);

    // Check box and trash only pass the click on, while the pencil acts within the row, since
    // editing the title is the row's own state until it is committed.
    connect(m_checkBox, &QAbstractButton::clicked, this, &MeetingRowView::toggleSelectionRequested);
    connect(m_renameButton, &QAbstractButton::clicked, this, &MeetingRowView::startEditing);
    connect(m_deleteButton, &QAbstractButton::clicked, this, &MeetingRowView::deleteRequested);
    connect(m_titleField, &QLineEdit::returnPressed, this, &MeetingRowView::commitRename);

    if (m_meeting) {
        connect(m_meeting, &MeetingSession::titleChanged, this, &MeetingRowView::refreshRecord);
        connect(m_meeting, &MeetingSession::createdAtChanged, this, &MeetingRowView::refreshRecord);
        connect(m_meeting, &MeetingSession::durationChanged, this, &MeetingRowView::refreshRecord);
    }
    // Both are needed once here: the setters return early when a value equals its default of
    // false, so they would not bring the children into their first state.
    refreshRecord();
    refreshState();
}

void MeetingRowView::setSelected(bool selected)
{
    if (m_isSelected == selected)
        return;
    m_isSelected = selected;
    refreshState();
}

void MeetingRowView::setEditMode(bool editMode)
{
    if (m_isEditMode == editMode)
        return;
    m_isEditMode = editMode;
    refreshState();
}

void MeetingRowView::setChecked(bool checked)
{
    if (m_isChecked == checked)
        return;
    m_isChecked = checked;
    refreshState();
}

QString MeetingRowView::editedTitle() const
{
    return m_titleField->text();
}

QLabel *MeetingRowView::titleLabel() const
{
    return m_title;
}

QString MeetingRowView::dateText() const
{
    return m_meeting ? QLocale().toString(m_meeting->createdAt(), QStringLiteral("dd.MM")) : QString();
}

QString MeetingRowView::durationText() const
{
    return m_meeting && m_meeting->duration() > 0 ? DurationFormat::compact(m_meeting->duration()) : QString();
}

// The cast holds because the constructor puts nothing but an ElidingLabel into m_title. A duration
// of 0 gives an empty text, and then the separating dot is hidden together with the duration, so
// that no dot trails the date.
void MeetingRowView::refreshRecord()
{
    static_cast<ElidingLabel *>(m_title)->setFullText(m_meeting ? m_meeting->title() : QString());
    m_date->setText(dateText());
    const QString duration = durationText();
    m_duration->setText(duration);
    m_dot->setVisible(!duration.isEmpty());
    m_duration->setVisible(!duration.isEmpty());
}

// Label and field are never shown together, nor are check box and icon. Rename and delete need all
// three conditions: with the pointer over the row they still stay hidden in edit mode or while the
// title is being edited. The final update() is for the background, which paintEvent draws from the
// same flags.
void MeetingRowView::refreshState()
{
    m_checkBox->setVisible(m_isEditMode);
    m_checkBox->setSymbol(m_isChecked ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle"));
    m_checkBox->setColor(m_isChecked ? accent(*this) : Color::corvelTextSecondary());
    m_icon->setVisible(!m_isEditMode);
    m_icon->setColor(m_isSelected ? accent(*this) : Color::corvelTextSecondary());
    m_title->setVisible(!m_isEditingTitle);
    m_titleField->setVisible(m_isEditingTitle);
    const bool actions = !m_isEditMode && m_isHovering && !m_isEditingTitle;
    m_renameButton->setVisible(actions);
    m_deleteButton->setVisible(actions);
    update();
}

QColor MeetingRowView::backgroundColor() const
{
    // The order is the priority: a row that is checked, selected and hovered gets the checked fill
    // alone.
    if (m_isChecked)
        return Color::withOpacity(accent(*this), 0.1);
    if (m_isSelected)
        return Color::corvelSelection();
    if (m_isHovering)
        return Color::corvelHover();
    return {};
}

// Loads the record's title afresh each time, so text left in the field by an earlier edit does not
// return. The flag is tested again in the delayed call because editing may have ended by then.
void MeetingRowView::startEditing()
{
    m_titleField->setText(m_meeting ? m_meeting->title() : QString());
    m_isEditingTitle = true;
    refreshState();
    // The field takes the focus one event-loop turn later, once it is shown.
    QTimer::singleShot(0, this, [this] {
        if (m_isEditingTitle)
            m_titleField->setFocus(Qt::OtherFocusReason);
    });
}

void MeetingRowView::commitRename()
{
    // The focus loss that follows every commit or cancel lands here and does nothing.
    if (!m_isEditingTitle)
        return;
    // Blank input counts as no change: "  " trims to nothing and emits no signal, and " Standup "
    // for a meeting named "Standup" does not either. The flag must fall before refreshState,
    // because hiding the focused field raises the focus loss that leads back into this method.
    const QString title = m_titleField->text().trimmed();
    m_isEditingTitle = false;
    refreshState();
    if (!title.isEmpty() && m_meeting && title != m_meeting->title())
        Q_EMIT renameRequested(title);
}

void MeetingRowView::cancelRename()
{
    // Cleared first for the same reason as in commitRename: the focus loss caused by hiding the
    // field would otherwise commit the edit.
    m_isEditingTitle = false;
    m_titleField->setText(m_meeting ? m_meeting->title() : QString());
    refreshState();
}

bool MeetingRowView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_titleField) {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
            cancelRename();
            // Escape ends here and does not travel on to the field or a surrounding dialog. A
            // focus loss is passed on below, since the field must still handle it itself.
            return true;
        }
        // A popup (the field's own context menu) takes the focus only for a moment: editing
        // goes on and the focus comes back when it closes.
        if (event->type() == QEvent::FocusOut && static_cast<QFocusEvent *>(event)->reason() != Qt::PopupFocusReason)
            commitRename();
    }
    return QWidget::eventFilter(watched, event);
}

void MeetingRowView::enterEvent(QEnterEvent *event)
{
    m_isHovering = true;
    refreshState();
    QWidget::enterEvent(event);
}

void MeetingRowView::leaveEvent(QEvent *event)
{
    m_isHovering = false;
    refreshState();
    QWidget::leaveEvent(event);
}

void MeetingRowView::mousePressEvent(QMouseEvent *event)
{
    // Pressing another button while the left one is held clears the flag, so the left release that
    // follows is no click.
    m_pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void MeetingRowView::mouseReleaseEvent(QMouseEvent *event)
{
    // A click needs press and release of the left button with the release inside the row; dragging
    // out before letting go cancels it.
    const bool tapped = m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    m_pressed = false;
    event->accept();
    if (!tapped || m_isEditingTitle)
        return;
    // Emitted last, after the press state is reset, because a receiver may change the list and
    // retire this very row.
    if (m_isEditMode)
        Q_EMIT toggleSelectionRequested();
    else
        Q_EMIT selectRequested();
}

void MeetingRowView::paintEvent(QPaintEvent *)
{
    const QColor fill = backgroundColor();
    if (!fill.isValid())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    CorvelPainting::fillRounded(painter, QRectF(rect()), 8, fill);
}
