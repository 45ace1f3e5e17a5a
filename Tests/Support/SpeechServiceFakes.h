/*
 * Lets a test drive speech services by hand and without waiting. The services receive fake objects
 * from factories; the fakes record the calls made on them in state the test holds, and the test
 * pushes results, samples or errors back through the handlers kept there. Those handlers run
 * directly inside the test's call. Timers and recognizers hold raw pointers to their clock or
 * factory, which must therefore outlive them, while microphones and captures share ownership of
 * their state.
 */
#pragma once

#include "MicrophoneInput.h"
#include "OneShotTimer.h"
#include "RecordingComponents.h"
#include "SpeechRecognizer.h"

#include <QList>
#include <QStringList>

#include <memory>

// Scripted stand-ins for the recognizer services' dependencies: a recognizer whose results
// the test sends, timers on a hand-driven clock, a microphone and a combined capture.

class ManualClock
{
public:
    // Shared by a timer and the clock's list. A restart overwrites the due time and callback in
    // place, so one timer has at most one pending deadline.
    struct Entry
    {
        qint64 due = 0;
        bool active = false;
        std::function<void()> onFire;
    };
    qint64 now = 0;
    QList<std::shared_ptr<Entry>> timers;

    // Fires everything due up to and including the end, with restarts counted. From 0, a 100 ms
    // timer that restarts itself fires at 100 and 200 during advance(250), and the clock ends at
    // 250.
    void advance(qint64 ms)
    {
        const qint64 end = now + ms;
        for (;;) {
            std::shared_ptr<Entry> next;
            // The strict comparison leaves ties to the timer made first. The search starts afresh
            // after each callback, since that may have started, stopped or added timers.
            for (const auto &t : timers)
                if (t->active && t->due <= end && (!next || t->due < next->due))
                    next = t;
            if (!next)
                break;
            // Both are set before the callback: a restart inside it counts from the due time, and
            // its active flag is not cleared afterwards.
            now = next->due;
            next->active = false;
            // A copy: the callback may start its timer again.
            const auto fire = next->onFire;
            fire();
        }
        now = end;
    }

    OneShotTimerFactory factory()
    {
        return [this] {
            class Timer : public OneShotTimer
            {
            public:
                Timer(ManualClock *clock, std::shared_ptr<Entry> entry) : m_clock(clock), m_entry(std::move(entry)) {}
                void start(std::chrono::milliseconds interval, std::function<void()> onFire) override
                {
                    m_entry->due = m_clock->now + interval.count();
                    m_entry->active = true;
                    m_entry->onFire = std::move(onFire);
                }
                void stop() override { m_entry->active = false; }
                bool isActive() const override { return m_entry->active; }

            private:
                ManualClock *m_clock;
                std::shared_ptr<Entry> m_entry;
            };
            auto entry = std::make_shared<Entry>();
            // Listed while still inactive, so advance() skips it until start() is called.
            timers << entry;
            return std::unique_ptr<OneShotTimer>(new Timer(this, entry));
        };
    }
};

// Holds the request and handler of one recognition, so a test can inspect the request and report
// at a moment of its choosing. Each report passes either a result or an error, with the other left
// empty.
struct ScriptedTask : SpeechRecognitionTask
{
    std::shared_ptr<SpeechAudioBufferRecognitionRequest> request;
    SpeechRecognizer::ResultHandler handler;
    bool cancelled = false;
    void cancel() override { cancelled = true; }

    // Reports even after cancel(): the services must tell stale reports apart themselves.
    void partial(const QStringList &words) { handler(SpeechRecognitionResult{words, false}, std::nullopt); }
    void final(const QStringList &words) { handler(SpeechRecognitionResult{words, true}, std::nullopt); }
    void error(SpeechRecognitionError::Code code, const QString &text = QStringLiteral("failure"))
    {
        handler(std::nullopt, SpeechRecognitionError{code, text});
    }
};

struct ScriptedRecognizerFactory : SpeechRecognizerFactory
{
    QStringList availableLocales{QStringLiteral("de-DE"), QStringLiteral("en-US")};
    QStringList madeLocales;
    // Every task started, oldest first. The list shares ownership, so a test can still report
    // through a task that the service has let go of.
    QList<std::shared_ptr<ScriptedTask>> tasks;
    // Audio the scripted recognizers report as not decoded yet, and as decoded so far (none
    // told: they cannot tell).
    std::size_t undecodedSamples = 0;
    std::optional<std::uint64_t> decodedSamples;
    bool inUtterance = false;
    int liveRecognizers = 0; // made and not yet destroyed

    // The latest task, or null before the first one is started.
    std::shared_ptr<ScriptedTask> current() const { return tasks.isEmpty() ? nullptr : tasks.last(); }

