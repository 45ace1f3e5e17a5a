#include "CorvelTooltip.h"

#include "CorvelAnimation.h"
#include "CorvelDesignSystem.h"
#include "CorvelPainting.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QToolTip>
#include <QVariantAnimation>

#include <algorithm>
#include <limits>

namespace CorvelTooltipPositioning {

QRectF containerBounds(const QWidget *anchor)
{
    if (anchor) {
        if (const QWidget *window = anchor->window())
            return QRectF(QPointF(0, 0), QSizeF(window->size()));
    }
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        return screen->availableGeometry();
    constexpr qreal huge = std::numeric_limits<qreal>::max() / 4;
    return QRectF(-huge, -huge, 2 * huge, 2 * huge);
}

qreal horizontalCorrection(const QRectF &anchorFrame, const QSizeF &pillSize, const QRectF &container)
{
    if (!(pillSize.width() > 0) || !(container.width() > 0))
        return 0;
    constexpr qreal inset = 8;
    const qreal mid = anchorFrame.center().x();
    const qreal half = pillSize.width() * 0.5;
    if (mid - half < container.left() + inset)
        return (container.left() + inset) - (mid - half);
    if (mid + half > container.right() - inset)
        return (container.right() - inset) - (mid + half);
    return 0;
}

} // namespace CorvelTooltipPositioning

namespace {
constexpr qreal kHorizontalPadding = 8;
constexpr qreal kVerticalPadding = 4;
constexpr qreal kLineSpacing = 2;
constexpr qreal kRadius = 6;
constexpr char kModifierProperty[] = "corvelTooltipModifier";

QFont textFont()
{
    return corvelFont(12, CorvelFontWeight::medium);
}

QFont shortcutFont()
{
    return corvelFont(12, CorvelFontWeight::regular);
}

CorvelTooltipModifier::Scheduler &scheduler()
{
    static CorvelTooltipModifier::Scheduler current;
    return current;
}

// One tooltip at a time: the modifier whose pill is up (GUI thread only).
QPointer<CorvelTooltipModifier> &shownModifier()
{
    static QPointer<CorvelTooltipModifier> current;
    return current;
}

void schedule(int milliseconds, QObject *context, std::function<void()> action)
{
    if (scheduler())
        scheduler()(milliseconds, context, std::move(action));
    else
        QTimer::singleShot(milliseconds, context, std::move(action));
}
} // namespace

CorvelTooltipPill::CorvelTooltipPill(const QString &text, const std::optional<QString> &shortcut, QWidget *parent)
    : QWidget(parent)
    , m_text(text)
    , m_shortcut(shortcut)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
}

void CorvelTooltipPill::setTexts(const QString &text, const std::optional<QString> &shortcut)
{
    m_text = text;
    m_shortcut = shortcut;
    updateGeometry();
    update();
}

QColor CorvelTooltipPill::fillColor()
{
    return QColor::fromRgbF(0.17f, 0.17f, 0.18f, 1.0f);
}

QSizeF CorvelTooltipPill::textSize() const
{
    const qreal available = kMaximumWidth - 2 * kHorizontalPadding;
    const QFontMetricsF metrics(textFont());
    const QRectF bounds = metrics.boundingRect(QRectF(0, 0, available, 1e6), Qt::AlignHCenter | Qt::TextWordWrap,
                                               m_text);
    // Text that has to wrap takes the whole width the pill allows, as a frame of maximum
    // width around text that is wider would.
    const bool wraps = metrics.horizontalAdvance(m_text) > available;
    return {wraps ? available : bounds.width(), qMax(bounds.height(), metrics.height())};
}

QSize CorvelTooltipPill::sizeHint() const
{
    QSizeF content = textSize();
    if (m_shortcut) {
        const QFontMetricsF metrics(shortcutFont());
        content.setWidth(qMin(kMaximumWidth - 2 * kHorizontalPadding,
                              qMax(content.width(), metrics.horizontalAdvance(*m_shortcut))));
        content.setHeight(content.height() + kLineSpacing + metrics.height());
    }
    return QSizeF(content.width() + 2 * kHorizontalPadding, content.height() + 2 * kVerticalPadding)
        .toSize()
        .expandedTo(QSize(1, 1));
}

void CorvelTooltipPill::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QRectF frame = rect();
    CorvelPainting::fillRounded(painter, frame, kRadius, fillColor());
    CorvelPainting::strokeInside(painter, frame, kRadius, Color::withOpacity(Qt::white, 0.08));
    const QRectF inner = frame.adjusted(kHorizontalPadding, kVerticalPadding, -kHorizontalPadding, -kVerticalPadding);
    const QSizeF text = textSize();
    painter.setFont(textFont());
    painter.setPen(Color::withOpacity(Qt::white, 0.9));
    painter.drawText(QRectF(inner.left(), inner.top(), inner.width(), text.height()),
                     Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, m_text);
    if (m_shortcut) {
        painter.setFont(shortcutFont());
        painter.setPen(Color::corvelTextTertiary());
        const qreal top = inner.top() + text.height() + kLineSpacing;
        painter.drawText(QRectF(inner.left(), top, inner.width(), inner.bottom() - top),
                         Qt::AlignHCenter | Qt::AlignTop, *m_shortcut);
    }
}

void CorvelTooltipModifier::setSchedulerForTesting(Scheduler replacement)
{
    scheduler() = std::move(replacement);
}

CorvelTooltipModifier::CorvelTooltipModifier(QWidget *anchor, const QString &text,
                                             const std::optional<QString> &shortcut, Qt::Edge edge)
    : QObject(anchor)
    , m_anchor(anchor)
    , m_text(text)
    , m_shortcut(shortcut)
    , m_edge(edge)
{
    anchor->setProperty(kModifierProperty, QVariant::fromValue(static_cast<QObject *>(this)));
    anchor->installEventFilter(this);
}

