/*
 * Feeds partial and final segments to a meeting manager and checks how they become finalized
 * blocks, one live partial, timed segments and a joined transcript. A fresh ManagerFixture per
 * case supplies the manager, the recognizer and a clock that moves only when told to, so elapsed
 * times are exact. Control goes from startParakeet through deliveries to the getters; segments
 * handed straight to the recognizer need settle() before the state is read. After stopRecording,
 * later segments arrive through deliverDrained. The invariantViolation helper ties the manager's
 * views together and is shared by the table cases, the stop cases and the random run.
 */
#include "ManagerFixture.h"
#include "TestEnvironment.h"

#include <QRandomGenerator>
#include <QtTest>

using namespace std::chrono_literals;

namespace {

// Steps are written "F:text" (final) or "P:text" (partial).
void deliverSteps(ManagerFixture &f, const QStringList &steps)
{
    for (const QString &step : steps) {
        // The clock moves before the delivery, so the first step lands at one second and no two
        // steps share a time.
        f.clock.advance(1s);
        // Cutting two characters removes only the prefix: "F:  hello" delivers "  hello" with its
        // padding. A step that does not start with F counts as partial.
        f.deliver(step.mid(2), step.startsWith(u'F'));
    }
}

// Writes segments in the notation of the steps, so a row can state input and result alike. The
// text is not trimmed, which lets a row show that a partial keeps its raw spaces.
QStringList describeSegments(const QList<TranscriptSegment> &segments)
{
    QStringList out;
    for (const auto &segment : segments)
        out.append((segment.isFinal ? QStringLiteral("F:") : QStringLiteral("P:")) + segment.text);
    return out;
}

// What must hold after every handled segment.
QString invariantViolation(const MeetingManager &m)
{
    // Gives back the first broken rule as text and an empty string when all hold, so comparing the
    // result with QString() prints the reason for a failure. The getters are read once, and the
    // rules compare these copies with each other.
    const auto segments = m.transcriptSegments();
    const auto blocks = m.finalizedBlocks();
    const auto elapsed = m.segmentElapsedTimes();
    QStringList texts;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        const auto &segment = segments.at(i);
        if (!segment.isFinal) {
            // With a partial allowed only at the end, the finals fill the indices from 0 without
            // gaps, and that is what lets segment i be compared with block i below.
            if (i != segments.size() - 1)
                return QStringLiteral("a partial segment that is not last");
            // A partial segment keeps the recognizer's spacing while the transcript holds it
            // trimmed, so it is trimmed here before the texts are joined.
            texts.append(segment.text.trimmed());
            continue;
        }
        if (!elapsed.contains(segment.id))
            return QStringLiteral("a final segment without elapsed time");
        // The size test comes first because at() must not be called past the end when there are
        // fewer blocks than final segments.
        if (i >= blocks.size() || blocks.at(i) != segment.text)
            return QStringLiteral("final segment %1 out of step with its block").arg(i);
        texts.append(segment.text);
    }
    // The loop above notices a final segment without a block; this count also notices the reverse,
    // a block that no segment stands for.
    const qsizetype finals = std::count_if(segments.begin(), segments.end(), [](const auto &s) { return s.isFinal; });
    if (finals != blocks.size())
        return QStringLiteral("%1 final segments for %2 blocks").arg(finals).arg(blocks.size());
    for (const QString &block : blocks) {
        if (block.isEmpty())
            return QStringLiteral("an empty block");
    }
    if (m.activePartialBlock() != m.activePartialBlock().trimmed())
        return QStringLiteral("untrimmed partial text");
    QStringList joined = blocks;
    // An empty partial must not be joined, or one block "a" would give "a " with a trailing space.
    if (!m.activePartialBlock().isEmpty())
        joined.append(m.activePartialBlock());
    if (m.currentTranscript() != joined.join(u' '))
        return QStringLiteral("transcript is not blocks and partial joined");
    // This also rules out a blank partial segment after a block: "a" and "  " would join to "a ",
    // which differs from the transcript "a".
    if (texts.join(u' ') != m.currentTranscript())
        return QStringLiteral("joined segment texts differ from the transcript");
    return {};
}

} // namespace

