#include "CorvelAnimation.h"

#include <QVariantAnimation>

namespace CorvelAnimation {

namespace {
bool g_enabled = true;
}

void setEnabled(bool enabled)
{
    g_enabled = enabled;
}

bool isEnabled()
{
    return g_enabled;
}

int duration(int milliseconds)
{
    return g_enabled ? milliseconds : 0;
}

bool start(QVariantAnimation &animation, int milliseconds, QEasingCurve::Type curve)
{
    animation.stop();
    animation.setEasingCurve(curve);
    animation.setDuration(duration(milliseconds));
    if (animation.duration() <= 0)
        return false;
    animation.start();
    return true;
}

} // namespace CorvelAnimation
