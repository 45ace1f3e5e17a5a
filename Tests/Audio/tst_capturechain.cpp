// The meeting manager over the real captures on the private sound servers, with a stand-in
// for the on-device recognizer: what reaches the recognizer at a stop, and what the user is
// told while the sound server restarts.
#include "AudioCaptureManager.h"
#include "AudioTestSupport.h"
#include "HybridAudioCaptureManager.h"
#include "ManagerFixture.h"
#include "TestEnvironment.h"

#include <QTest>

#include <thread>

Q_DECLARE_METATYPE(AudioSource)

namespace {

// Real captures; every other component is the fixture's fake.
class RealCaptures final : public RecordingComponentFactory
{
public:
    explicit RealCaptures(FakeFactory &fakes) : m_fakes(fakes) { }
    std::unique_ptr<AudioCaptureManagerInterface> makeAudioCaptureManager() override
    {
        return std::make_unique<AudioCaptureManager>();
    }
    std::unique_ptr<HybridAudioCaptureManagerInterface> makeHybridAudioCaptureManager() override
    {
        return std::make_unique<HybridAudioCaptureManager>();
    }
    std::unique_ptr<AppleSpeechProServiceInterface> makeAppleSpeechProService() override
    {
        return m_fakes.makeAppleSpeechProService();
    }
    std::unique_ptr<HybridSpeechServiceInterface> makeHybridSpeechService() override
    {
        return m_fakes.makeHybridSpeechService();
    }
    ParakeetServiceInterface *parakeetService() override { return m_fakes.parakeetService(); }
    VadEnhancedParakeetServiceInterface *vadParakeetService() override { return m_fakes.vadParakeetService(); }

private:
    FakeFactory &m_fakes;
};

struct Chain
{
    Chain()
        : defaultsPath(QDir(qEnvironmentVariable("HOME")).filePath(QStringLiteral("chain-defaults.json")))
    {
        QFile::remove(defaultsPath);
        defaults = std::make_unique<UserDefaults>(defaultsPath);
        manager = std::make_unique<MeetingManager>(captures, summary, exporter, *defaults, clock);
    }
    void start(AudioSource source)
    {
        manager->setSelectedEngine(TranscriptionEngine::parakeetV3);
        manager->setAudioSource(source);
        manager->startRecording();
    }
    qsizetype delivered() const
    {
        qsizetype total = 0;
        for (const AudioBuffer &buffer : fakes.parakeet.buffers)
            total += buffer.size();
        return total;
    }
    QList<float> samples() const
    {
        QList<float> all;
        for (const AudioBuffer &buffer : fakes.parakeet.buffers)
            all.append(buffer);
        return all;
    }

    QString defaultsPath;
    std::unique_ptr<UserDefaults> defaults;
    ManualClock clock;
    FakeFactory fakes;
    RealCaptures captures{fakes};
    FakeSummaryService summary;
    FakeExporter exporter;
    std::unique_ptr<MeetingManager> manager;
};

using AudioTest::forEachServer;

// Rows for each running server and each capture of the on-device engines.
void addServerAndSourceRows()
{
        QTest::addColumn<QString>("server");
        QTest::addColumn<AudioSource>("source");
        forEachServer([](const QString &kind) {
            QTest::newRow(qPrintable(kind + QStringLiteral(": microphone"))) << kind << AudioSource::microphone;
            QTest::newRow(qPrintable(kind + QStringLiteral(": mic and system"))) << kind << AudioSource::both;
        });
}

std::optional<AudioTest::Server> useServer(const QString &kind)
{
    const auto server = AudioTest::server(kind);
    if (server)
        AudioTest::use(*server);
    return server;
}

} // namespace

