#include "CorvelAnimation.h"

#include <QGraphicsOpacityEffect>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <cmath>
#include <numbers>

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

double springPosition(Spring spring, double seconds)
{
    if (seconds <= 0)
        return 0;
    const double omega = 2 * std::numbers::pi / spring.response;
    const double zeta = spring.dampingFraction;
    const double decay = std::exp(-zeta * omega * seconds);
    if (zeta >= 1) // critically damped: no overshoot
        return 1 - decay * (1 + omega * seconds);
    const double damped = omega * std::sqrt(1 - zeta * zeta);
    return 1 - decay * (std::cos(damped * seconds) + zeta * omega / damped * std::sin(damped * seconds));
}

int springMilliseconds(Spring spring)
{
    // The envelope of the displacement falls below 0.1 %.
    const double omega = 2 * std::numbers::pi / spring.response;
    const double zeta = std::min(spring.dampingFraction, 1.0);
    double seconds = std::log(1000.0) / (zeta * omega);
    if (spring.dampingFraction >= 1) // the (1 + omega t) factor lengthens the tail
        while (std::exp(-omega * seconds) * (1 + omega * seconds) > 1e-3)
            seconds += 0.01;
    return int(std::ceil(seconds * 1000));
}

bool start(QVariantAnimation &animation, int milliseconds, const QEasingCurve &curve)
{
    animation.stop();
    animation.setEasingCurve(curve);
    animation.setDuration(duration(milliseconds));
    if (animation.duration() <= 0)
        return false;
    animation.start();
    return true;
}

namespace {
const QString kFadeName = QStringLiteral("corvelFade");

// Runs a fade from `from` to `to`; false when it cannot run.
bool fade(QWidget &widget, qreal from, qreal to, int milliseconds, const QEasingCurve &curve,
          std::function<void()> done)
{
    QVariantAnimation *animation = fadeOf(widget);
    // Only an effect of a fade of ours is taken over; a faded-out widget keeps it at 0.
    auto *effect = qobject_cast<QGraphicsOpacityEffect *>(widget.graphicsEffect());
    if (effect && effect->objectName() != kFadeName)
        effect = nullptr;
    if (!effect && widget.graphicsEffect())
        return false;
    if (animation) {
        // A fade in the other direction starts from where the running one is.
        animation->stop();
        animation->setObjectName(QString());
        animation->deleteLater();
    }
    if (effect)
        from = effect->opacity();
    if (!g_enabled || milliseconds <= 0) {
        if (effect)
            widget.setGraphicsEffect(nullptr);
        return false;
    }
    if (!effect) {
        effect = new QGraphicsOpacityEffect(&widget);
        effect->setObjectName(kFadeName);
        widget.setGraphicsEffect(effect);
    }
    effect->setOpacity(from);
    animation = new QVariantAnimation(&widget);
    animation->setObjectName(kFadeName);
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->setDuration(milliseconds);
    animation->setEasingCurve(curve);
    QObject::connect(animation, &QVariantAnimation::valueChanged, effect,
                     [effect](const QVariant &value) { effect->setOpacity(value.toReal()); });
    QPointer<QWidget> target(&widget);
    QObject::connect(animation, &QAbstractAnimation::finished, animation, [animation, target, to, done] {
        animation->setObjectName(QString());
        animation->deleteLater();
        // At full opacity the widget paints directly again.
        if (target && to >= 1)
            target->setGraphicsEffect(nullptr);
        if (done)
            done();
    });
    animation->start();
    return true;
}
} // namespace

void fadeIn(QWidget &widget, int milliseconds, const QEasingCurve &curve)
{
    fade(widget, 0, 1, milliseconds, curve, {});
}

void fadeOut(QWidget &widget, int milliseconds, const QEasingCurve &curve, std::function<void()> done)
{
    if (!fade(widget, 1, 0, milliseconds, curve, done) && done)
        done();
}

QVariantAnimation *fadeOf(const QWidget &widget)
{
    return widget.findChild<QVariantAnimation *>(kFadeName, Qt::FindDirectChildrenOnly);
}

} // namespace CorvelAnimation
