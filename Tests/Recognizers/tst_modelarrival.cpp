// A recording whose on-device model cannot be had: through the meeting manager and the real
// services on the real engine (tiny transducer, real Silero detector, loopback hub), the
// banner's message names the engine and the load's own reason while the recording goes on;
// a Download that succeeds during the same recording brings its words.

#include "HeldMicrophone.h"
#include "MeetingManager.h"
#include "ParakeetService.h"
#include "TestEnvironment.h"
#include "TinyModels.h"
#include "UnavailableComponents.h"
#include "UserDefaults.h"
#include "VadEnhancedParakeetService.h"
#include "WavFile.h"

#include <QCoro/QCoroTask>
#include <QtTest>

Q_DECLARE_METATYPE(TranscriptionEngine)

namespace {

class Components final : public RecordingComponentFactory
{
public:
    std::unique_ptr<AudioCaptureManagerInterface> makeAudioCaptureManager() override
    {
        auto capture = std::make_unique<HeldMicrophone>();
        microphone = capture.get();
        return capture;
    }
    std::unique_ptr<HybridAudioCaptureManagerInterface> makeHybridAudioCaptureManager() override { return nullptr; }
    std::unique_ptr<AppleSpeechProServiceInterface> makeAppleSpeechProService() override { return nullptr; }
    std::unique_ptr<HybridSpeechServiceInterface> makeHybridSpeechService() override { return nullptr; }
    ParakeetServiceInterface *parakeetService() override { return parakeet; }
    VadEnhancedParakeetServiceInterface *vadParakeetService() override { return vad; }

    ParakeetService *parakeet = nullptr;
    VadEnhancedParakeetService *vad = nullptr;
    HeldMicrophone *microphone = nullptr;
};

const QByteArray kEncoderPath = "/tiny/resolve/1/encoder.int8.onnx";

} // namespace

class TestModelArrival : public QObject
{
    Q_OBJECT

    TinyModels models;
    QByteArray hubEndpoint;
    QByteArray encoder;
    QList<float> speech;

private Q_SLOTS:
    void initTestCase()
    {
        bool skipped = false;
        if (const QString why = models.prepare(&skipped); !why.isEmpty()) {
            if (skipped)
                QSKIP(qPrintable(why));
            QFAIL(qPrintable(why));
        }
        hubEndpoint = qgetenv("HF_ENDPOINT");
        encoder = models.hub.files.value(kEncoderPath).body;
        speech = readPcm16Wav(
            QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav"));
        if (speech.size() < 96000)
            QSKIP("pocketsphinx-testdata recordings are not installed");
    }

    // Each row downloads afresh from a hub that answers.
    void init()
    {
        qputenv("HF_ENDPOINT", hubEndpoint);
        models.hub.files[kEncoderPath].body = encoder;
        QDir(models.modelFolder).removeRecursively();
        QDir(models.vadFolder).removeRecursively();
        QVERIFY(QDir().mkpath(models.modelFolder) && QDir().mkpath(models.vadFolder));
    }

    void bannerSaysWhyThenTheModelArrives_data()
    {
        QTest::addColumn<TranscriptionEngine>("engine");
        QTest::addColumn<bool>("unreachable"); // else the encoder fails its checksum
        QTest::addColumn<QString>("reason");   // the load's own reason, or how it begins
        const QString checksum = QStringLiteral("Downloaded file encoder.int8.onnx failed its SHA-256 check");
        const QString refused = QStringLiteral("Network connection failed while downloading ");
        QTest::newRow("Parakeet + VAD, hub unreachable") << TranscriptionEngine::parakeetVad << true << refused;
        QTest::newRow("Parakeet + VAD, checksum") << TranscriptionEngine::parakeetVad << false << checksum;
        QTest::newRow("Parakeet v3, hub unreachable") << TranscriptionEngine::parakeetV3 << true << refused;
        QTest::newRow("Parakeet v3, checksum") << TranscriptionEngine::parakeetV3 << false << checksum;
    }

    void bannerSaysWhyThenTheModelArrives()
    {
        QFETCH(TranscriptionEngine, engine);
        QFETCH(bool, unreachable);
        QFETCH(QString, reason);
        if (unreachable) {
            qputenv("HF_ENDPOINT", MiniHub::refusedEndpoint());
        } else {
            QByteArray damaged = encoder;
            damaged[damaged.size() / 2] = char(damaged[damaged.size() / 2] ^ 0x5a);
            models.hub.files[kEncoderPath].body = damaged;
        }

        Components components;
        ParakeetService parakeet(*models.engine, models.modelFolder);
        VadEnhancedParakeetService vad(*models.engine, models.modelFolder, models.vadFolder);
        components.parakeet = &parakeet;
        components.vad = &vad;
        QTemporaryDir dir;
        UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
        UnavailableSummaryService summary;
        MeetingManager manager(components, summary, summary, defaults, Clock::system());
        const bool gated = engine == TranscriptionEngine::parakeetVad;
        const QString label = gated ? QStringLiteral("Parakeet + VAD") : QStringLiteral("Parakeet v3");
        const auto pressDownload = [&] {
            return gated ? QCoro::waitFor(vad.loadModels())
                         : QCoro::waitFor(parakeet.loadModels(ParakeetService::ModelVersion::v3));
        };
        const auto error = [&] { return manager.transcriptionError().value_or(QString()); };

        manager.setSelectedEngine(engine);
        manager.setAudioSource(AudioSource::microphone);
        manager.startRecording();
        if (!gated) {
            // The chunked engine loads nothing at the start: no model was ever loaded.
            QTRY_COMPARE(error(), label + QStringLiteral(": Parakeet model not loaded. Please download and load the model first."));
            QVERIFY(pressDownload().has_value());
        }
        // The load's own reason, not the later "Models not loaded".
        QTRY_VERIFY2_WITH_TIMEOUT(error().startsWith(label + QStringLiteral(": ") + reason), qPrintable(error()), 30000);
        if (!unreachable)
            QCOMPARE(error(), label + QStringLiteral(": ") + reason);
        QVERIFY(manager.isRecording());
        QVERIFY(components.microphone && components.microphone->onAudioBuffer);
        for (qsizetype at = 0; at < 32000; at += 1600) // heard while there is no model
            components.microphone->onAudioBuffer(speech.mid(at, 1600));

        // The hub answers again, and Download is pressed during the same recording.
        qputenv("HF_ENDPOINT", hubEndpoint);
        models.hub.files[kEncoderPath].body = encoder;
        const auto failure = pressDownload();
        QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
        const QList<float> heard = QList<float>(16000, 0.0f) + speech + QList<float>(32000, 0.0f);
        for (qsizetype at = 0; at < heard.size(); at += 1600) {
            components.microphone->onAudioBuffer(heard.mid(at, 1600));
            QCoreApplication::processEvents();
        }
        manager.stopRecording();
        QTRY_VERIFY_WITH_TIMEOUT(!manager.currentTranscript().trimmed().isEmpty() && !manager.isFinishingTranscription(),
                                 60000);
        QVERIFY(!manager.transcriptSegments().isEmpty());
    }
};

CORVEL_TEST_GUILESS_MAIN(TestModelArrival)
#include "tst_modelarrival.moc"
