// The main window's motion besides the transcript list: the tab switch, the Status panel,
// the recording controls' spring and clearing the notes, each stepped by hand; with
// animations off every change lands at once.
#include "ContentColumn.h"
#include "MainWindowFixture.h"
#include "NotesView.h"
#include "ViewParts.h"

#include "CorvelDesignKit/CorvelDesignKit.h"
#include "TestEnvironment.h"

#include <QGraphicsOpacityEffect>
#include <QScopeGuard>

class TestWindowMotion : public QObject
{
    Q_OBJECT

    static auto animationsOn()
    {
        CorvelAnimation::setEnabled(true);
        return qScopeGuard([] { CorvelAnimation::setEnabled(false); });
    }
    static qreal opacityOf(const QWidget *widget)
    {
        const auto *effect = qobject_cast<QGraphicsOpacityEffect *>(widget->graphicsEffect());
        return effect ? effect->opacity() : 1.0;
    }
    // Holds the widget's fade at `milliseconds` and checks that it runs `duration` with
    // `curve`, from transparent up.
    static void checkFadeIn(QWidget *widget, int duration, QEasingCurve::Type curve)
    {
        QVariantAnimation *fade = CorvelAnimation::fadeOf(*widget);
        QVERIFY(fade);
        QCOMPARE(fade->duration(), duration);
        QCOMPARE(fade->easingCurve().type(), curve);
        fade->pause();
        fade->setCurrentTime(0);
        QVERIFY(opacityOf(widget) < 0.05);
        fade->setCurrentTime(duration / 2);
        QVERIFY(opacityOf(widget) > 0.3 && opacityOf(widget) < 0.7);
        fade->setCurrentTime(duration);
        QVERIFY(!widget->graphicsEffect());
        QVERIFY(!CorvelAnimation::fadeOf(*widget));
    }

private Q_SLOTS:
    // The tab buttons switch inside a 0.2 s ease-in-out; the summary hint switches at once.
    void tabSwitchFadesTheNewView()
    {
        MainWindowFixture f;
        auto guard = animationsOn();
        f.click(f.column().tabButton(ContentTab::summary));
        QCOMPARE(f.column().selectedTab(), ContentTab::summary);
        checkFadeIn(f.column().tabView(), 200, QEasingCurve::InOutQuad);

        f.manager().setFinalSummary(QStringLiteral("# Done"));
        f.click(f.column().tabButton(ContentTab::transcript));
        checkFadeIn(f.column().tabView(), 200, QEasingCurve::InOutQuad);
        f.click(f.column().summaryHintButton());
        QCOMPARE(f.column().selectedTab(), ContentTab::summary);
        QVERIFY(!CorvelAnimation::fadeOf(*f.column().tabView()));
        QVERIFY(!f.column().tabView()->graphicsEffect());
    }

    void tabSwitchWithAnimationsOffIsAtOnce()
    {
        MainWindowFixture f;
        f.click(f.column().tabButton(ContentTab::summary));
        QVERIFY(!CorvelAnimation::fadeOf(*f.column().tabView()));
        QVERIFY(!f.column().tabView()->graphicsEffect());
    }

    // The Status panel fades in as it opens and out before it goes.
    void statusPanelOpensAndClosesInAFade()
    {
        MainWindowFixture f;
        auto guard = animationsOn();
        f.click(f.column().statusToggle());
        CorvelFloatingPanel *panel = f.window->statusPanel();
        QVERIFY(panel);
        checkFadeIn(panel, 200, QEasingCurve::InOutQuad);

        QPointer<CorvelFloatingPanel> closing = panel;
        f.click(f.column().statusToggle());
        QVERIFY(!f.window->activePanels().contains(MeetingPanel::status));
        QVariantAnimation *fade = CorvelAnimation::fadeOf(*panel);
        QVERIFY(fade);
        fade->pause();
        fade->setCurrentTime(100);
        QVERIFY(closing && closing->isVisible());
        QVERIFY(opacityOf(panel) > 0.3 && opacityOf(panel) < 0.7);
        fade->setCurrentTime(200);
        QTRY_VERIFY(!closing);
    }

    // Record and stop from the bar run in the controls' spring: the button's fill moves to
    // the recording colours and the stop button fades in; a recording started elsewhere
    // shows at once.
    void recordingControlsMoveInTheirSpring()
    {
        MainWindowFixture f;
        f.manager().setSelectedEngine(TranscriptionEngine::parakeetV3);
        f.manager().setAudioSource(AudioSource::microphone);
        ControlBarView &bar = f.bar();
        auto *record = static_cast<RowButton *>(bar.recordButton());
        const QColor idle = record->fill();
        auto guard = animationsOn();
        f.click(bar.recordButton());
        QVERIFY(f.manager().isRecording());
        QVariantAnimation &spring = bar.controlMotion();
        QCOMPARE(spring.duration(), CorvelAnimation::springMilliseconds(CorvelAnimation::kControlSpring));
        spring.pause();
        spring.setCurrentTime(0);
        QCOMPARE(record->fill(), idle);
        const QColor live = Color::withOpacity(Color::corvelRecording(), 0.15);
        spring.setCurrentTime(60);
        QVERIFY(record->fill() != idle && record->fill() != live);
        QVERIFY(CorvelAnimation::fadeOf(*bar.stopButton()));
        spring.setCurrentTime(spring.duration());
        QCOMPARE(record->fill(), live);

        f.click(bar.stopButton());
        QVERIFY(!f.manager().isRecording());
        QVERIFY(spring.state() != QAbstractAnimation::Stopped);
        spring.stop();

        f.core.startParakeet();
        QCOMPARE(spring.state(), QAbstractAnimation::Stopped);
        QCOMPARE(record->fill(), live);
    }

    // Clearing empties the notes at once; the placeholder comes back in a fade.
    void clearingTheNotesFadesInThePlaceholder()
    {
        MainWindowFixture f;
        auto owned = std::make_unique<NotesView>(f.manager());
        NotesView *notes = owned.get();
        notes->resize(320, 400);
        notes->show();
        f.manager().setUserNotes(QStringLiteral("Some notes"));
        settleEvents();
        QVERIFY(notes->placeholder()->isHidden());
        auto guard = animationsOn();
        f.click(notes->clearButton());
        QCOMPARE(f.manager().userNotes(), QString());
        QVERIFY(!notes->placeholder()->isHidden());
        checkFadeIn(notes->placeholder(), 350, QEasingCurve::InOutQuad);
    }
};

CORVEL_TEST_WIDGETS_MAIN(TestWindowMotion)
#include "tst_windowmotion.moc"
