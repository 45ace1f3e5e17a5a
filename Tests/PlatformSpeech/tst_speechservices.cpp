// The silence and stability rules of the two platform recognizer services over a scripted
// recognizer, a hand-driven clock and fake captures.

#include "AppleSpeechProService.h"
#include "HybridSpeechService.h"
#include "SpeechServiceFakes.h"
#include "TestEnvironment.h"

#include <QCoro/QCoroTask>
#include <QPromise>
#include <QTest>

namespace {

using Code = SpeechRecognitionError::Code;
// Recognizer reports come as lists of words, which the services deliver joined by single spaces,
// so halloWelt arrives at the owner as "hallo welt".
const QStringList hallo{QStringLiteral("hallo")};
const QStringList halloWelt{QStringLiteral("hallo"), QStringLiteral("welt")};

// Records what a service sends to its owner. Partials and finals share one list in order of
// arrival, so a test can compare the total count before and after a step and catch a stray segment
// of either kind.
struct Output
{
    QList<TranscriptSegment> segments;
    QStringList errors;

    // Builds a new list on each call, so a result kept from before a stop stays as it was and can
    // be compared with what came later.
    QStringList finals() const
    {
        QStringList out;
        for (const auto &s : segments)
            if (s.isFinal)
                out << s.text;
        return out;
    }
    QStringList partials() const
    {
        QStringList out;
        for (const auto &s : segments)
            if (!s.isFinal)
                out << s.text;
        return out;
    }
};

// A template, as it needs nothing from a service but the two callback members. The lambdas hold
// the Output by reference, so it has to outlive the service; the tests declare it first, which
// makes it be destroyed last.
template <typename Service>
void connectOutput(Service &service, Output &output)
{
    service.onTranscriptUpdate = [&output](const TranscriptSegment &s) { output.segments << s; };
    service.onError = [&output](const QString &e) { output.errors << e; };
}

// Gives a future that is finished before anyone waits on it. The order start, addResult, finish
// matters: a QPromise destroyed unfinished cancels its future, and the local promise goes when
// this function returns.
QFuture<bool> readyFuture(bool value)
{
    QPromise<bool> promise;
    promise.start();
    promise.addResult(value);
    promise.finish();
    return promise.future();
}

// Blocks in a nested event loop until the coroutine is done, so a test can write a start or a
// check as one plain step and assert right after it.
void runTask(QCoro::Task<> task)
{
    QCoro::waitFor(std::move(task));
}

} // namespace

// Each test builds one service around the shared fakes, then plays the recognizer through
// recognizers->current() and the passing of time through clock.advance(). No real time has to pass
// for the rules; just the few QTRY checks and processEvents() calls depend on the event loop.
class TestSpeechServices : public QObject
{
    Q_OBJECT

    ManualClock clock;
    // Held here as well as handed to the services, so a test can change the fakes while a service
    // runs and still look at them after it was destroyed.
    std::shared_ptr<ScriptedRecognizerFactory> recognizers;
    std::shared_ptr<FakeMicrophoneState> mic;
    std::shared_ptr<FakeCaptureState> capture;

    // The callbacks are connected before the service is returned, so errors raised by
    // startRecognition() are recorded too. Settings such as availableLocales or hasDevice are made
    // on the fakes before the start that has to see them.
    std::unique_ptr<AppleSpeechProService> makeApple(Output &output)
    {
        auto service = std::make_unique<AppleSpeechProService>(
            AppleSpeechProService::Dependencies{recognizers, fakeMicrophone(mic), clock.factory()});
        connectOutput(*service, output);
        return service;
    }

    // systemAudio is the answer of the permission probe, not a choice of source. It is captured by
    // value because the probe is called after this function's parameter is gone.
    std::unique_ptr<HybridSpeechService> makeHybrid(Output &output, bool systemAudio = true)
    {
        auto service = std::make_unique<HybridSpeechService>(HybridSpeechService::Dependencies{
            recognizers, fakeCapture(capture), clock.factory(), [systemAudio] { return readyFuture(systemAudio); }});
        connectOutput(*service, output);
        return service;
    }

    // The microphone service, or the system-audio one on system audio alone.
    void startEither(bool systemAudio, Output &out, std::unique_ptr<AppleSpeechProService> &apple,
                     std::unique_ptr<HybridSpeechService> &hybrid)
    {
        // Sets just one of the two pointers and leaves the other null, so a caller must choose by
        // the same flag afterwards. Both services are started through this one path so that a rule
        // they share can be tested with one body and two data rows.
        if (systemAudio) {
            hybrid = makeHybrid(out);
            // This start is a coroutine and has to be run to its end before recognizers->current()
            // is the task of this service; the microphone service starts with a plain call.
            runTask(hybrid->startRecognition(AudioSource::systemAudio, TranscriptionLanguage::german));
        } else {
            apple = makeApple(out);
            apple->startRecognition();
        }
    }

    // Started, "hallo" heard so far, then stopped with a minute of audio not yet decoded.
    std::shared_ptr<ScriptedTask> stoppedAMinuteBehind(bool systemAudio, Output &out,
                                                       std::unique_ptr<AppleSpeechProService> &apple,
                                                       std::unique_ptr<HybridSpeechService> &hybrid)
    {
        startEither(systemAudio, out, apple, hybrid);
        auto task = recognizers->current();
        // Gives the service a pending partial. Were the stop to give up too early, "hallo" would
        // turn up as a final, which the callers check for.
        task->partial(hallo);
        // 60 * 16000 = 960000 samples, a minute at 16000 samples per second. Set before the stop,
        // so the backlog is there when the wait begins.
        recognizers->undecodedSamples = 60 * 16000;
        systemAudio ? hybrid->stopRecognition() : apple->stopRecognition();
        return task;
    }

private Q_SLOTS:
    // Qt Test calls this before each test function and before each of its data rows, so tasks,
    // start counts and clock time from one row can't leak into the next. The services of the
    // previous row were locals and are already gone.
    void init()
    {
        clock = ManualClock();
        recognizers = std::make_shared<ScriptedRecognizerFactory>();
        mic = std::make_shared<FakeMicrophoneState>();
        capture = std::make_shared<FakeCaptureState>();
    }

