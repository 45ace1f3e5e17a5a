// The live transcript: rows grow with the manager's segments, the view follows the newest
// row while auto-scroll is on, partials are dimmed, text is shown literally.
#include "MainWindowFixture.h"
#include "TestEnvironment.h"
#include "TranscriptView.h"

#include <QGraphicsOpacityEffect>
#include <QRandomGenerator>
#include <QAbstractScrollArea>
#include <QLabel>
#include <QScrollBar>
#include <QScopeGuard>

#include <cmath>

class TestTranscriptView : public QObject
{
    Q_OBJECT

    static TranscriptView *view(MainWindowFixture &f)
    {
        TranscriptView *transcript = f.column().transcriptView();
        Q_ASSERT(transcript);
        return transcript;
    }
    static QScrollBar *bar(MainWindowFixture &f) { return view(f)->scrollArea()->verticalScrollBar(); }
    // Words no other utterance shares (the merger matches words two edits apart), so that
    // every segment stays a row of its own.
    static QString utterance(int n)
    {
        QRandomGenerator random(quint32(n) + 7);
        QStringList words;
        for (int w = 0; w < 9; ++w) {
            QString word;
            for (int c = 0; c < 7; ++c)
                word.append(QChar(u'a' + random.bounded(26)));
            words.append(word);
        }
        return words.join(u' ');
    }

    // Where a row stands in the list: right below the row before it.
    static int placeBelow(const TranscriptSegmentView *previous) { return previous->geometry().bottom() + 1 + 12; }
    static void deliverFinals(MainWindowFixture &f, int from, int count)
    {
        for (int i = from; i < from + count; ++i)
            f.core.factory.parakeet.deliver(TranscriptSegment::make(utterance(i), true));
        settleEvents();
    }
    // One final, once the manager has it; with animations on, its motion then runs.
    static void deliverFinal(MainWindowFixture &f, int n)
    {
        const qsizetype count = view(f)->rowCount();
        f.core.factory.parakeet.deliver(TranscriptSegment::make(utterance(n), true));
        QTRY_COMPARE(view(f)->rowCount(), count + 1);
    }
    // A recording whose two rows fit in view, so that no scrolling moves them.
    static TranscriptView *recordingWithTwoRows(MainWindowFixture &f)
    {
        f.window->resize(1100, 650);
        f.core.startParakeet();
        deliverFinals(f, 0, 2);
        return view(f);
    }
    static auto animationsOn()
    {
        CorvelAnimation::setEnabled(true);
        return qScopeGuard([] { CorvelAnimation::setEnabled(false); });
    }
    // Holds a running animation where the test puts it.
    static void step(QVariantAnimation &animation, int milliseconds)
    {
        QVERIFY(animation.state() != QAbstractAnimation::Stopped);
        animation.pause();
        animation.setCurrentTime(milliseconds);
    }

private Q_SLOTS:
    // A row places its labels itself: the time in its column, the speaker (when there is
    // one) above the text, the wrapped text whole inside the row's measured height, also
    // when a reused row changes between segments with and without a speaker.
    void rowPlacesItsLabels_data()
    {
        QTest::addColumn<QList<bool>>("speakers"); // the segments shown one after another
        QTest::newRow("no speaker") << QList<bool>{false};
        QTest::newRow("speaker") << QList<bool>{true};
        QTest::newRow("speaker, then none") << QList<bool>{true, false};
        QTest::newRow("none, then a speaker") << QList<bool>{false, true};
    }

