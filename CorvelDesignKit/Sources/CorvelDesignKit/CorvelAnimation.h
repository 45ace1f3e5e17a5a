#pragma once

#include <QEasingCurve>

class QVariantAnimation;

// One switch for every animation of the kit: tests turn animations off so that each change
// lands at once; the app leaves them on.
namespace CorvelAnimation {

void setEnabled(bool enabled);
bool isEnabled();

// A duration in milliseconds, or 0 while animations are off.
int duration(int milliseconds);

// The kit's standard toggle animation: ease-in-out over 0.2 seconds.
inline constexpr int kToggleMilliseconds = 200;

// Runs `animation` over `milliseconds` with `curve` and returns true; while animations are
// off it starts nothing and returns false, and the caller applies the end value at once.
bool start(QVariantAnimation &animation, int milliseconds, QEasingCurve::Type curve);

} // namespace CorvelAnimation
