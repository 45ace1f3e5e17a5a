/*
 * Feeds hand-built states and numbers to pure scheduling rules and compares the answers, with no
 * recognizer, audio or running clock involved. Each test is a pair: the function ending in _data
 * fills a table, and Qt Test runs the function without that ending once per row, fetching the
 * columns by name. Rows of the start table alter a copy of a speaking or pausing baseline, so a
 * changed answer points at what the row altered. Times count back from one fixed instant, and
 * sample counts work out at 16000 per second of audio.
 */
#include "VadTranscriptionRules.h"

#include <QtTest>

using namespace std::chrono_literals;
using Rules = VadTranscriptionRules;

// Table columns travel as QVariant, so the types used in them must be known to Qt's meta-type
// system.
Q_DECLARE_METATYPE(VadTranscriptionRules::State)
Q_DECLARE_METATYPE(VadTranscriptionRules::Start)
Q_DECLARE_METATYPE(VadTranscriptionRules::PauseAtEnd)
Q_DECLARE_METATYPE(VadTranscriptionRules::PartialResult)

namespace {

// Far enough from zero that going back a few seconds stays positive, and clearly apart from
// TimePoint::min(), which the rows use for "never".
const Rules::TimePoint kNow = Rules::TimePoint(1h);

// Speaking, 1 s held, the last partial 2 s ago, nothing under way: a partial may start.
Rules::State speaking()
{
    Rules::State state;
    state.speaking = true;
    state.recognizerReady = true;
    // The baseline sits on the threshold itself, so the row with 15999 samples shows that a single
    // sample less is refused.
    state.utteranceSamples = Rules::partialTrigger;
    state.now = kNow;
    state.lastPartialTime = kNow - 2s;
    return state;
}

// The same during a pause in speech: the pause may be transcribed.
Rules::State pausing()
{
    Rules::State state = speaking();
    state.paused = true;
    return state;
}

// The state comes in by value, so the lambda changes a copy and no row can affect another.
template <typename Change>
Rules::State with(Rules::State state, Change change)
{
    change(state);
    return state;
}

} // namespace