    // --- microphone service ---

    void silenceRuleSendsThePendingPartialOnce()
    {
        Output out;
        auto service = makeApple(out);
        service->startRecognition();
        // The microphone service takes no language from its caller; it asks for German.
        QCOMPARE(recognizers->madeLocales, QStringList{"de-DE"});
        auto task = recognizers->current();
        task->partial(hallo);
        clock.advance(500);
        task->partial(hallo); // same text: not sent, the 0.8 s keep running
        // 500 + 299 = 799 ms since "hallo" first came, one short of the limit; the next
        // millisecond makes it 800. Had the repeat at 500 restarted the wait, the final would not
        // come before 1300.
        clock.advance(299);
        QVERIFY(out.finals().isEmpty());
        clock.advance(1);
        // Two partials were reported with the same text, one was delivered.
        QCOMPARE(out.partials(), QStringList{"hallo"});
        QCOMPARE(out.finals(), QStringList{"hallo"});

        // A new text starts the 0.8 s afresh; the task is not replaced by a silence final.
        task->partial(halloWelt);
        clock.advance(700);
        task->partial({"hallo", "welt", "wie"});
        // 1400 ms have passed since "hallo welt", but 700 since the longer text, so there is still
        // no second final. The 100 ms below complete 800 for "hallo welt wie", and "hallo welt"
        // never becomes a final.
        clock.advance(700);
        QCOMPARE(out.finals(), QStringList{"hallo"});
        clock.advance(100);
        QCOMPARE(out.finals(), (QStringList{"hallo", "hallo welt wie"}));
        QCOMPARE(recognizers->tasks.size(), 1);
        QCOMPARE(service->lastFinalizedText(), QStringLiteral("hallo welt wie"));
    }

    void recognizerFinals_data()
    {
        QTest::addColumn<QStringList>("finalWords");
        // The complete list of finals at the end of the test, including the one that the silence
        // rule may have sent before the recognizer's own.
        QTest::addColumn<QStringList>("expectedFinals");
        QTest::newRow("new text") << QStringList{"guten", "tag"} << QStringList{"guten tag"};
        // The silence rule has already sent "hallo"; the recognizer's equal final must not send it
        // a second time.
        QTest::newRow("equal to the silence final") << hallo << QStringList{"hallo"};
        // The expected "hallo" comes from the silence rule. The empty final itself adds nothing,
        // yet it still leads to a new task.
        QTest::newRow("empty") << QStringList{} << QStringList{"hallo"};
    }

    void recognizerFinals()
    {
        QFETCH(QStringList, finalWords);
        QFETCH(QStringList, expectedFinals);
        Output out;
        auto service = makeApple(out);
        service->startRecognition();
        auto first = recognizers->current();
        // The other two rows need a silence final to be out already: 800 ms after the partial is
        // exactly when it is sent. The "guten tag" row starts with nothing said, so its final is
        // the first text the service sees.
        if (finalWords != QStringList{"guten", "tag"}) {
            first->partial(hallo);
            clock.advance(800);
        }
        // Kept so that the request can still be examined once the service has moved on to the next
        // one.
        auto oldRequest = first->request;
        first->final(finalWords);
        QCOMPARE(out.finals(), expectedFinals);
        // Always replaced, the old task cancelled, the microphone fed into the new request.
        QCOMPARE(recognizers->tasks.size(), 2);
        QVERIFY(first->cancelled);
        QVERIFY(recognizers->current()->request != oldRequest);
        mic->feed({0.1f, 0.2f});
        std::vector<float> samples;
        // The zero timeout makes takeAudio return at once with what is queued. The two samples fed
        // above must be here, in the request of the new task.
        QVERIFY(recognizers->current()->request->takeAudio(samples, std::chrono::milliseconds(0)));
        QCOMPARE(samples.size(), size_t(2));
        // The vector still holds two samples from the call above. It ends up empty, as takeAudio
        // replaces its content and the old request was fed nothing after the switch.
        oldRequest->takeAudio(samples, std::chrono::milliseconds(0));
        QVERIFY(samples.empty());
        // A pending timer does not send anything after the final.
        clock.advance(2000);
        // 2000 ms are well past the 800 of the silence rule, so a timer left over from the partial
        // would have shown by now.
        QCOMPARE(out.finals(), expectedFinals);
    }

    void noSpeechReplacesAndKeepsThePendingPartial()
    {
        Output out;
        auto service = makeApple(out);
        service->startRecognition();
        recognizers->current()->partial(hallo);
        clock.advance(300);
        // Unlike a decoder failure, this means that nothing was said: the service replaces the
        // task without telling the owner.
        recognizers->current()->error(Code::noSpeech);
        QCOMPARE(recognizers->tasks.size(), 2);
        QVERIFY(out.finals().isEmpty());
        QVERIFY(out.errors.isEmpty());
        // 300 + 500 = 800 ms since the partial, which came from the task before. The pending text
        // and its timer belong to the service and survive the change of task; a timer restarted
        // with the new task would fire at 1100.
        clock.advance(500);
        QCOMPARE(out.finals(), QStringList{"hallo"});
    }

    void otherErrorsReachTheOwner()
    {
        Output out;
        auto service = makeApple(out);
        service->startRecognition();
        recognizers->current()->error(Code::decoderFailure, QStringLiteral("decoder broke"));
        // The message is passed on word for word, and the task count below stays at one: after a
        // real failure no new task is made, which keeps a broken decoder from failing over and
        // over.
        QCOMPARE(out.errors, QStringList{"decoder broke"});
        QCOMPARE(recognizers->tasks.size(), 1);
    }

