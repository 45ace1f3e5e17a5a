// A quit during speech: the meeting manager stops the recording, the save hooks wait while
// any recognizer still finishes, and the store holds the recognizer's last final. Through
// the real voice-activity engine (tiny transducer, real Silero detector) and the real
// platform recognizer services over a scripted recognizer.

#include "ChainSupport.h"
#include "Clock.h"
#include "HeldMicrophone.h"
#include "HybridSpeechService.h"
#include "AppleSpeechProService.h"
#include "MeetingManager.h"
#include "MeetingSaveHooks.h"
#include "MeetingSession.h"
#include "SpeechServiceFakes.h"
#include "StoreFixture.h"
#include "TestEnvironment.h"
#include "TinyModels.h"
#include "UnavailableComponents.h"
#include "UserDefaults.h"
#include "VadEnhancedParakeetService.h"
#include "WavFile.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QtTest>

Q_DECLARE_METATYPE(AudioSource)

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
    std::unique_ptr<AppleSpeechProServiceInterface> makeAppleSpeechProService() override
    {
        return std::make_unique<AppleSpeechProService>(
            AppleSpeechProService::Dependencies{recognizers, fakeMicrophone(mic), clock.factory()});
    }
    std::unique_ptr<HybridSpeechServiceInterface> makeHybridSpeechService() override
    {
        return std::make_unique<HybridSpeechService>(HybridSpeechService::Dependencies{
            recognizers, fakeCapture(capture), clock.factory(), [] {
                QPromise<bool> promise;
                promise.start();
                promise.addResult(true);
                promise.finish();
                return promise.future();
            }});
    }
    ParakeetServiceInterface *parakeetService() override { return nullptr; }
    VadEnhancedParakeetServiceInterface *vadParakeetService() override { return vad; }

    // The stop grace of the platform services runs on this clock, which the test never
    // advances: only their last final ends it.
    ManualClock clock;
    std::shared_ptr<ScriptedRecognizerFactory> recognizers = std::make_shared<ScriptedRecognizerFactory>();
    std::shared_ptr<FakeMicrophoneState> mic = std::make_shared<FakeMicrophoneState>();
    std::shared_ptr<FakeCaptureState> capture = std::make_shared<FakeCaptureState>();
    VadEnhancedParakeetServiceInterface *vad = nullptr;
    HeldMicrophone *microphone = nullptr;
};

void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

} // namespace

class TestQuitLastWords : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<ModelContainer> m_store;
    std::unique_ptr<UserDefaults> m_defaults;
    Components m_components;
    UnavailableSummaryService m_summary;
    std::unique_ptr<MeetingManager> m_manager;
    std::unique_ptr<MeetingSaveHooks> m_hooks;
    QList<bool> m_waitShown;

    QString storedTranscript()
    {
        auto reader = openMeetingStore(m_dir.filePath(QStringLiteral("quit.store")));
        const auto meetings = reader->mainContext()->fetch<MeetingSession>();
        return meetings.size() == 1 ? meetings[0]->transcript() : QStringLiteral("<%1 meetings>").arg(meetings.size());
    }

    void quit()
    {
        QVERIFY(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
    }

private Q_SLOTS:
    void init()
    {
        const QString storePath = m_dir.filePath(QStringLiteral("quit.store"));
        QFile::remove(storePath);
        m_store = openMeetingStore(storePath);
        QVERIFY(m_store);
        const QString defaultsPath = m_dir.filePath(QStringLiteral("defaults.json"));
        QFile::remove(defaultsPath);
        m_defaults = std::make_unique<UserDefaults>(defaultsPath);
        m_manager = std::make_unique<MeetingManager>(m_components, m_summary, m_summary, *m_defaults, Clock::system());
        m_hooks = std::make_unique<MeetingSaveHooks>(*m_manager, *m_store->mainContext());
        m_waitShown.clear();
        connect(m_hooks.get(), &MeetingSaveHooks::waitingForLastWordsChanged, this,
                [this] { m_waitShown.append(m_hooks->isWaitingForLastWords()); });
    }

    void cleanup()
    {
        m_hooks.reset();
        m_manager.reset();
        m_store.reset();
        m_components.vad = nullptr;
    }

    // Speech under way at quit, not yet read by the detector (pieces that are no whole number
    // of its chunks): the flush reads it, and its final reaches the store before the quit ends.
    void gatedEngineFinalAtQuit()
    {
        TinyModels models;
        bool skipped = false;
        if (const QString why = models.prepare(&skipped); !why.isEmpty()) {
            if (skipped)
                QSKIP(qPrintable(why));
            QFAIL(qPrintable(why));
        }
        const QList<float> speech =
            readPcm16Wav(QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav"));
        if (speech.size() < 72000)
            QSKIP("pocketsphinx-testdata recordings are not installed");
        VadEnhancedParakeetService service(*models.engine, models.modelFolder, models.vadFolder);
        const auto failure = QCoro::waitFor(service.loadModels());
        QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
        m_components.vad = &service;

        m_manager->setSelectedEngine(TranscriptionEngine::parakeetVad);
        m_manager->setAudioSource(AudioSource::microphone);
        m_manager->startRecording();
        settle();
        QVERIFY(m_components.microphone && m_components.microphone->onAudioBuffer);
        // 4.5 s of speech arrive while the detector has read none of it.
        for (qsizetype at = 0; at < 72000; at += 1600)
            m_components.microphone->onAudioBuffer(speech.mid(at, 1600));
        quit();
        QCOMPARE(m_waitShown, (QList<bool>{true, false}));
        QVERIFY(!service.isFinishing());
        const QString stored = storedTranscript();
        QVERIFY2(!stored.trimmed().isEmpty(), qPrintable(stored));
    }

    // The platform services await their recognizer's last final after the stop: the quit
    // waits for it although the manager has released the recording's components.
    void platformEngineFinalAtQuit_data()
    {
        QTest::addColumn<AudioSource>("source");
        QTest::newRow("Mic Only") << AudioSource::microphone;
        QTest::newRow("System Audio Only") << AudioSource::systemAudio;
    }

    void platformEngineFinalAtQuit()
    {
        QFETCH(AudioSource, source);
        m_manager->setSelectedEngine(TranscriptionEngine::appleSpeechPro);
        m_manager->setAudioSource(source);
        m_manager->startRecording();
        settle();
        const auto task = m_components.recognizers->current();
        QVERIFY(task);
        task->partial({QStringLiteral("we"), QStringLiteral("agreed")});
        settle();
        QTimer::singleShot(300, this, [task] {
            task->final({QStringLiteral("we"), QStringLiteral("agreed"), QStringLiteral("on"), QStringLiteral("may")});
        });
        quit();
        QCOMPARE(m_waitShown, (QList<bool>{true, false}));
        QCOMPARE(storedTranscript(), QStringLiteral("we agreed on may"));
        QVERIFY(!m_manager->isFinishingTranscription());
    }
};

CORVEL_TEST_GUILESS_MAIN(TestQuitLastWords)
#include "tst_quitlastwords.moc"
