// The whole recording chain on real speech: Debian's pocketsphinx test recordings reach the
// private PulseAudio daemon (the microphone pipe source, or played into the output), and the
// real capture, platform recognizer, meeting manager, persister and store turn them into a
// stored transcript. Its word error rate is held against pocketsphinx's own on the same audio.

#include "ApplicationComponents.h"
#include "ChainSupport.h"
#include "Clock.h"
#include "MeetingManager.h"
#include "MeetingSaveHooks.h"
#include "MeetingSession.h"
#include "ModelContainer.h"
#include "ModelContext.h"
#include "PocketSphinxRecognizer.h"
#include "SpeechModelLocator.h"
#include "AudioTestSupport.h"
#include "SpeechPlayback.h"
#include "SpeechTestAudio.h"
#include "TestEnvironment.h"
#include "UnavailableComponents.h"
#include "UserDefaults.h"

#include "AppPaths.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <atomic>
#include <sched.h>
#include <thread>
#include <vector>


Q_DECLARE_METATYPE(AudioSource)

namespace {

const QString kPrefix = QStringLiteral("sense_and_sensibility_01_austen_64kb-");
// All five recordings: about 70 reference words, so that one word is not 3 points of WER.
const QStringList kStems{kPrefix + "0870", kPrefix + "0880", kPrefix + "0890", kPrefix + "0920", kPrefix + "0930"};

// Keeps half the usable cores busy while it lives (at least one), as a video call or a
// compile beside the meeting would.
class BusyMachine
{
public:
    explicit BusyMachine(bool on)
    {
        if (!on)
            return;
        cpu_set_t set;
        CPU_ZERO(&set);
        const int cores = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 2;
        for (int i = 0; i < std::max(1, cores / 2); ++i)
            m_threads.emplace_back([this] {
                volatile unsigned spin = 0;
                while (!m_stop.load(std::memory_order_relaxed))
                    spin = spin + 1;
            });
    }
    ~BusyMachine()
    {
        m_stop = true;
        for (auto &thread : m_threads)
            thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

} // namespace

class TestSpeechChain : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("PULSE_SERVER") || qEnvironmentVariableIsEmpty("CORVEL_MIC_FIFO"))
            QSKIP("no PulseAudio daemon (run through scripts/test.sh)");
        if (SpeechTestAudio::librivoxTranscripts().isEmpty() || !installEnglishAsGerman())
            QSKIP("pocketsphinx-en-us or pocketsphinx-testdata is not installed");
    }

    void cleanupTestCase() { QDir(germanModelDirectory()).removeRecursively(); }

    void storedTranscriptHoldsTheSpeech_data()
    {
        QTest::addColumn<AudioSource>("source");
        QTest::addColumn<bool>("busy");
        QTest::newRow("Mic Only") << AudioSource::microphone << false;
        QTest::newRow("Mic + System, speech on the output") << AudioSource::both << false;
        // Audio and decoding held back now and then: no words twice, none lost.
        QTest::newRow("Mic Only, busy machine") << AudioSource::microphone << true;
    }

    void storedTranscriptHoldsTheSpeech()
    {
        QFETCH(AudioSource, source);
        QFETCH(bool, busy);
        QStringList reference;
        const QList<float> audio = recordingsWithPauses(kStems, &reference);
        const double baseline = SpeechTestAudio::wordErrorRate(reference, pocketsphinxAlone(audio));
        qInfo("pocketsphinx alone: WER %.3f", baseline);

        const QString home = qEnvironmentVariable("HOME");
        const QString storePath = QDir(home).filePath(QStringLiteral("chain.store"));
        const QString defaultsPath = QDir(home).filePath(QStringLiteral("chain-defaults.json"));
        QFile::remove(storePath);
        QFile::remove(defaultsPath);
        UserDefaults defaults(defaultsPath);
        QString error;
        auto store = ModelContainer::open(MeetingSession::schema(), storePath, &error);
        QVERIFY2(store, qPrintable(error));
        ApplicationRecordingComponents components;
        UnavailableSummaryService summary;
        MeetingManager manager(components, summary, summary, defaults, Clock::system());
        MeetingSaveHooks saving(manager, *store->mainContext());

        manager.setSelectedEngine(TranscriptionEngine::appleSpeechPro);
        manager.setAudioSource(source);
        // Only silence on the microphone when the speech comes from the output.
        MicSpeechFeeder microphone(source == AudioSource::microphone ? audio : QList<float>{});
        QVERIFY(microphone.isFeeding());
        BusyMachine load(busy);
        manager.startRecording();
        QTRY_VERIFY_WITH_TIMEOUT(manager.isRecording(), 10000);
        std::unique_ptr<SystemSpeechPlayer> player;
        if (source == AudioSource::both) {
            // Speech played before the capture opened its streams would not be heard.
            QTRY_VERIFY_WITH_TIMEOUT(AudioTest::recordStreamCount() >= 2, 30000);
            player = std::make_unique<SystemSpeechPlayer>(audio);
            QTRY_VERIFY_WITH_TIMEOUT(player->isDone(), 180000);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(microphone.isDone(), 180000);
        }
        // The recording stops when the speech has been heard; the last words become text
        // after the stop, and still reach the stored meeting.
        manager.stopRecording();
        const auto storedWords = [&] {
            const auto meetings = store->mainContext()->fetch<MeetingSession>();
            return meetings.size() == 1 ? SpeechTestAudio::words(meetings[0]->transcript()) : QStringList();
        };
        QTRY_VERIFY_WITH_TIMEOUT(!storedWords().isEmpty(), 30000);
        const auto closeEnough = [&] { return SpeechTestAudio::wordErrorRate(reference, storedWords()) <= baseline + 0.05; };
        // On a busy machine the recognizer may still be catching up after the stop.
        const bool close = QTest::qWaitFor(closeEnough, busy ? 90000 : 30000);
        const QStringList words = storedWords();
        qInfo("%s: stored WER %.3f against %.3f alone: %s", qPrintable(rawValue(source)),
              SpeechTestAudio::wordErrorRate(reference, words), baseline, qPrintable(words.join(QLatin1Char(' '))));
        QVERIFY(close);
        QVERIFY2(!manager.transcriptionError(), qPrintable(manager.transcriptionError().value_or(QString())));
    }
};

CORVEL_TEST_GUILESS_MAIN(TestSpeechChain)
#include "tst_speechchain.moc"