    void staleReportsAreIgnored()
    {
        Output out;
        auto service = makeApple(out);
        service->startRecognition();
        auto old = recognizers->current();
        // This final makes the service replace the task, so from here on whatever "old" reports is
        // stale.
        old->final({"eins"});
        auto current = recognizers->current();
        old->partial({"eins", "zwei"});
        // A cancelled task may still report an error, or results it had under way. None of it may
        // look like a failure or speech of the current task.
        old->error(Code::decoderFailure, QStringLiteral("cancelled"));
        old->final({"eins", "zwei"});
        QCOMPARE(out.finals(), QStringList{"eins"});
        QVERIFY(out.partials().isEmpty());
        QVERIFY(out.errors.isEmpty());
        QCOMPARE(recognizers->tasks.size(), 2);
        // Shows that the reports above were dropped for coming from the old task, not because the
        // service had stopped listening.
        current->partial({"drei"});
        QCOMPARE(out.partials(), QStringList{"drei"});

        // After the stop only the last task's final reaches the owner, once; no partial.
        service->stopRecognition();
        // Two segments so far, the final "eins" and the partial "drei". Counting both kinds also
        // catches a partial delivered after the stop.
        const int count = int(out.segments.size());
        current->partial({"drei", "vier"});
        QCOMPARE(int(out.segments.size()), count);
        current->final({"drei", "vier"});
        current->final({"drei", "vier", "fünf"});
        QCOMPARE(int(out.segments.size()), count + 1);
        QCOMPARE(out.finals().last(), QStringLiteral("drei vier"));
        // The pending "drei" was settled by the final "drei vier"; running out the grace must not
        // send it as well.
        clock.advance(AppleSpeechProService::kStopGrace.count());
        QCOMPARE(int(out.segments.size()), count + 1);
    }

    // A stop ends the audio and waits up to 2 s for the recognizer's final, which holds the
    // speech after the last partial; without one the pending partial stands in.
    void stopAwaitsTheLastFinal_data()
    {
        QTest::addColumn<bool>("alreadyFinal");
        // Two kinds of empty: an empty list means that the recognizer never answers, a list with
        // one empty string means that it answers with a final without words.
        QTest::addColumn<QStringList>("lastFinal"); // what the recognizer answers; empty: nothing
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("pending, no final in time") << false << QStringList() << QStringList{"hallo"};
        QTest::newRow("final with later speech") << false << QStringList{"hallo", "welt", "heute"}
                                                 << QStringList{"hallo welt heute"};
        QTest::newRow("empty final keeps the pending partial") << false << QStringList{""} << QStringList{"hallo"};
        // The pending text is the one last sent as a final, so the stop has nothing new to send
        // and expects no further segment.
        QTest::newRow("equal to the last final") << true << QStringList() << QStringList();
    }

    void stopAwaitsTheLastFinal()
    {
        QFETCH(bool, alreadyFinal);
        QFETCH(QStringList, lastFinal);
        QFETCH(QStringList, expected);
        Output out;
        auto service = makeApple(out);
        service->startRecognition();
        auto task = recognizers->current();
        if (alreadyFinal) {
            task->partial(hallo);
            // Lets the silence rule send "hallo" as a final before the stop.
            clock.advance(800);
            // The recognizer's later partial repeats it: pending again, equal to the last final.
            task->partial(halloWelt);
            // The detour through "hallo welt" is needed: a repeat straight after the first "hallo"
            // would be the same text as the last partial and would be ignored.
            task->partial(hallo);
        } else {
            task->partial(hallo);
        }
        // One final in the row that is already final, none in the others. The checks below cut
        // this part off with mid(), so "expected" lists just what the stop brought.
        const QStringList before = out.finals();
        service->stopRecognition();
        // The stop takes effect in two steps. The audio ends, the microphone stops and
        // isRecognizing() turns false at once, while the task stays alive so that it can still
        // deliver its final.
        QVERIFY(task->request->isEnded());
        QVERIFY(!mic->running);
        QVERIFY(!service->isRecognizing());
        QCOMPARE(out.finals(), before); // nothing yet: the final may still come
        QVERIFY(!task->cancelled);
        if (!lastFinal.isEmpty()) {
            // Turns the list with one empty string into a list without words, which is how an
            // empty final is reported.
            lastFinal.removeAll(QString());
            task->final(lastFinal);
        } else {
            // One millisecond before the grace ends the partial is still held back; the next one
            // sends it.
            clock.advance(AppleSpeechProService::kStopGrace.count() - 1);
            QCOMPARE(out.finals(), before);
            clock.advance(1);
        }
        QCOMPARE(out.finals().mid(before.size()), expected);
        QVERIFY(task->cancelled);
        QCOMPARE(recognizers->tasks.size(), 1); // no new task after the stop
        // Stopping twice, the grace running out or a late report changes nothing.
        service->stopRecognition();
        clock.advance(AppleSpeechProService::kStopGrace.count());
        task->final({"spät"});
        QCOMPARE(out.finals().mid(before.size()), expected);
    }

    // Stopped while the decoder is seconds behind: the last words are still on their way.
    void stopWaitsWhileTheRecognizerCatchesUp_data()
    {
        QTest::addColumn<bool>("catchesUp");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("its final comes") << true << QStringList{"hallo welt heute"};
        QTest::newRow("no more headway: the pending partial") << false << QStringList{"hallo"};
    }

    void stopWaitsWhileTheRecognizerCatchesUp()
    {
        QFETCH(bool, catchesUp);
        QFETCH(QStringList, expected);
        constexpr std::size_t second = 16000;
        // kStopGrace is the time after which the service looks for progress, not a limit on the
        // whole wait.
        const qint64 grace = AppleSpeechProService::kStopGrace.count();
        Output out;
        auto service = makeApple(out);
        service->startRecognition();
        auto task = recognizers->current();
        task->partial(hallo);
        // The backlog goes 8 s, 6 s, 4 s, and is lowered before each advance, so that the service
        // finds less left to decode whenever a grace runs out and goes on waiting.
        recognizers->undecodedSamples = 8 * second;
        service->stopRecognition();
        recognizers->undecodedSamples = 6 * second;
        clock.advance(grace);
        recognizers->undecodedSamples = 4 * second;
        clock.advance(grace);
        QCOMPARE(out.finals(), QStringList{});
        QVERIFY(service->isFinishing());
        if (catchesUp) {
            recognizers->undecodedSamples = 0;
            task->final({"hallo", "welt", "heute"});
        } else {
            // The third grace ends with the same 4 s left as the second. Without progress the
            // service gives up, sends the pending "hallo" and cancels the task.
            clock.advance(grace);
        }
        QCOMPARE(out.finals(), expected);
        QVERIFY(!service->isFinishing());
        QVERIFY(task->cancelled);
    }

