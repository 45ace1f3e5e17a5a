#include "PulseMicrophoneInput.h"

#include "PulseAudio.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// What the input and its restart workers share; a worker keeps it alive after the input is
// gone, and then only tears down what it made.
struct Shared
{
    std::function<PulseAudio::Connection()> connector; // set at construction
    std::mutex mutex;                                  // guards everything below but the handler
    std::shared_ptr<PulseAudio::Context> context;
    QString connectError;
    std::shared_ptr<PulseAudio::RecordStream> stream;
    quint64 generation = 0; // bumped by every start, stop and restart: older work is discarded
    bool closed = false;
    // What a reconnect reopens the input with: the handler and pause of the current start.
    MicrophoneInput::SamplesHandler onSamples;
    bool paused = false;
    bool reconnecting = false;
    std::condition_variable wake; // a stop or the close ends a reconnect's wait
    // Set when the server went away; the first samples of the reopened input take it.
    std::atomic<bool> awaitingFlow{false};

    std::mutex handlerMutex; // taken after `mutex` when both are held
    std::function<void()> onDeviceChange;
    std::function<void(bool)> onInterruption;

    void notifyInterruption(bool lost)
    {
        std::lock_guard lock(handlerMutex);
        if (onInterruption)
            onInterruption(lost);
    }

    // On the main-loop thread of the lost connection: the waiting happens on a thread of its own.
    static void connectionLost(const std::shared_ptr<Shared> &self)
    {
        quint64 at = 0;
        {
            std::lock_guard lock(self->mutex);
            if (self->closed || self->reconnecting)
                return;
            self->reconnecting = true;
            at = self->generation;
        }
        std::thread([self, at] { reconnect(self, at); }).detach();
    }

    // Tries after 0.25, 0.5, 1, 2 s and then every 2 s until the server answers and the default
    // input is open; gives up as soon as the input is stopped, restarted or destroyed.
    static void reconnect(const std::shared_ptr<Shared> &self, quint64 at);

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
        auto connection = self->connector ? self->connector() : PulseAudio::Context::connect();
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
            const auto shared = weak.lock();
            if (!shared)
                return;
            if (event == E::connectionLost)
                connectionLost(shared);
            else if (event == E::defaultSourceChanged)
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
    explicit PulseMicrophoneInput(std::function<PulseAudio::Connection()> connector)
    {
        m_shared->connector = std::move(connector);
    }
    ~PulseMicrophoneInput() override
    {
        setDeviceChangeHandler(nullptr);
        setInterruptionHandler(nullptr);
        std::shared_ptr<PulseAudio::Context> context;
        std::shared_ptr<PulseAudio::RecordStream> stream;
        {
            std::lock_guard lock(m_shared->mutex);
            m_shared->closed = true;
            ++m_shared->generation;
            stream = std::move(m_shared->stream);
            context = std::move(m_shared->context);
        }
        m_shared->wake.notify_all();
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
            m_shared->onSamples = onSamples;
            m_shared->paused = paused;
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
            m_shared->paused = paused;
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
        m_shared->wake.notify_all();
        if (stream)
            stream->stop();
    }