    void rowPlacesItsLabels()
    {
        QFETCH(QList<bool>, speakers);
        const QString text = utterance(1) + u' ' + utterance(2) + u' ' + utterance(3);
        auto segment = [&](bool speaker) {
            TranscriptSegment s = TranscriptSegment::make(text, true);
            if (speaker)
                s.speaker = QStringLiteral("Speaker 2");
            return s;
        };
        TranscriptSegmentView row(segment(speakers.first()));
        row.show(); // resize events reach a shown row at once, as the list's rows are
        constexpr int width = 420;
        for (bool speaker : speakers) {
            row.setSegment(segment(speaker));
            row.resize(width, row.heightAtWidth(width));
            QLabel *time = nullptr, *speakerLabel = nullptr;
            for (QLabel *label : row.findChildren<QLabel *>()) {
                if (label->text() == row.timeText())
                    time = label;
                else if (label->text() == QStringLiteral("Speaker 2"))
                    speakerLabel = label;
            }
            QVERIFY(time);
            const QRect textRect = row.textLabel()->geometry();
            QVERIFY2(textRect.left() > time->geometry().right(), "the text stands beside the time");
            QVERIFY(textRect.top() >= time->geometry().top());
            QVERIFY2(row.textLabel()->heightForWidth(textRect.width()) <= textRect.height(),
                     "the wrapped text fits its place");
            QVERIFY(row.rect().contains(textRect));
            if (speaker) {
                QVERIFY(speakerLabel && !speakerLabel->isHidden());
                QVERIFY(speakerLabel->geometry().bottom() < textRect.top());
                QCOMPARE(speakerLabel->geometry().left(), textRect.left());
            } else {
                QVERIFY(!speakerLabel || speakerLabel->isHidden());
                QCOMPARE(textRect.top(), time->geometry().top());
            }
        }
    }

    void emptyStateAndHeader()
    {
        MainWindowFixture f;
        TranscriptView *transcript = view(f);
        QVERIFY(transcript->isShowingEmptyState());
        QVERIFY(!transcript->isClockShown());
        QCOMPARE(transcript->engineBadgeText(), QStringLiteral("Parakeet + VAD"));
        QCOMPARE(transcript->engineBadgeIcon(), QStringLiteral("waveform.badge.magnifyingglass"));

        f.core.startParakeet();
        // The empty state goes at once, before any segment.
        QVERIFY(!transcript->isShowingEmptyState());
        QVERIFY(transcript->rows().isEmpty());
        QVERIFY(transcript->isClockShown());
        QCOMPARE(transcript->clockText(), QStringLiteral("00:00"));
        QCOMPARE(transcript->engineBadgeText(), QStringLiteral("Parakeet v3"));
    }

    // The header's recording dot is round and haloed all round, its glow not cut to the
    // row it stands in: every ring about its centre is even, and the halo reaches out.
    void headerDotIsRoundWithItsHalo()
    {
        MainWindowFixture f;
        f.window->resize(1100, 650);
        f.core.startParakeet();
        TranscriptView *transcript = view(f);
        QLabel *clock = nullptr;
        for (QLabel *label : transcript->findChildren<QLabel *>())
            if (label->text() == transcript->clockText() && label->isVisible())
                clock = label;
        QVERIFY(clock);
        QWidget *window = f.window.get();
        const QImage shown = window->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        // The dot's 8 px circle stands 6 px before the clock, on its middle line.
        const QPoint label = clock->mapTo(window, QPoint(0, 0));
        const QPointF centre(label.x() - 6 - 4, label.y() + clock->height() / 2.0);
        const auto redness = [&](qreal distance, qreal angle) {
            const QPoint at(qFloor(centre.x() + distance * std::cos(angle)),
                            qFloor(centre.y() + distance * std::sin(angle)));
            const QColor c = shown.pixelColor(at);
            return c.red() - c.blue();
        };
        const int far = redness(16, 0);
        for (qreal distance : {2.0, 5.5, 6.5, 7.5}) {
            int least = 255;
            int most = -255;
            for (int step = 0; step < 16; ++step) {
                const int value = redness(distance, step * M_PI / 8);
                least = qMin(least, value);
                most = qMax(most, value);
            }
            const QString ring = QStringLiteral("ring %1: %2 to %3, background %4").arg(distance).arg(least).arg(most).arg(far);
            QVERIFY2(most - least <= 30, qPrintable(ring));
            if (distance <= 2)
                QVERIFY2(least > 150, qPrintable(ring)); // the solid circle
            else // the halo, on every side, fading outwards
                QVERIFY2(least >= far + (distance < 7 ? 6 : 1), qPrintable(ring));
        }
    }

