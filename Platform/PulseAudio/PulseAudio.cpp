#include "PulseAudio.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/rtclock.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <pulse/stream.h>

#include <algorithm>
#include <cassert>
#include <tuple>
#include <utility>

namespace PulseAudio {

namespace {

// Holds the main-loop lock unless already on the main-loop thread, where it is held.
class MainloopLocker
{
public:
    explicit MainloopLocker(pa_threaded_mainloop *loop)
        : m_loop(loop)
        , m_locked(loop && !pa_threaded_mainloop_in_thread(loop))
    {
        if (m_locked)
            pa_threaded_mainloop_lock(m_loop);
    }
    ~MainloopLocker()
    {
        if (m_locked)
            pa_threaded_mainloop_unlock(m_loop);
    }
    MainloopLocker(const MainloopLocker &) = delete;
    MainloopLocker &operator=(const MainloopLocker &) = delete;

private:
    pa_threaded_mainloop *m_loop;
    bool m_locked;
};

// PipeWire's pulse server does not always announce a new default to every client: on a busy
// machine one was seen still untold 40 s after the default output changed. The defaults are
// therefore also asked for once a second, and a change found so counts as an announced one.
constexpr pa_usec_t kDefaultsCheckUsec = 1000 * 1000;

// 40 ms fragments: below one 50 ms flush interval, so the two sources of a mix arrive in
// step, with few wake-ups.
constexpr uint32_t kFragmentBytes = 640 * sizeof(float);

} // namespace

QString errorText(int paError)
{
    if (paError == PA_ERR_KILLED)
        return QStringLiteral("The audio device was removed");
    return QString::fromUtf8(pa_strerror(paError));
}

struct Context::Private
{
    pa_threaded_mainloop *mainloop = nullptr;
    pa_context *context = nullptr;
    std::atomic<bool> connected{false};
    bool wasReady = false;
    std::function<void(DeviceEvent)> handler;            // guarded by the main-loop lock
    std::function<void(RecordStream &)> streamStartHook; // likewise
    QString knownDefaultSource;
    QString knownDefaultSink;
    pa_time_event *defaultsCheck = nullptr;                    // main-loop lock
    std::optional<std::pair<QString, QString>> frozenDefaults; // sink and source; main-loop lock

    void emitEvent(DeviceEvent event)
    {
        if (handler)
            handler(event);
    }

    // Runs one introspection operation and waits for it; the callbacks signal the loop.
    template <typename Start>
    void runOperation(Start start) const
    {
        assert(!pa_threaded_mainloop_in_thread(mainloop));
        MainloopLocker locker(mainloop);
        if (!connected)
            return;
        pa_operation *op = start();
        if (!op)
            return;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(mainloop);
        pa_operation_unref(op);
    }

    static void stateCallback(pa_context *c, void *userdata)
    {
        auto *self = static_cast<Private *>(userdata);
        const pa_context_state_t state = pa_context_get_state(c);
        if (state == PA_CONTEXT_READY) {
            self->wasReady = true;
            self->connected = true;
        } else if (!PA_CONTEXT_IS_GOOD(state)) {
            const bool lost = self->connected.exchange(false);
            if (lost)
                self->emitEvent(DeviceEvent::connectionLost);
        }
        pa_threaded_mainloop_signal(self->mainloop, 0);
    }

    static void defaultsCallback(pa_context *, const pa_server_info *info, void *userdata)
    {
        auto *self = static_cast<Private *>(userdata);
        if (info) {
            QString source = QString::fromUtf8(info->default_source_name ? info->default_source_name : "");
            QString sink = QString::fromUtf8(info->default_sink_name ? info->default_sink_name : "");
            if (self->frozenDefaults)
                std::tie(sink, source) = *self->frozenDefaults;
            const bool sourceChanged = source != self->knownDefaultSource;
            const bool sinkChanged = sink != self->knownDefaultSink;
            self->knownDefaultSource = source;
            self->knownDefaultSink = sink;
            if (sourceChanged)
                self->emitEvent(DeviceEvent::defaultSourceChanged);
            if (sinkChanged)
                self->emitEvent(DeviceEvent::defaultSinkChanged);
        }
        pa_threaded_mainloop_signal(self->mainloop, 0);
    }

