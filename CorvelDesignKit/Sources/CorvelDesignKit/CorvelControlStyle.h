#pragma once

#include "CorvelScrollBarStyle.h"

class QAbstractButton;

// The kit's look of the standard controls the base style draws, whatever the desktop
// theme asks for: the kit's scroll bars, dialog buttons without stock icons, the kit's
// symbols as the icons of message boxes, and check boxes whose empty box reads on the
// dark glass.
class CorvelControlStyle : public CorvelScrollBarStyle
{
    Q_OBJECT

public:
    // Takes ownership of `base`.
    explicit CorvelControlStyle(QStyle *base = nullptr);

    int styleHint(StyleHint hint, const QStyleOption *option = nullptr, const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override;
    QIcon standardIcon(StandardPixmap icon, const QStyleOption *option = nullptr,
                       const QWidget *widget = nullptr) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget = nullptr) const override;
};

// Shows `button` (an alert's destructive action) in the kit's destructive colour, the
// platform red.
void corvelMarkDestructive(QAbstractButton &button);