    void growsAndFollowsTheNewestRow()
    {
        MainWindowFixture f;
        f.window->resize(900, 600);
        f.core.startParakeet();
        TranscriptView *transcript = view(f);
        for (int i = 0; i < 40; ++i) {
            f.core.deliver(utterance(i), true);
            QCOMPARE(transcript->rowCount(), i + 1);
        }
        QTRY_VERIFY(bar(f)->maximum() > 0);
        QTRY_COMPARE(bar(f)->value(), bar(f)->maximum());
        TranscriptSegmentView *last = transcript->rows().last();
        QVERIFY(last->visibleRegion().boundingRect().height() > 0);

        // A live partial comes last, dimmed, and is followed too.
        f.core.deliver(QStringLiteral("still speaking"), false);
        QCOMPARE(transcript->rowCount(), 41);
        TranscriptSegmentView *partial = transcript->rows().last();
        QVERIFY(!partial->segment().isFinal);
        auto *dim = qobject_cast<QGraphicsOpacityEffect *>(partial->graphicsEffect());
        QVERIFY(dim);
        QCOMPARE(dim->opacity(), 0.7);
        QTRY_COMPARE(bar(f)->value(), bar(f)->maximum());

        // Its final replaces it at full opacity.
        f.core.deliver(QStringLiteral("still speaking, done"), true);
        QVERIFY(transcript->rows().last()->segment().isFinal);
        QVERIFY(!transcript->rows().last()->graphicsEffect());
        QCOMPARE(transcript->rowCount(), 41);
        QTRY_COMPARE(bar(f)->value(), bar(f)->maximum());
    }

    void autoScrollOffKeepsThePosition()
    {
        MainWindowFixture f;
        f.core.startParakeet();
        TranscriptView *transcript = view(f);
        for (int i = 0; i < 30; ++i)
            f.core.deliver(utterance(i), true);
        QTRY_VERIFY(bar(f)->maximum() > 0);
        f.click(transcript->autoScrollButton());
        QVERIFY(!transcript->autoScroll());
        bar(f)->setValue(0);
        for (int i = 0; i < 10; ++i)
            f.core.deliver(utterance(100 + i), true);
        settleEvents();
        QCOMPARE(transcript->rowCount(), 40);
        QCOMPARE(bar(f)->value(), 0);
        // Switching it back on waits for the next change.
        f.click(transcript->autoScrollButton());
        QCOMPARE(bar(f)->value(), 0);
        f.core.deliver(QStringLiteral("the next change"), true);
        QTRY_COMPARE(bar(f)->value(), bar(f)->maximum());
    }

    // A long meeting builds rows only for what is in view; the rows shown are the segments
    // at their place, wrapped at the height they need.
    void buildsOnlyTheRowsInView()
    {
        MainWindowFixture f;
        f.core.startParakeet();
        TranscriptView *transcript = view(f);
        // More rows than are wrapped anew at once when the width changes.
        constexpr int kSegments = 400;
        for (int i = 0; i < kSegments; ++i)
            f.core.factory.parakeet.deliver(TranscriptSegment::make(utterance(i), true));
        settleEvents();
        const QList<TranscriptSegment> segments = f.manager().transcriptSegments();
        QCOMPARE(transcript->rowCount(), segments.size());
        QVERIFY(segments.size() >= kSegments);
        QTRY_COMPARE(bar(f)->value(), bar(f)->maximum());
        QVERIFY(transcript->rows().size() < 40);
        QCOMPARE(transcript->rows().last()->segment(), segments.last());

        for (int value : {0, bar(f)->maximum() / 2, bar(f)->maximum()}) {
            bar(f)->setValue(value);
            QTRY_VERIFY(!transcript->rows().isEmpty());
            const QList<TranscriptSegmentView *> rows = transcript->rows();
            QVERIFY(rows.size() < 40);
            const QRect visible = transcript->scrollArea()->viewport()->rect();
            bool anyVisible = false;
            for (qsizetype i = 0; i < rows.size(); ++i) {
                TranscriptSegmentView *row = rows[i];
                QLabel *text = row->textLabel();
                QVERIFY2(text->height() >= text->heightForWidth(text->width()), qPrintable(text->text()));
                if (i > 0) {
                    QVERIFY(row->geometry().top() > rows[i - 1]->geometry().bottom());
                    const qsizetype at = segments.indexOf(rows[i - 1]->segment());
                    QCOMPARE(segments.value(at + 1), row->segment());
                }
                anyVisible = anyVisible || visible.intersects(row->geometry());
            }
            QVERIFY(anyVisible);
            if (value == 0)
                QCOMPARE(rows.first()->segment(), segments.first());
        }

        // A narrower window: once the width has settled every shown row has the height its
        // text needs at the new width.
        const int before = transcript->scrollArea()->viewport()->width();
        f.window->resize(f.window->minimumSize());
        QTRY_VERIFY(transcript->scrollArea()->viewport()->width() < before);
        const auto rowsFit = [transcript] {
            for (TranscriptSegmentView *row : transcript->rows()) {
                QLabel *text = row->textLabel();
                if (text->height() < text->heightForWidth(text->width()) || text->width() + 80 < row->width())
                    return false;
            }
            return !transcript->rows().isEmpty();
        };
        QTRY_VERIFY_WITH_TIMEOUT(rowsFit(), 10000);
    }

