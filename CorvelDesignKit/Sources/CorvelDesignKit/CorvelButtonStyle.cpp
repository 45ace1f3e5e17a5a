#include "CorvelButtonStyle.h"

#include "CorvelDesignSystem.h"
#include "CorvelPainting.h"
#include "CorvelSymbols.h"

#include <QFontMetricsF>
#include <QPainter>

namespace {
constexpr qreal kHorizontalPadding = 12;
constexpr qreal kVerticalPadding = 8;
constexpr qreal kPressedOpacity = 0.8;

QFont buttonFont()
{
    return corvelFont(14, CorvelFontWeight::medium, CorvelTextStyle::subheadline);
}
} // namespace

CorvelButton::CorvelButton(const QString &text, bool isActive, QWidget *parent)
    : QAbstractButton(parent)
    , m_isActive(isActive)
{
    setText(text);
    setFont(buttonFont());
    setCursor(Qt::PointingHandCursor);
    // Pointer-only, like every button of the kit: a click leaves the keyboard focus where
    // the user was typing, and Space never presses it again.
    setFocusPolicy(Qt::NoFocus);
}

void CorvelButton::setActive(bool active)
{
    if (m_isActive == active)
        return;
    m_isActive = active;
    update();
    Q_EMIT activeChanged(active);
}

QSize CorvelButton::sizeHint() const
{
    const QFontMetricsF metrics(font());
    const QSizeF label(metrics.horizontalAdvance(text()), metrics.height());
    return QSizeF(label.width() + 2 * kHorizontalPadding, label.height() + 2 * kVerticalPadding).toSize();
}

void CorvelButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const bool pressed = isDown();
    painter.setOpacity(pressed ? kPressedOpacity : 1.0);
    const QRectF frame = rect();
    if (m_isActive)
        CorvelPainting::fillRounded(painter, frame, 8, Color::corvelAccentBackground());
    CorvelPainting::strokeInside(painter, frame, 8, Color::withOpacity(Qt::white, pressed ? 0.15 : 0.08));
    painter.setFont(font());
    painter.setPen(isEnabled() ? Color::primary() : Color::corvelTextTertiary());
    painter.drawText(frame, Qt::AlignCenter, text());
}

CorvelIconButton::CorvelIconButton(const QString &symbol, qreal size, QWidget *parent)
    : QAbstractButton(parent)
    , m_symbol(symbol)
    , m_size(size)
    , m_symbolColor(Color::primary())
{
    setFixedSize(sizeHint());
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

void CorvelIconButton::setSymbol(const QString &symbol)
{
    m_symbol = symbol;
    update();
}

void CorvelIconButton::setButtonSize(qreal size)
{
    m_size = size;
    setFixedSize(sizeHint());
    update();
}

void CorvelIconButton::setSymbolStyle(qreal pixelSize, const QColor &color)
{
    m_symbolPixelSize = pixelSize;
    m_symbolColor = color;
    update();
}

QSize CorvelIconButton::sizeHint() const
{
    return QSizeF(m_size, m_size).toSize();
}

bool CorvelIconButton::hitButton(const QPoint &pos) const
{
    const QPointF centre = QRectF(rect()).center();
    const qreal dx = pos.x() + 0.5 - centre.x();
    const qreal dy = pos.y() + 0.5 - centre.y();
    return dx * dx + dy * dy <= (m_size / 2) * (m_size / 2);
}

void CorvelIconButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const bool pressed = isDown();
    painter.setOpacity(pressed ? kPressedOpacity : 1.0);
    const QRectF circle(0, 0, m_size, m_size);
    if (pressed)
        CorvelPainting::fillRounded(painter, circle, m_size / 2, Color::corvelSelection());
    CorvelPainting::strokeInside(painter, circle, m_size / 2, Color::withOpacity(Qt::white, 0.08));
    CorvelSymbols::paint(painter, circle, m_symbol, m_symbolPixelSize, m_symbolColor);
}

CorvelSymbolButton::CorvelSymbolButton(const QString &symbol, qreal pixelSize, const QColor &color, QWidget *parent)
    : QAbstractButton(parent)
    , m_symbol(symbol)
    , m_pixelSize(pixelSize)
    , m_color(color)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

void CorvelSymbolButton::setSymbol(const QString &symbol)
{
    if (m_symbol == symbol)
        return;
    m_symbol = symbol;
    update();
}

void CorvelSymbolButton::setColor(const QColor &color)
{
    if (m_color == color)
        return;
    m_color = color;
    update();
}

QSize CorvelSymbolButton::sizeHint() const
{
    return CorvelSymbols::boxSize(m_pixelSize);
}

void CorvelSymbolButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setOpacity(isDown() ? kPressedOpacity : 1.0);
    CorvelSymbols::paint(painter, rect(), m_symbol, m_pixelSize, m_color);
}
