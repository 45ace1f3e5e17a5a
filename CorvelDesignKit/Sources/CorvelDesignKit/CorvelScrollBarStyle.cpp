/*
 * Lays out and paints scroll bars as a bare rounded handle with no step buttons and no painted
 * groove. subControlRect() is the one source of geometry: hit testing and drawComplexControl()
 * both rely on its slider rectangle, so the drawn handle stays in step with the part that can be
 * grabbed. Controls other than scroll bars go to the base style.
 */
#include "CorvelScrollBarStyle.h"

#include <QPainter>
#include <QStyleOptionSlider>

// QProxyStyle takes ownership of base; with null it wraps the default style instead.
CorvelScrollBarStyle::CorvelScrollBarStyle(QStyle *base)
    : QProxyStyle(base)
{
}

int CorvelScrollBarStyle::pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const
{
    switch (metric) {
    case PM_ScrollBarExtent: return kExtent;
    case PM_ScrollBarSliderMin: return kHandleMinimum;
    default: return QProxyStyle::pixelMetric(metric, option, widget);
    }
}

int CorvelScrollBarStyle::styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                                    QStyleHintReturn *returnData) const
{
    // A click beside the handle moves it there, as there are no buttons to step with.
    if (hint == SH_ScrollBar_LeftClickAbsolutePosition)
        return true;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

QRect CorvelScrollBarStyle::subControlRect(ComplexControl control, const QStyleOptionComplex *option,
                                           SubControl subControl, const QWidget *widget) const
{
    const auto *bar = qstyleoption_cast<const QStyleOptionSlider *>(option);
    if (control != CC_ScrollBar || !bar)
        return QProxyStyle::subControlRect(control, option, subControl, widget);
    const QRect groove = bar->rect;
    const bool horizontal = bar->orientation == Qt::Horizontal;
    const int length = horizontal ? groove.width() : groove.height();
    int handle = length;
    if (bar->maximum != bar->minimum) {
        // 64-bit arithmetic, since maximum minus minimum and pageStep times length can both exceed
        // an int. With range 0 to 300, pageStep 100 and length 400 the handle is 100 × 400 / 400 =
        // 100, as long as kHandleMinimum is no larger.
        const qint64 range = qint64(bar->maximum) - bar->minimum;
        handle = int(qint64(bar->pageStep) * length / (range + bar->pageStep));
        // The lower limit is capped at length, so a bar shorter than the minimum handle gets one
        // that just fills it.
        handle = qBound(qMin(kHandleMinimum, length), handle, length);
    }
    // In that example position 150 starts the handle at 150 of the 300 free pixels.
    // sliderPosition, unlike value, follows a drag even with tracking off. When minimum equals
    // maximum the handle fills the bar and starts at 0.
    const int start = sliderPositionFromValue(bar->minimum, bar->maximum, bar->sliderPosition, length - handle,
                                              bar->upsideDown);
    const auto span = [&](int from, int to) {
        return horizontal ? QRect(groove.x() + from, groove.y(), to - from, groove.height())
                          : QRect(groove.x(), groove.y() + from, groove.width(), to - from);
    };
    switch (subControl) {
    // Empty rectangles leave no buttons to draw or hit.
    case SC_ScrollBarAddLine:
    case SC_ScrollBarSubLine: return {};
    case SC_ScrollBarGroove: return groove;
    case SC_ScrollBarSlider: return span(start, start + handle);
    case SC_ScrollBarSubPage: return span(0, start);
    case SC_ScrollBarAddPage: return span(start + handle, length);
    default: return QProxyStyle::subControlRect(control, option, subControl, widget);
    }
}

void CorvelScrollBarStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option,
                                              QPainter *painter, const QWidget *widget) const
{
    const auto *bar = qstyleoption_cast<const QStyleOptionSlider *>(option);
    if (control != CC_ScrollBar || !bar) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    if (bar->minimum == bar->maximum)
        return; // nothing to scroll: no handle
    const bool active = (bar->activeSubControls & SC_ScrollBarSlider)
                        && (bar->state & (State_MouseOver | State_Sunken));
    // Drawn two pixels inside the grab area on every side, so the handle is easier to hit than it
    // looks.
    const QRectF handle = QRectF(subControlRect(control, option, SC_ScrollBarSlider, widget)).adjusted(2, 2, -2, -2);
    const qreal radius = qMin(handle.width(), handle.height()) / 2;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor::fromRgbF(1, 1, 1, active ? 0.35f : 0.18f));
    painter->drawRoundedRect(handle, radius, radius);
    painter->restore();
}
