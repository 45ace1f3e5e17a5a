#pragma once

#include "MicrophoneInput.h"

// The default PulseAudio input at 16 kHz mono float.
std::unique_ptr<MicrophoneInput> makePulseMicrophoneInput();
