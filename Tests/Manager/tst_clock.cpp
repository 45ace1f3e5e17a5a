#include "Clock.h"
#include "TestEnvironment.h"

#include <QtTest>

using namespace std::chrono_literals;

// The system clock's timers, which the manager's debounces run on in the application.
class TestClock : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void firesOnceAfterTheDelay()
    {
        int fired = 0;
        const auto before = Clock::system().now();
        auto timer = Clock::system().schedule(20ms, [&fired] { ++fired; });
        QTRY_COMPARE(fired, 1);
        QVERIFY(Clock::system().now() - before >= 20ms);
        // A later timer has fired, so the first one had every chance to fire again.
        bool later = false;
        auto marker = Clock::system().schedule(40ms, [&later] { later = true; });
        QTRY_VERIFY(later);
        QCOMPARE(fired, 1);
    }

    void destroyingTheHandleCancels()
    {
        int fired = 0;
        auto timer = Clock::system().schedule(10ms, [&fired] { ++fired; });
        timer.reset();
        bool later = false;
        auto marker = Clock::system().schedule(40ms, [&later] { later = true; });
        QTRY_VERIFY(later);
        QCOMPARE(fired, 0);
    }

    // The debounces replace their own handle from inside the action.
    void theActionMayDestroyItsHandle()
    {
        std::unique_ptr<Clock::Timer> timer;
        int fired = 0;
        timer = Clock::system().schedule(5ms, [&] {
            ++fired;
            timer = Clock::system().schedule(5ms, [&] {
                ++fired;
                timer.reset();
            });
        });
        QTRY_COMPARE(fired, 2);
        QVERIFY(!timer);
    }
};

CORVEL_TEST_GUILESS_MAIN(TestClock)
#include "tst_clock.moc"