    // A new row starts below its place, nearly transparent, and rises into place as it
    // fades in, carried by the spring; with animations off it is placed at once.
    void newRowRisesAndFadesIn()
    {
        MainWindowFixture f;
        TranscriptView *transcript = recordingWithTwoRows(f);
        QCOMPARE(bar(f)->maximum(), 0); // all in view: no scrolling moves the rows
        QVERIFY(transcript->list()->motion().state() == QAbstractAnimation::Stopped);

        auto guard = animationsOn();
        deliverFinal(f, 2);
        QVariantAnimation &motion = transcript->list()->motion();
        step(motion, 0);
        QList<TranscriptSegmentView *> rows = transcript->rows();
        QCOMPARE(rows.size(), 3);
        TranscriptSegmentView *row = rows.last();
        const int place = placeBelow(rows[1]);
        QVERIFY2(row->geometry().top() >= place + row->height(), qPrintable(QString::number(row->geometry().top())));
        QVERIFY(row->opacity() < 0.05);
        // The rows already there stay put.
        QCOMPARE(rows[0]->opacity(), 1.0);

        qreal lastOpacity = row->opacity();
        int lastTop = row->geometry().top();
        for (int ms : {60, 120, 180}) {
            motion.setCurrentTime(ms);
            QVERIFY(row->geometry().top() < lastTop);
            QVERIFY(row->opacity() > lastOpacity);
            lastTop = row->geometry().top();
            lastOpacity = row->opacity();
        }
        QVERIFY(lastTop > place - 4); // the spring overshoots by little
        motion.setCurrentTime(motion.duration());
        QCOMPARE(motion.state(), QAbstractAnimation::Stopped);
        QCOMPARE(row->geometry().top(), place);
        QCOMPARE(row->opacity(), 1.0);
        QVERIFY(!row->graphicsEffect());

        // Off: the next row is in place and opaque straight away.
        CorvelAnimation::setEnabled(false);
        deliverFinal(f, 3);
        QCOMPARE(motion.state(), QAbstractAnimation::Stopped);
        rows = transcript->rows();
        QCOMPARE(rows.last()->geometry().top(), placeBelow(rows[2]));
        QCOMPARE(rows.last()->opacity(), 1.0);
    }

