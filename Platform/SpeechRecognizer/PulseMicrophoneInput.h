#pragma once

#include "MicrophoneInput.h"
#include "PulseAudio.h"

// The default PulseAudio input at 16 kHz mono float.
std::unique_ptr<MicrophoneInput> makePulseMicrophoneInput();
// The same over connections the given function makes; tests hand in their own.
std::unique_ptr<MicrophoneInput> makePulseMicrophoneInputWith(std::function<PulseAudio::Connection()> connector);
