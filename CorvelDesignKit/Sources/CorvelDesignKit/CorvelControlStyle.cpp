/*
 * Overrides three hooks of a Qt style and lets everything else fall through to the scroll bar
 * style underneath. Qt calls the hooks while it builds dialogs and paints widgets; each one
 * handles its own few cases and passes the rest on with the arguments unchanged, so the style
 * keeps no state here. A free function at the end recolours a single button through its palette
 * and works without the style.
 */
#include "CorvelControlStyle.h"

#include "CorvelDesignSystem.h"
#include "CorvelSymbols.h"

#include <QAbstractButton>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOption>

CorvelControlStyle::CorvelControlStyle(QStyle *base)
    : CorvelScrollBarStyle(base)
{
}

int CorvelControlStyle::styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                                  QStyleHintReturn *returnData) const
{
    // Some desktop themes put a green tick or a red cross on every OK and Cancel.
    if (hint == SH_DialogButtonBox_ButtonsHaveIcons)
        return 0;
    return CorvelScrollBarStyle::styleHint(hint, option, widget, returnData);
}

QIcon CorvelControlStyle::standardIcon(StandardPixmap icon, const QStyleOption *option, const QWidget *widget) const
{
    const auto symbol = [](const char *name, const QColor &color) {
        return CorvelSymbols::icon(QString::fromLatin1(name), 48, color);
    };
    switch (icon) {
    case SP_MessageBoxWarning: return symbol("exclamationmark.triangle.fill", Color::orange());
    case SP_MessageBoxCritical: return symbol("exclamationmark.circle.fill", Color::red());
    case SP_MessageBoxInformation: return symbol("info.circle", Color::blue());
    case SP_MessageBoxQuestion: return symbol("questionmark.circle.fill", Color::blue());
    default: return CorvelScrollBarStyle::standardIcon(icon, option, widget);
    }
}

void CorvelControlStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                                       const QWidget *widget) const
{
    if (element != PE_IndicatorCheckBox) {
        CorvelScrollBarStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    // The base style outlines the box a shade darker than the window, which vanishes on the
    // glass: the empty box gets a light rim, a checked one the accent.
    const bool enabled = option->state & State_Enabled;
    const bool on = option->state & State_On;
    // Qt sets State_NoChange for the half-checked state of a tristate box. It shares the filled
    // box with State_On but gets a dash instead of a tick.
    const bool partial = option->state & State_NoChange;
    const QRectF box = QRectF(option->rect).adjusted(1, 1, -1, -1);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (on || partial) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(enabled ? Color::corvelAccent() : Color::withOpacity(Color::corvelAccent(), 0.4));
        painter->drawRoundedRect(box, 3, 3);
        // The pen scales with the box: a 16 pixel rect leaves a box 14 wide and a pen of 14 / 7 =
        // 2. Boxes narrower than 10.5 stay at 1.5, so the mark remains legible.
        QPen mark(Color::withOpacity(Qt::white, enabled ? 1.0 : 0.6), qMax(1.5, box.width() / 7.0));
        mark.setCapStyle(Qt::RoundCap);
        mark.setJoinStyle(Qt::RoundJoin);
        painter->setPen(mark);
        painter->setBrush(Qt::NoBrush);
        const qreal w = box.width();
        const qreal h = box.height();
        QPainterPath path;
        if (partial) {
            path.moveTo(box.left() + 0.28 * w, box.center().y());
            path.lineTo(box.right() - 0.28 * w, box.center().y());
        } else {
            // The points are fractions of the box, so the tick keeps its shape at any size. In a
            // 14 pixel box it runs from (3.36, 7.28) down to (6.02, 10.08) and up to (10.92, 4.2).
            path.moveTo(box.left() + 0.24 * w, box.top() + 0.52 * h);
            path.lineTo(box.left() + 0.43 * w, box.top() + 0.72 * h);
            path.lineTo(box.left() + 0.78 * w, box.top() + 0.30 * h);
        }
        painter->drawPath(path);
    } else {
        painter->setPen(QPen(Color::withOpacity(Qt::white, enabled ? 0.45 : 0.2), 1));
        painter->setBrush(Color::withOpacity(Qt::white, option->state & State_MouseOver ? 0.12 : 0.06));
        // A pen is centred on its path, so moving in by half its width keeps the rim inside the
        // box and on whole pixels.
        painter->drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    }
    painter->restore();
}

void corvelMarkDestructive(QAbstractButton &button)
{
    // Starting from the button's own palette keeps its other roles. The Disabled group is left
    // out, so a disabled button keeps the text colour it had.
    QPalette palette = button.palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
        palette.setColor(group, QPalette::ButtonText, Color::red());
    button.setPalette(palette);
}