    // A revision that keeps the number of rows lands in place without a motion of its own;
    // rows that go leave downwards as they fade.
    void revisionsLandInPlaceAndRowsLeaveDownwards()
    {
        MainWindowFixture f;
        TranscriptView *transcript = recordingWithTwoRows(f);
        f.core.deliver(QStringLiteral("a partial"), false);
        auto guard = animationsOn();
        f.core.deliver(QStringLiteral("a partial grows"), false);
        QVERIFY(transcript->list()->motion().state() == QAbstractAnimation::Stopped);
        QList<TranscriptSegmentView *> rows = transcript->rows();
        QCOMPARE(rows.last()->segment().text, QStringLiteral("a partial grows"));
        QCOMPARE(rows.last()->geometry().top(), placeBelow(rows[1]));
        QCOMPARE(rows.last()->opacity(), 0.7);

        // A new meeting takes every row away.
        f.manager().stopRecording();
        settleEvents();
        rows = transcript->rows();
        QCOMPARE(rows.size(), 3);
        f.manager().resetForNewMeeting();
        QVERIFY(transcript->rows().isEmpty());
        const QList<TranscriptSegmentView *> leaving = transcript->list()->leavingRows();
        QCOMPARE(leaving.size(), 3);
        QVariantAnimation &motion = transcript->list()->motion();
        step(motion, 0);
        const int startTop = leaving.first()->geometry().top();
        QCOMPARE(leaving.first()->opacity(), 1.0);
        motion.setCurrentTime(150);
        QVERIFY(leaving.first()->geometry().top() > startTop);
        QVERIFY(leaving.first()->opacity() < 0.9);
        motion.setCurrentTime(motion.duration());
        QVERIFY(transcript->list()->leavingRows().isEmpty());
        for (TranscriptSegmentView *row : leaving)
            QVERIFY(row->isHidden());
    }

    // Auto-scroll eases to the bottom over 0.2 s instead of jumping there.
    void autoScrollEasesToTheBottom()
    {
        MainWindowFixture f;
        f.core.startParakeet();
        TranscriptView *transcript = view(f);
        deliverFinals(f, 0, 40);
        QTRY_VERIFY(bar(f)->maximum() > 0);
        QCOMPARE(bar(f)->value(), bar(f)->maximum());

        auto guard = animationsOn();
        const int before = bar(f)->value();
        deliverFinal(f, 40);
        QVariantAnimation &scroll = transcript->scrollMotion();
        QCOMPARE(scroll.duration(), 200);
        step(scroll, 0);
        QVERIFY(bar(f)->maximum() > before);
        QCOMPARE(bar(f)->value(), before); // not at once
        scroll.setCurrentTime(100);
        QVERIFY(bar(f)->value() > before);
        QVERIFY(bar(f)->value() < bar(f)->maximum());
        // Ease-out: more than half the way at half the time.
        QVERIFY(bar(f)->value() - before > (bar(f)->maximum() - before) / 2);
        scroll.setCurrentTime(200);
        QCOMPARE(bar(f)->value(), bar(f)->maximum());
        QCOMPARE(scroll.state(), QAbstractAnimation::Stopped);
    }

    // Only rows in view move: a row built out of view never does, and a row scrolled out
    // of view in the middle of its motion is back in place when it is built again.
    void onlyRowsInViewMove()
    {
        MainWindowFixture f;
        f.core.startParakeet();
        TranscriptView *transcript = view(f);
        deliverFinals(f, 0, 60);
        QTRY_COMPARE(bar(f)->value(), bar(f)->maximum());

        auto guard = animationsOn();
        deliverFinal(f, 60);
        QVariantAnimation &motion = transcript->list()->motion();
        step(motion, 0);
        transcript->scrollMotion().stop();
        bar(f)->setValue(bar(f)->maximum());
        QList<TranscriptSegmentView *> rows = transcript->rows();
        QVERIFY(rows.last()->geometry().top() > placeBelow(rows[rows.size() - 2]));
        bar(f)->setValue(0);
        bar(f)->setValue(bar(f)->maximum());
        rows = transcript->rows();
        QCOMPARE(rows.last()->segment().text, utterance(60));
        QCOMPARE(rows.last()->geometry().top(), placeBelow(rows[rows.size() - 2]));
        QCOMPARE(rows.last()->opacity(), 1.0);
        motion.stop();

        // Far from the bottom, with auto-scroll off, a new row is not built and nothing moves.
        f.click(transcript->autoScrollButton());
        bar(f)->setValue(0);
        deliverFinal(f, 61);
        QCOMPARE(motion.state(), QAbstractAnimation::Stopped);
        QCOMPARE(bar(f)->value(), 0);
    }