    static void defaultsCheckCallback(pa_mainloop_api *, pa_time_event *event, const struct timeval *, void *userdata)
    {
        auto *self = static_cast<Private *>(userdata);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(self->context)))
            return; // a lost connection is never asked again: a reconnect makes a new one
        if (self->connected)
            if (pa_operation *op = pa_context_get_server_info(self->context, &Private::defaultsCallback, self))
                pa_operation_unref(op);
        pa_context_rttime_restart(self->context, event, pa_rtclock_now() + kDefaultsCheckUsec);
    }

    static void subscribeCallback(pa_context *c, pa_subscription_event_type_t type, uint32_t, void *userdata)
    {
        auto *self = static_cast<Private *>(userdata);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            if (pa_operation *op = pa_context_get_server_info(c, &Private::defaultsCallback, self))
                pa_operation_unref(op);
        } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
            if (kind == PA_SUBSCRIPTION_EVENT_NEW)
                self->emitEvent(DeviceEvent::sourceAdded);
            else if (kind == PA_SUBSCRIPTION_EVENT_REMOVE)
                self->emitEvent(DeviceEvent::sourceRemoved);
        } else if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
            if (kind == PA_SUBSCRIPTION_EVENT_NEW)
                self->emitEvent(DeviceEvent::sinkAdded);
            else if (kind == PA_SUBSCRIPTION_EVENT_REMOVE)
                self->emitEvent(DeviceEvent::sinkRemoved);
        }
    }

    // The events the server sends this connection from now on.
    void subscribe(int mask)
    {
        runOperation([this, mask] {
            return pa_context_subscribe(context, pa_subscription_mask_t(mask), &Private::signalCallback, this);
        });
    }

    static void signalCallback(pa_context *, int, void *userdata)
    {
        pa_threaded_mainloop_signal(static_cast<Private *>(userdata)->mainloop, 0);
    }
};

Context::Context()
    : d(std::make_unique<Private>())
{
}

Context::~Context()
{
    if (d->mainloop) {
        {
            MainloopLocker locker(d->mainloop);
            d->handler = nullptr;
            if (d->defaultsCheck) {
                pa_threaded_mainloop_get_api(d->mainloop)->time_free(d->defaultsCheck);
                d->defaultsCheck = nullptr;
            }
            if (d->context) {
                pa_context_set_state_callback(d->context, nullptr, nullptr);
                pa_context_set_subscribe_callback(d->context, nullptr, nullptr);
                pa_context_disconnect(d->context);
                pa_context_unref(d->context);
                d->context = nullptr;
            }
        }
        pa_threaded_mainloop_stop(d->mainloop);
        pa_threaded_mainloop_free(d->mainloop);
    }
}

