/*
 * Drives the speech engine first directly, then through the chunked and the voice-activity-gated
 * service. The set-up runs once and fills the engine pointer, folders and recording that the tests
 * share. The direct tests go through download, load and recognizer creation in that order, each
 * step taking the previous one's result. The service tests load, start, feed the recording in
 * small pieces and then run the event loop until the callbacks have delivered what they wait for.
 */
#include "ParakeetService.h"
#include "SherpaSpeechEngine.h"
#include "TestEnvironment.h"
#include "TinyModels.h"
#include "VadEnhancedParakeetService.h"
#include "WavFile.h"

#include <QCoro/QCoroTask>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

// sherpa-onnx end to end on a tiny transducer with random weights that the test generates
// (the NeMo TDT layout and metadata of Parakeet): fetched from a loopback hub, loaded, and
// run through both services on recorded speech.
class TestTinyTransducer : public QObject
{
    Q_OBJECT

    TinyModels models;
    // Borrowed from models.engine, which owns it; null until initTestCase has run.
    SherpaSpeechEngine *engine = nullptr;
    QString modelFolder, vadFolder;
    // The direct tests take first(48000) and last(32000) of this, so the recording must hold at
    // least 48,000 samples, 3 s at 16 kHz.
    QList<float> speech;

    template <typename Service>
    static void feed(Service &service, const QList<float> &audio)
    {
        // Pieces of 1,600 samples are 100 ms each, and mid() shortens the last one: 4,000 samples
        // go in as 1,600, 1,600 and 800. Events run after each piece so that work queued for this
        // thread can proceed between them.
        for (qsizetype at = 0; at < audio.size(); at += 1600) {
            service.appendAudioBuffer(audio.mid(at, 1600));
            QCoreApplication::processEvents();
        }
    }