    std::unique_ptr<SpeechRecognizer> makeRecognizer(const QString &locale) override
    {
        // Recorded even for a locale that is not available; the recognizer is made all the same
        // and says so through isAvailable().
        madeLocales << locale;
        // Reads its answers from the factory at each call, so a change made by the test also
        // reaches recognizers that already exist.
        class Recognizer : public SpeechRecognizer
        {
        public:
            Recognizer(ScriptedRecognizerFactory *f, QString locale) : m_f(f), m_locale(std::move(locale))
            {
                ++m_f->liveRecognizers;
            }
            ~Recognizer() override { --m_f->liveRecognizers; }
            QString localeIdentifier() const override { return m_locale; }
            bool isAvailable() const override { return m_f->availableLocales.contains(m_locale); }
            std::size_t undecodedSamples() const override { return m_f->undecodedSamples; }
            std::optional<std::uint64_t> decodedSamples() const override { return m_f->decodedSamples; }
            bool isInUtterance() const override { return m_f->inUtterance; }
            QString unavailableReason() const override
            {
                return isAvailable() ? QString() : QStringLiteral("No speech model is installed for ") + m_locale;
            }
            // The QObject argument is ignored: the handler runs on whichever thread calls the
            // task's report methods.
            std::shared_ptr<SpeechRecognitionTask> recognitionTask(std::shared_ptr<SpeechAudioBufferRecognitionRequest> request,
                                                                   QObject *, ResultHandler handler) override
            {
                auto task = std::make_shared<ScriptedTask>();
                task->request = std::move(request);
                task->handler = std::move(handler);
                m_f->tasks << task;
                return task;
            }

        private:
            ScriptedRecognizerFactory *m_f;
            QString m_locale;
        };
        return std::make_unique<Recognizer>(this, locale);
    }
};

struct FakeMicrophoneState
{
    bool hasDevice = true;
    // When set, start() returns this text and leaves the handler and the running and paused flags
    // as they were.
    std::optional<QString> startFailure;
    int starts = 0;
    bool running = false;
    bool paused = false;
    MicrophoneInput::SamplesHandler handler;
    MicrophoneInput *input = nullptr;
    std::function<void()> deviceHandler;

    // Samples are dropped, not queued, while the microphone is stopped or paused.
    void feed(const QList<float> &samples)
    {
        if (running && !paused && handler)
            handler(samples.constData(), samples.size());
    }
    // Does not depend on running: the device handler is kept apart from the samples handler and
    // survives stop().
    void deviceChange()
    {
        if (deviceHandler)
            deviceHandler();
    }
};

// The returned factory holds the state too, so every microphone it makes reports into the same
// object, and counts carry on across them.
inline MicrophoneInputFactory fakeMicrophone(std::shared_ptr<FakeMicrophoneState> state)
{
    return [state] {
        class Mic : public MicrophoneInput
        {
        public:
            explicit Mic(std::shared_ptr<FakeMicrophoneState> s) : m_s(std::move(s)) { m_s->input = this; }
            ~Mic() override { m_s->input = nullptr; }
            bool hasInputDevice() override { return m_s->hasDevice; }
            double sampleRate() const override { return 16000.0; }
            std::optional<QString> start(SamplesHandler onSamples, bool paused) override
            {
                // Counted before the failure check, so refused attempts show up as well.
                ++m_s->starts;
                if (m_s->startFailure)
                    return m_s->startFailure;
                m_s->handler = std::move(onSamples);
                m_s->running = true;
                // A start may already be paused; feed() then delivers nothing until
                // setPaused(false).
                m_s->paused = paused;
                return std::nullopt;
            }
            void setPaused(bool paused) override { m_s->paused = paused; }
            void setDeviceChangeHandler(std::function<void()> handler) override { m_s->deviceHandler = std::move(handler); }
            void stop() override
            {
                m_s->running = false;
                // Dropping the handler also releases whatever it captured. Another start()
                // installs a new one.
                m_s->handler = nullptr;
            }

        private:
            std::shared_ptr<FakeMicrophoneState> m_s;
        };
        return std::unique_ptr<MicrophoneInput>(new Mic(state));
    };
}

struct FakeCaptureState
{
    // One entry per startCapture() call, in order, so a restart with the same source appears
    // twice.
    QList<AudioSource> starts;
    bool running = false;
    bool paused = false;
    HybridAudioCaptureManagerInterface *capture = nullptr;

    // The paused flag is deliberately not checked, so receivers have to cope with buffers that
    // arrive during a pause. Nothing is delivered once the capture is stopped or destroyed.
    void feed(const AudioBuffer &buffer)
    {
        if (capture && running && capture->onAudioBuffer)
            capture->onAudioBuffer(buffer);
    }
    // Needs no running capture, so an error can also be reported before the start or after a stop.
    // The running flag stays unchanged.
    void fail(const QString &sentence)
    {
        if (capture && capture->onCaptureError)
            capture->onCaptureError(sentence);
    }
};

inline std::function<std::unique_ptr<HybridAudioCaptureManagerInterface>()> fakeCapture(std::shared_ptr<FakeCaptureState> state)
{
    return [state] {
        class Capture : public HybridAudioCaptureManagerInterface
        {
        public:
            // Publishes the object so that feed() and fail() can reach the callbacks its owner
            // sets on it; the destructor withdraws it.
            explicit Capture(std::shared_ptr<FakeCaptureState> s) : m_s(std::move(s)) { m_s->capture = this; }
            ~Capture() override { m_s->capture = nullptr; }
            void startCapture(AudioSource source) override
            {
                m_s->starts << source;
                m_s->running = true;
            }
            // Like the real capture, a paused capture still has buffers in flight.
            void pauseCapture() override { m_s->paused = true; }
            void resumeCapture() override { m_s->paused = false; }
            void stopCapture() override { m_s->running = false; }

        private:
            std::shared_ptr<FakeCaptureState> m_s;
        };
        return std::unique_ptr<HybridAudioCaptureManagerInterface>(new Capture(state));
    };
}
