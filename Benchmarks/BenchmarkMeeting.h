#pragma once

// A meeting manager recording through a recognizer that the benchmark feeds directly, with
// time standing still, so that only the handling of each delivered segment is measured.

#include "Clock.h"
#include "HeldMicrophone.h"
#include "MeetingManager.h"
#include "RecordingComponents.h"
#include "UnavailableComponents.h"
#include "UserDefaults.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QStringList>
#include <QTemporaryDir>

namespace BenchmarkMeeting {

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

// A microphone that stays silent and the app's idle recognizer, whose results the benchmark
// sends itself.
class Components final : public RecordingComponentFactory
{
public:
    std::unique_ptr<AudioCaptureManagerInterface> makeAudioCaptureManager() override
    {
        return std::make_unique<HeldMicrophone>();
    }
    std::unique_ptr<HybridAudioCaptureManagerInterface> makeHybridAudioCaptureManager() override { return {}; }
    std::unique_ptr<AppleSpeechProServiceInterface> makeAppleSpeechProService() override { return {}; }
    std::unique_ptr<HybridSpeechServiceInterface> makeHybridSpeechService() override { return {}; }
    ParakeetServiceInterface *parakeetService() override { return unavailable.parakeetService(); }
    VadEnhancedParakeetServiceInterface *vadParakeetService() override { return nullptr; }

private:
    UnavailableRecordingComponents unavailable;
};

struct Meeting
{
    Meeting()
        : defaults(dir.filePath(QStringLiteral("defaults.json")))
        , manager(components, summary, summary, defaults, clock)
    {
        manager.setSelectedEngine(TranscriptionEngine::parakeetV3);
        manager.setAudioSource(AudioSource::microphone);
        manager.startRecording();
    }
    void deliver(const QString &text, bool isFinal)
    {
        clock.advance(std::chrono::milliseconds(2700));
        components.parakeetService()->onTranscriptUpdate(TranscriptSegment::make(text, isFinal));
        QCoreApplication::processEvents();
    }

    QTemporaryDir dir;
    UserDefaults defaults;
    StillClock clock;
    Components components;
    UnavailableSummaryService summary;
    MeetingManager manager;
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

} // namespace BenchmarkMeeting