    // Rows are taken from a pool: scrolling up and down a long meeting many times builds
    // no more row widgets than the first pass did.
    void rowWidgetsAreReused()
    {
        MainWindowFixture f;
        f.core.startParakeet();
        TranscriptView *transcript = view(f);
        deliverFinals(f, 0, 400);
        QTRY_VERIFY(bar(f)->maximum() > 0);
        QWidget *viewport = transcript->scrollArea()->viewport();
        const auto built = [viewport] {
            return viewport->findChildren<TranscriptSegmentView *>(Qt::FindDirectChildrenOnly).size();
        };
        const auto sweep = [&] {
            const int maximum = bar(f)->maximum();
            for (int step = 0; step <= 20; ++step)
                bar(f)->setValue(maximum * step / 20);
            for (int step = 20; step >= 0; --step)
                bar(f)->setValue(maximum * step / 20);
            bar(f)->setValue(maximum / 3);
            bar(f)->setValue(maximum);
            bar(f)->setValue(0);
        };
        sweep();
        const qsizetype afterOne = built();
        QVERIFY2(afterOne < 60, qPrintable(QString::number(afterOne)));
        for (int i = 0; i < 10; ++i)
            sweep();
        QCOMPARE(built(), afterOne);
    }

    // A long meeting is wrapped anew once the width has stood still, not at every step of
    // a drag of the window's edge; a short one at once.
    void rewrapWaitsForTheWidthToSettle()
    {
        MainWindowFixture f;
        f.window->resize(1100, 650);
        f.core.startParakeet();
        TranscriptView *transcript = view(f);
        TranscriptList *list = transcript->list();
        deliverFinals(f, 0, 10);
        int count = list->remeasureCount();
        f.window->resize(1000, 650);
        settleEvents();
        QCOMPARE(list->remeasureCount(), count + 1);

        deliverFinals(f, 10, 400);
        list->setSettleInterval(std::chrono::hours(1));
        count = list->remeasureCount();
        for (int width = 1090; width >= 900; width -= 10) {
            f.window->resize(width, 650);
            settleEvents();
        }
        QCOMPARE(list->remeasureCount(), count);
        list->setSettleInterval(std::chrono::milliseconds(1));
        QTRY_COMPARE(list->remeasureCount(), count + 1);
        settleEvents();
        QCOMPARE(list->remeasureCount(), count + 1);
        for (TranscriptSegmentView *row : transcript->rows())
            QVERIFY(row->textLabel()->height() >= row->textLabel()->heightForWidth(row->textLabel()->width()));
    }

    void leavingTheTabResetsAutoScroll()
    {
        MainWindowFixture f;
        f.click(view(f)->autoScrollButton());
        QVERIFY(!view(f)->autoScroll());
        f.column().setSelectedTab(ContentTab::summary);
        QVERIFY(!f.column().transcriptView());
        f.column().setSelectedTab(ContentTab::transcript);
        QVERIFY(view(f)->autoScroll());
    }

    void rowsShowTimeAndLiteralText()
    {
        MainWindowFixture f;
        f.core.startParakeet();
        TranscriptSegment segment{QUuid::createUuid(), QStringLiteral("<b>not bold</b> &amp; <a href=x>link</a>"),
                                  QDateTime(QDate(2026, 3, 2), QTime(14, 5, 9)), std::nullopt, true};
        f.core.factory.parakeet.deliver(segment);
        settleEvents();
        TranscriptSegmentView *row = view(f)->rows().last();
        QCOMPARE(row->timeText(), QStringLiteral("14:05:09"));
        QCOMPARE(row->textLabel()->textFormat(), Qt::PlainText);
        QCOMPARE(row->textLabel()->text(), segment.text);
        QVERIFY(row->textLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
    }
};

CORVEL_TEST_WIDGETS_MAIN(TestTranscriptView)
#include "tst_transcriptview.moc"
