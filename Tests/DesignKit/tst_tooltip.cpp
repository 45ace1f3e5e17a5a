/*
 * Drives the kit's hover tooltips with synthetic pointer events and a hand-moved clock, and checks
 * when the pill appears, where it sits, what it lets through and how it is sized and painted. A
 * hover test first creates ManualTime, which takes over the tooltip's scheduler, then a Window
 * with an anchor button, attaches a tooltip, sends an enter and advances the clock. The clock has
 * to be in place before the enter, because that is when the wait is scheduled. Waits therefore end
 * at exact milliseconds, while Qt's own tooltips and the fade still run on real time and are
 * polled. The positioning arithmetic is also tested directly, without a pointer.
 */
#include "CorvelAnimation.h"
#include "CorvelApplicationStyle.h"
#include "CorvelHudBackground.h"
#include "CorvelTooltip.h"
#include "KitTestSupport.h"
#include "TestEnvironment.h"
#include "TooltipProbe.h"

#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QtTest>

#include <memory>

// Lets pillSize_data carry the optional shortcut as a test column. The macro specialises a Qt
// template, so it stands at global scope, outside the anonymous namespace.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Stands in for the timer: waits end only when the test moves time on.
class ManualTime
{
public:
    ManualTime()
    {
        // The installed function captures this object, so it must not outlive it; the destructor
        // takes it out again.
        CorvelTooltipModifier::setSchedulerForTesting([this](int ms, QObject *context, std::function<void()> action) {
            // The due time is absolute, counted from the clock at the moment of scheduling. There
            // is no way to cancel an entry: a wait whose pointer has left still runs its action,
            // which has to check the state itself.
            m_pending.push_back({m_now + ms, QPointer<QObject>(context), std::move(action)});
        });
    }
    ~ManualTime() { CorvelTooltipModifier::setSchedulerForTesting({}); }

    // Runs the waits that fall due within the next ms, in order of due time, including ones
    // scheduled by the actions it runs. With a 350 ms wait scheduled at 0, advance(349) leaves it
    // pending and a following advance(1) runs it.
    void advance(int ms)
    {
        // Fixed before the loop, because m_now moves while tasks run.
        const qint64 until = m_now + ms;
        for (;;) {
            // Searched afresh in each round, since an action may have added tasks. For equal due
            // times min_element gives the first, so these run in the order they were scheduled.
            auto next = std::min_element(m_pending.begin(), m_pending.end(),
                                         [](const Task &a, const Task &b) { return a.due < b.due; });
            // A task due exactly at the end of the step still runs.
            if (next == m_pending.end() || next->due > until)
                break;
            // Taken out of the vector before its action runs: the action may schedule another
            // wait, and the push_back could invalidate the iterator.
            Task task = std::move(*next);
            m_pending.erase(next);
            // The clock stands at the task's own due time during its action, so a wait scheduled
            // there counts from that moment and not from the end of the step.
            m_now = task.due;
            // The QPointer is null once the context object is destroyed, and the task is then
            // dropped.
            if (task.context)
                task.action();
        }
        m_now = until;
    }

private:
    struct Task
    {
        qint64 due;
        QPointer<QObject> context;
        std::function<void()> action;
    };
    qint64 m_now = 0;
    std::vector<Task> m_pending;
};

struct Window
{
    // Declared before the anchor, whose initialiser uses it as parent.
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    // Owned by the window through Qt's parent link, so it is not deleted here.
    QPushButton *anchor = new QPushButton(QStringLiteral("Close"), window.get());

    explicit Window(QSize size = {400, 300}, QRect anchorGeometry = {150, 100, 100, 24})
    {
        window->resize(size);
        anchor->setGeometry(anchorGeometry);
        window->show();
        // A failure here is recorded but leaves just this constructor; the test's body goes on.
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }
};

} // namespace

using KitTest::enter;
using KitTest::leave;

