// The two platform recognizer services on real speech through the private PulseAudio daemon:
// recordings written into the pipe source as the microphone and played into the null sink as
// system audio.

#include "AppleSpeechProService.h"
#include "HybridSpeechService.h"
#include "SpeechModelLocator.h"
#include "AudioTestSupport.h"
#include "SpeechPlayback.h"
#include "SpeechTestAudio.h"
#include "TestEnvironment.h"

#include "AppPaths.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QLoggingCategory>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

struct Output
{
    QStringList finals;
    QStringList errors;
    QElapsedTimer sinceUpdate;

    // Waits until the recognizer has said nothing for the given time (at most half a minute):
    // on a loaded machine it may still be working through audio played long ago.
    void waitUntilQuiet(int quietMs)
    {
        sinceUpdate.start();
        QTest::qWaitFor([this, quietMs] { return sinceUpdate.elapsed() >= quietMs; }, 30000);
    }
};

template <typename Service>
void connectOutput(Service &service, Output &output)
{
    service.onTranscriptUpdate = [&output](const TranscriptSegment &s) {
        output.sinceUpdate.start();
        if (s.isFinal)
            output.finals << s.text;
    };
    service.onError = [&output](const QString &e) { output.errors << e; };
}

// The finals as words, dropping a final that the next one repeats: the silence and stability
// rules send a pending partial, and the recognizer's own final then repeats it, often with
// words changed (the meeting manager merges such overlaps).
QStringList transcriptWords(const QStringList &finals)
{
    QStringList words;
    for (qsizetype i = 0; i < finals.size(); ++i) {
        const QStringList current = SpeechTestAudio::words(finals[i]);
        if (i + 1 < finals.size()) {
            const QStringList next = SpeechTestAudio::words(finals[i + 1]);
            const auto repeated = std::count_if(current.begin(), current.end(), [&](const QString &w) { return next.contains(w); });
            if (next.size() >= current.size() && repeated >= 0.6 * double(current.size()))
                continue;
        }
        words << current;
    }
    return words;
}

QString pactl(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("pactl"), arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// "<source name> corked|running" for each record stream of the server.
QStringList recordStreams()
{
    QHash<QString, QString> sourceNames;
    for (const QString &line : pactl({"list", "short", "sources"}).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() > 1)
            sourceNames.insert(fields[0], fields[1]);
    }
    QStringList streams;
    QString source;
    for (const QString &raw : pactl({"list", "source-outputs"}).split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.startsWith(QStringLiteral("Source: ")))
            source = sourceNames.value(line.mid(8));
        else if (line.startsWith(QStringLiteral("Corked: ")))
            streams << source + (line.endsWith(QStringLiteral("yes")) ? QStringLiteral(" corked") : QStringLiteral(" running"));
    }
    return streams;
}

const QString kPrefix = QStringLiteral("sense_and_sensibility_01_austen_64kb-");

} // namespace

class TestSpeechPulse : public QObject
{
    Q_OBJECT

    QString germanModelDir() const
    {
        return AppPaths::applicationSupportDirectory() + QStringLiteral("/SpeechModels/de-DE");
    }

    // The microphone service listens in German; an English model installed as the German
    // one lets it hear the English recordings.
    void installEnglishAsGerman()
    {
        const auto english = SpeechModelLocator::find(QStringLiteral("en-US"));
        QDir().mkpath(germanModelDir());
        QFile::link(english->acousticModelDirectory, germanModelDir() + QStringLiteral("/acoustic"));
        QFile::link(english->languageModelFile, germanModelDir() + QStringLiteral("/model.lm.bin"));
        QFile::link(english->dictionaryFile, germanModelDir() + QStringLiteral("/model.dict"));
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
            QSKIP("no PulseAudio daemon (run through scripts/test.sh)");
        if (!SpeechModelLocator::find(QStringLiteral("en-US")) || SpeechTestAudio::librivoxTranscripts().isEmpty())
            QSKIP("pocketsphinx-en-us or pocketsphinx-testdata is not installed");
    }

