#pragma once

#include "RecordingComponents.h"

// A microphone that hears nothing by itself: its test hands the audio to onAudioBuffer.
class HeldMicrophone final : public AudioCaptureManagerInterface
{
public:
    void startCapture() override {}
    void pauseCapture() override {}
    void resumeCapture() override {}
    void stopCapture() override {}
};
