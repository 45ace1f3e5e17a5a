/*
 * Checks the two text functions behind joining overlapping transcript chunks: the merge, which
 * takes the previous and the new text and returns the updated previous text with what remains of
 * the new one, and an edit distance between words. Each is a static call fed from a table, so rows
 * share no state and their order does not matter. In the merge rows, the words after the overlap
 * complete the previous text up to a stopping mark or a word limit.
 */
#include "TestEnvironment.h"
#include "TranscriptMerger.h"

#include <QtTest>

class TestTranscriptMerger : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void merges_data()
    {
        QTest::addColumn<QString>("previous");
        QTest::addColumn<QString>("newText");
        QTest::addColumn<QString>("updated");
        QTest::addColumn<QString>("remaining");

        // After the overlap "talked about the", words move over up to and including the first one
        // that ends a sentence, "budget.".
        QTest::newRow("completion to the first sentence end")
            << "we met on monday and talked about the" << "talked about the budget. Next we planned the launch."
            << "we met on monday and talked about the budget." << "Next we planned the launch.";
        // The period of "budget." belongs to the overlap. The search starts after it and finds
        // "launch.", so nothing remains.
        QTest::newRow("sentence end inside the overlap does not count")
            << "we met on monday and talked about the budget" << "about the budget. Next we planned the launch."
            << "we met on monday and talked about the budget. Next we planned the launch." << "";
        // The last five previous words are matched with five new ones from "basically" on, four of
        // them equal. The new wording wins, so "quarterly" gives way to "basically", and "so"
        // before the offset is lost.
        QTest::newRow("L 5 at offset 1 drops the word before the offset")
            << "the quarterly numbers look quite good"
            << "so basically numbers look quite good, said the chair. Then everyone left."
            << "the basically numbers look quite good, said the chair." << "Then everyone left.";
        // All six previous words are covered with one mismatch, so the result begins with the new
        // text's first word and "the" is gone.
        QTest::newRow("every previous word in the overlap")
            << "the quarterly numbers look quite good"
            << "basically quarterly numbers look quite good, said the chair. Then everyone left."
            << "basically quarterly numbers look quite good, said the chair." << "Then everyone left.";
        QTest::newRow("no mark among 13 or fewer remaining words")
            << "and then we said okay" << "um we said okay let us move on" << "and um we said okay let us move on"
            << "";
        QTest::newRow("whole new text in the overlap")
            << "everybody discussed the quarterly marketing budgets" << "the quarterly marketing budgets"
            << "everybody discussed the quarterly marketing budgets" << "";
        // Without a merge both texts come back untouched, double space included.
        QTest::newRow("fewer than three previous words keep their spacing")
            << "hello  there" << "hello there again friend" << "hello  there" << "hello there again friend";
        QTest::newRow("fewer than three new words") << "one two three four" << "three  four" << "one two three four"
                                                      << "three  four";
        QTest::newRow("no overlap") << "alpha beta gamma delta" << "completely different words here"
                                    << "alpha beta gamma delta" << "completely different words here";
        // Fifteen words follow the overlap "at the plan" without a mark; 13 move and the last two
        // remain.
        QTest::newRow("more than 13 unmarked remaining words: exactly 13 move")
            << "we looked at the plan" << "at the plan w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15"
            << "we looked at the plan w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13" << "w14 w15";
        QTest::newRow("clause end stops the completion")
            << "we looked at the plan" << "at the plan today; then lunch" << "we looked at the plan today;"
            << "then lunch";
        // The overlap takes the new text's spelling, so "Budget," becomes "budget".
        QTest::newRow("case and punctuation do not prevent a match")
            << "we talked about the Budget, today" << "the budget today and more."
            << "we talked about the budget today and more." << "";
        QTest::newRow("runs of spaces and tabs collapse when merged")
            << "we  met\ton monday" << "met on monday again." << "we met on monday again." << "";
    }

    void merges()
    {
        QFETCH(QString, previous);
        QFETCH(QString, newText);
        const auto [updated, remaining] = TranscriptMerger::mergeOverlappingSegments(previous, newText);
        QTEST(updated, "updated");
        QTEST(remaining, "remaining");
    }

    void levenshtein_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("distance");
        // Two deletions, "a" and "t", and one replacement of "r" by "n".
        QTest::newRow("saturday sunday") << "saturday" << "sunday" << 3;
        // Three insertions would cost 3, but 6 is expected, the length of the longer word. With a
        // difference of two, as in the next row, the plain distance still holds.
        QTest::newRow("lengths differ by 3") << "abc" << "abcdef" << 6;
        QTest::newRow("empty and ab") << "" << "ab" << 2;
        QTest::newRow("equal") << "budget" << "budget" << 0;
        QTest::newRow("canonically equivalent") << QStringLiteral("caf\u00e9") << QStringLiteral("cafe\u0301") << 0;
        // The letter and its combining accent are two code units but one replacement, not two
        // edits.
        QTest::newRow("a grapheme counts once") << QStringLiteral("e\u0301") << QStringLiteral("x") << 1;
    }

    void levenshtein()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QTEST(TranscriptMerger::levenshteinDistance(a, b), "distance");
    }
};

CORVEL_TEST_GUILESS_MAIN(TestTranscriptMerger)
#include "tst_transcriptmerger.moc"