    void localeWithoutModelIsReported()
    {
        QVERIFY(!SpeechModelLocator::find(QStringLiteral("de-DE")));
        Output out;
        AppleSpeechProService service;
        connectOutput(service, out);
        service.startRecognition();
        QCOMPARE(out.errors, QStringList{"No speech model is installed for de-DE"});
        QVERIFY(!service.isRecognizing());

        HybridSpeechService hybrid;
        Output hybridOut;
        connectOutput(hybrid, hybridOut);
        QCoro::waitFor(hybrid.startRecognition(AudioSource::systemAudio, TranscriptionLanguage::german));
        QCOMPARE(hybridOut.errors, QStringList{"No speech model is installed for de-DE"});
    }

    void microphoneTranscribesRecordings()
    {
        installEnglishAsGerman();
        QStringList reference;
        const QList<float> audio =
            recordingsWithPauses({kPrefix + "0880", kPrefix + "0920", kPrefix + "0930"}, &reference);
        Output out;
        AppleSpeechProService service;
        connectOutput(service, out);
        service.startRecognition();
        QVERIFY2(out.errors.isEmpty(), qPrintable(out.errors.join(QLatin1Char('\n'))));
        MicSpeechFeeder feeder(audio);
        QVERIFY(feeder.isFeeding());
        QTRY_VERIFY_WITH_TIMEOUT(feeder.isDone(), 120000);
        out.waitUntilQuiet(1500); // the last utterance's final
        service.stopRecognition();
        QTRY_VERIFY_WITH_TIMEOUT(!service.isFinishing(), 10000); // the last final reaches `out`
        const QStringList words = transcriptWords(out.finals);
        const double wer = SpeechTestAudio::wordErrorRate(reference, words);
        qInfo("microphone: %d finals, WER %.2f: %s", int(out.finals.size()), wer, qPrintable(out.finals.join(" | ")));
        QVERIFY2(out.errors.isEmpty(), qPrintable(out.errors.join(QLatin1Char('\n'))));
        // Three recordings separated by pauses: at least one final each.
        QVERIFY(out.finals.size() >= 3);
        QVERIFY(wer <= 0.45);
        QDir(germanModelDir()).removeRecursively();
    }

    void systemAudioTranscribesRecordings_data()
    {
        QTest::addColumn<AudioSource>("source");
        QTest::newRow("System Audio Only") << AudioSource::systemAudio;
        QTest::newRow("Mic + System, silent microphone") << AudioSource::both;
    }

    void systemAudioTranscribesRecordings()
    {
        QFETCH(AudioSource, source);
        QStringList reference;
        const QList<float> audio = recordingsWithPauses({kPrefix + "0920", kPrefix + "0930"}, &reference);
        // Only silence on the microphone.
        MicSpeechFeeder silentMicrophone({});
        Output out;
        HybridSpeechService service;
        connectOutput(service, out);
        QCoro::waitFor(service.startRecognition(source, TranscriptionLanguage::english));
        QCOMPARE(service.localeIdentifier(), QStringLiteral("en-US"));
        QVERIFY(service.isRecognizing());
        // The capture opens its streams once the server answered, after its start returned:
        // speech played before then is not heard.
        QTRY_VERIFY_WITH_TIMEOUT(AudioTest::recordStreamCount() >= (source == AudioSource::both ? 2 : 1), 30000);
        SystemSpeechPlayer player(audio);
        QTRY_VERIFY_WITH_TIMEOUT(player.isDone(), 120000);
        out.waitUntilQuiet(2000); // the stability interval after the last partial
        service.stopRecognition();
        QTRY_VERIFY_WITH_TIMEOUT(!service.isFinishing(), 10000); // the last final reaches `out`
        const QStringList words = transcriptWords(out.finals);
        const double wer = SpeechTestAudio::wordErrorRate(reference, words);
        qInfo("%s: %d finals, WER %.2f: %s", qPrintable(rawValue(source)), int(out.finals.size()), wer,
              qPrintable(out.finals.join(" | ")));
        QVERIFY2(out.errors.isEmpty(), qPrintable(out.errors.join(QLatin1Char('\n'))));
        QVERIFY(out.finals.size() >= 2);
        QVERIFY(wer <= 0.45);
    }

