#include "FakeSpeechEngine.h"
#include "TestEnvironment.h"
#include "VadEnhancedParakeetService.h"

#include <QCoro/QCoroTask>
#include <QtTest>

using namespace std::chrono_literals;

// The voice-activity-gated service over a scripted detector and a recognizer whose answers
// the test releases, with a clock the test moves.
class TestVadParakeetService : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeSpeechEngine> engine;
    std::unique_ptr<VadEnhancedParakeetService> service;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    QList<TranscriptSegment> segments;
    QStringList errors;
    int speechStarts = 0, speechEnds = 0;
    qsizetype fed = 0;

    FakeRecognizer &recognizer() { return *engine->recognizer; }
    FakeDetector &detector() { return *engine->detector; }

    static AudioBuffer numbered(qsizetype count, qsizetype from) { return numberedSamples(count, from); }
    static void settle() { settleEvents(); }

    // One detector chunk's worth of numbered samples, 0.256 s later on the clock.
    void feed(qsizetype count = VoiceActivityDetector::chunkSize)
    {
        now += std::chrono::microseconds(count * 1000000 / 16000);
        service->appendAudioBuffer(numbered(count, fed));
        fed += count;
        settle();
    }

    void drainHeld()
    {
        while (!detector().held.isEmpty()) {
            detector().releaseHeld();
            settle();
        }
    }

    void makeRecognizing()
    {
        QVERIFY(!QCoro::waitFor(service->loadModels()));
        service->startRecognition();
    }

