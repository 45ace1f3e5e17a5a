#include "PulseMicrophoneInput.h"

#include "PulseAudio.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <mutex>
#include <thread>

namespace {

// What the input and its restart workers share; a worker keeps it alive after the input is
// gone, and then only tears down what it made.
struct Shared
{
    std::mutex mutex; // guards everything below but the handler
    std::shared_ptr<PulseAudio::Context> context;
    QString connectError;
    std::shared_ptr<PulseAudio::RecordStream> stream;
    quint64 generation = 0; // bumped by every start, stop and restart: older work is discarded
    bool closed = false;

    std::mutex handlerMutex;
    std::function<void()> onDeviceChange;

    // Any thread.
    void notifyDeviceChange()
    {
        std::lock_guard lock(handlerMutex);
        if (onDeviceChange)
            onDeviceChange();
    }

    // Without the lock: may wait for the server. Returns a connected context or null.
    static std::shared_ptr<PulseAudio::Context> connectWatched(const std::shared_ptr<Shared> &self, QString *error)
    {
        auto connection = PulseAudio::Context::connect();
        if (!connection.context) {
            *error = connection.errorText;
            return nullptr;
        }
        // Main-loop thread. Only a new default input or a lost server is a device change: an
        // output coming or going adds or removes a monitor source, which records nothing
        // here, and the removal of the recorded input ends its stream, which says so itself.
        std::weak_ptr<Shared> weak = self;
        connection.context->setDeviceEventHandler([weak](PulseAudio::DeviceEvent event) {
            using E = PulseAudio::DeviceEvent;
            if (event == E::defaultSourceChanged || event == E::connectionLost)
                if (const auto shared = weak.lock())
                    shared->notifyDeviceChange();
        });
        return connection.context;
    }
};

// The default source of the PulseAudio server, recorded at 16 kHz mono float. The server
// converts from the device's own format; a default source that is only the monitor of an
// output is no microphone.
class PulseMicrophoneInput : public MicrophoneInput
{
public:
    ~PulseMicrophoneInput() override
    {
        setDeviceChangeHandler(nullptr);
        std::shared_ptr<PulseAudio::Context> context;
        std::shared_ptr<PulseAudio::RecordStream> stream;
        {
            std::lock_guard lock(m_shared->mutex);
            m_shared->closed = true;
            ++m_shared->generation;
            stream = std::move(m_shared->stream);
            context = std::move(m_shared->context);
        }
        if (stream)
            stream->stop();
        if (context)
            context->setDeviceEventHandler(nullptr);
    }

    bool hasInputDevice() override
    {
        const auto context = ensureContext();
        return context && context->defaultMicrophone().has_value();
    }

    double sampleRate() const override { return PulseAudio::kSampleRate; }

    std::optional<QString> start(SamplesHandler onSamples, bool paused) override
    {
        stop();
        quint64 generation = 0;
        {
            std::lock_guard lock(m_shared->mutex);
            generation = m_shared->generation;
        }
        const auto context = ensureContext();
        if (!context) {
            std::lock_guard lock(m_shared->mutex);
            return m_shared->connectError;
        }
        std::shared_ptr<PulseAudio::RecordStream> stream;
        if (auto failure = startOn(context, std::move(onSamples), paused, m_shared, generation, &stream))
            return failure;
        std::lock_guard lock(m_shared->mutex);
        m_shared->stream = std::move(stream);
        return std::nullopt;
    }

    void setPaused(bool paused) override
    {
        std::shared_ptr<PulseAudio::RecordStream> stream;
        {
            std::lock_guard lock(m_shared->mutex);
            stream = m_shared->stream;
        }
        if (stream)
            stream->setCorked(paused);
    }

    void stop() override
    {
        std::shared_ptr<PulseAudio::RecordStream> stream;
        {
            std::lock_guard lock(m_shared->mutex);
            ++m_shared->generation;
            stream = std::move(m_shared->stream);
        }
        if (stream)
            stream->stop();
    }

    void setDeviceChangeHandler(std::function<void()> handler) override
    {
        std::lock_guard lock(m_shared->handlerMutex);
        m_shared->onDeviceChange = std::move(handler);
    }

