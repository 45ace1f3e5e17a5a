#pragma once

#include <functional>

// The platform's two authorization states, with the numeric orders the settings store
// and the feedback diagnostics show.
enum class AudioCaptureAuthorization { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };
enum class SpeechAuthorization { notDetermined = 0, denied = 1, restricted = 2, authorized = 3 };

// What the settings store asks of the platform about microphone and speech access.
// On Linux there is no consent prompt: microphone access is "authorized" when the sound
// server answers and offers a real input (not a monitor of an output), otherwise
// "denied"; speech recognition runs on the machine and is always authorized.
// Status calls run on the calling thread and are bounded in time. Request answers come on
// a worker thread, like the platform's own.
class PermissionProvider
{
public:
    virtual ~PermissionProvider() = default;

    virtual AudioCaptureAuthorization microphoneStatus() = 0;
    virtual void requestMicrophoneAccess(std::function<void(bool granted)> answer) = 0;
    virtual SpeechAuthorization speechStatus() = 0;
    virtual void requestSpeechAuthorization(std::function<void(SpeechAuthorization)> answer) = 0;

    // The PulseAudio-backed provider (also served by PipeWire's pulse server).
    static PermissionProvider &system();
};
