#include "FakeSpeechEngine.h"
#include "TestEnvironment.h"
#include "VadEnhancedParakeetService.h"

#include <QCoro/QCoroTask>
#include <QtTest>

Q_DECLARE_METATYPE(SpeechEngineError)

using namespace std::chrono_literals;

namespace {
QStringList logged;
void keepLog(QtMsgType, const QMessageLogContext &, const QString &message)
{
    logged.append(message);
}
} // namespace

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

    // The detector's window; the tests feed blocks of 0.256 s (kBlock samples, kWindows
    // windows) and script events by window: block b's last window is b * kWindows + kWindows - 1.
    static constexpr qsizetype kWindow = VoiceActivityDetector::chunkSize;
    static constexpr qsizetype kBlock = 4096;
    static constexpr int kWindows = int(kBlock / kWindow);
    static constexpr int lastWindowOf(int block) { return block * kWindows + kWindows - 1; }

    // Numbered samples, as much later on the clock as they last.
    void feed(qsizetype count = kBlock)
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
    void cleanup()
    {
        drainHeld();
        while (recognizer().failUnanswered() > 0) {
            settle();
            drainHeld();
        }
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

        // The manager's start after a failed load: the recording is told the load's reason.
        QVERIFY(errors.isEmpty());
        service->startRecognition();
        QCOMPARE(service->errorMessage(), QStringLiteral("Models not loaded"));
        QCOMPARE(errors, QStringList{error});
        feed();
        QVERIFY(detector().chunks.isEmpty());
    }

    // A recording started without the models says why through onError: the reason of the load
    // that failed (before the start, or under way at it), else that no model was loaded; a
    // load under way says nothing until it has ended. Once a load succeeds during the
    // recording, its audio from then on is transcribed without another start.
    void recordingStartsWhenTheModelsArrive_data()
    {
        QTest::addColumn<QString>("loadBefore"); // "none", "failed" or "under way" at the start
        QTest::addColumn<QString>("heldFailure"); // how the load under way ends; empty: it succeeds
        QTest::addColumn<QStringList>("told");
        const QString hub = QStringLiteral("Network connection failed while reading the model hub's listing");
        const QString notLoaded = QStringLiteral("Parakeet model not loaded. Please download and load the model first.");
        QTest::newRow("never loaded") << "none" << "" << QStringList{notLoaded};
        QTest::newRow("after a failed load") << "failed" << "" << QStringList{hub};
        QTest::newRow("load under way succeeds") << "under way" << "" << QStringList{};
        QTest::newRow("load under way fails") << "under way" << hub << QStringList{hub};
    }
    void recordingStartsWhenTheModelsArrive()
    {
        QFETCH(QString, loadBefore);
        QFETCH(QString, heldFailure);
        QFETCH(QStringList, told);
        const QString hub = QStringLiteral("Network connection failed while reading the model hub's listing");
        const auto downloaded = [this](const QString &failure) {
            engine->heldDownloads.last()->release(
                failure.isEmpty() ? EngineResult<QString>::success(QStringLiteral("/nonexistent/p/v3"))
                                  : EngineResult<QString>::failure(SpeechEngineError::network, failure));
        };
        engine->holdDownloads = true;
        std::optional<QCoro::Task<std::optional<QString>>> underWay;
        if (loadBefore == QLatin1String("failed")) {
            auto load = service->loadModels();
            downloaded(hub);
            QCOMPARE(QCoro::waitFor(std::move(load)).has_value(), true);
        } else if (loadBefore == QLatin1String("under way")) {
            underWay = service->loadModels();
        }

        service->startRecognition();
        settle();
        if (underWay) {
            QVERIFY(errors.isEmpty());
            downloaded(heldFailure);
            QCOMPARE(QCoro::waitFor(std::move(*underWay)).has_value(), !heldFailure.isEmpty());
        }
        settle();
        QCOMPARE(errors, told);

        if (!service->isModelLoaded()) {
            feed(); // heard while there are no models
            QVERIFY(detector().chunks.isEmpty());
            // The Download button during the recording.
            auto load = service->loadModels();
            downloaded(QString());
            QVERIFY(!QCoro::waitFor(std::move(load)));
        }
        const qsizetype from = fed;
        detector().script = {{lastWindowOf(0), VadEvent::speechStart}, {lastWindowOf(3), VadEvent::speechEnd}};
        for (int i = 0; i < 4; ++i)
            feed();
        QCOMPARE(detector().chunks.size(), 4 * kWindows);
        QCOMPARE(detector().chunks[0], numbered(kWindow, from));
        QCOMPARE(recognizer().calls.size(), 1);
        recognizer().answer(0, QStringLiteral("the models came in time"));
        settle();
        QCOMPARE(segments.size(), 1);
        QCOMPARE(segments[0].text, QStringLiteral("the models came in time"));
        QCOMPARE(errors, told);
    }

    // Models that arrive after the recording stopped start nothing.
    void modelsAfterTheStopStartNothing()
    {
        service->startRecognition();
        service->stopRecognition();
        QVERIFY(!QCoro::waitFor(service->loadModels()));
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
        QCOMPARE(detector().chunks.size(), 40 * kWindows);
        QVERIFY(segments.isEmpty() && errors.isEmpty() && recognizer().calls.isEmpty());
        QCOMPARE(speechStarts, 0);
    }

    // The detector lags the intake: the utterance still runs from 0.8 s before the chunk that
    // started speech up to the intake, each sample once and in order.
    void utteranceFromLookbackOnceInOrder()
    {
        makeRecognizing();
        detector().hold = true;
        detector().script = {{5 * kWindows, VadEvent::speechStart}, {lastWindowOf(12), VadEvent::speechEnd}};
        for (int i = 0; i < 10; ++i)
            feed();
        QCOMPARE(detector().chunks.size(), 1); // one run, waiting on window 0
        drainHeld();
        QCOMPARE(speechStarts, 1);
        for (int i = 0; i < 6; ++i)
            feed();
        drainHeld();
        QCOMPARE(speechEnds, 1);
        QCOMPARE(recognizer().calls.size(), 1);
        const qsizetype from = 5 * kBlock - 12800;
        QCOMPARE(recognizer().calls[0]->samples, numbered(fed - from, from));
        // The detector gets exactly its window, in order.
        for (qsizetype i = 0; i < detector().chunks.size(); ++i)
            QCOMPARE(detector().chunks[i], numbered(kWindow, i * kWindow));
        recognizer().answer(0, QStringLiteral("  hello there \n"));
        settle();
        QCOMPARE(segments.size(), 1);
        QCOMPARE(segments[0].text, QStringLiteral("hello there"));
        QVERIFY(segments[0].isFinal);
    }

    void partialsEveryTwoSecondsThenFinal()
    {
        makeRecognizing();
        detector().script = {{lastWindowOf(2), VadEvent::speechStart}, {lastWindowOf(40), VadEvent::speechEnd}};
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
        // Start detected in block 2; 2 s is 7.8 blocks, so the first partial comes in block 10.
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
        detector().script = {{0, VadEvent::speechStart}, {lastWindowOf(30), VadEvent::speechEnd}};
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

    // A skipped transcription is told by its code, whatever its text says; any other failed
    // partial or pause transcription is logged.
    void skippedTranscriptionIsNotLogged_data()
    {
        QTest::addColumn<bool>("ahead");
        QTest::addColumn<SpeechEngineError>("code");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("isLogged");
        for (const bool ahead : {false, true}) {
            const char *path = ahead ? "pause: " : "partial: ";
            QTest::addRow("%sskipped", path) << ahead << SpeechEngineError::skipped << ParakeetRecognizer::skippedError << false;
            QTest::addRow("%sskipped, other words", path) << ahead << SpeechEngineError::skipped << QStringLiteral("not decoded") << false;
            QTest::addRow("%sfailed with the skip text", path)
                << ahead << SpeechEngineError::recognition << ParakeetRecognizer::skippedError << true;
            QTest::addRow("%sfailed", path) << ahead << SpeechEngineError::recognition << QStringLiteral("decoder broke") << true;
        }
    }
    void skippedTranscriptionIsNotLogged()
    {
        QFETCH(bool, ahead);
        QFETCH(SpeechEngineError, code);
        QFETCH(QString, text);
        QFETCH(bool, isLogged);
        makeRecognizing();
        if (ahead)
            detector().script = {{lastWindowOf(1), VadEvent::speechStart}, {lastWindowOf(5), VadEvent::pause}};
        else
            detector().script = {{0, VadEvent::speechStart}};
        for (int i = 0; i < 30 && recognizer().calls.isEmpty(); ++i)
            feed();
        QCOMPARE(recognizer().calls.size(), 1);
        QCOMPARE(recognizer().calls[0]->ahead, ahead);
        QCOMPARE(recognizer().calls[0]->partial, !ahead);

        logged.clear();
        QLoggingCategory::setFilterRules(QStringLiteral("com.studiocorvel.CorvelMeeting.app.debug=true"));
        const QtMessageHandler previous = qInstallMessageHandler(keepLog);
        recognizer().fail(0, text, code);
        settle();
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());
        const QString line = QStringLiteral("VAD partial transcription failed: ") + text;
        QCOMPARE(logged.contains(line), isLogged);
        QVERIFY(errors.isEmpty());
        QVERIFY(segments.isEmpty());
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

        // Stop while silent transcribes nothing; a leftover short of a window still reaches
        // the detector, padded with silence.
        service->startRecognition();
        detector().chunks.clear();
        detector().script.clear();
        fed = 0;
        feed(3000);
        service->stopRecognition();
        settle();
        QCOMPARE(recognizer().calls.size(), 1);
        const qsizetype whole = 3000 / kWindow * kWindow;
        QCOMPARE(detector().chunks.size(), whole / kWindow + 1);
        QCOMPARE(detector().chunks.last().first(3000 - whole), numbered(3000 - whole, whole));
        QCOMPARE(detector().chunks.last().sliced(3000 - whole), AudioBuffer(kWindow - (3000 - whole), 0.0f));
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
        detector().script = {{0, VadEvent::speechStart},
                             {lastWindowOf(3), VadEvent::speechEnd},
                             {lastWindowOf(5), VadEvent::speechStart}};
        for (int i = 0; i < 16; ++i)
            feed();
        feed(1000); // a piece short of a whole window
        QCOMPARE(recognizer().calls.size(), 1);                // the first utterance's final, not answered yet
        QCOMPARE(detector().chunks.size(), lastWindowOf(3) + 1); // the detector waits for it
        if (byStop)
            service->stopRecognition();
        else
            service->pauseRecognition();
        feed(); // after stop or pause: not part of this recording's audio
        recognizer().answer(0, QStringLiteral("first"));
        settle();
        const qsizetype received = 16 * kBlock + 1000, padding = kWindow - received % kWindow;
        QCOMPARE(detector().chunks.size(), (received + padding) / kWindow + (byStop ? 0 : kWindows));
        QCOMPARE(recognizer().calls.size(), 2);
        // First utterance: from the start up to its end; second: everything after it up to
        // the stop, the padding included.
        QCOMPARE(recognizer().calls[0]->samples, numbered(4 * kBlock, 0));
        const QList<float> second = recognizer().calls[1]->samples;
        QCOMPARE(second.first(received - 4 * kBlock), numbered(received - 4 * kBlock, 4 * kBlock));
        QCOMPARE(second.sliced(received - 4 * kBlock), AudioBuffer(padding, 0.0f));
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
        QCOMPARE(recognizer().calls[0]->samples.size(), 4 * kBlock);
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
            feed(kWindow);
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
        QCOMPARE(detector().chunks[1], numbered(kWindow, kWindow));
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
        detector().script = {{0, VadEvent::speechStart}, {lastWindowOf(3), VadEvent::speechEnd}};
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
            feed(); // 25 blocks = 102,400 waiting, capped at 80,000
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
        const qsizetype chunks = 4 * 60 * 16000 / kBlock; // four minutes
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
        QCOMPARE(finals.size(), chunks * kBlock);
        QCOMPARE(finals, numbered(chunks * kBlock, 0));
    }

    // Capture delivers 100 ms buffers; the end of speech is acted on with the window that
    // reports it, not at a larger block boundary.
    void speechEndSeenWithItsWindow()
    {
        makeRecognizing();
        const int endWindow = 150; // ends at 76,800 samples, in the middle of a buffer
        detector().script = {{0, VadEvent::speechStart}, {endWindow, VadEvent::speechEnd}};
        auto finals = [this] {
            return std::count_if(recognizer().calls.cbegin(), recognizer().calls.cend(),
                                 [](const auto &call) { return !call->partial; });
        };
        while (fed + 1600 < (endWindow + 1) * kWindow) {
            feed(1600);
            QCOMPARE(finals(), 0);
        }
        feed(1600); // holds the rest of the end window
        QCOMPARE(speechEnds, 1);
        QCOMPARE(finals(), 1);
        for (qsizetype i = 0; i < detector().chunks.size(); ++i)
            QCOMPARE(detector().chunks[i], numbered(kWindow, i * kWindow));
    }

    // A partial under way does not hold the final up: the final is asked for while the
    // partial still decodes, the partial is told to skip, and its late answer is not shown.
    void finalDoesNotWaitForPartial()
    {
        makeRecognizing();
        detector().script = {{lastWindowOf(1), VadEvent::speechStart}, {lastWindowOf(14), VadEvent::speechEnd}};
        for (int i = 0; i < 10; ++i)
            feed();
        QCOMPARE(recognizer().calls.size(), 1);
        QVERIFY(recognizer().calls[0]->partial);
        for (int i = 10; i < 15; ++i)
            feed();
        QCOMPARE(speechEnds, 1);
        QCOMPARE(recognizer().calls.size(), 2);
        QVERIFY(!recognizer().calls[1]->partial);
        QCOMPARE(recognizer().calls[1]->samples, numbered(15 * kBlock, 0));
        QVERIFY(recognizer().calls[0]->skip && recognizer().calls[0]->skip->load());
        recognizer().answer(1, QStringLiteral("final words"));
        recognizer().answer(0, QStringLiteral("stale partial"));
        settle();
        QCOMPARE(segments.size(), 1);
        QCOMPARE(segments[0].text, QStringLiteral("final words"));
        QVERIFY(segments[0].isFinal);
    }

    // Recognition at 0.4 s per second of audio: partials every 2 s of a 10 s utterance would
    // cost more than real time with the finals. Partials thin out and read less audio, none
    // starts while a final decodes, and every utterance still gets its whole final.
    void slowRecognizerThinsPartials()
    {
        makeRecognizing();
        constexpr int cycle = 47, speech = 39, utterances = 4; // 12 s: 10 s of speech, 2 s pause
        for (int u = 0; u < utterances; ++u)
            detector().script.insert({{lastWindowOf(u * cycle), VadEvent::speechStart},
                                      {lastWindowOf(u * cycle + speech), VadEvent::speechEnd}});
        struct Asked
        {
            std::chrono::steady_clock::time_point at, answered{};
            bool partial;
            qsizetype samples;
        };
        QList<Asked> asked;
        for (int block = 0; block < utterances * cycle; ++block) {
            feed();
            while (asked.size() < recognizer().calls.size()) {
                const auto &call = *recognizer().calls[asked.size()];
                asked.append({now, {}, call.partial, call.samples.size()});
            }
            for (qsizetype i = 0; i < asked.size(); ++i) {
                const auto due = asked[i].at + std::chrono::microseconds(asked[i].samples * 400000 / 16000);
                if (asked[i].answered == std::chrono::steady_clock::time_point{} && now >= due) {
                    asked[i].answered = now;
                    recognizer().answer(i, asked[i].partial ? QStringLiteral("partial") : QStringLiteral("final %1").arg(i));
                    settle();
                }
            }
        }
        QVERIFY(errors.isEmpty());
        QList<qsizetype> finals;
        int partials = 0;
        bool someShorter = false;
        for (qsizetype i = 0; i < asked.size(); ++i) {
            if (!asked[i].partial) {
                finals.append(asked[i].samples);
                continue;
            }
            ++partials;
            // The utterance's final begins where the utterance does.
            for (qsizetype j = i + 1; j < asked.size(); ++j) {
                if (!asked[j].partial) {
                    someShorter |= recognizer().calls[i]->samples.first() > recognizer().calls[j]->samples.first();
                    break;
                }
            }
            // No partial beside a final, and the next partial waits three times this one's cost.
            for (qsizetype j = 0; j < i; ++j)
                if (!asked[j].partial)
                    QVERIFY(asked[j].answered != std::chrono::steady_clock::time_point{} && asked[j].answered <= asked[i].at);
            for (qsizetype j = i + 1; j < asked.size(); ++j) {
                if (!asked[j].partial)
                    continue;
                if (asked[i].answered != std::chrono::steady_clock::time_point{})
                    QVERIFY(asked[j].at - asked[i].at >= 3 * (asked[i].answered - asked[i].at));
                break;
            }
        }
        QCOMPARE(finals.size(), utterances);
        for (qsizetype length : std::as_const(finals))
            QVERIFY2(length >= 10 * 16000, qPrintable(QString::number(length)));
        QVERIFY2(partials <= 2 * utterances, qPrintable(QString::number(partials)));
        QVERIFY(partials >= utterances);
        QVERIFY(someShorter);
    }

    // The detector stalls for 40 s in the middle of speech and a new recording starts before
    // it gets through the stop's rest: that rest goes as finals of at most 30 s that hold the
    // whole utterance, in order, to the recording that stopped.
    void stopAfterLongLagCutsFinals()
    {
        makeRecognizing();
        detector().script = {{0, VadEvent::speechStart}};
        feed();
        QCOMPARE(speechStarts, 1);
        detector().hold = true;
        const qsizetype blocks = 40 * 16000 / kBlock;
        for (qsizetype i = 0; i < blocks; ++i)
            feed();
        service->stopRecognition();
        QVERIFY(recognizer().calls.isEmpty());
        QList<TranscriptSegment> next;
        service->onTranscriptUpdate = [&](const TranscriptSegment &s) { next.append(s); };
        service->startRecognition();
        QList<float> all;
        for (const auto &call : std::as_const(recognizer().calls)) {
            QVERIFY(!call->partial);
            QVERIFY2(call->samples.size() <= 30 * 16000, qPrintable(QString::number(call->samples.size())));
            all << call->samples;
        }
        QCOMPARE(recognizer().calls.size(), 2);
        // What was received, then the silence that pads the detector's last window.
        QVERIFY(all.size() >= fed && all.size() < fed + kWindow);
        QCOMPARE(all.first(fed), numbered(fed, 0));
        QCOMPARE(all.sliced(fed), AudioBuffer(all.size() - fed, 0.0f));
        for (qsizetype i = 0; i < recognizer().calls.size(); ++i)
            recognizer().answer(i, QStringLiteral("piece %1").arg(i));
        settle();
        QCOMPARE(segments.size(), 2);
        QCOMPARE(segments[0].text, QStringLiteral("piece 0"));
        QVERIFY(segments[0].isFinal && segments[1].isFinal);
        QVERIFY(next.isEmpty());
    }

    // A pause is transcribed at once; when it becomes the end of speech that transcription is
    // the final, with no second decode after the minimum silence. When speech goes on, it is a
    // partial and the end gets its own final of the whole utterance.
    void pauseTranscribedAhead_data()
    {
        QTest::addColumn<bool>("speechGoesOn");
        QTest::newRow("pause ends speech") << false;
        QTest::newRow("speech goes on") << true;
    }
    void pauseTranscribedAhead()
    {
        QFETCH(bool, speechGoesOn);
        makeRecognizing();
        detector().script = {{lastWindowOf(1), VadEvent::speechStart}, {lastWindowOf(5), VadEvent::pause}};
        const int end = speechGoesOn ? 12 : 7;
        if (speechGoesOn)
            detector().script.insert(lastWindowOf(6), VadEvent::resume);
        detector().script.insert(lastWindowOf(end), VadEvent::speechEnd);
        for (int i = 0; i < 6; ++i)
            feed();
        QCOMPARE(recognizer().calls.size(), 1);
        QVERIFY(recognizer().calls[0]->ahead);
        QCOMPARE(recognizer().calls[0]->samples, numbered(6 * kBlock, 0));
        for (int i = 6; i <= end; ++i) {
            feed();
            if (i == 6 && speechGoesOn) {
                recognizer().answer(0, QStringLiteral("so far"));
                settle();
            }
        }
        QCOMPARE(speechEnds, 1);
        if (!speechGoesOn) {
            QCOMPARE(recognizer().calls.size(), 1);
            QVERIFY(!recognizer().calls[0]->skip->load());
            QVERIFY(segments.isEmpty());
            recognizer().answer(0, QStringLiteral("said before the pause"));
            settle();
            QCOMPARE(segments.size(), 1);
            QCOMPARE(segments[0].text, QStringLiteral("said before the pause"));
            QVERIFY(segments[0].isFinal);
            return;
        }
        QCOMPARE(segments.size(), 1);
        QVERIFY(!segments[0].isFinal);
        QCOMPARE(recognizer().calls.size(), 2);
        QVERIFY(!recognizer().calls[1]->partial && !recognizer().calls[1]->ahead);
        QCOMPARE(recognizer().calls[1]->samples, numbered((end + 1) * kBlock, 0));
        recognizer().answer(1, QStringLiteral("all of it"));
        settle();
        QCOMPARE(segments.size(), 2);
        QVERIFY(segments[1].isFinal);
    }

    // A pause while a partial still decodes is transcribed at once beside it, over the whole
    // utterance so far. When the pause ends speech that is the final and nothing waits for the
    // partial. When speech goes on it shows as a partial, the older partial's answer is not
    // shown over it when it comes later, no new partial starts while it decodes, and the end
    // gets its own final.
    void pauseBesidePartial_data()
    {
        QTest::addColumn<bool>("speechGoesOn");
        QTest::addColumn<bool>("partialAnswersFirst");
        QTest::newRow("pause ends speech") << false << false;
        QTest::newRow("speech goes on, the partial answers last") << true << false;
        QTest::newRow("speech goes on, the partial answers first") << true << true;
    }
    void pauseBesidePartial()
    {
        QFETCH(bool, speechGoesOn);
        QFETCH(bool, partialAnswersFirst);
        makeRecognizing();
        const int end = speechGoesOn ? 24 : 12;
        detector().script = {{lastWindowOf(1), VadEvent::speechStart},
                             {lastWindowOf(10), VadEvent::pause},
                             {lastWindowOf(end), VadEvent::speechEnd}};
        if (speechGoesOn)
            detector().script.insert(lastWindowOf(11), VadEvent::resume);
        for (int i = 0; i <= 9; ++i)
            feed();
        QCOMPARE(recognizer().calls.size(), 1);
        QVERIFY(recognizer().calls[0]->partial);
        feed();
        QCOMPARE(recognizer().calls.size(), 2);
        QVERIFY(recognizer().calls[1]->ahead);
        QCOMPARE(recognizer().calls[1]->samples, numbered(11 * kBlock, 0));
        if (!speechGoesOn) {
            for (int i = 11; i <= end; ++i)
                feed();
            QCOMPARE(speechEnds, 1);
            QCOMPARE(recognizer().calls.size(), 2);
            recognizer().answer(1, QStringLiteral("up to the pause"));
            settle();
            recognizer().answer(0, QStringLiteral("stale partial"));
            settle();
            QCOMPARE(segments.size(), 1);
            QCOMPARE(segments[0].text, QStringLiteral("up to the pause"));
            QVERIFY(segments[0].isFinal);
            return;
        }
        feed();
        QVERIFY(recognizer().calls[1]->skip->load()); // not decoded if it has not started
        if (partialAnswersFirst) {
            recognizer().answer(0, QStringLiteral("older partial"));
            settle();
        }
        for (int i = 12; i <= 19; ++i) // past the partial interval
            feed();
        QCOMPARE(recognizer().calls.size(), 2);
        recognizer().answer(1, QStringLiteral("up to the pause"));
        settle();
        if (!partialAnswersFirst) {
            recognizer().answer(0, QStringLiteral("older partial"));
            settle();
        }
        QCOMPARE(segments.size(), partialAnswersFirst ? 2 : 1);
        QCOMPARE(segments.last().text, QStringLiteral("up to the pause"));
        QVERIFY(!segments.last().isFinal);
        for (int i = 20; i <= end; ++i)
            feed();
        QCOMPARE(speechEnds, 1);
        const auto &final = *recognizer().calls.last();
        QVERIFY(!final.partial && !final.ahead);
        QCOMPARE(final.samples, numbered((end + 1) * kBlock, 0));
        recognizer().answer(recognizer().calls.size() - 1, QStringLiteral("all of it"));
        settle();
        QCOMPARE(segments.last().text, QStringLiteral("all of it"));
        QVERIFY(segments.last().isFinal);
    }

    // A pause that begins while a final decodes (here the first 30 s of long speech) is taken
    // at a later chunk once that final is done, while the pause lasts, and becomes the final.
    void pauseTakenOnceTheFinalIsDone()
    {
        makeRecognizing();
        detector().script = {{0, VadEvent::speechStart}};
        qsizetype cut = -1;
        for (qsizetype block = 0; cut < 0 && block < 40 * 16000 / kBlock; ++block) {
            feed();
            for (qsizetype c = 0; c < recognizer().calls.size(); ++c) {
                const auto &call = *recognizer().calls[c];
                if (call.partial && !call.answer.released)
                    recognizer().answer(c, QStringLiteral("partial"));
                if (!call.partial && !call.ahead)
                    cut = c;
            }
        }
        QVERIFY(cut >= 0);
        settle();
        const int next = int(fed / kBlock);
        detector().script.insert(lastWindowOf(next), VadEvent::pause);
        feed();
        const qsizetype asked = recognizer().calls.size();
        for (const auto &call : std::as_const(recognizer().calls))
            QVERIFY(!call->ahead);
        recognizer().answer(cut, QStringLiteral("first 30 s"));
        settle();
        feed();
        QCOMPARE(recognizer().calls.size(), asked + 1);
        const auto &pause = *recognizer().calls.last();
        QVERIFY(pause.ahead);
        QCOMPARE(pause.samples.first(), recognizer().calls[cut]->samples.last() + 1);
        QCOMPARE(pause.samples.last(), float(fed - 1));
        detector().script.insert(lastWindowOf(next + 2), VadEvent::speechEnd);
        feed();
        QCOMPARE(speechEnds, 1);
        QCOMPARE(recognizer().calls.size(), asked + 1);
        recognizer().answer(asked, QStringLiteral("the rest"));
        settle();
        QCOMPARE(segments.last().text, QStringLiteral("the rest"));
        QVERIFY(segments.last().isFinal);
    }

    // While a 30 s final of long speech decodes slowly, the detector reads on: nothing piles
    // up before it and nothing is dropped.
    void detectorReadsOnDuringLongFinal()
    {
        makeRecognizing();
        detector().script = {{0, VadEvent::speechStart}};
        const qsizetype blocks = 40 * 16000 / kBlock;
        qsizetype finalsAsked = 0;
        for (qsizetype i = 0; i < blocks; ++i) {
            feed();
            for (qsizetype c = 0; c < recognizer().calls.size(); ++c) {
                auto &call = *recognizer().calls[c];
                if (call.partial && !call.answer.released)
                    recognizer().answer(c, QStringLiteral("partial"));
                finalsAsked += call.partial ? 0 : 1;
            }
            if (finalsAsked == 0)
                continue;
            QCOMPARE(detector().chunks.size() * kWindow, fed); // read up to the intake
            finalsAsked = 0;
        }
        QVERIFY(std::any_of(recognizer().calls.cbegin(), recognizer().calls.cend(), [](const auto &c) { return !c->partial; }));
        QVERIFY(errors.isEmpty());
    }
};

CORVEL_TEST_GUILESS_MAIN(TestVadParakeetService)
#include "tst_vadparakeetservice.moc"
