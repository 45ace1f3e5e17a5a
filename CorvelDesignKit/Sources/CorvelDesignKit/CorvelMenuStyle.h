#pragma once

#include <QProxyStyle>
#include <QStyleOptionMenuItem>

class QMenu;

// Menus of the kit mark the current item with a trailing "checkmark" after its text, in
// place of the platform's sunken frame around a checked item's icon, which hardly shows on
// the dark glass. Checkable actions keep their checked state; only the drawing changes.
class CorvelMenuStyle : public QProxyStyle
{
public:
    // The width kept free at the trailing edge of every row for the mark.
    static constexpr int kCheckColumn = 24;
    static constexpr int kCheckSize = 14;
    // Between the mark and the row's trailing edge.
    static constexpr int kCheckMargin = 8;

    CorvelMenuStyle() = default;

    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                           const QWidget *widget) const override;

    // Gives `menu` this style (owned by the menu).
    static void apply(QMenu &menu);

protected:
    // The row of a menu item, drawn as unchecked; subclasses add columns of their own.
    virtual void drawItemRow(const QStyleOptionMenuItem &row, QPainter *painter, const QWidget *widget) const;
};
