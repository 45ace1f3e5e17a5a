#pragma once

#include <QEasingCurve>

#include <functional>

class QVariantAnimation;
class QWidget;

// One switch for every animation of the kit: tests and the desktop's reduced-motion setting
// turn animations off so that each change lands at once; otherwise they run.
namespace CorvelAnimation {

void setEnabled(bool enabled);
bool isEnabled();

// A duration in milliseconds, or 0 while animations are off.
int duration(int milliseconds);

// The kit's standard toggle animation: ease-in-out over 0.2 seconds.
inline constexpr int kToggleMilliseconds = 200;

// A damped spring that carries a value from 0 to its target 1: `response` is the period
// of the undamped oscillation in seconds, `dampingFraction` 1 means critically damped,
// less overshoots a little.
struct Spring
{
    double response;
    double dampingFraction;
};

// The spring's position at `seconds` after its start (0 at the start, tending to 1).
double springPosition(Spring spring, double seconds);
// How long the spring takes to come within 0.1 % of its target, in milliseconds.
int springMilliseconds(Spring spring);

// The spring as an easing curve over springMilliseconds(S).
template <Spring S>
QEasingCurve springCurve()
{
    QEasingCurve curve;
    curve.setCustomType(
        [](qreal progress) -> qreal { return springPosition(S, progress * springMilliseconds(S) / 1000.0); });
    return curve;
}

// The transcript list's spring and the recording controls' spring.
inline constexpr Spring kListSpring{0.35, 0.85};
inline constexpr Spring kControlSpring{0.3, 1.0};

// Runs `animation` over `milliseconds` with `curve` and returns true; while animations are
// off it starts nothing and returns false, and the caller applies the end value at once.
bool start(QVariantAnimation &animation, int milliseconds, const QEasingCurve &curve);
inline bool start(QVariantAnimation &animation, int milliseconds, QEasingCurve::Type curve)
{
    return start(animation, milliseconds, QEasingCurve(curve));
}
template <Spring S>
bool startSpring(QVariantAnimation &animation)
{
    return start(animation, springMilliseconds(S), springCurve<S>());
}

// Fades `widget` in from transparent over `milliseconds` with `curve`, through an opacity
// effect that goes again at the end. A widget that carries another graphics effect, and
// every widget while animations are off, shows at once.
void fadeIn(QWidget &widget, int milliseconds, const QEasingCurve &curve);
// Fades `widget` out the same way, then calls `done` (at once when it cannot fade).
void fadeOut(QWidget &widget, int milliseconds, const QEasingCurve &curve, std::function<void()> done);
// The fade running on `widget`, or none.
QVariantAnimation *fadeOf(const QWidget &widget);

} // namespace CorvelAnimation
