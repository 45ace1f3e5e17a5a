#include "PulseMicrophoneInput.h"

namespace {

// Stands in until the PulseAudio client layer is linked here.
class UnavailableMicrophoneInput : public MicrophoneInput
{
public:
    bool hasInputDevice() override { return false; }
    double sampleRate() const override { return 16000.0; }
    std::optional<QString> start(SamplesHandler, bool) override { return QStringLiteral("Audio capture is not available"); }
    void setPaused(bool) override {}
    void stop() override {}
};

} // namespace

std::unique_ptr<MicrophoneInput> makePulseMicrophoneInput()
{
    return std::make_unique<UnavailableMicrophoneInput>();
}
