// The platform recognizer through the whole recording chain (the PulseAudio capture, the
// recognizer service, the meeting manager) against Debian's pocketsphinx_continuous on the
// same audio: human recordings (pocketsphinx-testdata) and espeak-ng sentences with pauses,
// through "Mic Only" (the microphone pipe source) and "System Audio Only" (played into the
// output). Prints the word error rate of each and the ratio chain / pocketsphinx_continuous
// (target: at most 1.05), and our recognizer layer alone on the same samples.
// Needs the test command's PulseAudio daemon; run through Benchmarks/speech_chain_wer.sh.

#include "ApplicationComponents.h"
#include "ChainSupport.h"
#include "Clock.h"
#include "MeetingManager.h"
#include "SpeechModelLocator.h"
#include "SpeechPlayback.h"
#include "SpeechTestAudio.h"
#include "UnavailableComponents.h"
#include "UserDefaults.h"
#include "AudioTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

namespace {

// The audio and the reference words must run in the same order, because the error rate compares
// whole transcripts. A set with either of them empty is reported as not available by main and
// skipped.
struct SpeechSet
{
    QString name;
    QList<float> audio;
    QStringList reference;
};

// Only the stems are taken from the transcript table here; the reference words come back from
// recordingsWithPauses through the pointer, along with the joined audio.
SpeechSet librivoxSet()
{
    SpeechSet set{QStringLiteral("recordings"), {}, {}};
    QStringList stems;
    for (const auto &[stem, words] : SpeechTestAudio::librivoxTranscripts())
        stems << stem;
    set.audio = recordingsWithPauses(stems, &set.reference);
    return set;
}

// One sentence that yields no samples drops the whole set, so the reference never holds words that
// were not spoken in the audio.
SpeechSet espeakSet()
{
    SpeechSet set{QStringLiteral("espeak-ng"), SpeechTestAudio::silence(0.5), {}};
    const QStringList sentences{
        QStringLiteral("we agreed to ship the first build in may"),
        QStringLiteral("the budget for the next quarter is still open"),
        QStringLiteral("please send the minutes to everyone after the meeting"),
        QStringLiteral("the design review moves to thursday afternoon"),
        QStringLiteral("she will call the customer about the delivery date")};
    for (const QString &sentence : sentences) {
        const QList<float> spoken = SpeechTestAudio::spoken(sentence);
        if (spoken.isEmpty())
            return {};
        // The pause after each sentence separates it from the next and also ends the set with
        // silence. With the half second at the start, the five sentences carry 0.5 + 5 * 1.2 = 6.5
        // s of added silence.
        set.audio << spoken << SpeechTestAudio::silence(1.2);
        set.reference << SpeechTestAudio::words(sentence);
    }
    return set;
}

// 16-bit PCM, as pocketsphinx_continuous reads it.
bool writeRaw(const QString &path, const QList<float> &audio)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray pcm(audio.size() * 2, '\0');
    auto *out = reinterpret_cast<qint16 *>(pcm.data());
    // Clamping comes before scaling so that a loud sample cannot overflow 16 bits: 1.5 becomes 1.0
    // and then 32767, -1.0 becomes -32767, and 0.5 gives 16383.5, which rounds to 16384.
    for (qsizetype i = 0; i < audio.size(); ++i)
        out[i] = qint16(std::lround(std::clamp(audio[i], -1.0f, 1.0f) * 32767.0f));
    return file.write(pcm) == pcm.size();
}

// An empty list stands for a missing model, an unwritable sample file or a failed run as well as
// for silence, so the caller cannot tell these apart.
QStringList pocketsphinxContinuous(const QList<float> &audio)
{
    const auto english = SpeechModelLocator::find(QStringLiteral("en-US"));
    // Declared before the process, so the directory and the raw file in it are deleted only after
    // the process object is gone.
    QTemporaryDir dir;
    const QString raw = dir.filePath(QStringLiteral("speech.raw"));
    if (!english || !writeRaw(raw, audio))
        return {};
    QProcess process;
    process.start(QStringLiteral("pocketsphinx_continuous"),
                  {QStringLiteral("-infile"), raw, QStringLiteral("-hmm"), english->acousticModelDirectory,
                   QStringLiteral("-lm"), english->languageModelFile, QStringLiteral("-dict"), english->dictionaryFile,
                   QStringLiteral("-logfn"), QStringLiteral("/dev/null")});
    // False after ten minutes, and also when the program could not be started.
    if (!process.waitForFinished(600000))
        return {};
    return SpeechTestAudio::words(QString::fromUtf8(process.readAllStandardOutput()));
}

