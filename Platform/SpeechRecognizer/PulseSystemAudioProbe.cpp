#include "PulseSystemAudioProbe.h"

#include "PulseAudio.h"

#include <QtConcurrent/QtConcurrentRun>

QFuture<bool> probePulseSystemAudio()
{
    // Connecting may block for a moment: off the GUI thread.
    return QtConcurrent::run([] {
        const auto connection = PulseAudio::Context::connect();
        return connection.context && connection.context->defaultOutputMonitor().has_value();
    });
}
