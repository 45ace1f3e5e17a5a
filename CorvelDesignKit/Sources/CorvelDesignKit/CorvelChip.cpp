#include "CorvelChip.h"

#include "CorvelDesignSystem.h"
#include "CorvelGlassBackground.h"
#include "CorvelPainting.h"
#include "CorvelSymbols.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>

namespace {
constexpr qreal kSpacing = 4;
constexpr qreal kIconSize = 12;
} // namespace

QMargins CorvelChipChrome::padding() const
{
    return size == CorvelChipSize::comfortable ? QMargins(10, 6, 10, 6) : QMargins(8, 4, 8, 4);
}

QColor CorvelChipChrome::fill() const
{
    switch (style.kind()) {
    case CorvelChipStyle::Kind::standard: return isSelected ? Color::withOpacity(tint, 0.2) : Color::corvelChipFill();
    case CorvelChipStyle::Kind::colored:
        return isSelected ? Color::withOpacity(style.color(), 0.9) : Color::corvelChipFill();
    case CorvelChipStyle::Kind::plain:
    case CorvelChipStyle::Kind::tabBare: return Qt::transparent;
    }
    return Qt::transparent;
}

QColor CorvelChipChrome::stroke() const
{
    switch (style.kind()) {
    case CorvelChipStyle::Kind::standard: return isSelected ? Color::withOpacity(tint, 0.5) : QColor(Qt::transparent);
    case CorvelChipStyle::Kind::plain:
        return isSelected ? Color::withOpacity(tint, 0.5) : Color::corvelAccentStrokeFaint();
    case CorvelChipStyle::Kind::colored:
        return isSelected ? QColor(Qt::transparent) : Color::withOpacity(style.color(), 0.3);
    case CorvelChipStyle::Kind::tabBare: return Qt::transparent;
    }
    return Qt::transparent;
}

QColor CorvelChipChrome::foreground(bool isDisabled) const
{
    if (isDisabled)
        return Color::corvelTextTertiary();
    switch (style.kind()) {
    case CorvelChipStyle::Kind::standard:
    case CorvelChipStyle::Kind::plain: return isSelected ? tint : Color::corvelTextSecondary();
    case CorvelChipStyle::Kind::colored: return isSelected ? QColor(Qt::white) : style.color();
    case CorvelChipStyle::Kind::tabBare: return isSelected ? QColor(Qt::white) : Color::corvelTextSecondary();
    }
    return Color::corvelTextSecondary();
}

void CorvelChipChrome::paint(QPainter &painter, const QRectF &rect) const
{
    CorvelPainting::fillRounded(painter, rect, kRadius, fill());
    CorvelPainting::strokeInside(painter, rect, kRadius, stroke());
}

namespace {
class CorvelChipChromeFrame : public QWidget
{
public:
    explicit CorvelChipChromeFrame(const CorvelChipChrome &chrome)
        : m_chrome(chrome)
    {
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        m_chrome.paint(painter, rect());
    }

private:
    CorvelChipChrome m_chrome;
};
} // namespace

QWidget *corvelChipChrome(QWidget *content, bool isSelected, const QColor &tint, const CorvelChipStyle &style,
                          CorvelChipSize size)
{
    const CorvelChipChrome chrome{isSelected, tint, style, size};
    auto *frame = new CorvelChipChromeFrame(chrome);
    corvelWrap(frame, content);
    frame->layout()->setContentsMargins(chrome.padding());
    if (content)
        corvelSetForeground(*content, chrome.foreground(false));
    return frame;
}

CorvelChip::CorvelChip(const QString &label, const std::optional<QString> &icon, bool isSelected, const QColor &tint,
                       const CorvelChipStyle &style, CorvelChipSize size, bool isDisabled, QWidget *trailing,
                       std::function<void()> action, QWidget *parent)
    : QAbstractButton(parent)
    , m_icon(icon)
    , m_chrome{isSelected, tint, style, size}
    , m_trailing(trailing)
{
    setText(label);
    setEnabled(!isDisabled);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (trailing) {
        trailing->setParent(this);
        trailing->setAttribute(Qt::WA_TransparentForMouseEvents);
        corvelSetForeground(*trailing, foreground());
        trailing->show();
    }
    if (action)
        connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
}

void CorvelChip::setSelected(bool selected)
{
    if (m_chrome.isSelected == selected)
        return;
    m_chrome.isSelected = selected;
    if (m_trailing)
        corvelSetForeground(*m_trailing, foreground());
    updateGeometry();
    update();
}

QFont CorvelChip::labelFont() const
{
    return corvelFont(14, m_chrome.isSelected ? CorvelFontWeight::demiBold : CorvelFontWeight::medium,
                      CorvelTextStyle::footnote);
}

QSizeF CorvelChip::contentSize() const
{
    const QFontMetricsF metrics(labelFont());
    qreal width = metrics.horizontalAdvance(text());
    qreal height = metrics.height();
    if (m_icon) {
        width += kIconSize + kSpacing;
        height = qMax(height, kIconSize);
    }
    if (m_trailing) {
        const QSize trailing = m_trailing->sizeHint();
        width += kSpacing + trailing.width();
        height = qMax<qreal>(height, trailing.height());
    }
    return {width, height};
}

QSize CorvelChip::sizeHint() const
{
    const QMargins padding = m_chrome.padding();
    const QSizeF content = contentSize();
    return QSize(qCeil(content.width()) + padding.left() + padding.right(),
                 qCeil(content.height()) + padding.top() + padding.bottom());
}

void CorvelChip::placeTrailing()
{
    if (!m_trailing)
        return;
    const QSize size = m_trailing->sizeHint();
    const QMargins padding = m_chrome.padding();
    m_trailing->setGeometry(width() - padding.right() - size.width(), (height() - size.height()) / 2, size.width(),
                            size.height());
}

void CorvelChip::resizeEvent(QResizeEvent *event)
{
    QAbstractButton::resizeEvent(event);
    placeTrailing();
}

void CorvelChip::changeEvent(QEvent *event)
{
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange && m_trailing)
        corvelSetForeground(*m_trailing, foreground());
}

bool CorvelChip::hitButton(const QPoint &pos) const
{
    return CorvelPainting::roundedRect(rect(), CorvelChipChrome::kRadius).contains(QPointF(pos) + QPointF(0.5, 0.5));
}

void CorvelChip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    m_chrome.paint(painter, rect());
    const QMargins padding = m_chrome.padding();
    const QRectF inner = QRectF(rect()).marginsRemoved(QMarginsF(padding));
    const QColor color = foreground();
    qreal x = inner.left();
    if (m_icon) {
        CorvelSymbols::paint(painter, QRectF(x, inner.center().y() - kIconSize / 2, kIconSize, kIconSize), *m_icon,
                             kIconSize, color);
        x += kIconSize + kSpacing;
    }
    painter.setFont(labelFont());
    painter.setPen(color);
    const qreal labelWidth = QFontMetricsF(labelFont()).horizontalAdvance(text());
    painter.drawText(QRectF(x, inner.top(), labelWidth + 1, inner.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}
