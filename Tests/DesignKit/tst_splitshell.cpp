#include "CorvelAnimation.h"
#include "CorvelAppearancePreset.h"
#include "CorvelApplicationStyle.h"
#include "CorvelHudBackground.h"
#include "CorvelSplitShell.h"
#include "KitTestSupport.h"
#include "TestEnvironment.h"

#include <QLabel>
#include <QMouseEvent>
#include <QtTest>

#include <memory>

namespace {

// Pointer events as the window system delivers them during a drag: every event goes to
// the widget that took the press (the handle), at the pointer's global position, with
// the handle-local position computed from wherever the handle is at that moment.
class Pointer
{
public:
    explicit Pointer(QWidget *target)
        : m_target(target)
    {
    }

    void press(QPointF global) { send(QEvent::MouseButtonPress, global, Qt::LeftButton, Qt::LeftButton); }
    void moveTo(QPointF global) { send(QEvent::MouseMove, global, Qt::NoButton, Qt::LeftButton); }
    void release(QPointF global) { send(QEvent::MouseButtonRelease, global, Qt::LeftButton, Qt::NoButton); }

private:
    void send(QEvent::Type type, QPointF global, Qt::MouseButton button, Qt::MouseButtons buttons)
    {
        const QPointF local = m_target->mapFromGlobal(global);
        const QPointF scene = m_target->window()->mapFromGlobal(global);
        QMouseEvent event(type, local, scene, global, button, buttons, Qt::NoModifier);
        QApplication::sendEvent(m_target, &event);
    }

    QWidget *m_target;
};

struct Shell
{
    std::unique_ptr<CorvelSplitShell> shell;
    QLabel *sidebar;
    QLabel *content;

    explicit Shell(qreal min = 180, qreal ideal = 220, qreal max = 320)
        : shell(std::make_unique<CorvelSplitShell>(min, ideal, max))
        , sidebar(new QLabel(QStringLiteral("Meetings")))
        , content(new QLabel(QStringLiteral("Content")))
    {
        shell->setSidebar(sidebar);
        shell->setContent(content);
        shell->resize(900, 500);
        shell->show();
        QVERIFY(QTest::qWaitForWindowExposed(shell.get()));
    }

    // The card's visible right edge in global coordinates.
    qreal cardRightGlobal() const { return shell->mapToGlobal(shell->sidebarCardRect().topRight()).x(); }
    QPointF handleCentreGlobal() const
    {
        return shell->mapToGlobal(shell->handleRect().center());
    }
};

} // namespace

