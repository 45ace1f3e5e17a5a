/*
 * Adapts a QTimer to the one-shot interface: a start stores the callback and begins the countdown,
 * and the timeout runs it from the thread's event loop.
 */
#include "OneShotTimer.h"

#include <QTimer>

namespace {

class QtOneShotTimer : public OneShotTimer
{
public:
    QtOneShotTimer()
    {
        m_timer.setSingleShot(true);
        // Qt's default coarse timer may be off by 5%, so 1000 ms could drift by 50.
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            // A copy: the callback may start the timer again and so replace itself.
            if (const auto fire = m_onFire)
                fire();
        });
    }
    void start(std::chrono::milliseconds interval, std::function<void()> onFire) override
    {
        m_onFire = std::move(onFire);
        m_timer.start(interval);
    }
    // The stored callback and its captures live on until the next start or destruction.
    void stop() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }

private:
    QTimer m_timer;
    std::function<void()> m_onFire;
};

} // namespace

std::unique_ptr<OneShotTimer> makeQtOneShotTimer()
{
    return std::make_unique<QtOneShotTimer>();
}