    // A recognizer slowed right down (a machine under heavy load) works through a minute of
    // held audio at a tenth of a second per grace: the stop waits as long as it gets on,
    // whatever the number of graces, and its final is the last words.
    void stopWaitsAsLongAsTheRecognizerGetsOn_data()
    {
        QTest::addColumn<bool>("systemAudio");
        QTest::newRow("microphone") << false;
        QTest::newRow("system audio") << true;
    }

    void stopWaitsAsLongAsTheRecognizerGetsOn()
    {
        QFETCH(bool, systemAudio);
        constexpr std::size_t second = 16000;
        // Each service has its own grace constant; the step must match the service under test, or
        // a grace would not run out once per round.
        const qint64 grace = (systemAudio ? HybridSpeechService::kStopGrace : AppleSpeechProService::kStopGrace).count();
        Output out;
        std::unique_ptr<AppleSpeechProService> apple;
        std::unique_ptr<HybridSpeechService> hybrid;
        const auto task = stoppedAMinuteBehind(systemAudio, out, apple, hybrid);
        // Chooses by the flag, as the other pointer is null.
        const auto finishing = [&] { return systemAudio ? hybrid->isFinishing() : apple->isFinishing(); };
        int graces = 0;
        // Goes down from 960000 to 16000 samples in steps of 1600, which makes 590 rounds. The
        // backlog shrinks before the clock moves, so no grace ends without some progress.
        while (recognizers->undecodedSamples > second) {
            recognizers->undecodedSamples -= second / 10;
            clock.advance(grace);
            ++graces;
            QVERIFY2(finishing(), qPrintable(QStringLiteral("gave up after %1 graces").arg(graces)));
        }
        // Guards the test itself: with fewer rounds the loop would not show that the number of
        // graces has no limit.
        QVERIFY(graces > 500);
        QCOMPARE(out.finals(), QStringList{});
        // The backlog is cleared before the final, which tells the service that nothing more is
        // waiting and that this final ends the stop.
        recognizers->undecodedSamples = 0;
        task->final({"hallo", "welt", "heute"});
        QCOMPARE(out.finals(), QStringList{"hallo welt heute"});
        QVERIFY(!finishing());
    }

    // The owner goes while its last words are still awaited (the quit's wait ran out): the
    // recognizer, whose worker decodes, goes with it, and nothing is delivered afterwards.
    void recognizerGoesWithItsServiceWhileFinishing_data() { stopWaitsAsLongAsTheRecognizerGetsOn_data(); }

    void recognizerGoesWithItsServiceWhileFinishing()
    {
        QFETCH(bool, systemAudio);
        Output out;
        std::unique_ptr<AppleSpeechProService> apple;
        std::unique_ptr<HybridSpeechService> hybrid;
        const auto task = stoppedAMinuteBehind(systemAudio, out, apple, hybrid);
        // Proves that the recognizer is alive during the wait, without which the zero further down
        // would mean nothing.
        QCOMPARE(recognizers->liveRecognizers, 1);
        // One of the two is null, and resetting it does nothing. The other is destroyed in the
        // middle of its wait.
        apple.reset();
        hybrid.reset();
        QCOMPARE(recognizers->liveRecognizers, 0);
        QVERIFY(task->cancelled);
        // A timer that outlived the service would fire here, and the late final below would call
        // into a destroyed object. The Output still exists, so a segment delivered by mistake
        // would be recorded.
        clock.advance(10 * AppleSpeechProService::kStopGrace.count());
        task->final({"spät"});
        QCOMPARE(out.finals(), QStringList{});
    }

    // A busy machine holds the audio back mid-sentence: time without new text passes, but no
    // audio was heard, so no partial becomes final; the recognizer's own final is the one
    // final of the utterance. Heard audio without new text is a pause, as before.
    void stalledAudioIsNoPause_data()
    {
        QTest::addColumn<bool>("systemAudio");
        QTest::newRow("microphone") << false;
        QTest::newRow("system audio") << true;
    }

    void stalledAudioIsNoPause()
    {
        QFETCH(bool, systemAudio);
        const QStringList sentence = QStringLiteral("at leisure to consider how much there might be in his power to do for them")
                                         .split(QLatin1Char(' '));
        Output out;
        std::unique_ptr<AppleSpeechProService> apple;
        std::unique_ptr<HybridSpeechService> hybrid;
        // Turns on the count of heard audio, and has to be set before the start. Tests that leave
        // it unset get their finals by the clock alone.
        recognizers->decodedSamples = 0;
        startEither(systemAudio, out, apple, hybrid);
        auto task = recognizers->current();
        // The first 13 of 16 words, so the text breaks off at "power to", in the middle of the
        // sentence.
        task->partial(sentence.mid(0, 13));
        // Longer than the 0.8 s of the silence rule and the 1.5 s of the stability rule, so the
        // clock alone would have made a final here in either service.
        clock.advance(3000); // nothing heard
        *recognizers->decodedSamples += 8000; // 0.5 s heard
        // By now 4 s have passed but 8000 samples, half a second, were heard, less than either
        // rule asks for.
        clock.advance(1000);
        QVERIFY(out.finals().isEmpty());
        task->final(sentence);
        QCOMPARE(out.finals(), QStringList{sentence.join(QLatin1Char(' '))});

        auto next = recognizers->current();
        QVERIFY(next != task);
        next->partial({QStringLiteral("guten"), QStringLiteral("tag")});
        // The limits are in seconds, the clock in milliseconds. The audio added below is 16
        // samples for each of them: 800 ms give 12800 samples, 1500 ms give 24000. Both have to
        // grow, the audio first, since the rule looks at it when its time is up.
        const qint64 quiet = systemAudio ? qint64(HybridSpeechService::stabilityInterval * 1000)
                                         : qint64(AppleSpeechProService::silenceThreshold * 1000);
        *recognizers->decodedSamples += std::uint64_t(quiet * 16); // a pause
        clock.advance(quiet);
        QCOMPARE(out.finals(), (QStringList{sentence.join(QLatin1Char(' ')), QStringLiteral("guten tag")}));
    }

