// The control bar over the real manager: record, pause, resume and stop reach the
// recording components; Summarize follows its enablement rule and switches tabs once its
// request returns; a new recording never inherits the previous meeting's summary.
#include "ControlBarView.h"
#include "MainWindowFixture.h"

#include "CorvelDesignKit/CorvelDesignKit.h"
#include "TestEnvironment.h"

#include <QAnimationDriver>
#include <QMap>
#include <QSet>

#include <cmath>

using namespace std::chrono_literals;

namespace {

// Qt's animation clock, advanced by hand a frame at a time, so that frames are sampled as
// the running animation produces them and never by the wall clock.
class SteppedAnimationDriver : public QAnimationDriver
{
public:
    SteppedAnimationDriver() { install(); }
    ~SteppedAnimationDriver() override { uninstall(); }
    qint64 elapsed() const override { return m_elapsed; }
    void step(int milliseconds)
    {
        m_elapsed += milliseconds;
        advance();
    }

protected:
    // Qt counts a driver's time from its start.
    void start() override
    {
        m_elapsed = 0;
        QAnimationDriver::start();
    }

private:
    qint64 m_elapsed = 0;
};

// The alpha of the painted pixel 6 to 7 pixels right of the dot's centre: outside the base
// circle (radius 6), so only the swelling overlay and its glow cover it.
int edgeAlpha(RecordingDot &dot)
{
    QWidget *canvas = dot.canvas();
    QImage image(canvas->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    canvas->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    const int centre = canvas->width() / 2;
    return qAlpha(image.pixel(centre + 6, centre));
}

} // namespace

class TestRecordingControls : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The live dot: a still base circle and a glowing overlay that the pulse swells to 1.2
    // (and no further) as it fades to 0.7; paused, only the base circle shows, at its size.
    void liveDotPulses()
    {
        MainWindowFixture f;
        f.manager().setSelectedEngine(TranscriptionEngine::parakeetV3);
        f.manager().setAudioSource(AudioSource::microphone);
        ControlBarView &bar = f.bar();
        RecordingDot *dot = bar.recordDot();
        QVERIFY(!dot->isLive());
        CorvelAnimation::setEnabled(true);
        auto animationsOff = qScopeGuard([] { CorvelAnimation::setEnabled(false); });
        f.click(bar.recordButton());
        QVERIFY(bar.isDotPulsing());
        qreal largest = 1;
        qreal faintest = 1;
        const auto sample = [&] {
            largest = std::max(largest, dot->overlayScale());
            faintest = std::min(faintest, dot->overlayOpacity());
            return largest;
        };
        QTRY_VERIFY_WITH_TIMEOUT(sample() > 1.15, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(dot->overlayScale() < 1.05, 10000); // and back
        QVERIFY(largest <= 1.2 + 1e-9);
        QVERIFY(faintest >= 0.7 - 1e-9 && faintest < 0.8);
        f.click(bar.recordButton());
        QVERIFY(f.manager().isPaused());
        QVERIFY(!dot->isLive());
        QCOMPARE(dot->overlayScale(), 1.0);
    }

    // The pulse as it runs, frame by frame on the animation clock: the painted dot swells
    // for 0.8 s through sizes between its two ends, then shrinks for 0.8 s, and so on; a
    // resumed recording starts it again from its resting size.
    void pulseSwellsAndReturnsSmoothly()
    {
        MainWindowFixture f;
        f.manager().setSelectedEngine(TranscriptionEngine::parakeetV3);
        f.manager().setAudioSource(AudioSource::microphone);
        ControlBarView &bar = f.bar();
        RecordingDot *dot = bar.recordDot();
        SteppedAnimationDriver clock;
        CorvelAnimation::setEnabled(true);
        auto animationsOff = qScopeGuard([] { CorvelAnimation::setEnabled(false); });

        for (int run = 0; run < 2; ++run) {
            if (run == 0) {
                f.click(bar.recordButton());
            } else {
                clock.step(330); // stopped somewhere up the swell
                f.click(bar.recordButton()); // pause
                QVERIFY(!bar.isDotPulsing());
                f.click(bar.recordButton()); // resume
            }
            QVERIFY(bar.isDotPulsing());
            const QString where = QStringLiteral("run %1").arg(run);
            QCOMPARE(dot->overlayScale(), 1.0);
            const int resting = edgeAlpha(*dot);

            constexpr int frame = 20;
            QList<int> alphas{resting};
            QList<qreal> scales{dot->overlayScale()};
            for (int elapsed = frame; elapsed <= 3200; elapsed += frame) {
                clock.step(frame);
                alphas.append(edgeAlpha(*dot));
                scales.append(dot->overlayScale());
            }
            QString trace;
            for (int i = 0; i < alphas.size(); i += 5)
                trace += QStringLiteral(" %1").arg(alphas.at(i));
            const auto at = [&](int milliseconds) { return scales.at(milliseconds / frame); };

            // Turns only at the ends: growing up to 0.8 s, shrinking up to 1.6 s, growing again.
            for (int i = 1; i < scales.size(); ++i) {
                const int milliseconds = i * frame;
                const int phase = milliseconds % 1600;
                const qreal change = scales.at(i) - scales.at(i - 1);
                const bool growing = phase > 0 && phase <= 800;
                QVERIFY2(growing ? change >= 0 : change <= 0,
                         qPrintable(where + QStringLiteral(": turned at %1 ms (%2 to %3)")
                                                .arg(milliseconds).arg(scales.at(i - 1)).arg(scales.at(i))));
                // A frame moves the painted edge a little, never from one end to the other.
                QVERIFY2(qAbs(alphas.at(i) - alphas.at(i - 1)) <= 20,
                         qPrintable(where + QStringLiteral(": the painted dot jumped at %1 ms:").arg(milliseconds)
                                    + trace));
            }
            QVERIFY2(qAbs(at(800) - 1.2) < 1e-3 && qAbs(at(1600) - 1.0) < 1e-3 && qAbs(at(2400) - 1.2) < 1e-3,
                     qPrintable(where));
            QVERIFY(qAbs(at(400) - 1.1) < 0.02); // half way at half time: ease in, ease out
            QVERIFY(at(100) - 1.0 < at(400) - at(300)); // slow at the start
            // The painted edge passes through many values between its ends: faint at rest,
            // covered near 0.8 s, faint again at 1.6 s.
            const QSet<int> distinct(alphas.cbegin(), alphas.cend());
            QVERIFY2(distinct.size() >= 20, qPrintable(where + trace));
            const int largest = *std::max_element(alphas.cbegin(), alphas.cend());
            QVERIFY2(largest > resting + 100, qPrintable(where + trace));
            QVERIFY2(alphas.at(800 / frame) > largest - 15 && alphas.at(1600 / frame) == resting
                         && alphas.at(400 / frame) > resting + 20 && alphas.at(400 / frame) < largest - 20,
                     qPrintable(where + trace));
        }
    }

    // Frames of the pulse as pixels: round in every frame, its halo reaching beyond the
    // base circle, drawn on a canvas whose corners stay clear, and not cut to the dot's box.
    void liveDotIsRoundAndHaloedInEveryFrame()
    {
        MainWindowFixture f;
        f.manager().setSelectedEngine(TranscriptionEngine::parakeetV3);
        f.manager().setAudioSource(AudioSource::microphone);
        ControlBarView &bar = f.bar();
        RecordingDot *dot = bar.recordDot();
        QWidget *window = f.window.get();
        const auto red = [](const QImage &image, QPoint at) { return image.pixelColor(at).red(); };

        f.click(bar.recordButton());
        f.click(bar.recordButton()); // paused: the base circle alone
        QVERIFY(f.manager().isPaused());
        const QPoint centre = dot->mapTo(window, QPoint(6, 6)); // the pixel right of and below the centre
        const QImage still = window->grab().toImage();
        f.click(bar.recordButton());
        QVERIFY(bar.isDotPulsing());

        CorvelAnimation::setEnabled(true);
        auto animationsOff = qScopeGuard([] { CorvelAnimation::setEnabled(false); });
        bar.pulse()->start();
        QVariantAnimation &pulse = bar.pulse()->animation();
        pulse.pause(); // stepped by hand below
        const int side = dot->canvas()->width();
        QVERIFY(side >= 2 * (6 + 9) * 1.2);
        for (int ms : {0, 100, 200, 300, 400, 500, 600, 700, 799, 1000, 1200, 1500}) {
            pulse.setCurrentTime(ms);
            const qreal radius = 6 * dot->overlayScale();
            QImage canvas(dot->canvas()->size(), QImage::Format_ARGB32_Premultiplied);
            canvas.fill(Qt::transparent);
            dot->canvas()->render(&canvas, QPoint(), QRegion(), QWidget::RenderFlags());
            const QString frame = QStringLiteral("frame at %1 ms").arg(ms);

            // Every ring about the centre (half a pixel wide) is even all round: a square
            // has rings that are opaque at its corners and clear at its sides.
            QMap<int, std::pair<int, int>> rings; // ring -> (least, most) alpha
            for (int y = 0; y < side; ++y) {
                for (int x = 0; x < side; ++x) {
                    const qreal distance = std::hypot(x + 0.5 - side / 2.0, y + 0.5 - side / 2.0);
                    const int alpha = qAlpha(canvas.pixel(x, y));
                    if (distance >= side / 2.0 - 1)
                        QVERIFY2(alpha == 0, qPrintable(frame + QStringLiteral(": the halo reaches the canvas edge")));
                    if (distance > radius + 1)
                        QVERIFY2(alpha < 128, qPrintable(frame + QStringLiteral(": solid outside the circle")));
                    // The antialiased edges of the two circles change within a ring.
                    if (distance > 5 && distance < radius + 1.5)
                        continue;
                    auto ring = rings.find(int(2 * distance));
                    if (ring == rings.end())
                        rings.insert(int(2 * distance), {alpha, alpha});
                    else
                        *ring = {std::min(ring->first, alpha), std::max(ring->second, alpha)};
                }
            }
            for (auto ring = rings.cbegin(); ring != rings.cend(); ++ring) {
                QVERIFY2(ring->second - ring->first <= 40,
                         qPrintable(frame + QStringLiteral(": ring %1 is uneven (%2 to %3)")
                                                .arg(ring.key()).arg(ring->first).arg(ring->second)));
            }
            QVERIFY2(rings.first().first == 255, qPrintable(frame));
            QVERIFY2(rings.value(int(2 * (radius + 2))).first > 5, qPrintable(frame + QStringLiteral(": no halo")));

            // In the window: the halo shows beyond the base circle and beyond the dot's box,
            // and the box's corners are not the dot's colour.
            const QImage shown = window->grab().toImage();
            const QPoint beyond = centre + QPoint(8, 0);
            QVERIFY2(red(shown, beyond) > red(still, beyond) + 3, qPrintable(frame));
            QVERIFY2(red(shown, centre + QPoint(-6, -6)) < red(shown, centre + QPoint(4, 0)) - 60, qPrintable(frame));
        }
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
