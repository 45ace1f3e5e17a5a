/*
 * Draws checked menu items as a plain row with a checkmark at the right edge. sizeFromContents()
 * widens each non-separator row by kCheckColumn, and drawControl() paints the mark there once the
 * row is drawn. The constants must fit together: mark 14 and margin 8 use 22 of the 24 reserved.
 */
#include "CorvelMenuStyle.h"

#include "CorvelSymbols.h"

#include <QMenu>
#include <QPainter>
#include <QStyleOptionMenuItem>

void CorvelMenuStyle::drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                                  const QWidget *widget) const
{
    const auto *item = qstyleoption_cast<const QStyleOptionMenuItem *>(option);
    if (element != CE_MenuItem || !item || item->menuItemType == QStyleOptionMenuItem::Separator)
        return QProxyStyle::drawControl(element, option, painter, widget);
    QStyleOptionMenuItem row(*item);
    // Only the copy is cleared; the original item still decides below whether the mark is painted.
    row.checked = false;
    row.checkType = QStyleOptionMenuItem::NotCheckable;
    drawItemRow(row, painter, widget);
    if (item->checkType == QStyleOptionMenuItem::NotCheckable || !item->checked)
        return;
    const QRect &r = item->rect;
    // QRect::right() is left + width - 1, hence the + 1. A row 200 wide at x 0 puts the mark at
    // 200 - 8 - 14 = 178.
    const QRectF mark(r.right() + 1 - kCheckMargin - kCheckSize, r.top() + (r.height() - kCheckSize) / 2.0, kCheckSize,
                      kCheckSize);
    QColor color = item->palette.color((item->state & State_Selected) ? QPalette::HighlightedText : QPalette::Text);
    if (!(item->state & State_Enabled))
        color = item->palette.color(QPalette::Disabled, QPalette::Text);
    CorvelSymbols::paint(*painter, mark, u"checkmark", kCheckSize, color);
}

void CorvelMenuStyle::drawItemRow(const QStyleOptionMenuItem &row, QPainter *painter, const QWidget *widget) const
{
    // Calls the base class by name: the virtual drawControl() would come back here without end.
    QProxyStyle::drawControl(CE_MenuItem, &row, painter, widget);
}

QSize CorvelMenuStyle::sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                                        const QWidget *widget) const
{
    QSize result = QProxyStyle::sizeFromContents(type, option, size, widget);
    const auto *item = qstyleoption_cast<const QStyleOptionMenuItem *>(option);
    if (type == CT_MenuItem && item && item->menuItemType != QStyleOptionMenuItem::Separator)
        result.rwidth() += kCheckColumn;
    return result;
}

void CorvelMenuStyle::apply(QMenu &menu)
{
    auto *style = new CorvelMenuStyle;
    // QWidget::setStyle() does not take ownership, so the parent frees it.
    style->setParent(&menu);
    menu.setStyle(style);
}