    void setInterruptionHandler(std::function<void(bool lost)> handler) override
    {
        std::lock_guard lock(m_shared->handlerMutex);
        m_shared->onInterruption = std::move(handler);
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
            m_shared->onSamples = onSamples;
            m_shared->paused = paused;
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

    static std::optional<QString> startOn(const std::shared_ptr<PulseAudio::Context> &context, SamplesHandler onSamples,
                                          bool paused, const std::shared_ptr<Shared> &shared, quint64 generation,
                                          std::shared_ptr<PulseAudio::RecordStream> *out)
    {
        // Samples reach the owner only while this start is the current one: once stop() (or
        // the destructor) has returned, none arrives, also from a restart still under way.
        auto deliver = [shared, generation, onSamples = std::move(onSamples)](const float *samples, qsizetype count) {
            std::lock_guard lock(shared->mutex);
            if (shared->closed || shared->generation != generation)
                return;
            if (onSamples)
                onSamples(samples, count);
            if (count > 0 && shared->awaitingFlow.load(std::memory_order_relaxed)
                && shared->awaitingFlow.exchange(false))
                shared->notifyInterruption(false);
        };
        const auto source = context->defaultMicrophone();
        if (!source)
            return QStringLiteral("No microphone is available");
        auto stream = std::make_shared<PulseAudio::RecordStream>(context);
        // The stream ends by itself when its source goes away: the device changed. When the
        // whole server went away, its connection says so and the reconnect takes over.
        std::weak_ptr<Shared> weak = shared;
        std::weak_ptr<PulseAudio::Context> connection = context;
        auto onEnded = [weak, connection](const QString &) {
            const auto s = weak.lock();
            const auto c = connection.lock();
            if (s && c && c->isConnected())
                s->notifyDeviceChange();
        };
        if (auto failure = stream->start(*source, std::move(deliver), onEnded, paused))
            return failure;
        *out = std::move(stream);
        return std::nullopt;
    }

private:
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

void Shared::reconnect(const std::shared_ptr<Shared> &self, quint64 at)
{
    std::shared_ptr<PulseAudio::RecordStream> lostStream;
    std::shared_ptr<PulseAudio::Context> lostContext;
    {
        std::lock_guard lock(self->mutex);
        if (self->generation == at) {
            lostStream = std::move(self->stream);
            lostContext = std::move(self->context);
        }
    }
    if (lostStream)
        lostStream->stop();
    // After the old stream stopped: only samples of a stream opened from now on take it.
    self->awaitingFlow = true;
    if (lostContext)
        lostContext->setDeviceEventHandler(nullptr);
    lostContext.reset(); // here, never on its own main-loop thread
    self->notifyInterruption(true);

    const auto stillWanted = [&] { return !self->closed && self->generation == at; };
    for (int attempt = 0;; ++attempt) {
        MicrophoneInput::SamplesHandler onSamples;
        bool paused = false;
        {
            std::unique_lock lock(self->mutex);
            self->wake.wait_for(lock, std::chrono::milliseconds(PulseAudio::reconnectDelayMs(attempt)),
                                [&] { return !stillWanted(); });
            if (!stillWanted()) {
                self->reconnecting = false;
                return;
            }
            onSamples = self->onSamples;
            paused = self->paused;
        }
        QString error;
        auto context = connectWatched(self, &error);
        std::shared_ptr<PulseAudio::RecordStream> stream;
        if (context) {
            const auto failure = PulseMicrophoneInput::startOn(context, std::move(onSamples), paused, self, at,
                                                               &stream);
            if (failure)
                error = *failure;
        }
        bool installed = false;
        bool wanted = false;
        {
            std::lock_guard lock(self->mutex);
            wanted = stillWanted();
            // A server lost again since this attempt connected told connectionLost, which left
            // it to us: the stream must not be taken over. Lost later, connectionLost finds no
            // reconnect under way and starts one.
            if (stream && wanted && context->isConnected()) {
                self->context = context;
                self->stream = stream;
                installed = true;
                // A pause set meanwhile holds for the new stream too.
                paused = self->paused;
                if (paused && self->awaitingFlow.exchange(false))
                    self->notifyInterruption(false);
            }
            if (installed || !wanted)
                self->reconnecting = false;
        }
        if (installed) {
            stream->setCorked(paused);
            return;
        }
        if (stream)
            stream->stop();
        // Its first samples may have told the owner that audio flows again: it does not.
        if (stream && wanted && !self->awaitingFlow.exchange(true))
            self->notifyInterruption(true);
        if (context)
            context->setDeviceEventHandler(nullptr);
        context.reset();
        if (!wanted)
            return;
        (void)error; // not back yet: the next wait follows
    }
}

} // namespace

std::unique_ptr<MicrophoneInput> makePulseMicrophoneInput()
{
    return makePulseMicrophoneInputWith({});
}

std::unique_ptr<MicrophoneInput> makePulseMicrophoneInputWith(std::function<PulseAudio::Connection()> connector)
{
    return std::make_unique<PulseMicrophoneInput>(std::move(connector));
}