Connection Context::connect(const QString &applicationName)
{
    std::shared_ptr<Context> context(new Context);
    Private *d = context->d.get();
    d->mainloop = pa_threaded_mainloop_new();
    if (!d->mainloop)
        return {nullptr, QStringLiteral("Could not create the audio main loop")};
    d->context = pa_context_new(pa_threaded_mainloop_get_api(d->mainloop), applicationName.toUtf8().constData());
    if (!d->context)
        return {nullptr, QStringLiteral("Could not create the audio context")};
    pa_context_set_state_callback(d->context, &Private::stateCallback, d);
    if (pa_context_connect(d->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return {nullptr, errorText(pa_context_errno(d->context))};
    if (pa_threaded_mainloop_start(d->mainloop) < 0)
        return {nullptr, QStringLiteral("Could not start the audio main loop")};

    {
        MainloopLocker locker(d->mainloop);
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(d->context);
            if (state == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(state))
                return {nullptr, errorText(pa_context_errno(d->context))};
            pa_threaded_mainloop_wait(d->mainloop);
        }
        pa_context_set_subscribe_callback(d->context, &Private::subscribeCallback, d);
    }

    // Learn the current defaults before listening, so the first event reports a real change.
    if (const auto info = context->serverInfo()) {
        MainloopLocker locker(d->mainloop);
        d->knownDefaultSource = info->defaultSourceName;
        d->knownDefaultSink = info->defaultSinkName;
    }
    d->subscribe(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK);
    {
        MainloopLocker locker(d->mainloop);
        d->defaultsCheck = pa_context_rttime_new(d->context, pa_rtclock_now() + kDefaultsCheckUsec,
                                                 &Private::defaultsCheckCallback, d);
    }
    return {context, {}};
}

void Context::stopDefaultAnnouncements()
{
    d->subscribe(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK);
}

void Context::freezeDefaults()
{
    const std::optional<ServerInfo> info = serverInfo();
    MainloopLocker locker(d->mainloop);
    if (info)
        d->frozenDefaults = std::pair(info->defaultSinkName, info->defaultSourceName);
}

bool Context::isConnected() const
{
    return d->connected;
}

std::optional<ServerInfo> Context::serverInfo() const
{
    struct Request
    {
        Private *d;
        std::optional<ServerInfo> result;
    } request{d.get(), std::nullopt};
    d->runOperation([&request] {
        return pa_context_get_server_info(
            request.d->context,
            [](pa_context *, const pa_server_info *info, void *userdata) {
                auto *req = static_cast<Request *>(userdata);
                if (info) {
                    ServerInfo out;
                    out.serverName = QString::fromUtf8(info->server_name ? info->server_name : "");
                    out.defaultSinkName = QString::fromUtf8(info->default_sink_name ? info->default_sink_name : "");
                    out.defaultSourceName = QString::fromUtf8(info->default_source_name ? info->default_source_name
                                                                                        : "");
                    if (req->d->frozenDefaults)
                        std::tie(out.defaultSinkName, out.defaultSourceName) = *req->d->frozenDefaults;
                    req->result = out;
                }
                pa_threaded_mainloop_signal(req->d->mainloop, 0);
            },
            &request);
    });
    return request.result;
}

namespace {
SourceInfo toSourceInfo(const pa_source_info *info)
{
    SourceInfo out;
    out.name = QString::fromUtf8(info->name ? info->name : "");
    out.description = QString::fromUtf8(info->description ? info->description : "");
    out.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
    if (out.isMonitor && info->monitor_of_sink_name)
        out.monitorOfSink = QString::fromUtf8(info->monitor_of_sink_name);
    return out;
}

struct SourceRequest
{
    pa_threaded_mainloop *mainloop;
    QList<SourceInfo> result;
};

void sourceListCallback(pa_context *, const pa_source_info *info, int eol, void *userdata)
{
    auto *req = static_cast<SourceRequest *>(userdata);
    if (eol == 0 && info)
        req->result.append(toSourceInfo(info));
    else
        pa_threaded_mainloop_signal(req->mainloop, 0);
}
} // namespace

QList<SourceInfo> Context::sources() const
{
    SourceRequest request{d->mainloop, {}};
    d->runOperation([&] { return pa_context_get_source_info_list(d->context, &sourceListCallback, &request); });
    return request.result;
}

std::optional<SourceInfo> Context::sourceInfo(const QString &name) const
{
    SourceRequest request{d->mainloop, {}};
    const QByteArray utf8 = name.toUtf8();
    d->runOperation([&] {
        return pa_context_get_source_info_by_name(d->context, utf8.constData(), &sourceListCallback, &request);
    });
    if (request.result.isEmpty())
        return std::nullopt;
    return request.result.first();
}

std::optional<QString> Context::defaultMicrophone() const
{
    const auto info = serverInfo();
    if (!info || info->defaultSourceName.isEmpty())
        return std::nullopt;
    const auto source = sourceInfo(info->defaultSourceName);
    if (!source || source->isMonitor)
        return std::nullopt;
    return source->name;
}

std::optional<QString> Context::defaultOutputMonitor() const
{
    const auto info = serverInfo();
    // With no output left, both servers put up a placeholder that plays nowhere (PipeWire's
    // pulse server always, PulseAudio with the desktops' module-always-sink): no output.
    if (!info || info->defaultSinkName.isEmpty() || info->defaultSinkName == QLatin1String("auto_null"))
        return std::nullopt;
    struct Request
    {
        pa_threaded_mainloop *mainloop;
        std::optional<QString> monitor;
    } request{d->mainloop, std::nullopt};
    const QByteArray utf8 = info->defaultSinkName.toUtf8();
    d->runOperation([&] {
        return pa_context_get_sink_info_by_name(
            d->context, utf8.constData(),
            [](pa_context *, const pa_sink_info *sink, int eol, void *userdata) {
                auto *req = static_cast<Request *>(userdata);
                if (eol == 0 && sink) {
                    // Asked for an output that is being removed, PipeWire's pulse server can
                    // answer with its placeholder instead.
                    if (sink->monitor_source != PA_INVALID_INDEX && sink->monitor_source_name
                        && qstrcmp(sink->name, "auto_null") != 0)
                        req->monitor = QString::fromUtf8(sink->monitor_source_name);
                } else {
                    pa_threaded_mainloop_signal(req->mainloop, 0);
                }
            },
            &request);
    });
    return request.monitor;
}

bool Context::hasMicrophone() const
{
    const auto all = sources();
    return std::any_of(all.begin(), all.end(), [](const SourceInfo &s) { return !s.isMonitor; });
}

void Context::setDeviceEventHandler(std::function<void(DeviceEvent)> handler)
{
    MainloopLocker locker(d->mainloop);
    d->handler = std::move(handler);
}

void Context::setStreamStartHook(std::function<void(RecordStream &)> hook)
{
    MainloopLocker locker(d->mainloop);
    d->streamStartHook = std::move(hook);
}

// --- RecordStream ---

struct RecordStream::Private
{
    std::shared_ptr<Context> owner;
    pa_threaded_mainloop *mainloop = nullptr;
    pa_stream *stream = nullptr;
    SamplesHandler onSamples; // guarded by the main-loop lock, like everything below
    EndedHandler onEnded;
    bool corked = false;
    bool ready = false;
    std::atomic<bool> running{false};
    // True from a cork request until the server confirmed it: by then everything recorded
    // before it has been handed on (the server sends it ahead of the reply).
    std::atomic<bool> corkPending{false};
    pa_operation *corkOperation = nullptr;
    QString connectedSource;

    void cancelCorkOperation()
    {
        if (corkOperation) {
            pa_operation_cancel(corkOperation);
            pa_operation_unref(corkOperation);
            corkOperation = nullptr;
        }
        corkPending = false;
    }

    static void corkCallback(pa_stream *, int, void *userdata)
    {
        auto *self = static_cast<Private *>(userdata);
        if (self->corkOperation) {
            pa_operation_unref(self->corkOperation);
            self->corkOperation = nullptr;
        }
        self->corkPending = false;
    }

    // Hands on what the stream holds; each fragment is read exactly once.
    void drain()
    {
        while (stream && pa_stream_readable_size(stream) > 0) {
            const void *data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
                break;
            // data is null for a hole in the record buffer: nothing to hand on.
            if (data && onSamples)
                onSamples(static_cast<const float *>(data), qsizetype(bytes / sizeof(float)));
            pa_stream_drop(stream);
        }
    }

    // Also while corked: what arrives then was recorded before the pause, and is kept.
    static void readCallback(pa_stream *, size_t, void *userdata) { static_cast<Private *>(userdata)->drain(); }

    static void stateCallback(pa_stream *s, void *userdata)
    {
        auto *self = static_cast<Private *>(userdata);
        const pa_stream_state_t state = pa_stream_get_state(s);
        if (state == PA_STREAM_READY) {
            self->ready = true;
            self->running = true;
        } else if (!PA_STREAM_IS_GOOD(state) && self->ready) {
            self->ready = false;
            const QString reason = errorText(pa_context_errno(pa_stream_get_context(s)));
            EndedHandler ended = std::move(self->onEnded);
            self->onEnded = nullptr;
            self->onSamples = nullptr;
            // Stopped before it is told: the handler posts to other threads, which may look
            // at the stream before the handler returns.
            self->running = false;
            if (ended)
                ended(reason);
        }
        pa_threaded_mainloop_signal(self->mainloop, 0);
    }

    // With the lock held.
    void release()
    {
        cancelCorkOperation();
        onSamples = nullptr;
        onEnded = nullptr;
        running = false;
        ready = false;
        if (stream) {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
        }
    }
};

RecordStream::RecordStream(std::shared_ptr<Context> context)
    : d(std::make_shared<Private>())
{
    d->owner = std::move(context);
    d->mainloop = d->owner ? d->owner->d->mainloop : nullptr;
}

RecordStream::~RecordStream()
{
    stop();
}

std::optional<QString> RecordStream::start(const QString &sourceName, SamplesHandler onSamples, EndedHandler onEnded,
                                           bool startCorked, int channels)
{
    if (!d->owner || !d->owner->isConnected())
        return errorText(PA_ERR_CONNECTIONTERMINATED);
    assert(!pa_threaded_mainloop_in_thread(d->mainloop));
    stop();
    std::function<void(RecordStream &)> hook;
    {
        MainloopLocker locker(d->mainloop);
        pa_context *context = d->owner->d->context;
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, uint32_t(kSampleRate), uint8_t(channels)};
        d->stream = pa_stream_new(context, "Recording", &spec, nullptr);
        if (!d->stream)
            return errorText(pa_context_errno(context));
        d->onSamples = std::move(onSamples);
        d->onEnded = std::move(onEnded);
        d->corked = startCorked;
        pa_stream_set_state_callback(d->stream, &Private::stateCallback, d.get());
        pa_stream_set_read_callback(d->stream, &Private::readCallback, d.get());

        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.fragsize = kFragmentBytes * uint32_t(channels);
        attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
        auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (startCorked)
            flags = pa_stream_flags_t(flags | PA_STREAM_START_CORKED);
        const QByteArray source = sourceName.toUtf8();
        if (pa_stream_connect_record(d->stream, sourceName.isEmpty() ? nullptr : source.constData(), &attr, flags)
            < 0) {
            const QString reason = errorText(pa_context_errno(context));
            d->release();
            return reason;
        }
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(d->stream);
            if (state == PA_STREAM_READY)
                break;
            if (!PA_STREAM_IS_GOOD(state)) {
                const QString reason = errorText(pa_context_errno(context));
                d->release();
                return reason;
            }
            pa_threaded_mainloop_wait(d->mainloop);
        }
        const char *device = pa_stream_get_device_name(d->stream);
        d->connectedSource = QString::fromUtf8(device ? device : "");
        hook = d->owner->d->streamStartHook;
    }
    if (hook)
        hook(*this);
    return std::nullopt;
}

void RecordStream::setCorked(bool corked)
{
    if (!d->mainloop)
        return;
    MainloopLocker locker(d->mainloop);
    if (!d->stream || d->corked == corked)
        return;
    d->cancelCorkOperation();
    if (corked) {
        d->corked = true;
        d->corkOperation = pa_stream_cork(d->stream, 1, &Private::corkCallback, d.get());
        d->corkPending = d->corkOperation != nullptr;
    } else {
        // A corked record stream records nothing, so whatever still waits was recorded
        // before the pause and goes on in order.
        d->drain();
        if (pa_operation *op = pa_stream_cork(d->stream, 0, nullptr, nullptr))
            pa_operation_unref(op);
        d->corked = false;
    }
}

void RecordStream::stop()
{
    if (!d->mainloop)
        return;
    MainloopLocker locker(d->mainloop);
    d->release();
}

bool RecordStream::isRunning() const
{
    return d->running;
}

bool RecordStream::isCorkSettled() const
{
    return !d->corkPending;
}

QString RecordStream::sourceName() const
{
    if (!d->mainloop)
        return {};
    MainloopLocker locker(d->mainloop);
    return d->connectedSource;
}

} // namespace PulseAudio