    // Quiet heard inside an utterance that the recognizer ends by itself makes no final of
    // the partial: its own final, worded differently, would follow for the same audio.
    void utteranceEndsWithTheRecognizersFinal_data() { stalledAudioIsNoPause_data(); }

    void utteranceEndsWithTheRecognizersFinal()
    {
        QFETCH(bool, systemAudio);
        Output out;
        std::unique_ptr<AppleSpeechProService> apple;
        std::unique_ptr<HybridSpeechService> hybrid;
        recognizers->decodedSamples = 0;
        // The one thing that holds the partial back in this test: 3 s of audio are heard and 3 s
        // pass, which is enough for both rules otherwise.
        recognizers->inUtterance = true;
        startEither(systemAudio, out, apple, hybrid);
        auto task = recognizers->current();
        task->partial(QStringLiteral("he might even have been made amiable him self").split(QLatin1Char(' ')));
        *recognizers->decodedSamples += 3 * 16000;
        clock.advance(3000);
        QVERIFY(out.finals().isEmpty());
        // "himself" against "him self" in the partial. The texts differ, so the check for a
        // repeated final could not have caught the double had the partial been sent.
        task->final(QStringLiteral("he might even have been made amiable himself").split(QLatin1Char(' ')));
        QCOMPARE(out.finals(), QStringList{"he might even have been made amiable himself"});
    }

    // A paused microphone hears nothing: time alone makes the partial final.
    void pausedMicrophoneCountsTime()
    {
        Output out;
        recognizers->decodedSamples = 0;
        auto apple = makeApple(out);
        apple->startRecognition();
        recognizers->current()->partial(hallo);
        // Paused after the partial, with the heard audio still at zero. If the rule went on asking
        // for audio, the pending text would never be sent, as a paused microphone delivers none.
        apple->pauseRecognition();
        clock.advance(800);
        QCOMPARE(out.finals(), QStringList{"hallo"});
    }

    // So far behind that the stop finds more utterances waiting: each becomes a final, and
    // the pending partial stands in for nothing but the first.
    void stopDecodesEveryUtteranceHeardBeforeIt_data()
    {
        QTest::addColumn<bool>("systemAudio");
        QTest::addColumn<bool>("restIsSpeech");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("microphone") << false << true << QStringList{"hallo welt", "guten tag"};
        QTest::newRow("microphone, the rest is silence") << false << false << QStringList{"hallo welt"};
        QTest::newRow("system audio") << true << true << QStringList{"hallo welt", "guten tag"};
    }

    void stopDecodesEveryUtteranceHeardBeforeIt()
    {
        QFETCH(bool, systemAudio);
        QFETCH(bool, restIsSpeech);
        QFETCH(QStringList, expected);
        Output out;
        std::unique_ptr<AppleSpeechProService> apple;
        std::unique_ptr<HybridSpeechService> hybrid;
        startEither(systemAudio, out, apple, hybrid);
        const auto finishing = [&] { return systemAudio ? hybrid->isFinishing() : apple->isFinishing(); };
        auto task = recognizers->current();
        task->partial(hallo);
        // 20 s are waiting at the stop and 12 s remain when the first final comes, so that final
        // can't be the last words and the service has to go on.
        recognizers->undecodedSamples = 20 * 16000;
        systemAudio ? hybrid->stopRecognition() : apple->stopRecognition();
        recognizers->undecodedSamples = 12 * 16000;
        task->final(halloWelt);
        QCOMPARE(out.finals(), QStringList{"hallo welt"});
        QVERIFY(finishing());
        // The exception to making no task after a stop: a second one is opened for the audio heard
        // before it.
        QCOMPARE(recognizers->tasks.size(), 2);
        auto rest = recognizers->current();
        QVERIFY(rest->request->isEnded()); // takes over what the decoder still holds
        // Cleared before the last report, so that the service sees nothing left and does not open
        // a third task.
        recognizers->undecodedSamples = 0;
        if (restIsSpeech)
            rest->final({"guten", "tag"});
        else
            rest->error(Code::noSpeech);
        // With silence in the rest the list stays at "hallo welt". The partial "hallo" was settled
        // by that first final and must not come back when the second task reports no speech.
        QCOMPARE(out.finals(), expected);
        QVERIFY(!finishing());
        QVERIFY(rest->cancelled);
        clock.advance(10 * AppleSpeechProService::kStopGrace.count());
        QCOMPARE(recognizers->tasks.size(), 2);
        QCOMPARE(out.finals(), expected);
    }

    void startTwiceStartsOnce()
    {
        Output out;
        auto service = makeApple(out);
        service->startRecognition();
        service->startRecognition();
        // The second call finds recognition running and touches neither the recognizer nor the
        // microphone.
        QCOMPARE(recognizers->tasks.size(), 1);
        QCOMPARE(mic->starts, 1);
    }

    void missingModelIsReported()
    {
        // Leaves out the German model that the service asks for.
        recognizers->availableLocales = {QStringLiteral("en-US")};
        Output out;
        auto service = makeApple(out);
        service->startRecognition();
        QVERIFY(!service->isRecognizing());
        QCOMPARE(out.errors, QStringList{"No speech model is installed for de-DE"});
        // The model is checked first: without it the microphone is never opened and no task is
        // made.
        QCOMPARE(mic->starts, 0);
        QVERIFY(recognizers->tasks.isEmpty());
    }