class TestSplitShell : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        CorvelDesignKit::applyApplicationStyle(*qApp);
        CorvelWindowGlass::setCompositorAvailableForTesting(false);
    }
    void init() { CorvelAnimation::setEnabled(false); }

    void startsAtIdealWidth()
    {
        Shell s;
        QCOMPARE(s.shell->sidebarWidth(), 220.0);
        QCOMPARE(s.shell->sidebarCardRect(), QRectF(8, 8, 220, 500 - 16));
        // The 9-pixel strip covers the card's right padding, from its edge to the content.
        QCOMPARE(s.shell->handleRect(), QRectF(228, 0, 9, 500));
        QCOMPARE(s.sidebar->parentWidget()->geometry(), QRect(8, 8, 220, 484));
        QCOMPARE(s.content->geometry(), QRect(237, 0, 900 - 237, 500));
        QCOMPARE(s.shell->resizeHandle()->cursor().shape(), Qt::SizeHorCursor);
    }

    void dragClamps_data()
    {
        QTest::addColumn<qreal>("travel");
        QTest::addColumn<qreal>("width");
        QTest::newRow("far left stops at minimum") << -500.0 << 180.0;
        QTest::newRow("far right stops at maximum") << 500.0 << 320.0;
        QTest::newRow("within range") << 50.0 << 270.0;
        QTest::newRow("narrower within range") << -30.0 << 190.0;
        QTest::newRow("exactly to minimum") << -40.0 << 180.0;
    }
    void dragClamps()
    {
        QFETCH(qreal, travel);
        QFETCH(qreal, width);
        Shell s;
        QSignalSpy widths(s.shell.get(), &CorvelSplitShell::sidebarWidthChanged);
        Pointer pointer(s.shell->resizeHandle());
        const QPointF start = s.handleCentreGlobal();
        pointer.press(start);
        pointer.moveTo(start + QPointF(travel, 3));
        QVERIFY(s.shell->isDragging());
        pointer.release(start + QPointF(travel, 3));
        QVERIFY(!s.shell->isDragging());
        QCOMPARE(s.shell->sidebarWidth(), width);
        QCOMPARE(widths.size(), 1);
        QCOMPARE(widths.first().first().toReal(), width);
        // Layout follows: the content starts where the strip ends.
        QCOMPARE(s.content->x(), qRound(width + 17));
    }

    void manySmallStepsKeepTheEdgeUnderThePointer()
    {
        Shell s;
        Pointer pointer(s.shell->resizeHandle());
        QPointF at = s.handleCentreGlobal();
        const qreal grip = at.x() - s.cardRightGlobal(); // where in the strip the pointer took it
        pointer.press(at);
        // Out to the right past the maximum, back past the minimum, out again: 1-pixel steps.
        const int steps[] = {+140, -200, +60};
        for (int leg : steps) {
            const int direction = leg > 0 ? 1 : -1;
            for (int i = 0; i < std::abs(leg); ++i) {
                at.rx() += direction;
                pointer.moveTo(at);
                const qreal pointerWidth = at.x() - grip - s.shell->mapToGlobal(QPointF(8, 0)).x();
                if (pointerWidth >= 180 && pointerWidth <= 320)
                    QCOMPARE(s.cardRightGlobal() + grip, at.x());
                else
                    QCOMPARE(s.shell->sidebarWidth(), pointerWidth < 180 ? 180.0 : 320.0);
            }
        }
        pointer.release(at);
        QCOMPARE(s.shell->sidebarWidth(), 220.0 + 140 - 200 + 60);
    }

    void aMoveBelowOnePixelStartsNoDrag()
    {
        Shell s;
        QSignalSpy widths(s.shell.get(), &CorvelSplitShell::sidebarWidthChanged);
        Pointer pointer(s.shell->resizeHandle());
        const QPointF start = s.handleCentreGlobal().toPoint();
        pointer.press(start);
        pointer.moveTo(start + QPointF(0.4, 0.4));
        QVERIFY(!s.shell->isDragging());
        pointer.moveTo(start + QPointF(0, 1));
        QVERIFY(s.shell->isDragging()); // one pixel is enough, in any direction
        pointer.release(start + QPointF(0, 1));
        QCOMPARE(s.shell->sidebarWidth(), 220.0);
        QCOMPARE(widths.size(), 0);
    }

    void aSecondDragStartsWhereTheFirstEnded()
    {
        Shell s;
        Pointer pointer(s.shell->resizeHandle());
        QPointF start = s.handleCentreGlobal();
        pointer.press(start);
        pointer.moveTo(start + QPointF(40, 0));
        pointer.release(start + QPointF(40, 0));
        QCOMPARE(s.shell->sidebarWidth(), 260.0);
        start = s.handleCentreGlobal();
        pointer.press(start);
        pointer.moveTo(start + QPointF(30, 0));
        pointer.release(start + QPointF(30, 0));
        QCOMPARE(s.shell->sidebarWidth(), 290.0);
    }

    // The release of a drag is lost; the next drag starts from the width shown, whether a
    // plain move or a new press comes first.
    void aLostReleaseLeavesNoStaleStart_data()
    {
        QTest::addColumn<bool>("moveWithoutButton");
        QTest::newRow("new press") << false;
        QTest::newRow("move without button, then press") << true;
    }
    void aLostReleaseLeavesNoStaleStart()
    {
        QFETCH(bool, moveWithoutButton);
        Shell s;
        Pointer pointer(s.shell->resizeHandle());
        QPointF start = s.handleCentreGlobal();
        pointer.press(start);
        pointer.moveTo(start + QPointF(40, 0));
        QCOMPARE(s.shell->sidebarWidth(), 260.0);
        start = s.handleCentreGlobal();
        if (moveWithoutButton) {
            QMouseEvent hover(QEvent::MouseMove, s.shell->resizeHandle()->mapFromGlobal(start),
                              s.shell->window()->mapFromGlobal(start), start, Qt::NoButton, Qt::NoButton,
                              Qt::NoModifier);
            QApplication::sendEvent(s.shell->resizeHandle(), &hover);
            QVERIFY(!s.shell->isDragging());
        }
        pointer.press(start);
        pointer.moveTo(start + QPointF(10, 0));
        QCOMPARE(s.shell->sidebarWidth(), 270.0);
        pointer.release(start + QPointF(10, 0));
        QVERIFY(!s.shell->isDragging());
    }

    void crossedBoundsTakeTheMaximum()
    {
        Shell s(300, 220, 250);
        Pointer pointer(s.shell->resizeHandle());
        const QPointF start = s.handleCentreGlobal();
        pointer.press(start);
        pointer.moveTo(start + QPointF(-10, 0));
        QCOMPARE(s.shell->sidebarWidth(), 250.0);
        pointer.moveTo(start + QPointF(200, 0));
        QCOMPARE(s.shell->sidebarWidth(), 250.0);
        pointer.release(start);
    }

    void collapseAndExpand()
    {
        Shell s;
        Pointer pointer(s.shell->resizeHandle());
        const QPointF start = s.handleCentreGlobal();
        pointer.press(start);
        pointer.moveTo(start + QPointF(50, 0));
        pointer.release(start + QPointF(50, 0));

        s.shell->setSidebarCollapsed(true, /*animated=*/true); // animations are off: lands at once
        QVERIFY(s.shell->isSidebarCollapsed());
        QVERIFY(!s.shell->resizeHandle()->isVisible());
        QVERIFY(!s.sidebar->isVisible());
        QVERIFY(s.shell->sidebarCardRect().isEmpty());
        QCOMPARE(s.content->geometry(), QRect(0, 0, 900, 500));
        QCOMPARE(s.shell->sidebarWidth(), 270.0); // collapsing keeps the width

        s.shell->setSidebarCollapsed(false);
        QVERIFY(s.sidebar->isVisible());
        QVERIFY(s.shell->resizeHandle()->isVisible());
        QCOMPARE(s.shell->sidebarCardRect().width(), 270.0);
        QCOMPARE(s.content->x(), 270 + 17);
    }

    void animatedCollapseSlidesToTheLeadingEdge()
    {
        CorvelAnimation::setEnabled(true);
        Shell s;
        s.shell->setSidebarCollapsed(true, true);
        // Under way, the card has moved left but has not gone yet.
        QTRY_VERIFY(s.shell->sidebarCardRect().isEmpty() || s.shell->sidebarCardRect().left() < 8);
        QTRY_VERIFY(s.shell->sidebarCardRect().isEmpty());
        QTRY_COMPARE(s.content->geometry(), QRect(0, 0, 900, 500));
        s.shell->setSidebarCollapsed(false, true);
        QTRY_COMPARE(s.shell->sidebarCardRect(), QRectF(8, 8, 220, 484));
    }

    void paintsBaseAndCard()
    {
        Shell s;
        s.shell->setBase(QColor(200, 0, 0), 0.5);
        s.shell->setSidebarCard(QColor(0, 0, 200), 0.5);
        s.sidebar->hide();
        s.content->hide();
        const QImage image = s.shell->grab().toImage();
        const QColor hud = CorvelVisualEffectView::materialColor(CorvelVisualEffectView::Material::hudWindow,
                                                                 CorvelVisualEffectView::BlendingMode::behindWindow,
                                                                 false);
        const QColor base = KitTest::over(hud, QColor(200, 0, 0, 128));
        const QColor card = KitTest::over(base, QColor(0, 0, 200, 128));
        KIT_VERIFY_NEAR(image.pixelColor(600, 250), base);
        KIT_VERIFY_NEAR(image.pixelColor(100, 250), card);
        // Outside the card's 8-pixel padding the base shows.
        KIT_VERIFY_NEAR(image.pixelColor(3, 250), base);
    }
};

CORVEL_TEST_WIDGETS_MAIN(TestSplitShell)
#include "tst_splitshell.moc"
