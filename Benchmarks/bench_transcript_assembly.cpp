// Transcript assembly over a three-hour meeting: ~2,000 final segments from the chunked
// recognizer, each overlapping the one before by a few words, with partial guesses between
// them. Measures one delivered segment (partial or final, alternately) through the
// manager's own callback path, at the start of the meeting and with 1,000 and 2,000
// finals already assembled.

#include "Clock.h"
#include "MeetingManager.h"
#include "RecordingComponents.h"
#include "SummaryInterfaces.h"
#include "UserDefaults.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

// Time stands still unless moved; scheduled writes never fire, so only assembly is measured.
class StillClock final : public Clock
{
public:
    TimePoint now() const override { return m_now; }
    QDateTime currentDateTime() const override { return QDateTime::currentDateTime(); }
    std::unique_ptr<Timer> schedule(Duration, std::function<void()>) override { return std::make_unique<Timer>(); }
    void advance(Duration by) { m_now += by; }

private:
    TimePoint m_now{};
};

class ChunkedRecognizer final : public ParakeetServiceInterface
{
public:
    void startRecognition() override {}
    void appendAudioBuffer(const AudioBuffer &) override {}
    void pauseRecognition() override {}
    void resumeRecognition() override {}
    void stopRecognition() override {}
};

class NullCapture final : public AudioCaptureManagerInterface
{
public:
    void startCapture() override {}
    void pauseCapture() override {}
    void resumeCapture() override {}
    void stopCapture() override {}
};

class Components final : public RecordingComponentFactory
{
public:
    std::unique_ptr<AudioCaptureManagerInterface> makeAudioCaptureManager() override
    {
        return std::make_unique<NullCapture>();
    }
    std::unique_ptr<HybridAudioCaptureManagerInterface> makeHybridAudioCaptureManager() override { return {}; }
    std::unique_ptr<AppleSpeechProServiceInterface> makeAppleSpeechProService() override { return {}; }
    std::unique_ptr<HybridSpeechServiceInterface> makeHybridSpeechService() override { return {}; }
    ParakeetServiceInterface *parakeetService() override { return &recognizer; }
    VadEnhancedParakeetServiceInterface *vadParakeetService() override { return nullptr; }
    ChunkedRecognizer recognizer;
};

class NoSummary final : public SummaryServiceInterface
{
public:
    QCoro::Task<std::optional<QString>> generateSummary(QString, QString, QString, QString, QString,
                                                        std::function<void(const QString &)>) override
    {
        co_return std::nullopt;
    }
};

class NoExport final : public SummaryExporterInterface
{
public:
    QCoro::Task<bool> exportToAppleNotes(QString, QString) override { co_return false; }
    QCoro::Task<bool> draftFollowUpEmail(QString, QString) override { co_return false; }
};

// Speech-like finals of 14 to 22 words whose first words repeat the end of the previous one.
class SpeechScript
{
public:
    SpeechScript() : m_random(1234) {}

    QString nextFinal()
    {
        static const QStringList vocabulary =
            QStringLiteral("we the budget for next quarter should include two new hires and a launch plan that "
                           "marketing reviews before june so everyone agreed to meet again on monday with numbers")
                .split(u' ');
        QStringList words = m_previousTail;
        const int fresh = 14 + int(m_random.bounded(9));
        for (int i = 0; i < fresh; ++i)
            words.append(vocabulary.at(m_random.bounded(vocabulary.size())));
        if (m_random.bounded(3) == 0)
            words.last() += u'.';
        m_previousTail = words.mid(words.size() - 3 - m_random.bounded(3));
        return words.join(u' ');
    }
    QString partialOf(const QString &final) const { return final.section(u' ', 0, 6); }

private:
    QRandomGenerator m_random;
    QStringList m_previousTail;
};

struct Meeting
{
    Meeting()
        : defaults(dir.filePath(QStringLiteral("defaults.json"))),
          manager(components, summary, exporter, defaults, clock)
    {
        manager.setSelectedEngine(TranscriptionEngine::parakeetV3);
        manager.setAudioSource(AudioSource::microphone);
        manager.startRecording();
    }
    void deliver(const QString &text, bool isFinal)
    {
        clock.advance(std::chrono::milliseconds(2700));
        components.recognizer.onTranscriptUpdate(TranscriptSegment::make(text, isFinal));
        QCoreApplication::processEvents();
    }

    QTemporaryDir dir;
    UserDefaults defaults;
    StillClock clock;
    Components components;
    NoSummary summary;
    NoExport exporter;
    MeetingManager manager;
};

void BM_DeliverSegment(benchmark::State &state)
{
    Meeting meeting;
    SpeechScript script;
    for (int64_t i = 0; i < state.range(0); ++i) {
        const QString final = script.nextFinal();
        meeting.deliver(script.partialOf(final), false);
        meeting.deliver(final, true);
    }
    QString pendingFinal = script.nextFinal();
    bool partialNext = true;
    for (auto _ : state) {
        if (partialNext) {
            meeting.deliver(script.partialOf(pendingFinal), false);
        } else {
            meeting.deliver(pendingFinal, true);
            pendingFinal = script.nextFinal();
        }
        partialNext = !partialNext;
    }
    state.counters["transcriptChars"] = double(meeting.manager.currentTranscript().size());
    state.counters["blocks"] = double(meeting.manager.finalizedBlocks().size());
}

} // namespace

// A few hundred segments per run, so the meeting does not grow noticeably while measured.
BENCHMARK(BM_DeliverSegment)->Arg(0)->Arg(1000)->Arg(2000)->Iterations(400)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