private Q_SLOTS:
    void init()
    {
        engine = std::make_unique<FakeSpeechEngine>();
        service = std::make_unique<VadEnhancedParakeetService>(*engine, QStringLiteral("/nonexistent/p"),
                                                               QStringLiteral("/nonexistent/v"), [this] { return now; });
        settle(); // the start-up check finds no models
        segments.clear();
        errors.clear();
        speechStarts = speechEnds = 0;
        fed = 0;
        service->onTranscriptUpdate = [this](const TranscriptSegment &s) { segments.append(s); };
        service->onError = [this](const QString &e) { errors.append(e); };
        service->onSpeechStart = [this] { ++speechStarts; };
        service->onSpeechEnd = [this] { ++speechEnds; };
    }

    void loadStagesAndFailures_data()
    {
        QTest::addColumn<QString>("failAt");
        QTest::addColumn<bool>("vadLoaded");
        QTest::newRow("detector") << "detector" << false;
        QTest::newRow("fetch") << "download" << true;
        QTest::newRow("load") << "load" << true;
        QTest::newRow("recognizer") << "recognizer" << true;
    }
    void loadStagesAndFailures()
    {
        QFETCH(QString, failAt);
        QFETCH(bool, vadLoaded);
        const QString error = QStringLiteral("broken ") + failAt;
        (failAt == QLatin1String("detector") ? engine->detectorError
         : failAt == QLatin1String("download") ? engine->downloadError
         : failAt == QLatin1String("load")     ? engine->loadError
                                               : engine->recognizerError) = error;
        QStringList stages;
        connect(service.get(), &VadEnhancedParakeetService::loadingStatusChanged, this,
                [&] { stages.append(service->loadingStatus()); });
        QCOMPARE(QCoro::waitFor(service->loadModels()).value_or(QString()), error);
        QCOMPARE(service->errorMessage(), QStringLiteral("Failed: ") + error);
        QCOMPARE(service->isVadLoaded(), vadLoaded);
        QVERIFY(!service->isModelLoaded());
        QVERIFY(!service->isLoading());
        QVERIFY(service->loadingStatus().isEmpty());
        QCOMPARE(stages.first(), QStringLiteral("Loading Silero VAD..."));

        // The manager's start after a failed load.
        service->startRecognition();
        QCOMPARE(service->errorMessage(), QStringLiteral("Models not loaded"));
        feed();
        QVERIFY(detector().chunks.isEmpty());
    }

    void overlappingLoadsShareOne()
    {
        engine->holdDownloads = true;
        QStringList stages;
        connect(service.get(), &VadEnhancedParakeetService::loadingStatusChanged, this,
                [&] { stages.append(service->loadingStatus()); });
        auto first = service->loadModels();
        auto second = service->loadModels();
        QCOMPARE(engine->downloads, 1);
        engine->heldDownloads[0]->release(EngineResult<QString>::success(QStringLiteral("/p")));
        QVERIFY(!QCoro::waitFor(std::move(first)));
        QVERIFY(!QCoro::waitFor(std::move(second)));
        QCOMPARE(stages, (QStringList{"Loading Silero VAD...", "Loading Parakeet v3...", "Initializing...", ""}));
        QVERIFY(service->isModelLoaded() && service->isVadLoaded() && service->modelsExist());
        QSignalSpy errorSpy(service.get(), &VadEnhancedParakeetService::errorMessageChanged);
        QVERIFY(!QCoro::waitFor(service->loadModels()));
        QCOMPARE(engine->downloads, 1);
        QCOMPARE(errorSpy.size(), 0);
    }

    void silenceGivesNothing()
    {
        service->appendAudioBuffer(numbered(50000, 0)); // before start: ignored
        makeRecognizing();
        QCOMPARE(detector().chunks.size(), 0);
        for (int i = 0; i < 40; ++i)
            feed();
        QCOMPARE(detector().chunks.size(), 40);
        QVERIFY(segments.isEmpty() && errors.isEmpty() && recognizer().calls.isEmpty());
        QCOMPARE(speechStarts, 0);
    }

    // The detector lags the intake: the utterance still runs from 0.8 s before the chunk that
    // started speech up to the intake, each sample once and in order.
    void utteranceFromLookbackOnceInOrder()
    {
        makeRecognizing();
        detector().hold = true;
        detector().script = {{5, VadEvent::speechStart}, {12, VadEvent::speechEnd}};
        for (int i = 0; i < 10; ++i)
            feed();
        QCOMPARE(detector().chunks.size(), 1); // one run, waiting on chunk 0
        drainHeld();
        QCOMPARE(speechStarts, 1);
        for (int i = 0; i < 6; ++i)
            feed();
        drainHeld();
        QCOMPARE(speechEnds, 1);
        QCOMPARE(recognizer().calls.size(), 1);
        const qsizetype from = 5 * 4096 - 12800;
        QCOMPARE(recognizer().calls[0]->samples, numbered(fed - from, from));
        // Detector chunks are exactly 4,096 samples, in order.
        for (qsizetype i = 0; i < detector().chunks.size(); ++i)
            QCOMPARE(detector().chunks[i], numbered(4096, i * 4096));
        recognizer().answer(0, QStringLiteral("  hello there \n"));
        settle();
        QCOMPARE(segments.size(), 1);
        QCOMPARE(segments[0].text, QStringLiteral("hello there"));
        QVERIFY(segments[0].isFinal);
    }

    void partialsEveryTwoSecondsThenFinal()
    {
        makeRecognizing();
        detector().script = {{2, VadEvent::speechStart}, {40, VadEvent::speechEnd}};
        QList<int> partialAtChunk;
        for (int i = 0; i < 41; ++i) {
            const qsizetype before = recognizer().calls.size();
            feed();
            if (recognizer().calls.size() > before && i < 40) {
                partialAtChunk.append(i);
                recognizer().answer(recognizer().calls.size() - 1, QStringLiteral("partial %1").arg(i));
                settle();
            }
        }
        // Start detected at chunk 2; 2 s is 7.8 chunks, so the first partial comes at chunk 10.
        QVERIFY(partialAtChunk.size() >= 3);
        QCOMPARE(partialAtChunk.first(), 10);
        for (qsizetype i = 1; i < partialAtChunk.size(); ++i)
            QVERIFY(partialAtChunk[i] - partialAtChunk[i - 1] >= 8);
        QCOMPARE(recognizer().calls.size(), partialAtChunk.size() + 1);
        const auto &final = recognizer().calls.last()->samples;
        for (qsizetype i = 0; i + 1 < recognizer().calls.size(); ++i) // each partial is the utterance so far
            QCOMPARE(recognizer().calls[i]->samples, final.first(recognizer().calls[i]->samples.size()));
        QCOMPARE(final.first(), 0.0f); // 0.8 s before chunk 2 reaches back to the first sample
        recognizer().answer(recognizer().calls.size() - 1, QStringLiteral("the whole thing"));
        settle();
        QCOMPARE(segments.last().text, QStringLiteral("the whole thing"));
        QVERIFY(segments.last().isFinal);
        for (qsizetype i = 0; i + 1 < segments.size(); ++i)
            QVERIFY(!segments[i].isFinal);
    }

    void failedPartialIsOnlyLogged()
    {
        makeRecognizing();
        detector().script = {{0, VadEvent::speechStart}, {30, VadEvent::speechEnd}};
        for (int i = 0; i < 31; ++i) {
            const qsizetype before = recognizer().calls.size();
            feed();
            if (recognizer().calls.size() > before && i < 30)
                recognizer().fail(recognizer().calls.size() - 1, QStringLiteral("partial broke"));
            settle();
        }
        QVERIFY(recognizer().calls.size() >= 3); // partials go on after a failure
        QVERIFY(errors.isEmpty());
        QVERIFY(segments.isEmpty());
        recognizer().fail(recognizer().calls.size() - 1, QStringLiteral("final broke"));
        settle();
        QCOMPARE(errors, QStringList{"final broke"}); // a failed final reaches onError
    }

    void shortAndBlankUtterancesGiveNothing()
    {
        makeRecognizing();
        detector().script = {{0, VadEvent::speechStart}};
        feed(4096);
        QCOMPARE(speechStarts, 1);
        service->stopRecognition(); // 4,096 samples < 0.3 s
        settle();
        QVERIFY(recognizer().calls.isEmpty());

        service->startRecognition();
        detector().chunks.clear();
        feed(4096);
        feed(4096);
        service->stopRecognition();
        settle();
        QCOMPARE(recognizer().calls.size(), 1);
        recognizer().answer(0, QStringLiteral(" \n\t "));
        settle();
        QVERIFY(segments.isEmpty() && errors.isEmpty());
    }

    void stopTranscribesHeldUtteranceAfterReturning()
    {
        makeRecognizing();
        detector().script = {{1, VadEvent::speechStart}};
        for (int i = 0; i < 6; ++i)
            feed();
        service->stopRecognition();
        QVERIFY(segments.isEmpty());
        feed(); // after stop: ignored
        QCOMPARE(recognizer().calls.size(), 1);
        QCOMPARE(recognizer().calls[0]->samples, numbered(6 * 4096, 0));
        recognizer().answer(0, QStringLiteral("last words"));
        settle();
        QCOMPARE(segments.size(), 1);
        QVERIFY(segments[0].isFinal);

        // Stop while silent transcribes nothing; a leftover below 4,096 still reaches the
        // detector, padded with silence.
        service->startRecognition();
        detector().chunks.clear();
        detector().script.clear();
        fed = 0;
        feed(3000);
        service->stopRecognition();
        settle();
        QCOMPARE(recognizer().calls.size(), 1);
        QCOMPARE(detector().chunks.size(), 1);
        QCOMPARE(detector().chunks[0].first(3000), numbered(3000, 0));
        QCOMPARE(detector().chunks[0].sliced(3000), AudioBuffer(4096 - 3000, 0.0f));
    }

    // The detector lags behind while a slow final is transcribed; a stop or pause then still
    // runs everything received through it, so every speech sample reaches the recognizer.
    void stopAndPauseWhileDetectorLags_data()
    {
        QTest::addColumn<bool>("byStop");
        QTest::newRow("stop") << true;
        QTest::newRow("pause") << false;
    }
    void stopAndPauseWhileDetectorLags()
    {
        QFETCH(bool, byStop);
        makeRecognizing();
        detector().script = {{0, VadEvent::speechStart}, {3, VadEvent::speechEnd}, {5, VadEvent::speechStart}};
        for (int i = 0; i < 16; ++i)
            feed();
        feed(1000); // a piece short of a whole chunk
        QCOMPARE(recognizer().calls.size(), 1); // the first utterance's final, not answered yet
        QCOMPARE(detector().chunks.size(), 4);  // the detector waits for it
        if (byStop)
            service->stopRecognition();
        else
            service->pauseRecognition();
        feed(); // after stop or pause: not part of this recording's audio
        recognizer().answer(0, QStringLiteral("first"));
        settle();
        QCOMPARE(detector().chunks.size(), byStop ? 17 : 18);
        QCOMPARE(recognizer().calls.size(), 2);
        // First utterance: from the start up to its end; second: everything after it up to
        // the stop, the padding included.
        QCOMPARE(recognizer().calls[0]->samples, numbered(4 * 4096, 0));
        const QList<float> second = recognizer().calls[1]->samples;
        QCOMPARE(second.first(16 * 4096 + 1000 - 4 * 4096), numbered(16 * 4096 + 1000 - 4 * 4096, 4 * 4096));
        QCOMPARE(second.sliced(16 * 4096 + 1000 - 4 * 4096), AudioBuffer(4096 - 1000, 0.0f));
        QCOMPARE(speechEnds, 2);
        recognizer().answer(1, QStringLiteral("second"));
        settle();
        QCOMPARE(segments.size(), 2);
        QVERIFY(segments[0].isFinal && segments[1].isFinal);
        QCOMPARE(segments[1].text, QStringLiteral("second"));
    }

    void stopTailReachesTheRecordingThatStopped()
    {
        makeRecognizing();
        detector().script = {{1, VadEvent::speechStart}};
        for (int i = 0; i < 6; ++i)
            feed();
        service->stopRecognition();
        QCOMPARE(recognizer().calls.size(), 1);
        // A new recording sets its callbacks before the held utterance is transcribed.
        QList<TranscriptSegment> next;
        service->onTranscriptUpdate = [&](const TranscriptSegment &s) { next.append(s); };
        service->startRecognition();
        recognizer().answer(0, QStringLiteral("end of the first meeting"));
        settle();
        QCOMPARE(segments.size(), 1);
        QCOMPARE(segments[0].text, QStringLiteral("end of the first meeting"));
        QVERIFY(next.isEmpty());
    }

    void pauseFinalizesResumeStartsAfresh()
    {
        makeRecognizing();
        detector().script = {{1, VadEvent::speechStart}};
        for (int i = 0; i < 4; ++i)
            feed();
        service->pauseRecognition();
        QCOMPARE(recognizer().calls.size(), 1);
        QCOMPARE(recognizer().calls[0]->samples.size(), 4 * 4096);
        feed(); // still speaking: taken in as a new utterance
        const int resetsBefore = detector().resets;
        service->resumeRecognition();
        QCOMPARE(detector().resets, resetsBefore + 1);
        service->stopRecognition(); // resume dropped what arrived after the pause
        settle();
        QCOMPARE(recognizer().calls.size(), 1);
    }

    void detectorFailureReportedOnce()
    {
        makeRecognizing();
        detector().failures = {{1, QStringLiteral("vad hiccup")}};
        detector().script = {{3, VadEvent::speechStart}};
        for (int i = 0; i < 5; ++i)
            feed();
        QCOMPARE(errors, QStringList{"vad hiccup"});
        QCOMPARE(speechStarts, 1);
    }

    void stuckRunIsReplaced()
    {
        makeRecognizing();
        detector().hold = true;
        detector().script = {{0, VadEvent::speechStart}};
        feed();
        QCOMPARE(detector().chunks.size(), 1);
        now += 10s - 256ms; // exactly 10 s after the run started, with the next feed
        feed();
        QCOMPARE(detector().chunks.size(), 1);
        now += 1ms;
        feed(); // stuck: cancelled, this buffer starts nothing
        QCOMPARE(detector().chunks.size(), 1);
        feed(); // a new run
        QCOMPARE(detector().chunks.size(), 2);
        QCOMPARE(detector().chunks[1], numbered(4096, 4096));
        // The old run's late answer is dropped; the new run goes on.
        detector().releaseHeld();
        settle();
        QCOMPARE(speechStarts, 0);
        QVERIFY(detector().chunks.size() > 2);
    }

    void cancelledRunKeepsTranscriptionUnderWay_data()
    {
        QTest::addColumn<bool>("byStop");
        QTest::newRow("10 s rule") << false;
        QTest::newRow("stop") << true;
    }
    void cancelledRunKeepsTranscriptionUnderWay()
    {
        QFETCH(bool, byStop);
        makeRecognizing();
        detector().script = {{0, VadEvent::speechStart}, {3, VadEvent::speechEnd}};
        for (int i = 0; i < 4; ++i)
            feed();
        QCOMPARE(recognizer().calls.size(), 1); // the final, still under way
        if (byStop) {
            service->stopRecognition();
        } else {
            now += 11s;
            feed();
            feed();
        }
        recognizer().answer(0, QStringLiteral("kept"));
        settle();
        QCOMPARE(segments.size(), 1);
        QCOMPARE(segments[0].text, QStringLiteral("kept"));
        QVERIFY(segments[0].isFinal);
    }

    void onlyNewestInputReachesDetector()
    {
        makeRecognizing();
        detector().hold = true;
        feed();
        for (int i = 0; i < 25; ++i)
            feed(); // 25 × 4,096 = 102,400 waiting, capped at 80,000
        detector().releaseHeld();
        settle();
        QCOMPARE(detector().chunks.size(), 2);
        QCOMPARE(detector().chunks[1].first(), float(fed - 80000));
        // Falling behind real time is said once, not left to a silently shorter transcript.
        const QStringList behind{QStringLiteral("Transcription can't keep up with the audio; some speech was not transcribed")};
        QCOMPARE(errors, behind);
        detector().hold = true;
        for (int i = 0; i < 25; ++i)
            feed();
        QCOMPARE(errors, behind);
    }

    // Several minutes of speech without a pause: every partial reads at most the newest 30 s,
    // finals are at most 30 s long, and together they hold every sample once, in order.
    void longSpeechStaysBounded()
    {
        makeRecognizing();
        detector().script = {{0, VadEvent::speechStart}};
        QHash<QString, int> callOfText;
        qsizetype answered = 0;
        const qsizetype chunks = 4 * 60 * 16000 / 4096; // four minutes
        for (qsizetype i = 0; i < chunks; ++i) {
            feed();
            while (answered < recognizer().calls.size()) {
                const QString text = QStringLiteral("c%1").arg(answered);
                callOfText.insert(text, int(answered));
                recognizer().answer(answered++, text);
                settle();
            }
        }
        service->stopRecognition();
        settle();
        QCOMPARE(recognizer().calls.size(), answered + 1);
        recognizer().answer(answered, QStringLiteral("c%1").arg(answered));
        callOfText.insert(QStringLiteral("c%1").arg(answered), int(answered));
        settle();
        QVERIFY(errors.isEmpty());

        QList<float> finals;
        int finalCount = 0, partialCount = 0;
        for (const TranscriptSegment &segment : std::as_const(segments)) {
            const QList<float> &samples = recognizer().calls[callOfText.value(segment.text)]->samples;
            QVERIFY2(samples.size() <= 30 * 16000, qPrintable(QString::number(samples.size())));
            if (segment.isFinal) {
                finals << samples;
                ++finalCount;
            } else {
                ++partialCount;
            }
        }
        QVERIFY(finalCount >= 8);
        QVERIFY(partialCount >= 60);
        QCOMPARE(finals.size(), chunks * 4096);
        QCOMPARE(finals, numbered(chunks * 4096, 0));
    }
};

CORVEL_TEST_GUILESS_MAIN(TestVadParakeetService)
#include "tst_vadparakeetservice.moc"