    void microphoneFailures_data()
    {
        QTest::addColumn<bool>("hasDevice");
        QTest::addColumn<QString>("startFailure");
        QTest::addColumn<QString>("expectedError");
        QTest::newRow("no device") << false << QString() << "No microphone is available";
        QTest::newRow("start fails") << true << "Connection refused" << "Connection refused";
    }

    void microphoneFailures()
    {
        QFETCH(bool, hasDevice);
        QFETCH(QString, startFailure);
        QFETCH(QString, expectedError);
        mic->hasDevice = hasDevice;
        // An empty column means that the start works, so the optional is left unset; an empty
        // failure text would still count as a failure.
        if (!startFailure.isEmpty())
            mic->startFailure = startFailure;
        Output out;
        auto service = makeApple(out);
        service->startRecognition();
        QCOMPARE(out.errors, QStringList{expectedError});
        // Unlike a missing model, a missing or failing microphone does not end recognition. The
        // service stays on, so that a device change can bring the audio back.
        QVERIFY(service->isRecognizing());

        // A device that appears later is picked up.
        mic->hasDevice = true;
        mic->startFailure.reset();
        mic->deviceChange();
        // The change is handled through the event loop, not inside deviceChange(), so the check
        // has to let events run until the microphone is up.
        QTRY_VERIFY(mic->running);
        // Recovery adds no second error.
        QCOMPARE(out.errors.size(), 1);
    }

    void deviceChanges_data()
    {
        QTest::addColumn<bool>("paused");
        QTest::addColumn<bool>("deviceLeft");
        QTest::newRow("recognizing") << false << false;
        QTest::newRow("paused") << true << false;
        QTest::newRow("no device left") << false << true;
    }

    void deviceChanges()
    {
        QFETCH(bool, paused);
        QFETCH(bool, deviceLeft);
        Output out;
        auto service = makeApple(out);
        service->startRecognition();
        if (paused)
            service->pauseRecognition();
        // Set before the change is announced, as the service looks for a device when it handles
        // the news.
        mic->hasDevice = !deviceLeft;
        mic->deviceChange();
        // Two starts are the first one and the restart on the new device; with no device left
        // there is no restart and the count stays at one.
        QTRY_COMPARE(mic->starts, deviceLeft ? 1 : 2);
        // With no device left the count is one from the beginning, so the wait above ends at once.
        // This lets the queued change be handled before the error is checked.
        QCoreApplication::processEvents();
        if (deviceLeft) {
            QVERIFY(!mic->running);
            QCOMPARE(out.errors, QStringList{"No microphone is available"});
        } else {
            QVERIFY(mic->running);
            // The pause holds across the restart.
            QCOMPARE(mic->paused, paused);
            QVERIFY(out.errors.isEmpty());
        }
        // The task and request stay.
        QCOMPARE(recognizers->tasks.size(), 1);
    }

    void pauseKeepsRecognition()
    {
        Output out;
        auto service = makeApple(out);
        service->startRecognition();
        recognizers->current()->partial(hallo);
        service->pauseRecognition();
        QVERIFY(mic->paused);
        // The silence timer keeps running through the pause, so the words spoken before it are not
        // held back until the resume. The system-audio service does the opposite in its own pause
        // test.
        clock.advance(800);
        QCOMPARE(out.finals(), QStringList{"hallo"});
        service->resumeRecognition();
        QVERIFY(!mic->paused);
    }

    // --- system-audio service ---

    void stabilityRule()
    {
        Output out;
        auto service = makeHybrid(out);
        runTask(service->startRecognition(AudioSource::systemAudio, TranscriptionLanguage::german));
        QCOMPARE(capture->starts, QList<AudioSource>{AudioSource::systemAudio});
        auto task = recognizers->current();
        task->partial(hallo);
        clock.advance(1000);
        task->partial(halloWelt);
        task->partial(halloWelt); // every partial is sent
        // The wait counts from the new text: 1000 ms with "hallo" are too few for a final, then
        // 1499 + 1 = 1500 ms complete the stability interval for "hallo welt".
        clock.advance(1499);
        QVERIFY(out.finals().isEmpty());
        clock.advance(1);
        // The repeated partial is in the list twice, where the microphone service would have
        // dropped the second.
        QCOMPARE(out.partials(), (QStringList{"hallo", "hallo welt", "hallo welt"}));
        QCOMPARE(out.finals(), QStringList{"hallo welt"});
        QCOMPARE(recognizers->tasks.size(), 1);
        // The recognizer's final repeating it: not sent, still replaced.
        task->final(halloWelt);
        // The stability rule has already sent this text, so the recognizer's equal final adds
        // nothing for the owner, though it still ends the task.
        QCOMPARE(out.finals(), QStringList{"hallo welt"});
        QCOMPARE(recognizers->tasks.size(), 2);
        QVERIFY(task->cancelled);
    }

    // A machine too busy to decode is no pause in speech: while the recognizer is behind the
    // audio, neither rule turns a partial into a final that the recognizer's own final, made
    // once it caught up, would then repeat with other words.
    void quietRulesWaitForABusyRecognizer_data()
    {
        QTest::addColumn<bool>("systemAudio");
        QTest::newRow("microphone, silence rule") << false;
        QTest::newRow("system audio, stability rule") << true;
    }