class TestTooltip : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        CorvelDesignKit::applyApplicationStyle(*qApp);
        // Fades run in real time, which ManualTime does not move. The one test about fading turns
        // them on for itself.
        CorvelAnimation::setEnabled(false);
    }

    void restingForTheDelayShowsThePill()
    {
        ManualTime time;
        Window w;
        CorvelTooltipModifier *tip = corvelTooltip(w.anchor, QStringLiteral("Close"));
        QSignalSpy shown(tip, &CorvelTooltipModifier::shownChanged);
        enter(w.anchor);
        QVERIFY(tip->isHovering());
        // One millisecond short of the 350 ms delay; the pill is not even created yet.
        time.advance(349);
        QVERIFY(!tip->isShown());
        QVERIFY(!tip->pill());
        time.advance(1);
        QVERIFY(tip->isShown());
        QVERIFY(tip->pill() && tip->pill()->isVisible());
        QCOMPARE(tip->pill()->parentWidget(), w.window.get()); // drawn inside the window
        QCOMPARE(tip->pill()->text(), QStringLiteral("Close"));
        QCOMPARE(shown.size(), 1);
        leave(w.anchor);
        QVERIFY(!tip->isShown());
        QVERIFY(!tip->isHovering());
        // The signal is emitted for hiding as well as for showing.
        QCOMPARE(shown.size(), 2);
    }

    void leavingEarlyShowsNothing()
    {
        ManualTime time;
        Window w;
        CorvelTooltipModifier *tip = corvelTooltip(w.anchor, QStringLiteral("Close"));
        enter(w.anchor);
        time.advance(349);
        leave(w.anchor);
        // Passes the 350 ms mark, where the abandoned wait still runs and must find the pointer
        // gone.
        time.advance(1000);
        QVERIFY(!tip->isShown());
    }

    void aClickHidesUntilThePointerComesBack()
    {
        ManualTime time;
        Window w;
        CorvelTooltipModifier *tip = corvelTooltip(w.anchor, QStringLiteral("Close"));
        QSignalSpy clicks(w.anchor, &QPushButton::clicked);
        enter(w.anchor);
        time.advance(350);
        QVERIFY(tip->isShown());
        QTest::mouseClick(w.anchor, Qt::LeftButton);
        QCOMPARE(clicks.size(), 1); // the anchor still gets its click
        QVERIFY(!tip->isShown());
        // No later wait brings the pill back while the pointer stays where it clicked.
        time.advance(2000);
        QVERIFY(!tip->isShown());
        leave(w.anchor);
        enter(w.anchor);
        time.advance(350);
        QVERIFY(tip->isShown());
    }

    // The click neither cancels nor restarts the wait: 100 + 250 ms is 350 ms from the enter.
    // Compare the test above, where the pill was already up.
    void aClickWhileWaitingDoesNotStopTheWait()
    {
        ManualTime time;
        Window w;
        CorvelTooltipModifier *tip = corvelTooltip(w.anchor, QStringLiteral("Close"));
        enter(w.anchor);
        time.advance(100);
        QTest::mouseClick(w.anchor, Qt::LeftButton);
        QVERIFY(!tip->isShown());
        time.advance(250);
        QVERIFY(tip->isShown());
    }

    // The second enter's own wait would end at 250 + 350 = 600 ms. The pill is up at 350 because
    // the first wait was not cancelled and asks just whether the pointer is over the anchor when
    // it ends.
    void reenteringWithinTheDelayShowsEarly()
    {
        ManualTime time;
        Window w;
        CorvelTooltipModifier *tip = corvelTooltip(w.anchor, QStringLiteral("Close"));
        enter(w.anchor);
        time.advance(200);
        leave(w.anchor);
        time.advance(50);
        enter(w.anchor); // t = 250
        time.advance(99);
        QVERIFY(!tip->isShown());
        time.advance(1); // t = 350: the first entry's wait ends with the pointer over the anchor
        QVERIFY(tip->isShown());
    }

    void eachAnchorHasItsOwnState()
    {
        ManualTime time;
        Window w;
        auto *other = new QPushButton(QStringLiteral("Expand"), w.window.get());
        other->setGeometry(20, 20, 80, 24);
        // A child added to a window that is already visible stays hidden until shown.
        other->show();
        CorvelTooltipModifier *first = corvelTooltip(w.anchor, QStringLiteral("Close"));
        CorvelTooltipModifier *second = corvelTooltip(other, QStringLiteral("Expand"));
        enter(w.anchor);
        time.advance(350);
        QVERIFY(first->isShown());
        QVERIFY(!second->isShown());
        QVERIFY(first->pill() != second->pill());
        // Asking again changes the text of the anchor's one tooltip.
        QCOMPARE(corvelTooltip(w.anchor, QStringLiteral("Hide Meetings")), first);
        QCOMPARE(first->pill()->text(), QStringLiteral("Hide Meetings"));
    }

    // An anchor inside a widget with a tooltip of its own, the platform's or the kit's: the
    // pointer crosses the outer widget, or rests there until its tooltip is up, then rests
    // on the anchor. Pointer motion goes through Qt's own routing.
    void oneTooltipAtATime_data()
    {
        QTest::addColumn<bool>("kitOuter");
        QTest::addColumn<bool>("restOnOuter");
        QTest::newRow("inside a widget with a platform tooltip") << false << false;
        QTest::newRow("after that widget's platform tooltip") << false << true;
        QTest::newRow("inside another anchor") << true << false;
        QTest::newRow("after the other anchor's pill") << true << true;
    }
    void oneTooltipAtATime()
    {
        QFETCH(bool, kitOuter);
        QFETCH(bool, restOnOuter);
        ManualTime time;
        Window w;
        const QString outerText = QStringLiteral("Locked while recording");
        const QString innerText = QStringLiteral("Model loaded");
        auto *inner = new QWidget(w.anchor);
        // Sits at the anchor's right, so the first pointer position, 10 pixels from the anchor's
        // left, is on the outer widget alone.
        inner->setGeometry(76, 4, 16, 16);
        inner->show();
        CorvelTooltipModifier *tip = corvelTooltip(inner, innerText);
        if (kitOuter)
            corvelTooltip(w.anchor, outerText);
        else
            w.anchor->setToolTip(outerText);
        // Qt shows its own tooltips just for active windows unless a widget asks otherwise.
        w.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.window.get()));
        TooltipRequests outerAsked(w.anchor);
        TooltipRequests innerAsked(inner);
        QWindow *window = w.window->windowHandle();

        QTest::mouseMove(window, w.anchor->geometry().topLeft() + QPoint(10, 12));
        // The kit's pill comes with the manual clock; the platform's tooltip comes from Qt's real
        // timer and has to be polled for.
        if (restOnOuter) {
            if (kitOuter)
                time.advance(350);
            else
                QTRY_VERIFY(outerAsked.count() > 0);
            QCOMPARE(visibleTooltips(), QStringList{outerText});
        } else {
            time.advance(100);
        }
        QTest::mouseMove(window, w.anchor->geometry().topLeft() + inner->geometry().center());
        QVERIFY(tip->isHovering());
        // When the pointer merely crossed another anchor, its wait began at 0 and ends here at 100
        // + 250 = 350 ms, while the inner one, begun at 100, has 100 ms left.
        time.advance(250);
        // The outer anchor's wait has ended with the pointer on the inner one: no pill of its own.
        QCOMPARE(visibleTooltips(), restOnOuter ? QStringList{outerText} : QStringList());
        time.advance(100);
        QVERIFY(tip->isShown());
        if (!kitOuter)
            QTRY_VERIFY(innerAsked.count() > 0); // Qt asks the anchor, then the widgets around it
        // The platform's tooltip fades out on its own clock.
        QTRY_VERIFY(!QToolTip::isVisible());
        QCOMPARE(visibleTooltips(), QStringList{innerText});
    }

    void placement_data()
    {
        QTest::addColumn<Qt::Edge>("edge");
        QTest::addColumn<bool>("above");
        QTest::newRow("top") << Qt::TopEdge << true;
        QTest::newRow("bottom") << Qt::BottomEdge << false;
        QTest::newRow("leading goes below") << Qt::LeftEdge << false;
        QTest::newRow("trailing goes below") << Qt::RightEdge << false;
    }
    void placement()
    {
        QFETCH(Qt::Edge, edge);
        QFETCH(bool, above);
        ManualTime time;
        Window w;
        CorvelTooltipModifier *tip = corvelTooltip(w.anchor, QStringLiteral("Close"), std::nullopt, edge);
        enter(w.anchor);
        time.advance(350);
        const QRect pill = tip->pill()->geometry();
        const QRect anchor = w.anchor->geometry();
        // No edge correction interferes: even a pill of the full 220 pixels, centred at 200, spans
        // 90 to 310 in a window 400 wide.
        QCOMPARE(pill.center().x(), anchor.center().x());
        // The pill's far edge is fixed, whatever its height: its top at 100 - 30 = 70 above, or
        // its lower edge at 100 + 24 + 30 = 154 below.
        if (above)
            QCOMPARE(pill.top(), anchor.top() - 30);
        else
            QCOMPARE(pill.y() + pill.height(), anchor.y() + anchor.height() + 30);
    }

    void correction_data()
    {
        QTest::addColumn<QRectF>("anchor");
        QTest::addColumn<QSizeF>("pill");
        QTest::addColumn<QRectF>("container");
        QTest::addColumn<qreal>("correction");
        const QRectF container(0, 0, 400, 300);
        QTest::newRow("centred fits") << QRectF(150, 10, 100, 20) << QSizeF(80, 20) << container << 0.0;
        // Centred on the anchor at 20, the pill would start at 20 - 50 = -30, so it needs 38 to
        // reach 8.
        QTest::newRow("near left shifts right to 8") << QRectF(0, 10, 40, 20) << QSizeF(100, 20) << container << 38.0;
        QTest::newRow("exactly 8 inside needs none") << QRectF(0, 10, 116, 20) << QSizeF(100, 20) << container << 0.0;
        // Centred at 380, the pill would end at 430; the limit is 400 - 8 = 392.
        QTest::newRow("near right shifts left to 8") << QRectF(360, 10, 40, 20) << QSizeF(100, 20) << container
                                                   << -38.0;
        // The pill would start at 5 and moves by 3 to 8. It then ends at 398, past 392, and the
        // left margin wins.
        QTest::newRow("wider than room: left rule only")
            << QRectF(150, 10, 100, 20) << QSizeF(390, 20) << container << 3.0;
        // The margin counts from the container's own left edge: 80 + 8 = 88, and the pill would
        // start at 110 - 50 = 60.
        QTest::newRow("offset container") << QRectF(100, 10, 20, 20) << QSizeF(100, 20) << QRectF(80, 0, 300, 300)
                                          << 28.0;
        QTest::newRow("unmeasured pill") << QRectF(0, 10, 40, 20) << QSizeF(0, 0) << container << 0.0;
        // By the left rule alone this pill would move by 38; an empty container turns the
        // correction off.
        QTest::newRow("empty container") << QRectF(0, 10, 40, 20) << QSizeF(100, 20) << QRectF() << 0.0;
    }
    void correction()
    {
        QFETCH(QRectF, anchor);
        QFETCH(QSizeF, pill);
        QFETCH(QRectF, container);
        QFETCH(qreal, correction);
        QCOMPARE(CorvelTooltipPositioning::horizontalCorrection(anchor, pill, container), correction);
    }

    void boundedByTheAnchorsOwnWindow()
    {
        ManualTime time;
        // A big window is the active one; the anchor sits at the right edge of a small one.
        auto big = std::make_unique<QWidget>();
        big->resize(1000, 700);
        big->show();
        Window w({200, 150}, {170, 60, 30, 20});
        QApplication::setActiveWindow(big.get());
        QCOMPARE(QApplication::activeWindow(), big.get());
        CorvelTooltipModifier *tip = corvelTooltip(w.anchor, QStringLiteral("Show Meetings"));
        enter(w.anchor);
        time.advance(350);
        const QRect pill = tip->pill()->geometry();
        // Bounded by the active window's 1000 pixels, the pill would stay centred at 185 and cross
        // the small window's edge. The sum is used because QRect::right() is one less than x plus
        // width.
        QCOMPARE(pill.x() + pill.width(), 200 - 8);
        QCOMPARE(CorvelTooltipPositioning::containerBounds(w.anchor), QRectF(0, 0, 200, 150));
    }

    void withoutAWindowTheScreenBounds()
    {
        const QScreen *screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);
        // A null widget is accepted and gives the primary screen's area without panels and docks.
        QCOMPARE(CorvelTooltipPositioning::containerBounds(nullptr), QRectF(screen->availableGeometry()));
    }

    void thePillLetsClicksThrough()
    {
        ManualTime time;
        Window w;
        auto *below = new QPushButton(QStringLiteral("Below"), w.window.get());
        below->setGeometry(100, 120, 200, 40); // under where the pill appears
        below->show();
        // The later button is stacked above the anchor and overlaps its last 4 rows, so the anchor
        // is brought back to the top.
        w.anchor->raise();
        QSignalSpy clicks(below, &QPushButton::clicked);
        CorvelTooltipModifier *tip = corvelTooltip(w.anchor, QStringLiteral("Close"));
        enter(w.anchor);
        time.advance(350);
        const QRect pill = tip->pill()->geometry();
        // Guards the setup: without this overlap the click below would prove nothing.
        QVERIFY(below->geometry().contains(pill.center()));
        QCOMPARE(w.window->childAt(pill.center()), below);
        // Sent to the native window so that Qt picks the receiving widget; a click sent to the
        // button itself would bypass the pill.
        QTest::mouseClick(w.window->windowHandle(), Qt::LeftButton, {}, pill.center());
        QCOMPARE(clicks.size(), 1);
    }

    void pillSize_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QString>>("shortcut");
        QTest::addColumn<bool>("wraps");
        QTest::newRow("short") << "Close" << std::optional<QString>() << false;
        QTest::newRow("long wraps within 220")
            << "Download the speech model so that meetings can be transcribed on this computer"
            << std::optional<QString>() << true;
        QTest::newRow("with shortcut") << "Record" << std::optional<QString>(QStringLiteral("Ctrl+R")) << false;
        // The optional holds a null string, which differs from holding nothing: the shortcut line
        // is still laid out.
        QTest::newRow("empty shortcut still a line") << "Record" << std::optional<QString>(QString()) << false;
    }
    void pillSize()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<QString>, shortcut);
        QFETCH(bool, wraps);
        // A one-line pill measured in the same font serves as reference, so no text height is
        // hard-coded.
        const CorvelTooltipPill oneLine(QStringLiteral("Close"), std::nullopt);
        const CorvelTooltipPill pill(text, shortcut);
        const QSize size = pill.sizeHint();
        QVERIFY(size.width() <= 220);
        if (wraps) {
            // Wrapped text takes the full permitted width instead of shrinking to its longest
            // line.
            QCOMPARE(size.width(), 220);
            QVERIFY(size.height() > oneLine.sizeHint().height());
        } else if (shortcut) {
            // A second line and the 2-pixel spacing, even for an empty shortcut.
            QVERIFY(size.height() >= oneLine.sizeHint().height() + 2 + 12);
        } else {
            QCOMPARE(size.height(), oneLine.sizeHint().height());
        }
    }

    void pillPaintsItsFill()
    {
        ManualTime time;
        Window w;
        CorvelTooltipModifier *tip = corvelTooltip(w.anchor, QStringLiteral("Close"));
        enter(w.anchor);
        time.advance(350);
        QCoreApplication::processEvents();
        const QImage image = tip->pill()->grab().toImage();
        // Just inside the left padding, clear of the text and the hairline.
        const QColor fill = image.pixelColor(3, image.height() / 2);
        QCOMPARE(fill.red(), 43);
        QCOMPARE(fill.green(), 43);
        QCOMPARE(fill.blue(), 46);
    }

    void fadesInWhenAnimationsRun()
    {
        // Switched on before the tooltip is shown, so that showing it starts a fade.
        CorvelAnimation::setEnabled(true);
        ManualTime time;
        Window w;
        CorvelTooltipModifier *tip = corvelTooltip(w.anchor, QStringLiteral("Close"));
        enter(w.anchor);
        time.advance(350);
        auto *fade = qobject_cast<QGraphicsOpacityEffect *>(tip->pill()->graphicsEffect());
        QVERIFY(fade);
        // No event loop has run since the pill appeared, so the fade cannot have finished.
        QVERIFY(fade->opacity() < 1);
        // Polls with the event loop running, which is what moves the animation on.
        QTRY_COMPARE(fade->opacity(), 1.0);
        // Puts back the setting initTestCase made for the whole run.
        CorvelAnimation::setEnabled(false);
    }
};

CORVEL_TEST_WIDGETS_MAIN(TestTooltip)
#include "tst_tooltip.moc"