// The scheduling rules of the voice-activity-gated recognizer, one row per state: each row
// changes one thing from a state where the answer is yes.
class TestVadTranscriptionRules : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void startAtChunkBoundary_data()
    {
        QTest::addColumn<Rules::State>("state");
        QTest::addColumn<Rules::Start>("expected");
        using S = Rules::State;
        const auto partial = Rules::Start::partial, pause = Rules::Start::pause, nothing = Rules::Start::nothing;

        QTest::newRow("speaking, 1 s held, 2 s since the last partial") << speaking() << partial;
        // Subtracting this minimum from a positive time overflows a signed tick count, so the row
        // covers that special case as well as the first partial.
        QTest::newRow("no partial yet") << with(speaking(), [](S &s) { s.lastPartialTime = Rules::TimePoint::min(); })
                                        << partial;
        QTest::newRow("silent") << with(speaking(), [](S &s) { s.speaking = false; }) << nothing;
        // A partial needs an idle recognizer: in this row and the three below, one pending flush
        // or one running decode holds it back although length and spacing would allow it.
        QTest::newRow("a stop's flush under way") << with(speaking(), [](S &s) { s.flushPending = true; }) << nothing;
        QTest::newRow("a partial decodes") << with(speaking(), [](S &s) { s.partialRunning = true; }) << nothing;
        QTest::newRow("a final decodes") << with(speaking(), [](S &s) { s.finalsRunning = 1; }) << nothing;
        QTest::newRow("a pause's transcription decodes")
            << with(speaking(), [](S &s) { s.pauseTranscriptionsRunning = 1; }) << nothing;
        QTest::newRow("just under 1 s held") << with(speaking(), [](S &s) { s.utteranceSamples = 15999; }) << nothing;
        QTest::newRow("just under 2 s since the last")
            << with(speaking(), [](S &s) { s.lastPartialTime = kNow - 2s + 1ns; }) << nothing;
        // The spacing grows with what the last partial cost. At a cost of 1 s the usual 2 s gap is
        // no longer enough: 2.5 s is refused and the next row's 3 s passes.
        QTest::newRow("slow last partial: 1 s spaces them 3 s, 2.5 s is too soon")
            << with(speaking(), [](S &s) { s.lastPartialCost = 1s; s.lastPartialTime = kNow - 2500ms; }) << nothing;
        QTest::newRow("slow last partial: 3 s is enough")
            << with(speaking(), [](S &s) { s.lastPartialCost = 1s; s.lastPartialTime = kNow - 3s; }) << partial;

        QTest::newRow("pause: the utterance so far") << pausing() << pause;
        // A pause is less strict than a partial: it may start beside a running partial or an
        // earlier pause's decode, though not beside a final.
        QTest::newRow("pause beside a partial under way") << with(pausing(), [](S &s) { s.partialRunning = true; })
                                                          << pause;
        QTest::newRow("pause while an earlier pause's decodes")
            << with(pausing(), [](S &s) { s.pauseTranscriptionsRunning = 1; }) << pause;
        // 1 s of audio at 0.1 s per second costs about 0.1 s, well under the partial interval, so
        // no gap after the last partial is asked for.
        QTest::newRow("pause right after a partial, fast recognizer")
            << with(pausing(), [](S &s) { s.lastPartialTime = kNow; s.secondsPerSecond = 0.1; }) << pause;
        QTest::newRow("pause, silent") << with(pausing(), [](S &s) { s.speaking = false; }) << nothing;
        QTest::newRow("pause, a flush under way") << with(pausing(), [](S &s) { s.flushPending = true; }) << nothing;
        QTest::newRow("pause already transcribed") << with(pausing(), [](S &s) { s.pauseTranscriptionHeld = true; })
                                                   << nothing;
        QTest::newRow("pause, a final decodes") << with(pausing(), [](S &s) { s.finalsRunning = 2; }) << nothing;
        QTest::newRow("pause, no recognizer") << with(pausing(), [](S &s) { s.recognizerReady = false; }) << nothing;
        QTest::newRow("pause, just under 0.3 s held")
            << with(pausing(), [](S &s) { s.utteranceSamples = Rules::finalMinimum - 1; }) << nothing;
        QTest::newRow("pause, 0.3 s held") << with(pausing(), [](S &s) { s.utteranceSamples = Rules::finalMinimum; })
                                           << pause;
        QTest::newRow("pause, 30 s held")
            << with(pausing(), [](S &s) { s.utteranceSamples = Rules::maxFinalSamples; }) << pause;
        // Both length limits are inclusive. One sample over the upper one answers nothing; the
        // pause is not shortened to fit.
        QTest::newRow("pause, over 30 s held")
            << with(pausing(), [](S &s) { s.utteranceSamples = Rules::maxFinalSamples + 1; }) << nothing;
        // 3 s of audio at 1 s per second would take longer than the partial interval.
        QTest::newRow("pause, slow recognizer, 1 s after a partial")
            << with(pausing(),
                    [](S &s) { s.utteranceSamples = 48000; s.secondsPerSecond = 1.0; s.lastPartialTime = kNow - 1s; })
            << nothing;
        // The estimated cost is 48000 / 16000 * 1.0 = 3 s, so this pause has to keep the 2 s
        // distance from the last partial that a cheap one may ignore.
        QTest::newRow("pause, slow recognizer, 2 s after a partial")
            << with(pausing(),
                    [](S &s) { s.utteranceSamples = 48000; s.secondsPerSecond = 1.0; s.lastPartialTime = kNow - 2s; })
            << pause;
    }

    void startAtChunkBoundary()
    {
        QFETCH(Rules::State, state);
        QFETCH(Rules::Start, expected);
        QCOMPARE(Rules::next(state), expected);
        // Both predicates must agree with next(): at most one is true in a row, so a pausing state
        // never counts as ready for a partial as well.
        QCOMPARE(Rules::mayStartPartial(state), expected == Rules::Start::partial);
        QCOMPARE(Rules::mayTranscribePause(state), expected == Rules::Start::pause);
    }

    void partialReads_data()
    {
        QTest::addColumn<qint64>("utterance");
        QTest::addColumn<double>("secondsPerSecond");
        QTest::addColumn<qint64>("expected");
        QTest::addColumn<bool>("longEnough");

        // A speed of 0.0 means nothing was measured yet. It must not be divided by; the 30 s cap
        // alone then limits the read.
        QTest::newRow("speed unknown: the whole 10 s") << qint64(160000) << 0.0 << qint64(160000) << true;
        QTest::newRow("speed unknown: the newest 30 s of 40") << qint64(640000) << 0.0 << qint64(480000) << true;
        // The read is what can be decoded in 2 s: 2 / 0.5 = 4 s, or 64000 samples. At 0.1 that
        // would be 20 s, more than is held, so the next row reads everything.
        QTest::newRow("half real time: 4 s of 10") << qint64(160000) << 0.5 << qint64(64000) << true;
        QTest::newRow("fast: the whole 10 s") << qint64(160000) << 0.1 << qint64(160000) << true;
        // 2 / 10 = 0.2 s would be 3200 samples, so the floor of 8000 applies.
        QTest::newRow("very slow: never under 0.5 s") << qint64(160000) << 10.0 << qint64(8000) << true;
        QTest::newRow("very fast: never over 30 s") << qint64(640000) << 0.01 << qint64(480000) << true;
        // The floor cannot exceed what is held: 7999 samples are returned as they are, and
        // partialLongEnough() then refuses them.
        QTest::newRow("under 0.5 s held: too short") << qint64(7999) << 0.0 << qint64(7999) << false;
    }

    void partialReads()
    {
        QFETCH(qint64, utterance);
        QFETCH(double, secondsPerSecond);
        QFETCH(qint64, expected);
        QFETCH(bool, longEnough);
        const Rules::Samples read = Rules::partialSamples(utterance, secondsPerSecond);
        QCOMPARE(read, expected);
        QCOMPARE(Rules::partialLongEnough(read), longEnough);
    }

    void pauseIsFinal_data()
    {
        QTest::addColumn<Rules::PauseAtEnd>("pause");
        QTest::addColumn<bool>("expected");

        // The first two numbers are the pause's utterance and the current one, which must match.
        // The last two are the samples the pause read and those held at the end, which may have
        // grown but not shrunk.
        QTest::newRow("silence since the pause") << Rules::PauseAtEnd{4, 4, 32000, 40000} << true;
        QTest::newRow("the utterance is what the pause read") << Rules::PauseAtEnd{4, 4, 32000, 32000} << true;
        QTest::newRow("audio was taken since") << Rules::PauseAtEnd{4, 4, 32000, 31999} << false;
        QTest::newRow("another utterance's pause") << Rules::PauseAtEnd{3, 4, 32000, 40000} << false;
    }

    void pauseIsFinal()
    {
        QFETCH(Rules::PauseAtEnd, pause);
        QFETCH(bool, expected);
        QCOMPARE(Rules::pauseIsFinal(pause), expected);
    }

    void partialShown_data()
    {
        QTest::addColumn<Rules::PartialResult>("result");
        QTest::addColumn<bool>("expected");

        // The values are: speaking, the result's utterance and the current one, the result's
        // number and the number shown, and whether there is text.
        QTest::newRow("newest, still speaking") << Rules::PartialResult{true, 2, 2, 5, 4, true} << true;
        QTest::newRow("the one shown answers again") << Rules::PartialResult{true, 2, 2, 5, 5, true} << true;
        QTest::newRow("a newer one is shown") << Rules::PartialResult{true, 2, 2, 4, 5, true} << false;
        QTest::newRow("speech ended") << Rules::PartialResult{false, 2, 2, 5, 4, true} << false;
        QTest::newRow("of an earlier utterance") << Rules::PartialResult{true, 1, 2, 5, 4, true} << false;
        QTest::newRow("blank text") << Rules::PartialResult{true, 2, 2, 5, 4, false} << false;
    }

    void partialShown()
    {
        QFETCH(Rules::PartialResult, result);
        QFETCH(bool, expected);
        QCOMPARE(Rules::mayShow(result), expected);
    }

    void runStuck_data()
    {
        QTest::addColumn<qint64>("ageNs");
        QTest::addColumn<bool>("expected");

        QTest::newRow("3 s") << qint64(3'000'000'000) << false;
        // The limit is exclusive: a run of exactly 10 s is still accepted, and 1 ns more makes it
        // stuck.
        QTest::newRow("exactly 10 s") << qint64(10'000'000'000) << false;
        QTest::newRow("just over 10 s") << qint64(10'000'000'001) << true;
    }

    void runStuck()
    {
        QFETCH(qint64, ageNs);
        QFETCH(bool, expected);
        QCOMPARE(Rules::runIsStuck(kNow, kNow - std::chrono::nanoseconds(ageNs)), expected);
        // The age from the clock's minimum does not fit a signed tick count; an overflow to a
        // negative age would answer "not stuck" here.
        QVERIFY(Rules::runIsStuck(kNow, Rules::TimePoint::min()));
    }

    void longUtteranceCut_data()
    {
        QTest::addColumn<bool>("speaking");
        QTest::addColumn<qint64>("samples");
        QTest::addColumn<bool>("expected");

        // The casts matter: a value streamed into a row must have exactly the type its column was
        // declared with.
        QTest::newRow("speaking, 30 s") << true << qint64(Rules::maxFinalSamples) << true;
        QTest::newRow("speaking, just under 30 s") << true << qint64(Rules::maxFinalSamples - 1) << false;
        QTest::newRow("silent, 30 s") << false << qint64(Rules::maxFinalSamples) << false;
    }

    void longUtteranceCut()
    {
        QFETCH(bool, speaking);
        QFETCH(qint64, samples);
        QFETCH(bool, expected);
        QCOMPARE(Rules::mustCut(speaking, samples), expected);
    }

    void recognitionSpeed_data()
    {
        QTest::addColumn<double>("previous");
        QTest::addColumn<qint64>("tookMs");
        QTest::addColumn<qint64>("samples");
        QTest::addColumn<double>("expected");

        // 32000 samples are 2 s, so 1 s of work gives 0.5. Averaging with the unmeasured 0.0 would
        // wrongly give 0.25.
        QTest::newRow("first: 1 s for 2 s of audio") << 0.0 << qint64(1000) << qint64(32000) << 0.5;
        // This run took 3 s for 2 s of audio, a speed of 1.5, and (0.5 + 1.5) / 2 = 1.0.
        QTest::newRow("newest counts half") << 0.5 << qint64(3000) << qint64(32000) << 1.0;
        // Zero samples would mean a division by zero, so the old speed is kept.
        QTest::newRow("no audio: unchanged") << 0.5 << qint64(3000) << qint64(0) << 0.5;
    }

    void recognitionSpeed()
    {
        QFETCH(double, previous);
        QFETCH(qint64, tookMs);
        QFETCH(qint64, samples);
        QFETCH(double, expected);
        QCOMPARE(Rules::nextSpeed(previous, std::chrono::milliseconds(tookMs), samples), expected);
    }
};

// No application object is created, as nothing here needs an event loop or a window.
QTEST_APPLESS_MAIN(TestVadTranscriptionRules)
#include "tst_vadtranscriptionrules.moc"
