/*
 * Builds the small widgets shared by the summary views: plain labels, a chip-like button and a
 * dot-and-text row. The button keeps its symbol and style as fields, and its setters change a
 * field and then run restyle, which derives icon, colours and padding from them in one place.
 * Enabling or disabling the button takes the same path through changeEvent. The status row holds
 * no copy of its values and reads them back from its two child widgets.
 */
#include "SummaryViewParts.h"

#include "CorvelDesignKit/CorvelDesignKit.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>

namespace SummaryViewParts {

QFont monospacedSystemFont(qreal size)
{
    QFont font = corvelSystemFont(size);
    font.setStyleHint(QFont::Monospace);
    // Replaces the family list taken over from the system font, so the generic monospace family is
    // looked up first; the style hint guides the fallback if it isn't found.
    font.setFamilies({QStringLiteral("monospace")});
    return font;
}

QLabel *label(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
{
    auto *result = new QLabel(text, parent);
    result->setTextFormat(Qt::PlainText);
    result->setFont(font);
    corvelSetForeground(*result, color);
    return result;
}

ChipButton::ChipButton(const QString &symbol, const QString &caption, const ChipStyle &style, QWidget *parent)
    : QToolButton(parent)
    , m_symbol(symbol)
    , m_style(style)
{
    setText(caption);
    setToolButtonStyle(caption.isEmpty() ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
    setFont(style.font);
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    restyle();
}

void ChipButton::setSymbol(const QString &symbol)
{
    if (m_symbol == symbol)
        return;
    m_symbol = symbol;
    restyle();
}

void ChipButton::setForeground(const QColor &color)
{
    m_style.foreground = color;
    restyle();
}

void ChipButton::setFill(const QColor &color)
{
    m_style.fill = color;
    restyle();
}

void ChipButton::changeEvent(QEvent *event)
{
    QToolButton::changeEvent(event);
    // restyle sets the style sheet, which itself causes change events, so reacting to event types
    // beyond EnabledChange could lead back into restyle.
    if (event->type() == QEvent::EnabledChange)
        restyle();
}

void ChipButton::restyle()
{
    // A disabled button keeps its look at half strength.
    const qreal strength = isEnabled() ? 1.0 : 0.5;
    const QColor foreground = Color::withOpacity(m_style.foreground, strength);
    setIcon(CorvelSymbols::icon(m_symbol, m_style.symbolSize, foreground));
    setIconSize(QSize(int(m_style.symbolSize), int(m_style.symbolSize)));
    // The two colours fill %1 and %2 in one call, then each further arg fills the lowest number
    // left. Vertical padding must therefore come before horizontal: the default style ends as
    // "border-radius: 4px; padding: 4px 8px".
    setStyleSheet(QStringLiteral("QToolButton { color: %1; background: %2; border: none; border-radius: %3px;"
                                 " padding: %4px %5px; }")
                      .arg(Color::css(foreground), Color::css(Color::withOpacity(m_style.fill, strength)))
                      .arg(m_style.radius)
                      .arg(m_style.paddingY)
                      .arg(m_style.paddingX));
}

StatusRow::StatusRow(qreal dotSize, int spacing, const QFont &font, QWidget *parent)
    : QWidget(parent)
    , m_dot(new CorvelStatusDot(Color::green(), dotSize, false))
    , m_label(label(QString(), font, Color::corvelTextSecondary()))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    layout->addWidget(m_dot, 0, Qt::AlignVCenter);
    layout->addWidget(m_label, 0, Qt::AlignVCenter);
}

void StatusRow::set(const QString &text, const QColor &dotColor, const QColor &textColor)
{
    m_dot->setColor(dotColor);
    m_label->setText(text);
    corvelSetForeground(*m_label, textColor);
}

QString StatusRow::text() const
{
    return m_label->text();
}

QColor StatusRow::dotColor() const
{
    return m_dot->color();
}

} // namespace SummaryViewParts
