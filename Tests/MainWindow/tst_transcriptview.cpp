// The live transcript: rows grow with the manager's segments, the view follows the newest
// row while auto-scroll is on, partials are dimmed, text is shown literally.
#include "MainWindowFixture.h"
#include "TestEnvironment.h"
#include "TranscriptView.h"

#include <QGraphicsOpacityEffect>
#include <QRandomGenerator>
#include <QScrollArea>
#include <QScrollBar>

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

private Q_SLOTS:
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

    void growsAndFollowsTheNewestRow()
    {
        MainWindowFixture f;
        f.window->resize(900, 600);
        f.core.startParakeet();
        TranscriptView *transcript = view(f);
        for (int i = 0; i < 40; ++i) {
            f.core.deliver(utterance(i), true);
            QCOMPARE(transcript->rows().size(), i + 1);
        }
        QTRY_VERIFY(bar(f)->maximum() > 0);
        QTRY_COMPARE(bar(f)->value(), bar(f)->maximum());
        TranscriptSegmentView *last = transcript->rows().last();
        QVERIFY(last->visibleRegion().boundingRect().height() > 0);

        // A live partial comes last, dimmed, and is followed too.
        f.core.deliver(QStringLiteral("still speaking"), false);
        QCOMPARE(transcript->rows().size(), 41);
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
        QCOMPARE(transcript->rows().size(), 41);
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
        QCOMPARE(transcript->rows().size(), 40);
        QCOMPARE(bar(f)->value(), 0);
        // Switching it back on waits for the next change.
        f.click(transcript->autoScrollButton());
        QCOMPARE(bar(f)->value(), 0);
        f.core.deliver(QStringLiteral("the next change"), true);
        QTRY_COMPARE(bar(f)->value(), bar(f)->maximum());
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
