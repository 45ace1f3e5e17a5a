#include "Clock.h"

#include <QTimer>

namespace {

// The QTimer is released with deleteLater: the action commonly replaces (destroys) its
// own handle while the timer is still delivering its timeout.
class SystemTimer final : public Clock::Timer
{
public:
    SystemTimer(Clock::Duration delay, std::function<void()> action)
        : m_timer(new QTimer)
        , m_action(std::move(action))
    {
        m_timer->setSingleShot(true);
        m_timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(m_timer, &QTimer::timeout, [this] {
            // Moved out first: the action may destroy this handle.
            auto action = std::move(m_action);
            action();
        });
        m_timer->start(std::chrono::ceil<std::chrono::milliseconds>(delay));
    }
    ~SystemTimer() override
    {
        m_timer->stop();
        m_timer->disconnect();
        m_timer->deleteLater();
    }

private:
    QTimer *m_timer;
    std::function<void()> m_action;
};

class SystemClock final : public Clock
{
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    QDateTime currentDateTime() const override { return QDateTime::currentDateTime(); }
    std::unique_ptr<Timer> schedule(Duration delay, std::function<void()> action) override
    {
        return std::make_unique<SystemTimer>(delay, std::move(action));
    }
};

} // namespace

Clock &Clock::system()
{
    static SystemClock clock;
    return clock;
}
