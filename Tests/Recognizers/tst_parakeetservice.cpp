#include "FakeSpeechEngine.h"
#include "MiniHub.h"
#include "ParakeetService.h"
#include "SherpaSpeechEngine.h"
#include "TestEnvironment.h"

#include <QCoro/QCoroTask>
#include <QCryptographicHash>
#include <QStandardPaths>
#include <QtTest>

Q_DECLARE_METATYPE(SpeechEngineError)

// The chunked recognizer service over an engine whose answers the test releases.
class TestParakeetService : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeSpeechEngine> engine;
    std::unique_ptr<ParakeetService> service;
    QList<TranscriptSegment> segments;
    QStringList errors;

    FakeRecognizer &recognizer() { return *engine->recognizer; }

    static AudioBuffer numbered(qsizetype count, qsizetype from = 0) { return numberedSamples(count, from); }
    static void settle() { settleEvents(); }

    void makeLoaded()
    {
        const auto failure = QCoro::waitFor(service->loadModels(ParakeetService::ModelVersion::v3));
        QVERIFY(!failure);
        QVERIFY(service->isModelLoaded());
        service->startRecognition();
    }

    QStringList texts() const
    {
        QStringList out;
        for (const auto &s : segments)
            out.append(s.text);
        return out;
    }

private Q_SLOTS:
    void init()
    {
        engine = std::make_unique<FakeSpeechEngine>();
        service = std::make_unique<ParakeetService>(*engine, QStringLiteral("/nonexistent/models"));
        segments.clear();
        errors.clear();
        service->onTranscriptUpdate = [this](const TranscriptSegment &s) { segments.append(s); };
        service->onError = [this](const QString &e) { errors.append(e); };
    }
    void cleanup()
    {
        while (recognizer().failUnanswered() > 0)
            settle();
    }

    void chunkBoundaries_data()
    {
        QTest::addColumn<QList<int>>("appends");
        QTest::addColumn<QList<int>>("chunks");    // sizes handed to the recognizer before stop
        QTest::addColumn<int>("flushed");          // size transcribed by the stop flush, 0 for none
        QTest::newRow("79,999 starts nothing") << QList<int>{79999} << QList<int>{} << 79999;
        QTest::newRow("80,000 starts one") << QList<int>{80000} << QList<int>{80000} << 8000;
        QTest::newRow("the append that reaches 80,000") << QList<int>{79999, 1} << QList<int>{80000} << 8000;
        QTest::newRow("two appends before the task runs") << QList<int>{80000, 80000} << QList<int>{160000} << 8000;
        QTest::newRow("second chunk completes from the overlap") << QList<int>{80000, -1, 72000} << QList<int>{80000, 80000} << 8000;
    }
    void chunkBoundaries()
    {
        QFETCH(QList<int>, appends);
        QFETCH(QList<int>, chunks);
        QFETCH(int, flushed);
        makeLoaded();
        qsizetype next = 0;
        for (int count : appends) {
            if (count < 0) { // let queued tasks run here
                settle();
                continue;
            }
            service->appendAudioBuffer(numbered(count, next));
            next += count;
        }
        settle();
        QCOMPARE(recognizer().calls.size(), chunks.size());
        for (qsizetype i = 0; i < chunks.size(); ++i)
            QCOMPARE(recognizer().calls[i]->samples.size(), chunks[i]);
        // Each chunk after the first starts with the last 8,000 samples of the one before.
        for (qsizetype i = 1; i < chunks.size(); ++i)
            QCOMPARE(recognizer().calls[i]->samples.first(8000), recognizer().calls[i - 1]->samples.last(8000));

        service->stopRecognition();
        settle();
        QCOMPARE(recognizer().calls.size(), chunks.size() + (flushed ? 1 : 0));
        if (flushed)
            QCOMPARE(recognizer().calls.last()->samples, numbered(flushed, next - flushed));
    }

    void duplicateRemoval_data()
    {
        QTest::addColumn<QString>("history");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("emitted");
        QTest::newRow("longest match, case and comma ignored") << "we will meet on friday" << "on Friday, we agreed" << QStringList{"we agreed"};
        QTest::newRow("everything repeated") << "see you tomorrow" << "see you tomorrow" << QStringList{};
        QTest::newRow("no match") << "yes" << "no" << QStringList{"no"};
        QTest::newRow("only the last five words count") << "one two three four five six seven" << "two three four five six seven eight" << QStringList{"two three four five six seven eight"};
        QTest::newRow("five-word match") << "one two three four five six seven" << "three four five six seven eight" << QStringList{"eight"};
        QTest::newRow("whitespace trimmed first") << "hello there" << "  \n there, friend \n" << QStringList{"friend"};
        QTest::newRow("blank result") << "hello" << " \n\t" << QStringList{};
    }
    void duplicateRemoval()
    {
        QFETCH(QString, history);
        QFETCH(QString, text);
        QFETCH(QStringList, emitted);
        makeLoaded();
        service->appendAudioBuffer(numbered(80000));
        settle();
        recognizer().answer(0, history);
        settle();
        service->appendAudioBuffer(numbered(72000));
        settle();
        recognizer().answer(1, text);
        settle();
        QCOMPARE(texts(), QStringList{history} + emitted);
        QVERIFY(segments.first().isFinal);
    }

    void suppressedTextKeepsHistory()
    {
        makeLoaded();
        for (const QString &text : {QStringLiteral("see you tomorrow"), QStringLiteral("see you tomorrow"),
                                    QStringLiteral("tomorrow we go")}) {
            service->appendAudioBuffer(numbered(80000));
            settle();
            recognizer().answer(recognizer().calls.size() - 1, text);
            settle();
        }
        QCOMPARE(texts(), (QStringList{"see you tomorrow", "we go"}));
    }

    void segmentsFollowSubmissionOrder()
    {
        makeLoaded();
        service->appendAudioBuffer(numbered(80000));
        settle();
        service->appendAudioBuffer(numbered(72000));
        settle();
        QCOMPARE(recognizer().calls.size(), 2);
        recognizer().answer(1, QStringLiteral("the plan, then lunch"));
        settle();
        QVERIFY(segments.isEmpty());
        recognizer().answer(0, QStringLiteral("we agreed on the plan"));
        settle();
        // The second chunk's repeated words are removed against the first chunk's history.
        QCOMPARE(texts(), (QStringList{"we agreed on the plan", "then lunch"}));
    }

    void transcriptionFailureGoesToOnError()
    {
        makeLoaded();
        service->appendAudioBuffer(numbered(80000));
        settle();
        recognizer().fail(0, QStringLiteral("decoder exploded"));
        settle();
        QCOMPARE(errors, QStringList{"decoder exploded"});
        QVERIFY(segments.isEmpty());
        QVERIFY(service->errorMessage().isEmpty());
        service->appendAudioBuffer(numbered(72000));
        settle();
        QCOMPARE(recognizer().calls.size(), 2); // only the overlap takes part again
        recognizer().answer(1, QStringLiteral("still here"));
        settle();
        QCOMPARE(texts(), QStringList{"still here"});
    }

    void recordingControls()
    {
        // Before start, and without models, nothing is taken in.
        service->appendAudioBuffer(numbered(90000));
        service->startRecognition();
        QCOMPARE(service->errorMessage(), QStringLiteral("Model not loaded. Please load Parakeet model first."));
        service->appendAudioBuffer(numbered(90000));
        settle();
        QVERIFY(recognizer().calls.isEmpty());

        makeLoaded();
        service->appendAudioBuffer(numbered(5000));
        service->startRecognition(); // a second start keeps what is held
        service->pauseRecognition();
        settle();
        QCOMPARE(recognizer().calls.size(), 1);
        QCOMPARE(recognizer().calls[0]->samples.size(), 5000);
        service->pauseRecognition(); // 5,000 left nothing behind
        settle();
        QCOMPARE(recognizer().calls.size(), 1);

        service->appendAudioBuffer(numbered(20000));
        service->pauseRecognition();
        service->resumeRecognition(); // drops the overlap kept at the pause
        service->appendAudioBuffer(numbered(3000, 500000));
        service->stopRecognition();
        service->appendAudioBuffer(numbered(90000)); // after stop: ignored
        settle();
        QCOMPARE(recognizer().calls.size(), 3);
        QCOMPARE(recognizer().calls[1]->samples.size(), 20000);
        QCOMPARE(recognizer().calls[2]->samples, numbered(3000, 500000));
        // A stop flush reports after stop has returned.
        recognizer().answer(0, QStringLiteral("a"));
        recognizer().answer(1, QStringLiteral("b"));
        recognizer().answer(2, QStringLiteral("c"));
        settle();
        QCOMPARE(texts(), (QStringList{"a", "b", "c"}));
    }

    // A recording started without the model says why through onError: the reason of the load
    // that failed (before the start, or under way at it), else that no model was loaded; a
    // load under way says nothing until it has ended. Once a load succeeds during the
    // recording, its audio from then on is transcribed without another start.
    void recordingStartsWhenTheModelArrives_data()
    {
        QTest::addColumn<QString>("loadBefore"); // "none", "failed" or "under way" at the start
        QTest::addColumn<QString>("heldFailure"); // how the load under way ends; empty: it succeeds
        QTest::addColumn<QStringList>("told");
        const QString hub = QStringLiteral("Downloaded file encoder.int8.onnx failed its SHA-256 check");
        const QString notLoaded = QStringLiteral("Parakeet model not loaded. Please download and load the model first.");
        QTest::newRow("never loaded") << "none" << "" << QStringList{notLoaded};
        QTest::newRow("after a failed load") << "failed" << "" << QStringList{hub};
        QTest::newRow("load under way succeeds") << "under way" << "" << QStringList{};
        QTest::newRow("load under way fails") << "under way" << hub << QStringList{hub};
    }
    void recordingStartsWhenTheModelArrives()
    {
        QFETCH(QString, loadBefore);
        QFETCH(QString, heldFailure);
        QFETCH(QStringList, told);
        const QString hub = QStringLiteral("Downloaded file encoder.int8.onnx failed its SHA-256 check");
        const auto downloaded = [this](const QString &failure) {
            engine->heldDownloads.last()->release(
                failure.isEmpty() ? EngineResult<QString>::success(QStringLiteral("/nonexistent/models/v3"))
                                  : EngineResult<QString>::failure(SpeechEngineError::download, failure));
        };
        engine->holdDownloads = true;
        std::optional<QCoro::Task<std::optional<QString>>> underWay;
        if (loadBefore == QLatin1String("failed")) {
            auto load = service->loadModels(ParakeetService::ModelVersion::v3);
            downloaded(hub);
            QCOMPARE(QCoro::waitFor(std::move(load)).has_value(), true);
        } else if (loadBefore == QLatin1String("under way")) {
            underWay = service->loadModels(ParakeetService::ModelVersion::v3);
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
        QCOMPARE(service->isModelLoaded(), heldFailure.isEmpty() && loadBefore == QLatin1String("under way"));

        qsizetype next = 0;
        if (!service->isModelLoaded()) {
            service->appendAudioBuffer(numbered(80000, next)); // heard while there is no model
            next += 80000;
            settle();
            QVERIFY(recognizer().calls.isEmpty());
            // The Download button during the recording.
            auto load = service->loadModels(ParakeetService::ModelVersion::v3);
            downloaded(QString());
            QVERIFY(!QCoro::waitFor(std::move(load)));
        }
        service->appendAudioBuffer(numbered(80000, next));
        settle();
        QCOMPARE(recognizer().calls.size(), 1);
        QCOMPARE(recognizer().calls[0]->samples, numbered(80000, next));
        recognizer().answer(0, QStringLiteral("the model came in time"));
        settle();
        QCOMPARE(texts(), QStringList{"the model came in time"});
        QCOMPARE(errors, told);
    }

    // A model that arrives after the recording stopped starts nothing.
    void modelAfterTheStopStartsNothing()
    {
        service->startRecognition();
        service->stopRecognition();
        QVERIFY(!QCoro::waitFor(service->loadModels(ParakeetService::ModelVersion::v3)));
        service->appendAudioBuffer(numbered(80000));
        settle();
        QVERIFY(recognizer().calls.isEmpty());
    }

    // A recognizer slower than real time: at most maxPendingChunks chunks wait for it, the
    // chunks beyond are left out and the owner is told once per recording; the chunk held at
    // stop still goes, and once the recognizer has caught up chunks are taken again.
    void fallingBehindIsBoundedAndReported()
    {
        const int pending = int(ParakeetService::maxPendingChunks);
        for (int recording = 0; recording < 2; ++recording) {
            errors.clear();
            makeLoaded();
            const qsizetype before = recognizer().calls.size();
            service->appendAudioBuffer(numbered(8000, 0));
            for (int chunk = 0; chunk < pending + 3; ++chunk) {
                service->appendAudioBuffer(numbered(72000, 8000 + chunk * 72000));
                settle();
            }
            QCOMPARE(recognizer().calls.size(), before + pending);
            QCOMPARE(errors, QStringList{kFallingBehindSentence});
            QCOMPARE(errors.first(),
                     QStringLiteral("Transcription can't keep up with the audio; some speech was not transcribed"));

            // The recognizer catches up: the next chunk is taken.
            for (qsizetype i = before; i < before + pending; ++i)
                recognizer().answer(i, QStringLiteral("chunk %1").arg(i));
            settle();
            service->appendAudioBuffer(numbered(72000, 900000));
            settle();
            QCOMPARE(recognizer().calls.size(), before + pending + 1);
            // Behind again, then stopped: the stop's chunk goes beyond the bound.
            for (int chunk = 0; chunk < pending; ++chunk) {
                service->appendAudioBuffer(numbered(72000, 1000000 + chunk * 72000));
                settle();
            }
            QCOMPARE(recognizer().calls.size(), before + 2 * pending);
            service->appendAudioBuffer(numbered(3000, 2000000));
            service->stopRecognition();
            settle();
            QCOMPARE(recognizer().calls.size(), before + 2 * pending + 1);
            QCOMPARE(recognizer().calls.last()->samples, numbered(8000, 1000000 + pending * 72000 - 8000) + numbered(3000, 2000000));
            QCOMPARE(errors, QStringList{kFallingBehindSentence});
            for (qsizetype i = before + pending; i < recognizer().calls.size(); ++i)
                recognizer().answer(i, QStringLiteral("late %1").arg(i));
            settle();
            QVERIFY(!service->isFinishing());
        }
        QCOMPARE(segments.size(), 2 * (2 * pending + 1));
    }

    void stopTailReachesTheRecordingThatStopped()
    {
        makeLoaded();
        service->appendAudioBuffer(numbered(30000));
        service->stopRecognition();
        settle();
        QCOMPARE(recognizer().calls.size(), 1);
        // The next recording takes over the callbacks before the held audio is transcribed.
        QList<TranscriptSegment> next;
        QStringList nextErrors;
        service->onTranscriptUpdate = [&](const TranscriptSegment &s) { next.append(s); };
        service->onError = [&](const QString &e) { nextErrors.append(e); };
        service->startRecognition();
        service->appendAudioBuffer(numbered(80000, 100000));
        settle();
        QCOMPARE(recognizer().calls.size(), 2);
        recognizer().answer(0, QStringLiteral("end of the first meeting"));
        recognizer().fail(1, QStringLiteral("second chunk failed"));
        settle();
        QCOMPARE(texts(), QStringList{"end of the first meeting"});
        QVERIFY(next.isEmpty());
        QCOMPARE(nextErrors, QStringList{"second chunk failed"});
        QVERIFY(errors.isEmpty());
    }

    // Chunks of a stopped recording answered after the next one started: they remove their
    // overlap against their own recording's words, and leave the new recording's history empty.
    void overlapHistoryStaysWithItsRecording()
    {
        makeLoaded();
        service->appendAudioBuffer(numbered(80000));
        settle();
        service->appendAudioBuffer(numbered(20000, 80000));
        service->stopRecognition();
        settle();
        service->startRecognition();
        service->appendAudioBuffer(numbered(80000, 200000));
        settle();
        QCOMPARE(recognizer().calls.size(), 3);
        recognizer().answer(0, QStringLiteral("we will meet on friday"));
        recognizer().answer(1, QStringLiteral("on Friday, we agreed"));
        recognizer().answer(2, QStringLiteral("we agreed to go"));
        settle();
        QCOMPARE(texts(), (QStringList{"we will meet on friday", "we agreed", "we agreed to go"}));
        QCOMPARE(service->removeDuplicateOverlap(QStringLiteral("to go home")), QStringLiteral("home"));
    }

    void loadStagesAndSharing()
    {
        engine->holdDownloads = true;
        QSignalSpy progress(service.get(), &ParakeetService::modelLoadProgressChanged);
        auto first = service->loadModels(ParakeetService::ModelVersion::v3);
        auto second = service->loadModels(ParakeetService::ModelVersion::v3);
        QVERIFY(service->isLoading());
        QCOMPARE(service->modelLoadProgress(), 0.1);
        QCOMPARE(service->errorMessage(), QStringLiteral("Downloading Parakeet v3 model (~1.5 GB)..."));
        QCOMPARE(engine->downloads, 1);
        engine->heldDownloads[0]->release(EngineResult<QString>::success(QStringLiteral("/m")));
        QVERIFY(!QCoro::waitFor(std::move(first)));
        QVERIFY(!QCoro::waitFor(std::move(second)));
        QVERIFY(service->isModelLoaded());
        QVERIFY(!service->isLoading());
        QVERIFY(service->modelsExist());
        QCOMPARE(service->modelLoadProgress(), 1.0);
        QVERIFY(service->errorMessage().isEmpty());
        QCOMPARE(progress.size(), 3); // 0.1, 0.6, 1.0

        QVERIFY(!QCoro::waitFor(service->loadModels(ParakeetService::ModelVersion::v3)));
        QCOMPARE(engine->downloads, 1);
    }

    // The message follows the failure's code, never the words of its description.
    void loadFailureClassification_data()
    {
        QTest::addColumn<SpeechEngineError>("code");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("message");
        using E = SpeechEngineError;
        QTest::newRow("network") << E::network << "network failed, disk full" << "Download failed: Check internet connection";
        QTest::newRow("disk") << E::disk << "no space left" << "Download failed: Insufficient disk space (~1.5 GB needed)";
        QTest::newRow("model") << E::model << "Network Down" << "Failed to load models: Network Down";
        QTest::newRow("model, network words")
            << E::model << "network failed, disk full" << "Failed to load models: network failed, disk full";
        QTest::newRow("download, disk words") << E::download << "no space left" << "Failed to load models: no space left";
        QTest::newRow("disk, network words") << E::disk << "network failed" << "Download failed: Insufficient disk space (~1.5 GB needed)";
    }
    void loadFailureClassification()
    {
        QFETCH(SpeechEngineError, code);
        QFETCH(QString, description);
        QFETCH(QString, message);
        engine->loadError = description;
        engine->failureCode = code;
        const auto failure = QCoro::waitFor(service->loadModels(ParakeetService::ModelVersion::v3));
        QCOMPARE(failure.value_or(QString()), QStringLiteral("Failed to load Parakeet model: ") + description);
        QCOMPARE(service->errorMessage(), message);
        QVERIFY(!service->isModelLoaded());
        QVERIFY(!service->isLoading());
        QCOMPARE(service->modelLoadProgress(), 0.0);
    }

    // The real engine's download against a loopback hub.
    void loadFailuresFromHub_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("refused connection") << "refused" << "Download failed: Check internet connection";
        QTest::newRow("cut transfer") << "cut" << "Download failed: Check internet connection";
        QTest::newRow("wrong hash") << "hash" << "Failed to load models: Downloaded file encoder.int8.onnx failed its SHA-256 check";
        QTest::newRow("no space") << "space" << "Download failed: Insufficient disk space (~1.5 GB needed)";
    }
    void loadFailuresFromHub()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        MiniHub hub;
        const QByteArray body(50000, 'p');
        hub.files.insert("/o/r/resolve/1/encoder.int8.onnx", {body, kind == QLatin1String("cut") ? 100 : -1});
        HubFile file{QStringLiteral("encoder.int8.onnx"), body.size(),
                     QCryptographicHash::hash(kind == QLatin1String("hash") ? QByteArray("other") : body,
                                              QCryptographicHash::Sha256).toHex()};
        if (kind == QLatin1String("space"))
            file.size = qint64(1) << 55;
        SherpaSpeechEngine::Catalog catalog;
        catalog.parakeet = [file](ParakeetModelVersion) {
            return HubModel{QStringLiteral("https://unused.invalid"), QStringLiteral("o/r/resolve/1"), QStringLiteral("p"), {file}};
        };
        SherpaSpeechEngine real(catalog);
        if (kind == QLatin1String("refused")) {
            qputenv("HF_ENDPOINT", MiniHub::refusedEndpoint());
        } else {
            qputenv("HF_ENDPOINT", hub.endpoint().toUtf8());
        }
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/hub-") + kind;
        QDir().mkpath(folder);
        ParakeetService onHub(real, folder);
        QVERIFY(!onHub.modelsExist());
        const auto failure = QCoro::waitFor(onHub.loadModels(ParakeetService::ModelVersion::v3));
        QVERIFY(failure.has_value());
        QVERIFY2(failure->startsWith(QLatin1String("Failed to load Parakeet model: ")), qPrintable(*failure));
        QCOMPARE(onHub.errorMessage(), message);
        QVERIFY(!onHub.isLoading());
        QVERIFY(!onHub.isModelLoaded());
        QCOMPARE(onHub.modelLoadProgress(), 0.0);
    }
};

CORVEL_TEST_GUILESS_MAIN(TestParakeetService)
#include "tst_parakeetservice.moc"
