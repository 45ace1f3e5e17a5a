/*
 * Configures labels, message boxes and containers handed to a Qt parent, and implements a few
 * small widgets that paint themselves. Text passed in for labels and confirmations is pinned to
 * plain text before or right after it is set. A confirmation takes two calls, one that builds the
 * box and one that adds its buttons; neither shows it, so that stays with the caller. The painted
 * widgets draw from their fields on each paint event, while the spinner's timer and the button's
 * background setter change those fields and ask for a repaint.
 */
#include "ViewParts.h"

#include "CorvelDesignKit/CorvelAnimation.h"
#include "CorvelDesignKit/CorvelControlStyle.h"
#include "CorvelDesignKit/CorvelPainting.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QPainter>

QLabel *plainLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
{
    auto *label = new QLabel(parent);
    // Set before the text, because a label's default format guesses from the content whether it is
    // rich text.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    corvelSetForeground(*label, color);
    return label;
}

void setPlainInformativeText(QMessageBox &box, const QString &text)
{
    box.setInformativeText(text);
    // The box creates this label only when informative text is set, so the lookup has to follow
    // that call. It relies on Qt's internal object name; if nothing is found, the format stays as
    // it was.
    if (auto *informative = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
}

QMessageBox *makeConfirmation(QWidget *parent, const QString &title, const QString &message)
{
    auto *box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(title);
    box->setTextFormat(Qt::PlainText);
    box->setText(title);
    setPlainInformativeText(*box, message);
    box->setWindowModality(Qt::WindowModal);
    return box;
}

QAbstractButton *addCancelAndConfirm(QMessageBox &box, const QString &confirmText)
{
    QPushButton *cancel = box.addButton(QObject::tr("Cancel"), QMessageBox::RejectRole);
    QPushButton *confirm = box.addButton(confirmText, QMessageBox::DestructiveRole);
    // Push buttons in a dialog are auto-default, so a focused one would take Return. With that
    // off, Return goes to Cancel even when this button has the focus.
    confirm->setAutoDefault(false);
    corvelMarkDestructive(*confirm);
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    // Space presses the focused button, so the focus starts on Cancel too.
    cancel->setFocus();
    return confirm;
}

QScrollArea *clearScrollArea(QWidget *content, QWidget *parent)
{
    auto *area = new QScrollArea(parent);
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->viewport()->setAutoFillBackground(false);
    // The area takes ownership of the content here. The content's fill is turned off only
    // afterwards, since this call would turn it on again.
    area->setWidget(content);
    content->setAutoFillBackground(false);
    return area;
}

QWidget *emptySlot(const QString &objectName, const QString &text, QWidget *parent)
{
    auto *slot = new QWidget(parent);
    slot->setObjectName(objectName);
    auto *layout = new QVBoxLayout(slot);
    layout->addStretch();
    QLabel *label = plainLabel(text, corvelFont(12, CorvelFontWeight::regular), Color::corvelTextTertiary(), slot);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    layout->addWidget(label);
    layout->addStretch();
    return slot;
}

void holdClockWidth(QLabel &label)
{
    const QFontMetrics metrics(label.font());
    int widest = 0;
    for (QChar digit = u'0'; digit <= u'9'; digit = QChar(digit.unicode() + 1))
        widest = std::max(widest, metrics.horizontalAdvance(digit));
    // Four digits and a colon: with digits at most 7 pixels wide and a 3-pixel colon, the minimum
    // is 4 * 7 + 3 = 31. It is measured once from the current font, so set the font first; longer
    // text can still widen the label.
    label.setMinimumWidth(4 * widest + metrics.horizontalAdvance(u':'));
}

ActivitySpinner::ActivitySpinner(qreal size, QWidget *parent)
    : QWidget(parent)
    , m_size(size)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(sizeHint());
    m_timer.setInterval(80);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // One step is the angle between two spokes, so the spokes keep their places and only the
        // shading moves. Twelve steps of 80 ms make a full turn in 960 ms.
        m_angle = (m_angle + 30) % 360;
        update();
    });
}

QSize ActivitySpinner::sizeHint() const
{
    return QSize(qCeil(m_size), qCeil(m_size));
}

void ActivitySpinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    const qreal outer = m_size / 2 - 0.5;
    const qreal inner = outer * 0.45;
    painter.translate(centre);
    painter.rotate(m_angle);
    // Twelve spokes fading round the circle, as the platform draws it.
    for (int i = 0; i < 12; ++i) {
        QColor spoke = Color::corvelTextSecondary();
        // The first spoke keeps the full alpha and the last gets 0.25 + 0.75 / 12 = 0.3125 of it.
        // Each next spoke lies 30 degrees anticlockwise, so the fade trails behind the clockwise
        // turn.
        spoke.setAlphaF(spoke.alphaF() * (0.25 + 0.75 * (12 - i) / 12.0));
        painter.setPen(QPen(spoke, std::max(1.0, m_size / 10), Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(0, -inner), QPointF(0, -outer));
        painter.rotate(-30);
    }
}

void ActivitySpinner::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The setting is read only on showing; with animations off the spokes are still painted,
    // standing still. Hiding stops the timer, so a hidden spinner causes no wakeups.
    if (CorvelAnimation::isEnabled())
        m_timer.start();
}

void ActivitySpinner::hideEvent(QHideEvent *event)
{
    m_timer.stop();
    QWidget::hideEvent(event);
}

VerticalRule::VerticalRule(qreal length, QWidget *parent)
    : QWidget(parent)
    , m_length(length)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize VerticalRule::sizeHint() const
{
    return QSize(1, qCeil(m_length));
}

void VerticalRule::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Color::corvelDivider());
}

RoundedFill::RoundedFill(const QColor &color, qreal radius, QWidget *parent)
    : QWidget(parent)
    , m_color(color)
    , m_radius(radius)
{
}

void RoundedFill::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    CorvelPainting::fillRounded(painter, rect(), m_radius, m_color);
}

RowButton::RowButton(QWidget *parent)
    : QAbstractButton(parent)
    , m_row(new QHBoxLayout(this))
{
    m_row->setSpacing(0);
    m_row->setContentsMargins(0, 0, 0, 0);
    setCursor(Qt::ArrowCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Pointer-only: clicking it leaves the keyboard focus in the notes editor.
    setFocusPolicy(Qt::NoFocus);
}

void RowButton::addToRow(QWidget *child)
{
    // Without this a child would receive the press itself. A widget added straight to the layout
    // from row() does not get the attribute.
    child->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_row->addWidget(child, 0, Qt::AlignVCenter);
}

void RowButton::setBackground(const QColor &fill, qreal radius, const QColor &stroke)
{
    m_fill = fill;
    m_radius = radius;
    m_stroke = stroke;
    update();
}

void RowButton::setPadding(int horizontal, int vertical)
{
    m_row->setContentsMargins(horizontal, vertical, horizontal, vertical);
}

QSize RowButton::sizeHint() const
{
    // The size comes from the layout, padding included, and not from the button's own text or
    // icon.
    return m_row->sizeHint();
}

void RowButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = rect();
    // A negative radius becomes half the current height, such as 12 for a button 24 pixels high,
    // so the ends stay round when the height changes.
    const qreal radius = m_radius < 0 ? area.height() / 2 : m_radius;
    if (m_fill.alpha() > 0)
        CorvelPainting::fillRounded(painter, area, radius, m_fill);
    if (m_stroke.alpha() > 0)
        CorvelPainting::strokeInside(painter, area, radius, m_stroke, 1);
}

void RowButton::setDimmedWhenDisabled(bool dimmed)
{
    m_dimWhenDisabled = dimmed;
    // Applied at once, so the flag also takes effect on a button that is already disabled.
    updateDimming();
}

void RowButton::changeEvent(QEvent *event)
{
    QAbstractButton::changeEvent(event);
    // Qt also sends this event when a parent's enabled state changes the button's own, so dimming
    // follows that as well.
    if (event->type() == QEvent::EnabledChange)
        updateDimming();
}

void RowButton::updateDimming()
{
    const bool dim = m_dimWhenDisabled && !isEnabled();
    // Does nothing when the effect already matches the state, so repeated calls are harmless. The
    // widget owns its one graphics effect, and setting null deletes it; an effect installed from
    // elsewhere would be removed here too once the button is not dimmed.
    if (dim && !graphicsEffect()) {
        auto *effect = new QGraphicsOpacityEffect(this);
        effect->setOpacity(0.45);
        setGraphicsEffect(effect);
    } else if (!dim && graphicsEffect()) {
        setGraphicsEffect(nullptr);
    }
}