    void deviceChangesRecoverAndThePauseHolds()
    {
        installEnglishAsGerman();
        QLoggingCategory::setFilterRules(QStringLiteral("com.studiocorvel.CorvelMeeting.app.debug=true"));
        const QString module = pactl({"load-module", "module-sine-source", "source_name=corvel_sine", "rate=16000"});
        QVERIFY(!module.isEmpty());
        Output out;
        {
            AppleSpeechProService service;
            connectOutput(service, out);
            service.startRecognition();
            QTRY_COMPARE(recordStreams(), QStringList{"corvel_mic running"});

            // Paused, the new default input is recorded corked: nothing is transcribed.
            service.pauseRecognition();
            QTest::ignoreMessage(QtCriticalMsg, "Audio device changed mid-recognition — reinstalling tap");
            QTest::ignoreMessage(QtDebugMsg, "Recovered after device change (16000.0 Hz)");
            pactl({"set-default-source", "corvel_sine"});
            QTRY_COMPARE(recordStreams(), QStringList{"corvel_sine corked"});
            service.resumeRecognition();
            QTRY_COMPARE(recordStreams(), QStringList{"corvel_sine running"});

            // Only the monitor of an output left as default: no microphone, said once.
            QTest::ignoreMessage(QtCriticalMsg, "Audio device changed mid-recognition — reinstalling tap");
            QTest::ignoreMessage(QtCriticalMsg, "No valid input device after change — recognition stalled");
            pactl({"set-default-source", "corvel_output.monitor"});
            QTRY_COMPARE(out.errors, QStringList{"No microphone is available"});
            QTRY_VERIFY(recordStreams().isEmpty());

            // A microphone again: recognition picks it up.
            pactl({"set-default-source", "corvel_mic"});
            QTRY_COMPARE(recordStreams(), QStringList{"corvel_mic running"});
            service.stopRecognition();
            QTRY_VERIFY_WITH_TIMEOUT(!service.isFinishing(), 10000);
            QTRY_VERIFY(recordStreams().isEmpty());
        }
        pactl({"set-default-source", "corvel_mic"});
        pactl({"unload-module", module});
        QLoggingCategory::setFilterRules(QString());
        QCOMPARE(out.errors, QStringList{"No microphone is available"});
        QDir(germanModelDir()).removeRecursively();
    }

    // Outputs coming and going add and remove monitor sources; the microphone stream stays.
    void unrelatedOutputsRestartNothing()
    {
        installEnglishAsGerman();
        static std::atomic<int> restarts;
        static QtMessageHandler previous = nullptr;
        restarts = 0;
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
            if (text.contains(QStringLiteral("Audio device changed mid-recognition")))
                ++restarts;
            previous(type, context, text);
        });
        const auto restore = qScopeGuard([] { qInstallMessageHandler(previous); });
        const QString sine = pactl({"load-module", "module-sine-source", "source_name=corvel_sine", "rate=16000"});
        QVERIFY(!sine.isEmpty());
        Output out;
        {
            AppleSpeechProService service;
            connectOutput(service, out);
            service.startRecognition();
            QTRY_COMPARE(recordStreams(), QStringList{"corvel_mic running"});
            for (int i = 0; i < 3; ++i) {
                const QString sink = pactl({"load-module", "module-null-sink", "sink_name=corvel_unrelated"});
                QVERIFY(!sink.isEmpty());
                pactl({"unload-module", sink});
            }
            // A real change afterwards: its restart comes after whatever the outputs caused.
            pactl({"set-default-source", "corvel_sine"});
            QTRY_COMPARE_WITH_TIMEOUT(recordStreams(), QStringList{"corvel_sine running"}, 20000);
            QTRY_COMPARE_WITH_TIMEOUT(restarts.load(), 1, 20000);
            service.stopRecognition();
            QTRY_VERIFY_WITH_TIMEOUT(!service.isFinishing(), 10000);
        }
        pactl({"set-default-source", "corvel_mic"});
        pactl({"unload-module", sine});
        QCOMPARE(restarts.load(), 1);
        QVERIFY(out.errors.isEmpty());
        QDir(germanModelDir()).removeRecursively();
    }

    void systemAudioPermission()
    {
        HybridSpeechService service;
        QCoro::waitFor(service.checkSystemAudioPermission());
        QVERIFY(service.hasSystemAudioPermission());

        const QByteArray server = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", "unix:/nonexistent/corvel-no-server");
        QCoro::waitFor(service.checkSystemAudioPermission());
        qputenv("PULSE_SERVER", server);
        QVERIFY(!service.hasSystemAudioPermission());
    }
};

CORVEL_TEST_GUILESS_MAIN(TestSpeechPulse)
#include "tst_speechpulse.moc"
