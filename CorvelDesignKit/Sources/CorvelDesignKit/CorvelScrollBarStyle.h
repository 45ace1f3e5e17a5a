#pragma once

#include <QProxyStyle>

// The kit's scroll bars over any base style: a thin, dark bar with no arrow buttons and no
// track, only a rounded, faint light handle that brightens under the pointer or while dragged.
class CorvelScrollBarStyle : public QProxyStyle
{
    Q_OBJECT

public:
    static constexpr int kExtent = 8;
    static constexpr int kHandleMinimum = 24;

    // Takes ownership of `base`.
    explicit CorvelScrollBarStyle(QStyle *base = nullptr);

    int pixelMetric(PixelMetric metric, const QStyleOption *option = nullptr,
                    const QWidget *widget = nullptr) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex *option, SubControl subControl,
                         const QWidget *widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget = nullptr) const override;
    int styleHint(StyleHint hint, const QStyleOption *option = nullptr, const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override;
};