class TestManagerTranscript : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void assembly_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("blocks");
        QTest::addColumn<QString>("partial");
        QTest::addColumn<QString>("transcript");
        QTest::addColumn<QStringList>("segments");

        QTest::newRow("first final, padded") << QStringList{"F:  hello world \n"} << QStringList{"hello world"} << ""
                                             << "hello world" << QStringList{"F:hello world"};
        // The same partial shows up in two forms: trimmed as the active partial and in the
        // transcript, but with its spaces in the segment list.
        QTest::newRow("partial after a final")
            << QStringList{"F:hello world", "P: and more  "} << QStringList{"hello world"} << "and more"
            << "hello world and more" << QStringList{"F:hello world", "P: and more  "};
        QTest::newRow("a second partial replaces the first")
            << QStringList{"P:one", "P:one two"} << QStringList{} << "one two" << "one two" << QStringList{"P:one two"};
        QTest::newRow("final after partials")
            << QStringList{"P:one", "P:one two", "F:one two three"} << QStringList{"one two three"} << ""
            << "one two three" << QStringList{"F:one two three"};
        // The second final only repeats words of the block, so the merge leaves nothing over: no
        // second block or segment appears, yet the partial "the quarterly" is still cleared.
        QTest::newRow("final inside the overlap")
            << QStringList{"F:everybody discussed the quarterly marketing budgets", "P:the quarterly",
                           "F:the quarterly marketing budgets"}
            << QStringList{"everybody discussed the quarterly marketing budgets"} << ""
            << "everybody discussed the quarterly marketing budgets"
            << QStringList{"F:everybody discussed the quarterly marketing budgets"};
        // A blank final is ignored altogether. If it were handled like other finals, it would
        // clear the pending "partial text".
        QTest::newRow("blank segments change nothing")
            << QStringList{"P:partial text", "P:   ", "F:\n\t "} << QStringList{} << "partial text" << "partial text"
            << QStringList{"P:partial text"};
        QTest::newRow("two blocks joined by one space")
            << QStringList{"F:first block here", "F:completely different words"}
            << QStringList{"first block here", "completely different words"} << ""
            << "first block here completely different words"
            << QStringList{"F:first block here", "F:completely different words"};
        // The overlap is "talked about the". The word "budget." completes the first block, and its
        // segment has to be rewritten with it; only the sentence after it becomes a new block.
        QTest::newRow("merged words stay in the block's segment")
            << QStringList{"F:we met on monday and talked about the",
                           "F:talked about the budget. Next we planned the launch."}
            << QStringList{"we met on monday and talked about the budget.", "Next we planned the launch."} << ""
            << "we met on monday and talked about the budget. Next we planned the launch."
            << QStringList{"F:we met on monday and talked about the budget.", "F:Next we planned the launch."};
    }

    void assembly()
    {
        QFETCH(QStringList, steps);
        ManagerFixture f;
        f.startParakeet();
        deliverSteps(f, steps);
        QTEST(f.manager->finalizedBlocks(), "blocks");
        QTEST(f.manager->activePartialBlock(), "partial");
        QTEST(f.manager->currentTranscript(), "transcript");
        QTEST(describeSegments(f.manager->transcriptSegments()), "segments");
        // The row's columns are checked one by one above; this checks that they also agree with
        // each other and that each final segment has an elapsed time.
        QCOMPARE(invariantViolation(*f.manager), QString());
    }

    void partialKeepsItsIdAndFinalsGetNewOnes()
    {
        ManagerFixture f;
        f.startParakeet();
        const auto partial = TranscriptSegment::make(QStringLiteral(" live "), false);
        const auto final = TranscriptSegment::make(QStringLiteral("settled words"), true);
        // The final goes first because a final arriving after the partial would clear it, and both
        // segments are wanted in the list.
        f.factory.parakeet.deliver(final);
        f.factory.parakeet.deliver(partial);
        ManagerFixture::settle();
        const auto segments = f.manager->transcriptSegments();
        QCOMPARE(segments.size(), 2);
        // The segment of a block is a new one with its own id and only takes over the timestamp,
        // so the recognizer's id cannot be used to look up a final's elapsed time. The partial is
        // passed on unchanged, id and spaces included.
        QVERIFY(segments.at(0).id != final.id);
        QCOMPARE(segments.at(0).timestamp, final.timestamp);
        QCOMPARE(segments.at(1), partial);
    }

    void elapsedTimes()
    {
        ManagerFixture f;
        f.startParakeet();
        f.clock.advance(4s);
        f.deliver(QStringLiteral("first words"), true);
        f.clock.advance(6s);
        f.manager->pauseRecording();
        f.clock.advance(20s);
        f.deliver(QStringLiteral("words while paused"), true); // the held audio of the pause
        const auto segments = f.manager->transcriptSegments();
        const auto elapsed = f.manager->segmentElapsedTimes();
        // The first final comes 4 s into the recording. The second comes 30 s in, but the 20 s of
        // pause do not count: 4 + 6 = 10.
        QCOMPARE(elapsed.value(segments.at(0).id), 4.0);
        QCOMPARE(elapsed.value(segments.at(1).id), 10.0);
    }

    // The summary's timestamped transcript must hold the words the merger moved into a block.
    void timestampedTranscriptKeepsMergedWords()
    {
        ManagerFixture f;
        f.startParakeet();
        f.clock.advance(2s);
        f.deliver(QStringLiteral("we met on monday and talked about the"), true);
        f.clock.advance(63s);
        f.deliver(QStringLiteral("talked about the budget. Next we planned the launch."), true);
        // The second delivery falls at 2 + 63 = 65 s, printed as 01:05. "budget." arrived then
        // too, but it stands in the first line, which keeps the time of its own block.
        QCOMPARE(f.manager->getTimestampedTranscriptForLLM(),
                 QStringLiteral("[00:02] we met on monday and talked about the budget.\n"
                                "[01:05] Next we planned the launch.\n"));
    }

    // Stop turns the pending partial into a block; the recognizer's own final for the same
    // utterance must replace it rather than repeat it.
    void stopDoesNotDuplicateTheUtteranceUnderWay_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("partial");
        QTest::addColumn<QString>("final");
        QTest::addColumn<QStringList>("blocks");
        const QString longPartial = QStringLiteral(
            "so the plan for next quarter is to hire two people and ship the new onboarding flow by june");
        const QString longFinal = QStringLiteral(
            "So the plan for next quarter is to hire two people and ship the new onboarding flow by June.");
        // With two words on each side the overlap merge does not apply, so it alone would leave
        // both "okay thanks" and "Okay, thanks." in the list. Replacing the promoted block must
        // not depend on it.
        QTest::newRow("short utterance") << "" << "okay thanks" << "Okay, thanks." << QStringList{"Okay, thanks."};
        QTest::newRow("long utterance") << "" << longPartial << longFinal << QStringList{longFinal};
        // Only the promoted block may be replaced; the block before it has to survive.
        QTest::newRow("after an earlier block")
            << "earlier words here" << "okay thanks" << "Okay, thanks."
            << QStringList{"earlier words here", "Okay, thanks."};
    }

    void stopDoesNotDuplicateTheUtteranceUnderWay()
    {
        QFETCH(QString, before);
        QFETCH(QString, partial);
        QFETCH(QString, final);
        ManagerFixture f;
        f.startParakeet();
        if (!before.isEmpty())
            f.deliver(before, true);
        f.deliver(partial, false);
        f.manager->stopRecording();
        // Read without settle(): the partial has to be a block by the time stopRecording returns.
        QCOMPARE(f.manager->finalizedBlocks().constLast(), partial);
        QCOMPARE(invariantViolation(*f.manager), QString());

        f.factory.parakeet.deliverDrained(TranscriptSegment::make(final, true));
        ManagerFixture::settle();
        QTEST(f.manager->finalizedBlocks(), "blocks");
        QCOMPARE(invariantViolation(*f.manager), QString());

        // Later finals merge as usual; the replaced block is gone for good.
        f.factory.parakeet.deliverDrained(TranscriptSegment::make(QStringLiteral("one more thing"), true));
        ManagerFixture::settle();
        QCOMPARE(f.manager->finalizedBlocks().constLast(), QStringLiteral("one more thing"));
        QCOMPARE(invariantViolation(*f.manager), QString());
    }

    void promotedPartialStaysWhenNoFinalComes()
    {
        ManagerFixture f;
        f.startParakeet();
        f.clock.advance(75s);
        f.deliver(QStringLiteral("last words"), false);
        f.manager->stopRecording();
        QCOMPARE(f.manager->currentTranscript(), QStringLiteral("last words"));
        QCOMPARE(f.manager->activePartialBlock(), QString());
        // A promoted partial needs an elapsed time like any other block, or it could not be
        // printed here; 75 s gives 01:15.
        QCOMPARE(f.manager->getTimestampedTranscriptForLLM(), QStringLiteral("[01:15] last words\n"));
    }

    // Random sequences of partial, final, overlapping and blank segments, with pauses and
    // a stop followed by late segments.
    void invariantOverRandomSequences()
    {
        const QStringList vocabulary = QString("we met on monday and talked about the budget. Next planned launch, "
                                               "okay so um quarterly numbers look good; said chair everyone left!")
                                           .split(u' ');
        // The fixed seed repeats the same sequences on each run, so a reported run and step can be
        // reproduced. Adding or removing a draw changes all that follows it.
        QRandomGenerator random(20260316);
        for (int run = 0; run < 60; ++run) {
            ManagerFixture f;
            f.startParakeet();
            QString lastFinal;
            const int steps = 20 + int(random.bounded(60));
            // The value lies between 0 and steps - 1, so each run stops exactly once, possibly at
            // its first step.
            const int stopAt = int(random.bounded(steps));
            for (int step = 0; step < steps; ++step) {
                // Pausing and resuming is also tried in about one of ten steps after the stop, so
                // the manager has to cope with those calls then too.
                if (step == stopAt)
                    f.manager->stopRecording();
                else if (random.bounded(10) == 0)
                    f.manager->isPaused() ? f.manager->resumeRecording() : f.manager->pauseRecording();
                QStringList words;
                // Kinds 0 to 2 repeat earlier words and may add new ones, 9 gives no words at all,
                // and the rest are only new words.
                const int kind = int(random.bounded(10));
                if (kind < 3 && !lastFinal.isEmpty()) {
                    // Repeats the end of the last final text, as overlapping chunks do.
                    const QStringList previous = lastFinal.split(u' ');
                    // Takes the last one to six words. With ten words and a draw of 5, mid(4)
                    // gives six; the lower bound of 0 covers texts shorter than the draw asks for.
                    words = previous.mid(std::max<qsizetype>(0, previous.size() - 1 - random.bounded(6)));
                }
                // For kind 9 bounded(1) can only be 0, so the text is empty, or just whitespace
                // once the padding below is added.
                const int fresh = int(random.bounded(kind == 9 ? 1 : 16));
                for (int i = 0; i < fresh; ++i)
                    words.append(vocabulary.at(random.bounded(vocabulary.size())));
                QString text = words.join(random.bounded(4) == 0 ? QStringLiteral("  ") : QStringLiteral(" "));
                if (random.bounded(5) == 0)
                    text = QStringLiteral(" \t") + text + QStringLiteral("\n");
                const bool isFinal = random.bounded(2) == 0;
                // Stored with single spaces whatever the delivered spacing was, so splitting it
                // later gives no empty words. A final without words empties it, and the next step
                // then has nothing to repeat.
                if (isFinal)
                    lastFinal = words.join(u' ');
                f.clock.advance(std::chrono::milliseconds(random.bounded(3000)));
                const auto segment = TranscriptSegment::make(text, isFinal);
                // The segment of the stopping step itself still takes the ordinary path; only the
                // steps after it count as drained.
                if (step > stopAt)
                    f.factory.parakeet.deliverDrained(segment);
                else
                    f.factory.parakeet.deliver(segment);
                ManagerFixture::settle();
                const QString violation = invariantViolation(*f.manager);
                if (!violation.isEmpty())
                    QFAIL(qPrintable(QStringLiteral("run %1 step %2: %3").arg(run).arg(step).arg(violation)));
            }
        }
    }
};

CORVEL_TEST_GUILESS_MAIN(TestManagerTranscript)
#include "tst_managertranscript.moc"
