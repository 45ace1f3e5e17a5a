#pragma once

#include <QString>

class QObject;

#include <functional>
#include <memory>
#include <optional>

// The microphone as the platform recognizer service uses it: the default input, recorded at
// 16 kHz mono float. One object per service start; start() may be called again after stop()
// (device recovery).
class MicrophoneInput
{
public:
    // Samples on the capture thread; the pointer is valid only during the call.
    using SamplesHandler = std::function<void(const float *samples, qsizetype count)>;

    virtual ~MicrophoneInput() = default;

    // Whether a usable input device exists now.
    virtual bool hasInputDevice() = 0;
    // The rate the samples arrive at.
    virtual double sampleRate() const = 0;
    // nullopt on success, else the failure's text. When paused, nothing is delivered until
    // setPaused(false).
    virtual std::optional<QString> start(SamplesHandler onSamples, bool paused) = 0;
    virtual void setPaused(bool paused) = 0;
    // No sample handler runs once this returns.
    virtual void stop() = 0;

    // Called on any thread when the input device changed, appeared or went away (also when
    // the stream ended by itself). No old handler runs once this returns; empty removes it.
    virtual void setDeviceChangeHandler(std::function<void()> handler) = 0;

    // Called on any thread with true when the sound server went away (the input keeps trying
    // to reach it and reopens the default input by itself), and with false once samples flow
    // again (or, while paused, once the input is open again). No old handler runs once this
    // returns; empty removes it. An input without a server to lose never calls it.
    virtual void setInterruptionHandler(std::function<void(bool lost)> handler) { (void)handler; }

    struct RestartOutcome
    {
        bool hasDevice = true;
        std::optional<QString> failure; // when the start failed
    };
    // After a device change: stops, then starts on the input that is the default now, and
    // calls `done` on the thread of `context` (not at all once it is gone). Here it happens at
    // once; an input whose start waits for a server does the waiting off the calling thread.
    virtual void restart(SamplesHandler onSamples, bool paused, QObject *context,
                         std::function<void(const RestartOutcome &)> done)
    {
        (void)context;
        stop();
        RestartOutcome outcome;
        outcome.hasDevice = hasInputDevice();
        if (outcome.hasDevice)
            outcome.failure = start(std::move(onSamples), paused);
        done(outcome);
    }
};

using MicrophoneInputFactory = std::function<std::unique_ptr<MicrophoneInput>()>;
