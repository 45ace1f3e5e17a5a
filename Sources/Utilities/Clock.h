#pragma once

#include <QDateTime>

#include <chrono>
#include <functional>
#include <memory>

// The time sources of the meeting manager: a monotonic clock for durations and delays,
// the wall clock for dates shown to the user, and one-shot timers on the monotonic clock.
// Tests hand in a manual clock so that nothing sleeps for real time.
class Clock
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    // A pending one-shot action; destroying the handle cancels it.
    class Timer
    {
    public:
        virtual ~Timer() = default;
    };

    virtual ~Clock() = default;

    virtual TimePoint now() const = 0;
    virtual QDateTime currentDateTime() const = 0;

    // Runs action on the calling (GUI) thread once delay has passed, unless the handle is
    // destroyed first.
    virtual std::unique_ptr<Timer> schedule(Duration delay, std::function<void()> action) = 0;

    // steady_clock, QDateTime::currentDateTime and QTimer.
    static Clock &system();
};

// Seconds between two monotonic time points, as the manager's 64-bit float durations.
inline double secondsBetween(Clock::TimePoint from, Clock::TimePoint to)
{
    return std::chrono::duration<double>(to - from).count();
}
