#include "PulseMicrophoneInput.h"

#include "PulseAudio.h"

#include <mutex>

namespace {

// The default source of the PulseAudio server, recorded at 16 kHz mono float. The server
// converts from the device's own format; a default source that is only the monitor of an
// output is no microphone.
class PulseMicrophoneInput : public MicrophoneInput
{
public:
    ~PulseMicrophoneInput() override
    {
        setDeviceChangeHandler(nullptr);
        stop();
        if (m_context)
            m_context->setDeviceEventHandler(nullptr);
    }

    bool hasInputDevice() override { return ensureContext() && m_context->defaultMicrophone().has_value(); }

    double sampleRate() const override { return PulseAudio::kSampleRate; }

    std::optional<QString> start(SamplesHandler onSamples, bool paused) override
    {
        stop();
        if (!ensureContext())
            return m_connectError;
        const auto source = m_context->defaultMicrophone();
        if (!source)
            return QStringLiteral("No microphone is available");
        auto stream = std::make_unique<PulseAudio::RecordStream>(m_context);
        // The stream ends by itself when its source goes away: the device changed.
        auto onEnded = [this](const QString &) { notifyDeviceChange(); };
        if (auto failure = stream->start(*source, std::move(onSamples), onEnded, paused))
            return failure;
        m_stream = std::move(stream);
        return std::nullopt;
    }

    void setPaused(bool paused) override
    {
        if (m_stream)
            m_stream->setCorked(paused);
    }

    void stop() override
    {
        if (m_stream) {
            m_stream->stop();
            m_stream.reset();
        }
    }

    void setDeviceChangeHandler(std::function<void()> handler) override
    {
        std::lock_guard lock(m_handlerMutex);
        m_onDeviceChange = std::move(handler);
    }

private:
    bool ensureContext()
    {
        if (m_context && m_context->isConnected())
            return true;
        if (m_context)
            m_context->setDeviceEventHandler(nullptr);
        auto connection = PulseAudio::Context::connect();
        m_context = connection.context;
        if (!m_context) {
            m_connectError = connection.errorText;
            return false;
        }
        // Main-loop thread. Only a new default input or a lost server is a device change: an
        // output coming or going adds or removes a monitor source, which records nothing
        // here, and the removal of the recorded input ends its stream, which says so itself.
        m_context->setDeviceEventHandler([this](PulseAudio::DeviceEvent event) {
            using E = PulseAudio::DeviceEvent;
            if (event == E::defaultSourceChanged || event == E::connectionLost)
                notifyDeviceChange();
        });
        return true;
    }

    // Any thread.
    void notifyDeviceChange()
    {
        std::lock_guard lock(m_handlerMutex);
        if (m_onDeviceChange)
            m_onDeviceChange();
    }

    std::shared_ptr<PulseAudio::Context> m_context;
    QString m_connectError;
    std::unique_ptr<PulseAudio::RecordStream> m_stream;
    std::mutex m_handlerMutex;
    std::function<void()> m_onDeviceChange;
};

} // namespace

std::unique_ptr<MicrophoneInput> makePulseMicrophoneInput()
{
    return std::make_unique<PulseMicrophoneInput>();
}
