#pragma once

#include <chrono>
#include <functional>
#include <memory>

// A restartable one-shot timer on the GUI thread. The recognizer services take a factory of
// these so that tests drive time by hand instead of waiting.
class OneShotTimer
{
public:
    virtual ~OneShotTimer() = default;
    // Replaces a running countdown.
    virtual void start(std::chrono::milliseconds interval, std::function<void()> onFire) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
};

using OneShotTimerFactory = std::function<std::unique_ptr<OneShotTimer>()>;

// QTimer on the monotonic clock.
std::unique_ptr<OneShotTimer> makeQtOneShotTimer();
