#pragma once

#include "PulseAudio.h"

#include <functional>
#include <memory>

// The step both captures take after a device change, on a worker thread (it waits for the
// server): connect again when the connection is gone, and move the microphone stream to the
// default input unless it already records it.
struct MicrophoneRecovery
{
    using Connector = std::function<PulseAudio::Connection()>;

    // In: the connection and the stream of the moment, and how a new stream starts.
    std::shared_ptr<PulseAudio::Context> context;
    std::shared_ptr<PulseAudio::RecordStream> previous;
    bool startPaused = false;

    // Out.
    bool madeContext = false; // `context` is a new connection
    bool unchanged = false;   // the stream already records the default input
    bool noMicrophone = false;
    QString failure; // the connection's or the stream's, when neither of the above
    std::shared_ptr<PulseAudio::RecordStream> stream;

    void run(const Connector &connector, PulseAudio::RecordStream::SamplesHandler onSamples,
             PulseAudio::RecordStream::EndedHandler onEnded);
};
