// The control bar over the real manager: record, pause, resume and stop reach the
// recording components; Summarize follows its enablement rule and switches tabs once its
// request returns; a new recording never inherits the previous meeting's summary.
#include "ControlBarView.h"
#include "MainWindowFixture.h"

#include "CorvelDesignKit/CorvelDesignKit.h"
#include "TestEnvironment.h"

using namespace std::chrono_literals;

class TestRecordingControls : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The live dot: a halo of radius 6, and a pulse that swells it to 1.2 (and no further)
    // while it fades; paused, it stands still at its own size.
    void liveDotGlowsAndSwells()
    {
        MainWindowFixture f;
        f.manager().setSelectedEngine(TranscriptionEngine::parakeetV3);
        f.manager().setAudioSource(AudioSource::microphone);
        ControlBarView &bar = f.bar();
        CorvelStatusDot *dot = bar.recordDot();
        QCOMPARE(dot->glowRadius(), 6.0);
        CorvelAnimation::setEnabled(true);
        auto animationsOff = qScopeGuard([] { CorvelAnimation::setEnabled(false); });
        f.click(bar.recordButton());
        QVERIFY(bar.isDotPulsing());
        qreal largest = 1;
        QTRY_VERIFY_WITH_TIMEOUT((largest = std::max(largest, dot->scale())) > 1.15, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(dot->scale() < 1.05, 10000); // and back
        QVERIFY(largest <= 1.2 + 1e-9);
        f.click(bar.recordButton());
        QVERIFY(f.manager().isPaused());
        QCOMPARE(dot->scale(), 1.0);
    }

    void recordPauseResumeStop()
    {
        MainWindowFixture f;
        f.manager().setSelectedEngine(TranscriptionEngine::parakeetV3);
        f.manager().setAudioSource(AudioSource::microphone);
        ControlBarView &bar = f.bar();
        QCOMPARE(bar.recordButtonLabel(), QStringLiteral("Record"));
        QVERIFY(!bar.stopButton()->isVisibleTo(&bar));
        QVERIFY(!bar.durationView()->isVisibleTo(&bar));

        f.click(bar.recordButton());
        QVERIFY(f.manager().isRecording());
        QCOMPARE(bar.recordButtonLabel(), QStringLiteral("Pause"));
        QVERIFY(bar.stopButton()->isVisibleTo(&bar));
        QVERIFY(bar.durationView()->isVisibleTo(&bar));
        QVERIFY(f.core.factory.log.calls.contains(QStringLiteral("parakeet.start")));
        QVERIFY(bar.isDotPulsing());

        f.core.clock.advance(65s);
        bar.durationView()->refresh();
        QCOMPARE(bar.durationView()->text(), QStringLiteral("01:05"));

        f.click(bar.recordButton());
        QVERIFY(f.manager().isPaused());
        QCOMPARE(bar.recordButtonLabel(), QStringLiteral("Resume"));
        QVERIFY(!bar.isDotPulsing());
        QVERIFY(f.core.factory.log.calls.contains(QStringLiteral("parakeet.pause")));
        // The clock stands still while paused.
        f.core.clock.advance(30s);
        bar.durationView()->refresh();
        QCOMPARE(bar.durationView()->text(), QStringLiteral("01:05"));

        f.click(bar.recordButton());
        QVERIFY(!f.manager().isPaused());
        QCOMPARE(bar.recordButtonLabel(), QStringLiteral("Pause"));
        QVERIFY(f.core.factory.log.calls.contains(QStringLiteral("parakeet.resume")));

        // Over an hour, the clock gains its hours.
        f.core.clock.advance(3600s);
        bar.durationView()->refresh();
        QCOMPARE(bar.durationView()->text(), QStringLiteral("1:01:05"));

        f.click(bar.stopButton());
        QVERIFY(!f.manager().isRecording());
        QCOMPARE(bar.recordButtonLabel(), QStringLiteral("Record"));
        QVERIFY(!bar.stopButton()->isVisibleTo(&bar));
        QVERIFY(f.core.factory.log.calls.contains(QStringLiteral("parakeet.stop")));
        // Exactly one start for three presses of the record button.
        QCOMPARE(f.core.factory.log.calls.count(QStringLiteral("parakeet.start")), 1);
    }

    // A recording started elsewhere (the tray) shows in the bar at once.
    void followsRecordingsStartedElsewhere()
    {
        MainWindowFixture f;
        f.core.startParakeet();
        QCOMPARE(f.bar().recordButtonLabel(), QStringLiteral("Pause"));
        QVERIFY(f.bar().stopButton()->isVisibleTo(&f.bar()));
        f.manager().stopRecording();
        QCOMPARE(f.bar().recordButtonLabel(), QStringLiteral("Record"));
    }

    void recordCommandActsAsTheButton()
    {
        MainWindowFixture f;
        QAction *record = f.window->command(QStringLiteral("record"));
        QVERIFY(record);
        QCOMPARE(record->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_R));
        record->trigger();
        QVERIFY(f.manager().isRecording());
        QCOMPARE(record->text(), QStringLiteral("Pause"));
        record->trigger();
        QVERIFY(f.manager().isPaused());
        QCOMPARE(record->text(), QStringLiteral("Resume"));
    }

    void summarizeEnablement_data()
    {
        QTest::addColumn<QString>("notes");
        QTest::addColumn<QString>("transcript");
        QTest::addColumn<bool>("recording");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("nothing to summarise") << QString() << QString() << false << false;
        QTest::newRow("notes of a single space") << QStringLiteral(" ") << QString() << false << true;
        QTest::newRow("transcript only") << QString() << QStringLiteral("words") << false << true;
        QTest::newRow("while recording") << QString() << QStringLiteral("words") << true << false;
    }

    void summarizeEnablement()
    {
        QFETCH(QString, notes);
        QFETCH(QString, transcript);
        QFETCH(bool, recording);
        QFETCH(bool, enabled);
        MainWindowFixture f;
        f.manager().setUserNotes(notes);
        if (!transcript.isEmpty()) {
            f.core.startParakeet();
            f.core.deliver(transcript, true);
            if (!recording)
                f.manager().stopRecording();
        }
        settleEvents();
        QCOMPARE(f.bar().canSummarize(), enabled);
        QCOMPARE(f.bar().summarizeButton()->isEnabled(), enabled);
    }

    void summarizeRunsOnceAndSwitchesToTheSummaryTab()
    {
        MainWindowFixture f;
        f.manager().setUserNotes(QStringLiteral("decide the budget\n"));
        f.core.summary.holdUntilReleased = true;
        f.core.summary.result = QStringLiteral("# Budget");
        QSignalSpy tabs(f.window->contentColumn(), &ContentColumn::selectedTabChanged);

        f.click(f.bar().summarizeButton());
        QVERIFY(f.manager().isGeneratingSummary());
        QCOMPARE(f.bar().summarizeText(), QStringLiteral("Generating..."));
        QVERIFY(!f.bar().summarizeButton()->isEnabled());
        // Still in accent colours: they follow canSummarize alone.
        QVERIFY(f.bar().canSummarize());
        // A second press while generating starts nothing.
        QTest::mouseClick(f.bar().summarizeButton(), Qt::LeftButton);
        QCOMPARE(f.core.summary.requests.size(), 1);
        QCOMPARE(f.window->selectedTab(), ContentTab::transcript);

        f.core.summary.release();
        QTRY_VERIFY(!f.manager().isGeneratingSummary());
        QTRY_COMPARE(f.window->selectedTab(), ContentTab::summary);
        QCOMPARE(tabs.size(), 1);
        QCOMPARE(f.manager().finalSummary(), QStringLiteral("# Budget"));
        QCOMPARE(f.bar().summarizeText(), QStringLiteral("Summarize"));
    }

    // A finished summary goes along into the recording started after it, as the notes do;
    // one still being made when Record is pressed never lands in the recording.
    void newRecordingAndTheOldSummary_data()
    {
        QTest::addColumn<bool>("whileGenerating");
        QTest::newRow("summary finished before the start") << false;
        QTest::newRow("record pressed while the summary is generated") << true;
    }

    void newRecordingAndTheOldSummary()
    {
        QFETCH(bool, whileGenerating);
        MainWindowFixture f;
        f.manager().setSelectedEngine(TranscriptionEngine::parakeetV3);
        f.manager().setAudioSource(AudioSource::microphone);
        f.manager().setUserNotes(QStringLiteral("meeting A\n"));
        f.core.summary.holdUntilReleased = whileGenerating;
        f.core.summary.result = QStringLiteral("# Summary of A");
        f.click(f.bar().summarizeButton());
        if (!whileGenerating) {
            QTRY_COMPARE(f.manager().finalSummary(), QStringLiteral("# Summary of A"));
            f.column().setSelectedTab(ContentTab::transcript);
            QVERIFY(f.column().summaryHintButton());
        }
        QVERIFY(f.bar().recordButton()->isEnabled());
        f.click(f.bar().recordButton());
        QVERIFY(f.manager().isRecording());
        const QString kept = whileGenerating ? QString() : QStringLiteral("# Summary of A");
        QCOMPARE(f.manager().finalSummary(), kept);
        if (whileGenerating)
            f.core.summary.release();
        QTRY_VERIFY(!f.manager().isGeneratingSummary());
        settleEvents();
        QCOMPARE(f.manager().finalSummary(), kept);
        QCOMPARE(f.column().summaryHintButton() != nullptr, !whileGenerating);
    }
};

CORVEL_TEST_WIDGETS_MAIN(TestRecordingControls)
#include "tst_recordingcontrols.moc"