CorvelTooltipModifier::~CorvelTooltipModifier()
{
    // A removed tooltip leaves no dangling pointer on its anchor.
    if (m_anchor && m_anchor->property(kModifierProperty).value<QObject *>() == this)
        m_anchor->setProperty(kModifierProperty, QVariant());
    delete m_pill;
}

CorvelTooltipModifier *CorvelTooltipModifier::of(const QWidget *anchor)
{
    return anchor ? qobject_cast<CorvelTooltipModifier *>(anchor->property(kModifierProperty).value<QObject *>())
                  : nullptr;
}

void CorvelTooltipModifier::setText(const QString &text, const std::optional<QString> &shortcut)
{
    m_text = text;
    m_shortcut = shortcut;
    if (m_pill) {
        m_pill->setTexts(text, shortcut);
        if (m_isShown)
            m_pill->setGeometry(pillGeometry().toAlignedRect());
    }
}

bool CorvelTooltipModifier::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_anchor)
        return false;
    switch (event->type()) {
    case QEvent::Enter: pointerEntered(); break;
    case QEvent::Leave:
    case QEvent::Hide: pointerLeft(); break;
    case QEvent::ToolTip:
        // Qt asks the widget under the pointer, then its parents, for a tooltip; the anchor
        // answers, so an enclosing widget's (a locked menu's help text) never covers the pill.
        return true;
    case QEvent::MouseButtonRelease:
        // The click ends: hide without consuming it, so the anchor's own button still acts.
        hide();
        break;
    default: break;
    }
    return false;
}

void CorvelTooltipModifier::pointerEntered()
{
    m_isHovering = true;
    schedule(kShowDelayMilliseconds, this, [this] { delayEnded(); });
}

void CorvelTooltipModifier::pointerLeft()
{
    m_isHovering = false;
    hide();
}

void CorvelTooltipModifier::delayEnded()
{
    if (m_isHovering && !m_isShown && !isHoveringInnerAnchor())
        show();
}

bool CorvelTooltipModifier::isHoveringInnerAnchor() const
{
    if (!m_anchor)
        return false;
    const QList<QWidget *> inside = m_anchor->findChildren<QWidget *>();
    return std::any_of(inside.begin(), inside.end(), [](const QWidget *widget) {
        const CorvelTooltipModifier *inner = of(widget);
        return inner && inner->isHovering();
    });
}

QRectF CorvelTooltipModifier::pillGeometry() const
{
    if (!m_anchor)
        return {};
    const QWidget *window = m_anchor->window();
    const QSizeF size = m_pill ? QSizeF(m_pill->sizeHint()) : QSizeF(CorvelTooltipPill(m_text, m_shortcut).sizeHint());
    const QRectF anchorFrame(QPointF(m_anchor->mapTo(window, QPoint(0, 0))), QSizeF(m_anchor->size()));
    const qreal correction = CorvelTooltipPositioning::horizontalCorrection(
        anchorFrame, size, CorvelTooltipPositioning::containerBounds(m_anchor));
    const qreal x = anchorFrame.center().x() - size.width() / 2 + correction;
    const qreal y = m_edge == Qt::TopEdge ? anchorFrame.top() - kVerticalOffset
                                          : anchorFrame.bottom() + kVerticalOffset - size.height();
    return QRectF(QPointF(x, y), size);
}

void CorvelTooltipModifier::show()
{
    if (!m_anchor)
        return;
    QWidget *window = m_anchor->window();
    if (!m_pill || m_pill->parentWidget() != window) {
        delete m_pill;
        m_pill = new CorvelTooltipPill(m_text, m_shortcut, window);
        m_fade = new QGraphicsOpacityEffect(m_pill);
        m_pill->setGraphicsEffect(m_fade);
        m_fadeAnimation = new QVariantAnimation(m_pill);
        m_fadeAnimation->setStartValue(0.0);
        m_fadeAnimation->setEndValue(1.0);
        connect(m_fadeAnimation, &QVariantAnimation::valueChanged, m_fade,
                [fade = m_fade](const QVariant &value) { fade->setOpacity(value.toReal()); });
    }
    // Whatever tooltip is up, the kit's or the platform's, gives way to this one.
    if (shownModifier() && shownModifier() != this)
        shownModifier()->hide();
    shownModifier() = this;
    QToolTip::hideText();
    m_isShown = true;
    m_pill->setGeometry(pillGeometry().toAlignedRect());
    m_fade->setOpacity(0);
    m_pill->raise();
    m_pill->show();
    if (!CorvelAnimation::start(*m_fadeAnimation, kFadeInMilliseconds, QEasingCurve::OutQuad))
        m_fade->setOpacity(1);
    Q_EMIT shownChanged(true);
}

void CorvelTooltipModifier::hide()
{
    if (!m_isShown)
        return;
    m_isShown = false;
    if (shownModifier() == this)
        shownModifier() = nullptr;
    if (m_pill) {
        m_fadeAnimation->stop();
        m_pill->hide();
    }
    Q_EMIT shownChanged(false);
}

CorvelTooltipModifier *corvelTooltip(QWidget *anchor, const QString &text, const std::optional<QString> &shortcut,
                                     Qt::Edge edge)
{
    if (!anchor)
        return nullptr;
    if (CorvelTooltipModifier *existing = CorvelTooltipModifier::of(anchor)) {
        if (existing->edge() == edge) {
            existing->setText(text, shortcut);
            return existing;
        }
        delete existing;
    }
    return new CorvelTooltipModifier(anchor, text, shortcut, edge);
}