    void quietRulesWaitForABusyRecognizer()
    {
        QFETCH(bool, systemAudio);
        Output out;
        std::unique_ptr<AppleSpeechProService> apple;
        std::unique_ptr<HybridSpeechService> hybrid;
        qint64 quiet = 0;
        if (systemAudio) {
            hybrid = makeHybrid(out);
            runTask(hybrid->startRecognition(AudioSource::systemAudio, TranscriptionLanguage::german));
            quiet = qint64(HybridSpeechService::stabilityInterval * 1000);
        } else {
            apple = makeApple(out);
            apple->startRecognition();
            quiet = qint64(AppleSpeechProService::silenceThreshold * 1000);
        }
        constexpr std::size_t second = 16000;

        auto task = recognizers->current();
        task->partial({"at", "leisure", "to", "consider", "our"});
        // 64000 samples behind. The clock then moves by three intervals, 2400 or 4500 ms, and
        // neither rule may fire.
        recognizers->undecodedSamples = 4 * second;
        clock.advance(3 * quiet);
        QCOMPARE(out.finals(), QStringList{});
        // Caught up, it revises its words and ends the utterance.
        recognizers->undecodedSamples = 0;
        // The last word changes from "our" to "how much". A final made from the partial would have
        // left both versions in the transcript.
        task->final({"at", "leisure", "to", "consider", "how", "much"});
        QCOMPARE(out.finals(), QStringList{"at leisure to consider how much"});

        // Behind with no more text: the pending partial is final once it caught up.
        auto next = recognizers->current();
        QVERIFY(next != task);
        next->partial({"there", "might"});
        // Half a second, 8000 samples, still counts as being behind, so the interval below ends
        // without a final.
        recognizers->undecodedSamples = second / 2;
        clock.advance(quiet);
        QCOMPARE(out.finals().size(), 1);
        // 1600 samples no longer count as being behind. No new partial comes, so the final below
        // shows that the rule looks again after holding back, instead of dropping the pending
        // text.
        recognizers->undecodedSamples = second / 10; // within what is always on its way
        clock.advance(quiet);
        QCOMPARE(out.finals(), (QStringList{"at leisure to consider how much", "there might"}));
    }

    void hybridFinals_data()
    {
        QTest::addColumn<QStringList>("finalWords");
        QTest::addColumn<QStringList>("expectedFinals");
        QTest::newRow("text") << QStringList{"guten", "tag"} << QStringList{"guten tag"};
        QTest::newRow("empty") << QStringList{} << QStringList{};
        // The words are not empty, but the joined text has nothing besides white space and is
        // treated like an empty final.
        QTest::newRow("white space") << QStringList{" ", "\t"} << QStringList{};
    }

    void hybridFinals()
    {
        QFETCH(QStringList, finalWords);
        QFETCH(QStringList, expectedFinals);
        Output out;
        auto service = makeHybrid(out);
        runTask(service->startRecognition(AudioSource::both, TranscriptionLanguage::german));
        recognizers->current()->final(finalWords);
        QCOMPARE(out.finals(), expectedFinals);
        // Every final is followed by a new request, also an empty one: recognition goes on.
        QCOMPARE(recognizers->tasks.size(), 2);
        // Fed after the final, so the one sample must turn up in the request of the new task,
        // whichever row is running.
        capture->feed(AudioBuffer{0.5f});
        std::vector<float> samples;
        recognizers->current()->request->takeAudio(samples, std::chrono::milliseconds(0));
        QCOMPARE(samples.size(), size_t(1));
    }

    void hybridNoSpeech_data()
    {
        QTest::addColumn<bool>("pending");
        QTest::newRow("with a pending partial") << true;
        QTest::newRow("without") << false;
    }

    void hybridNoSpeech()
    {
        QFETCH(bool, pending);
        Output out;
        auto service = makeHybrid(out);
        runTask(service->startRecognition(AudioSource::systemAudio, TranscriptionLanguage::german));
        if (pending)
            recognizers->current()->partial(hallo);
        recognizers->current()->error(Code::noSpeech);
        // The pending partial is sent right away, with no time passed. The microphone service
        // keeps it pending instead and leaves it to the silence rule.
        QCOMPARE(out.finals(), pending ? QStringList{"hallo"} : QStringList{});
        QCOMPARE(recognizers->tasks.size(), 2);
        QVERIFY(out.errors.isEmpty());
        // Goes to the second task. A decoder failure is reported and makes no third one, as in the
        // microphone service.
        recognizers->current()->error(Code::decoderFailure, QStringLiteral("decoder broke"));
        QCOMPARE(out.errors, QStringList{"decoder broke"});
        QCOMPARE(recognizers->tasks.size(), 2);
    }

    void hybridStaleReportsAndStop()
    {
        Output out;
        auto service = makeHybrid(out);
        runTask(service->startRecognition(AudioSource::systemAudio, TranscriptionLanguage::german));
        auto old = recognizers->current();
        old->final({"eins"});
        old->partial({"eins", "zwei"});
        old->error(Code::decoderFailure, QStringLiteral("cancelled"));
        QVERIFY(out.partials().isEmpty());
        QVERIFY(out.errors.isEmpty());
        recognizers->current()->partial({"drei"});
        service->stopRecognition();
        // "drei" is still a partial: the stop sends nothing by itself while the final may come.
        QCOMPARE(out.finals(), QStringList{"eins"});
        QVERIFY(!capture->running);
        QVERIFY(recognizers->current()->request->isEnded());
        // The last task's final, with the speech after its last partial, is awaited; nothing
        // after it: late results are dropped.
        recognizers->current()->final({"drei", "vier"});
        QCOMPARE(out.finals(), (QStringList{"eins", "drei vier"}));
        // The stop was completed by "drei vier", so this second final and the end of the grace
        // find nothing left to send.
        recognizers->current()->final({"fünf"});
        clock.advance(HybridSpeechService::kStopGrace.count());
        QCOMPARE(out.finals(), (QStringList{"eins", "drei vier"}));
        // The first task and the one that replaced it after "eins"; the stop adds none, as no
        // audio was waiting.
        QCOMPARE(recognizers->tasks.size(), 2);
    }

    // Without a final in time, the pending partial stands in once the grace runs out.
    void hybridStopWithoutFinalSendsThePartial()
    {
        Output out;
        auto service = makeHybrid(out);
        runTask(service->startRecognition(AudioSource::systemAudio, TranscriptionLanguage::german));
        recognizers->current()->partial({"drei"});
        service->stopRecognition();
        // One millisecond short of the grace, so the check shows that the partial is sent at its
        // end and not by the stop itself.
        clock.advance(HybridSpeechService::kStopGrace.count() - 1);
        QVERIFY(out.finals().isEmpty());
        clock.advance(1);
        QCOMPARE(out.finals(), QStringList{"drei"});
        QVERIFY(recognizers->current()->cancelled);
    }