class TestCaptureChain : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup()
    {
        if (QTest::currentTestFailed())
            QVERIFY(AudioTest::keepServersRunning());
        if (!AudioTest::servers().isEmpty())
            AudioTest::use(AudioTest::servers().first());
    }

    // The microphone's numbered samples end just before the stop: the last of them, still
    // in the capture or on their way to the GUI thread, reach the recognizer before it stops.
    void tailReachesTheRecognizer_data()
    {
        addServerAndSourceRows();
    }
    void tailReachesTheRecognizer()
    {
        QFETCH(QString, server);
        QFETCH(AudioSource, source);
        if (!useServer(server))
            QSKIP("that sound server is not running");
        // Three seconds of numbers above anything a tone of earlier tests may have left in the
        // pipe (PipeWire's pipe source keeps what waited while it was idle).
        constexpr qint64 kFirst = 640001;
        constexpr qint64 kLast = kFirst + 16000 * 3 - 1;
        Chain chain;
        chain.start(source);
        // PipeWire's pipe source reads at the pace of real time: what earlier tests left in the
        // pipe (up to its 64 KiB, one second) goes first.
        QTest::qWait(1500);
        AudioTest::MicRampFeeder ramp(kLast, kFirst);
        QVERIFY(ramp.isFeeding());
        QTRY_VERIFY_WITH_TIMEOUT(chain.delivered() > 0, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(ramp.next() > kLast - 16000 / 4, 20000);
        // The last quarter second of numbers reaches the capture while the GUI thread is busy
        // elsewhere: none of the flushes or hand-overs it would need runs before the stop.
        while (!ramp.isFinished())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        chain.manager->stopRecording();
        // The last 100 ms of the numbers are there. The system half is silence, so the mix
        // holds a number at half its value (the source that ran ahead goes alone, at its own).
        // PipeWire resamples its graph's rate to ours and back: a number comes out within a few
        // of its value, and the filter may hold back a few milliseconds.
        constexpr qint64 kTailStart = kLast - 1600;
        qsizetype tail = 0;
        for (float sample : chain.samples()) {
            const qint64 number = AudioTest::MicRampFeeder::numberOf(sample);
            for (const qint64 candidate : {number, 2 * number})
                if (candidate >= kTailStart && candidate <= kLast + 80) {
                    ++tail;
                    break;
                }
        }
        QVERIFY2(tail > 1200, qPrintable(QString::number(tail)));
        // Nothing reaches the recognizer once it stopped.
        const qsizetype atStop = chain.delivered();
        QTest::qWait(300);
        QCOMPARE(chain.delivered(), atStop);
    }

    // The server restarts mid-recording: the banner and the status say so while nothing is
    // captured, and both clear once the recognizer gets audio again.
    void restartIsShownToTheUser_data()
    {
        addServerAndSourceRows();
    }
    void restartIsShownToTheUser()
    {
        QFETCH(QString, server);
        QFETCH(AudioSource, source);
        const auto target = useServer(server);
        if (!target)
            QSKIP("that sound server is not running");
        AudioTest::MicFeeder feeder(440.0);
        Chain chain;
        chain.start(source);
        QTRY_VERIFY_WITH_TIMEOUT(chain.delivered() > 16000, 15000);
        QVERIFY(!chain.manager->isCaptureInterrupted());

        QVERIFY(AudioTest::serverDown(*target));
        QTRY_VERIFY_WITH_TIMEOUT(chain.manager->isCaptureInterrupted(), 10000);
        QCOMPARE(chain.manager->transcriptionError(), std::optional<QString>(MeetingManager::kCaptureLostSentence));
        QVERIFY(chain.manager->isRecording());

        QVERIFY(AudioTest::serverUp(*target));
        QTRY_VERIFY_WITH_TIMEOUT(!chain.manager->isCaptureInterrupted(), 20000);
        QCOMPARE(chain.manager->transcriptionError(), std::optional<QString>());
        // The microphone's tone reaches the recognizer again.
        const qsizetype back = chain.delivered();
        QTRY_VERIFY_WITH_TIMEOUT(chain.delivered() > back + 16000, 20000);
        QVERIFY(AudioTest::tonePower(chain.samples().mid(chain.delivered() - 8000), 440.0) > 0.005);
        chain.manager->stopRecording();
    }
};

CORVEL_TEST_GUILESS_MAIN(TestCaptureChain)
#include "tst_capturechain.moc"
