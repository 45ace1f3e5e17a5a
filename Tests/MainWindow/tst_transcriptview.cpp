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