// One recording of the set through the chain; the transcript once the recognizer is done.
QStringList throughTheChain(const SpeechSet &set, AudioSource source, int run)
{
    // The process id and the run number keep the settings of parallel benchmarks and of successive
    // runs apart; removing the file first makes each run start without stored settings.
    const QString defaultsPath = QDir::temp().filePath(QStringLiteral("chain-bench-%1-%2.json").arg(QCoreApplication::applicationPid()).arg(run));
    QFile::remove(defaultsPath);
    UserDefaults defaults(defaultsPath);
    ApplicationRecordingComponents components;
    UnavailableSummaryService summary;
    MeetingManager manager(components, summary, summary, defaults, Clock::system());
    manager.setSelectedEngine(TranscriptionEngine::appleSpeechPro);
    manager.setAudioSource(source);
    const bool microphone = source == AudioSource::microphone;
    MicSpeechFeeder feeder(microphone ? set.audio : QList<float>{});
    if (!feeder.isFeeding())
        return {};
    manager.startRecording();
    // Speech played before the capture opened its stream would not be heard.
    (void)QTest::qWaitFor([] { return AudioTest::recordStreamCount() >= 1; }, 30000);
    // Stays null for the microphone, where the feeder supplies the speech; the wait below
    // therefore checks the source before it touches the player. A wait that times out does not
    // abort the run, which is then scored on whatever was transcribed.
    std::unique_ptr<SystemSpeechPlayer> player;
    if (!microphone)
        player = std::make_unique<SystemSpeechPlayer>(set.audio);
    (void)QTest::qWaitFor([&] { return microphone ? feeder.isDone() : player->isDone(); }, 600000);
    QTest::qWait(1500); // the last pause
    // Stopping leaves transcription work to finish, so the transcript is read only after the
    // manager reports that it is done or a minute has passed.
    manager.stopRecording();
    (void)QTest::qWaitFor([&] { return !manager.isFinishingTranscription(); }, 60000);
    QTest::qWait(500);
    QFile::remove(defaultsPath);
    return SpeechTestAudio::words(manager.currentTranscript());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER") || qEnvironmentVariableIsEmpty("CORVEL_MIC_FIFO")) {
        std::fprintf(stderr, "needs the PulseAudio daemon of scripts/test-services.sh (PULSE_SERVER, CORVEL_MIC_FIFO)\n");
        return 2;
    }
    if (!installEnglishAsGerman()) {
        std::fprintf(stderr, "pocketsphinx-en-us is not installed\n");
        return 2;
    }
    const QStringList args = app.arguments();
    // Text that is not a number converts to 0, so it gives one round, as do zero and negative
    // values.
    const int rounds = args.size() > 1 ? std::max(1, args[1].toInt()) : 1;
    // A second argument picks one set ("recordings" or "espeak-ng").
    const QString only = args.size() > 2 ? args[2] : QString();
    QList<SpeechSet> sets;
    if (only.isEmpty() || only == QLatin1String("recordings"))
        sets << librivoxSet();
    if (only.isEmpty() || only == QLatin1String("espeak-ng"))
        sets << espeakSet();
    int run = 0;
    bool allMet = true;
    std::printf("%-11s %-18s %8s %8s %8s %7s\n", "speech", "source", "alone", "psc", "chain", "ratio");
    for (const SpeechSet &set : std::as_const(sets)) {
        if (set.audio.isEmpty() || set.reference.isEmpty()) {
            std::printf("%-11s (not available)\n", qPrintable(set.name));
            continue;
        }
        // Both baselines get the samples directly, without the audio path, so they are computed
        // once per set and reused for each source and round.
        const double continuous = SpeechTestAudio::wordErrorRate(set.reference, pocketsphinxContinuous(set.audio));
        const double alone = SpeechTestAudio::wordErrorRate(set.reference, pocketsphinxAlone(set.audio));
        for (AudioSource source : {AudioSource::microphone, AudioSource::systemAudio}) {
            for (int round = 0; round < rounds; ++round) {
                const QStringList heard = throughTheChain(set, source, run++);
                const double chain = SpeechTestAudio::wordErrorRate(set.reference, heard);
                // A baseline without errors cannot be a divisor: a chain that is also perfect
                // counts as 1.0 and meets the target, any error counts as 99 and misses it.
                // Otherwise 0.22 against 0.20 gives 1.1, a miss.
                const double ratio = continuous > 0 ? chain / continuous : (chain > 0 ? 99.0 : 1.0);
                // One row above the limit settles the final verdict, whatever the later rows show.
                allMet = allMet && ratio <= 1.05;
                std::printf("%-11s %-18s %8.3f %8.3f %8.3f %7.3f\n", qPrintable(set.name), qPrintable(rawValue(source)),
                            alone, continuous, chain, ratio);
                if (qEnvironmentVariableIsSet("SPEECH_CHAIN_WER_WORDS"))
                    std::printf("    %s\n", qPrintable(heard.join(QLatin1Char(' '))));
                // Shows each row as soon as its run ends, even when the output goes to a pipe or a
                // file and is buffered.
                std::fflush(stdout);
            }
        }
    }
    QDir(germanModelDirectory()).removeRecursively();
    std::printf("alone: our recognizer layer on the samples; psc: pocketsphinx_continuous; ratio: chain / psc (target <= 1.05): %s\n",
                allMet ? "met" : "not met");
    // A missed target does not change the exit code; the verdict is only in the line printed
    // above.
    return 0;
}