    // Connecting, asking for the default input and starting the stream wait for the server:
    // done on a worker, so that a stalled sound server never holds up the window.
    void restart(SamplesHandler onSamples, bool paused, QObject *context,
                 std::function<void(const RestartOutcome &)> done) override
    {
        stop();
        quint64 generation = 0;
        std::shared_ptr<PulseAudio::Context> current;
        {
            std::lock_guard lock(m_shared->mutex);
            generation = ++m_shared->generation;
            current = m_shared->context;
        }
        QPointer<QObject> receiver(context);
        std::thread([shared = m_shared, generation, current, onSamples = std::move(onSamples), paused, receiver,
                     done = std::move(done)]() mutable {
            RestartOutcome outcome;
            std::shared_ptr<PulseAudio::Context> context = current;
            bool madeContext = false;
            if (!context || !context->isConnected()) {
                QString error;
                context = Shared::connectWatched(shared, &error);
                madeContext = true;
                if (!context) {
                    outcome.hasDevice = false;
                    std::lock_guard lock(shared->mutex);
                    shared->connectError = error;
                }
            }
            std::shared_ptr<PulseAudio::RecordStream> stream;
            if (context) {
                outcome.hasDevice = context->defaultMicrophone().has_value();
                if (outcome.hasDevice)
                    outcome.failure = startOn(context, std::move(onSamples), paused, shared, generation, &stream);
            }
            bool current = false;
            std::shared_ptr<PulseAudio::Context> replaced;
            {
                std::lock_guard lock(shared->mutex);
                current = !shared->closed && shared->generation == generation;
                if (current) {
                    if (madeContext && context)
                        replaced = std::exchange(shared->context, context);
                    shared->stream = stream;
                }
            }
            // Outside the lock: a context's handler is changed under its main-loop lock, which
            // a delivery holds while it takes ours.
            if (replaced)
                replaced->setDeviceEventHandler(nullptr);
            if (!current) {
                if (stream)
                    stream->stop();
                if (madeContext && context)
                    context->setDeviceEventHandler(nullptr);
                return;
            }
            QMetaObject::invokeMethod(
                receiver.data(),
                [receiver, done = std::move(done), outcome] {
                    if (receiver)
                        done(outcome);
                },
                Qt::QueuedConnection);
        }).detach();
    }

private:
    static std::optional<QString> startOn(const std::shared_ptr<PulseAudio::Context> &context, SamplesHandler onSamples,
                                          bool paused, const std::shared_ptr<Shared> &shared, quint64 generation,
                                          std::shared_ptr<PulseAudio::RecordStream> *out)
    {
        // Samples reach the owner only while this start is the current one: once stop() (or
        // the destructor) has returned, none arrives, also from a restart still under way.
        auto deliver = [shared, generation, onSamples = std::move(onSamples)](const float *samples, qsizetype count) {
            std::lock_guard lock(shared->mutex);
            if (!shared->closed && shared->generation == generation && onSamples)
                onSamples(samples, count);
        };
        const auto source = context->defaultMicrophone();
        if (!source)
            return QStringLiteral("No microphone is available");
        auto stream = std::make_shared<PulseAudio::RecordStream>(context);
        // The stream ends by itself when its source goes away: the device changed.
        std::weak_ptr<Shared> weak = shared;
        auto onEnded = [weak](const QString &) {
            if (const auto s = weak.lock())
                s->notifyDeviceChange();
        };
        if (auto failure = stream->start(*source, std::move(deliver), onEnded, paused))
            return failure;
        *out = std::move(stream);
        return std::nullopt;
    }

    std::shared_ptr<PulseAudio::Context> ensureContext()
    {
        {
            std::lock_guard lock(m_shared->mutex);
            if (m_shared->context && m_shared->context->isConnected())
                return m_shared->context;
        }
        QString error;
        auto context = Shared::connectWatched(m_shared, &error);
        std::shared_ptr<PulseAudio::Context> replaced;
        {
            std::lock_guard lock(m_shared->mutex);
            replaced = std::exchange(m_shared->context, context);
            if (!context)
                m_shared->connectError = error;
        }
        if (replaced)
            replaced->setDeviceEventHandler(nullptr);
        return context;
    }

    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

} // namespace

std::unique_ptr<MicrophoneInput> makePulseMicrophoneInput()
{
    return std::make_unique<PulseMicrophoneInput>();
}