    template <typename T>
    static EngineResult<T> wait(QFuture<EngineResult<T>> future)
    {
        // The macro leaves its function with a plain return when it fails, which a function
        // returning a value can't compile, hence the void lambda. It also keeps the event loop
        // running, which result() alone would block.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 60000); }();
        return future.result();
    }

private Q_SLOTS:
    void initTestCase()
    {
        bool skipped = false;
        // An empty reason means success. Otherwise the flag separates a set-up that can't run
        // here, which skips the tests, from one that broke, which fails them.
        if (const QString why = models.prepare(&skipped); !why.isEmpty()) {
            if (skipped)
                QSKIP(qPrintable(why));
            QFAIL(qPrintable(why));
        }
        engine = models.engine.get();
        modelFolder = models.modelFolder;
        vadFolder = models.vadFolder;
        speech = readPcm16Wav(QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav"));
        if (speech.isEmpty())
            QSKIP("pocketsphinx-testdata recordings are not installed");
    }

    void recognizerIsSharedAndStartsFresh()
    {
        const auto folder = wait(engine->downloadModels(modelFolder, ParakeetModelVersion::v3));
        QVERIFY2(folder.ok(), qPrintable(folder.error));
        QVERIFY(engine->modelsExist(modelFolder, ParakeetModelVersion::v3));
        // This local is the engine's load result and hides the TinyModels member of the same name.
        const auto models = wait(engine->loadModels(*folder.value, ParakeetModelVersion::v3));
        QVERIFY2(models.ok(), qPrintable(models.error));
        // Both are requested before either is waited for, so the second request can arrive while
        // the first is still being served.
        auto first = engine->createRecognizer(*models.value);
        auto second = engine->createRecognizer(*models.value);
        const auto a = wait(first), b = wait(second);
        QVERIFY2(a.ok(), qPrintable(a.error));
        QCOMPARE(a.value->get(), b.value->get()); // one copy of the weights for both services

        // Each transcription starts from a fresh decoder state: same audio, same text.
        const QList<float> clip = speech.first(48000);
        const auto once = wait((*a.value)->transcribe(clip));
        // Different audio between the two runs of the clip: decoder state carried over from it
        // could make the third text differ from the first.
        const auto again = wait((*a.value)->transcribe(speech.last(32000)));
        const auto thrice = wait((*a.value)->transcribe(clip));
        QVERIFY(once.ok() && again.ok() && thrice.ok());
        // Two empty texts would compare equal as well, so the comparison below proves something
        // only once the text is known not to be empty.
        QVERIFY2(!once.value->trimmed().isEmpty(), "random weights still emit tokens");
        QCOMPARE(*thrice.value, *once.value);
    }

    // Partials and pauses' transcriptions decode on threads of their own beside finals, with
    // the same text, two pauses at once as well; one told to skip before it starts is not decoded.
    void besideFinals_data()
    {
        QTest::addColumn<bool>("pause");
        QTest::newRow("partial") << false;
        QTest::newRow("pause") << true;
    }
    void besideFinals()
    {
        QFETCH(bool, pause);
        const auto folder = wait(engine->downloadModels(modelFolder, ParakeetModelVersion::v3));
        QVERIFY2(folder.ok(), qPrintable(folder.error));
        const auto models = wait(engine->loadModels(*folder.value, ParakeetModelVersion::v3));
        QVERIFY2(models.ok(), qPrintable(models.error));
        const auto created = wait(engine->createRecognizer(*models.value));
        QVERIFY2(created.ok(), qPrintable(created.error));
        // Refers to the object that created holds, so it must not outlive that result.
        ParakeetRecognizer &recognizer = **created.value;
        const QList<float> clip = speech.first(48000);
        auto beside = [&](bool skip) {
            // The flag is atomic and shared because the decoding thread reads it. Its value is set
            // before the call, so a true one is in place before decoding can begin.
            auto flag = std::make_shared<std::atomic_bool>(skip);
            return pause ? recognizer.transcribeAhead(clip, flag) : recognizer.transcribePartial(clip, flag);
        };
        auto first = beside(false);
        auto second = beside(false);
        // Asked for before either of the others is waited for, so that all three can overlap.
        auto final = recognizer.transcribe(clip);
        const auto a = wait(first), b = wait(second), f = wait(final);
        QVERIFY(a.ok() && b.ok() && f.ok());
        QVERIFY(!f.value->trimmed().isEmpty());
        QCOMPARE(*a.value, *f.value);
        QCOMPARE(*b.value, *f.value);
        const auto skipped = wait(beside(true));
        QVERIFY(!skipped.ok());
        QCOMPARE(skipped.error, ParakeetRecognizer::skippedError);
        QCOMPARE(skipped.code, SpeechEngineError::skipped);
    }

    void chunkedServiceEndToEnd()
    {
        ParakeetService service(*engine, modelFolder);
        // Checked before this service loads anything: the models must already be in the folder,
        // where the earlier tests download them, and Qt Test runs its slots in declaration order.
        QVERIFY(service.modelsExist());
        QList<TranscriptSegment> segments;
        QStringList errors;
        service.onTranscriptUpdate = [&](const TranscriptSegment &s) { segments.append(s); };
        service.onError = [&](const QString &e) { errors.append(e); };
        // Runs the event loop until the load ends; an empty optional means success, a string is
        // the reason it failed.
        const auto failure = QCoro::waitFor(service.loadModels(ParakeetService::ModelVersion::v3));
        QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
        service.startRecognition();
        feed(service, speech);
        service.stopRecognition();
        // Every chunk reported, the one held at stop included: no error can come after.
        QTRY_VERIFY_WITH_TIMEOUT(!segments.isEmpty() && !service.isFinishing(), 60000);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
        for (const auto &s : segments)
            QVERIFY(s.isFinal && !s.text.isEmpty() && s.text == s.text.trimmed());
    }

    void gatedServiceEndToEnd()
    {
        VadEnhancedParakeetService service(*engine, modelFolder, vadFolder);
        QList<TranscriptSegment> segments;
        int starts = 0, ends = 0;
        service.onTranscriptUpdate = [&](const TranscriptSegment &s) { segments.append(s); };
        service.onSpeechStart = [&] { ++starts; };
        service.onSpeechEnd = [&] { ++ends; };
        const auto failure = QCoro::waitFor(service.loadModels());
        QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
        QVERIFY(service.isVadLoaded());
        QVERIFY(QFileInfo::exists(vadFolder + QStringLiteral("/silero-vad/silero_vad.onnx"))); // fetched from the hub
        service.startRecognition();
        // One second of silence, the speech, then two seconds of silence. The trailing silence
        // lets the detector report the end of speech by itself, since the test waits for that end
        // before it calls stopRecognition.
        feed(service, QList<float>(16000, 0.0f) + speech + QList<float>(32000, 0.0f));
        QTRY_VERIFY_WITH_TIMEOUT(ends >= 1, 60000);
        // Partials may arrive first, so the wait is for the newest segment to be final, not just
        // for any segment.
        QTRY_VERIFY_WITH_TIMEOUT(!segments.isEmpty() && segments.last().isFinal, 60000);
        QVERIFY(starts >= 1);
        service.stopRecognition();
    }
};

CORVEL_TEST_GUILESS_MAIN(TestTinyTransducer)
#include "tst_tinytransducer.moc"