    void languages_data()
    {
        QTest::addColumn<TranscriptionLanguage>("language");
        // The recognizers made up to the end of the start, in order. A German one is there in each
        // row: German keeps it, English adds an American English one, and automatic adds a second
        // German one.
        QTest::addColumn<QStringList>("made");
        QTest::newRow("German") << TranscriptionLanguage::german << QStringList{"de-DE"};
        QTest::newRow("English") << TranscriptionLanguage::english << QStringList{"de-DE", "en-US"};
        QTest::newRow("Automatic") << TranscriptionLanguage::automatic << QStringList{"de-DE", "de-DE"};
    }

    void languages()
    {
        QFETCH(TranscriptionLanguage, language);
        QFETCH(QStringList, made);
        Output out;
        auto service = makeHybrid(out);
        runTask(service->startRecognition(AudioSource::systemAudio, language));
        QCOMPARE(recognizers->madeLocales, made);
        // A second start while recognizing changes nothing, not even the language.
        runTask(service->startRecognition(AudioSource::both, TranscriptionLanguage::english));
        QCOMPARE(recognizers->madeLocales, made);
        // The second call asked for another source as well, yet the capture was started once.
        QCOMPARE(capture->starts.size(), 1);
    }

    void hybridMissingModelIsReported()
    {
        recognizers->availableLocales = {QStringLiteral("en-US")};
        Output out;
        auto service = makeHybrid(out);
        runTask(service->startRecognition(AudioSource::systemAudio, TranscriptionLanguage::german));
        QVERIFY(!service->isRecognizing());
        QCOMPARE(out.errors, QStringList{"No speech model is installed for de-DE"});
        // As with the microphone, the model is checked before any audio is captured.
        QVERIFY(capture->starts.isEmpty());
    }

    void pauseHoldsForSystemAudio()
    {
        Output out;
        auto service = makeHybrid(out);
        runTask(service->startRecognition(AudioSource::systemAudio, TranscriptionLanguage::german));
        recognizers->current()->partial(hallo);
        service->pauseRecognition();
        QVERIFY(capture->paused);
        // More than three times the 1500 ms of the stability rule, so a timer still running would
        // have sent "hallo".
        clock.advance(5000);
        QVERIFY(out.finals().isEmpty()); // the stability timer is off while paused
        capture->feed(AudioBuffer{0.1f, 0.2f});
        std::vector<float> samples;
        recognizers->current()->request->takeAudio(samples, std::chrono::milliseconds(0));
        // What the capture is given during the pause is dropped, not queued: after the resume the
        // request holds just the two samples fed then.
        QVERIFY(samples.empty());
        service->resumeRecognition();
        QVERIFY(!capture->paused);
        capture->feed(AudioBuffer{0.1f, 0.2f});
        recognizers->current()->request->takeAudio(samples, std::chrono::milliseconds(0));
        QCOMPARE(samples.size(), size_t(2));
    }

    void captureFailuresAreReported()
    {
        Output out;
        auto service = makeHybrid(out);
        runTask(service->startRecognition(AudioSource::both, TranscriptionLanguage::german));
        capture->fail(QStringLiteral("System audio capture failed: no monitor"));
        // The failure arrives through the event loop, so the test waits for it. It reaches the
        // owner once and also stays readable in errorMessage(), while recognition goes on.
        QTRY_COMPARE(out.errors, QStringList{"System audio capture failed: no monitor"});
        QCOMPARE(service->errorMessage(), std::optional<QString>(QStringLiteral("System audio capture failed: no monitor")));
        QVERIFY(service->isRecognizing());
    }

    void systemAudioPermission_data()
    {
        QTest::addColumn<bool>("available");
        QTest::newRow("available") << true;
        QTest::newRow("not available") << false;
    }

    void systemAudioPermission()
    {
        QFETCH(bool, available);
        Output out;
        auto service = makeHybrid(out, available);
        // The check has to finish first; the answer is stored in the service and read from there
        // on the next line.
        runTask(service->checkSystemAudioPermission());
        QCOMPARE(service->hasSystemAudioPermission(), available);
    }

    // The probe that construction starts may answer after a later check: the later answer stands.
    void lateProbeDoesNotOverwriteALaterCheck()
    {
        // Shared because the probe function and the test both need the promise, and a QPromise can
        // be moved but not copied.
        auto first = std::make_shared<QPromise<bool>>();
        int probes = 0;
        // Built directly, since makeHybrid() gives a probe that answers at once with the same
        // value each time. Here the first answer has to stay open.
        HybridSpeechService service(HybridSpeechService::Dependencies{
            recognizers, fakeCapture(capture), clock.factory(), [first, &probes] {
                // The first call, made by the constructor, gets the open future; the second, made
                // by the check below, gets false immediately.
                return ++probes == 1 ? first->future() : readyFuture(false);
            }});
        first->start();
        runTask(service.checkSystemAudioPermission());
        // Confirms that construction did probe, without which there would be no late answer to
        // test.
        QCOMPARE(probes, 2);
        QVERIFY(!service.hasSystemAudioPermission());
        // Now the older probe says true, against the false that the later check has stored.
        first->addResult(true);
        first->finish();
        // Gives the service the chance to act on the late answer. Without this the last check
        // could pass just because the answer had not been delivered yet.
        QCoreApplication::processEvents();
        QVERIFY(!service.hasSystemAudioPermission());
    }
};

// No GUI application is needed, as the services and fakes here use no windows. The .moc include
// below is required because a class with Q_OBJECT is defined in a .cpp file.
CORVEL_TEST_GUILESS_MAIN(TestSpeechServices)
#include "tst_speechservices.moc"
