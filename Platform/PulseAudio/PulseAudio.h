#pragma once

#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

// A small client of the PulseAudio server (also served by PipeWire's pulse server): one
// connection on its own threaded main loop, record streams at 16 kHz mono float32 (the
// server converts rate, format and channels), the server's device events and facts.
//
// Threads: every function may be called from any thread except the connection's own
// main-loop thread, where only the stream callbacks and the event handler run. Handlers
// are called on that main-loop thread; after RecordStream::stop() (or destruction) no
// handler of that stream runs again.
namespace PulseAudio {

inline constexpr int kSampleRate = 16000;

// How long a capture waits before its n-th attempt (from 0) to reach a server that went away
// (restarted after a crash or an update): soon at first, then every 2 s for as long as it takes.
inline constexpr int reconnectDelayMs(int attempt)
{
    constexpr int delays[] = {250, 500, 1000, 2000};
    return delays[attempt < 0 ? 0 : (attempt < 3 ? attempt : 3)];
}

struct ServerInfo
{
    QString serverName;
    QString defaultSinkName;   // empty when the server has no default output
    QString defaultSourceName; // empty when the server has no default source
};

struct SourceInfo
{
    QString name;
    QString description;
    bool isMonitor = false; // the monitor of an output rather than a real input
    QString monitorOfSink;  // the output it monitors, when isMonitor
};

enum class DeviceEvent {
    defaultSourceChanged,
    defaultSinkChanged,
    sourceAdded,
    sourceRemoved,
    sinkAdded,
    sinkRemoved,
    connectionLost,
};

// Whether an event may have changed which microphone records: the default source changed,
// a source went away, or the server did.
inline bool affectsMicrophone(DeviceEvent event)
{
    return event == DeviceEvent::defaultSourceChanged || event == DeviceEvent::sourceRemoved
           || event == DeviceEvent::connectionLost;
}

class Context;
class RecordStream;

// Result of connecting: a context, or the reason there is none.
struct Connection
{
    std::shared_ptr<Context> context;
    QString errorText;
};

class Context
{
public:
    // Connects to the server of PULSE_SERVER (or the session's) and waits until the
    // connection is ready or has failed. Blocks the calling thread for at most a few seconds.
    static Connection connect(const QString &applicationName = QStringLiteral("CorvelMeeting"));

    ~Context();
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    bool isConnected() const;

    std::optional<ServerInfo> serverInfo() const;
    QList<SourceInfo> sources() const;
    std::optional<SourceInfo> sourceInfo(const QString &name) const;

    // The default source when it is a real input (a default source that is the monitor of
    // an output, as on machines without a microphone, counts as none).
    std::optional<QString> defaultMicrophone() const;
    // The monitor source of the default output, when there is a default output with a monitor
    // (the placeholder a server puts up when no output is left counts as none).
    std::optional<QString> defaultOutputMonitor() const;
    // Whether any real (non-monitor) input exists.
    bool hasMicrophone() const;

    // Called on the main-loop thread for each device event. Replaces the previous handler;
    // an empty function removes it. After the call returns, the old handler is not called again.
    void setDeviceEventHandler(std::function<void(DeviceEvent)> handler);

    // For tests that end the server at a given moment: called on the thread of
    // RecordStream::start once a stream of this connection runs, just before start() returns,
    // with nothing locked.
    void setStreamStartHook(std::function<void(RecordStream &)> hook);

    // For tests: the server stops telling this connection of new defaults, as PipeWire's pulse
    // server now and then fails to; the connection then learns them only by asking.
    void stopDefaultAnnouncements();
    // For tests: from now on the server tells this connection the defaults of this moment, as
    // PipeWire's pulse server now and then goes on naming the old ones to a connection while a
    // new connection is told the new ones.
    void freezeDefaults();

    struct Private;

private:
    Context();
    std::unique_ptr<Private> d;
    friend class RecordStream;
};

// One record stream on a given source at 16 kHz mono float32. The stream never moves to
// another source: when its source goes away or the connection breaks, it ends and reports it.
class RecordStream
{
public:
    // Samples as the server hands them; the pointer is valid only during the call.
    using SamplesHandler = std::function<void(const float *samples, qsizetype count)>;
    // The stream ended without stop() being called; the text says why. The stream reads as
    // not running by then, so whatever the handler hands on finds it stopped.
    using EndedHandler = std::function<void(const QString &reason)>;

    explicit RecordStream(std::shared_ptr<Context> context);
    ~RecordStream(); // stops
    RecordStream(const RecordStream &) = delete;
    RecordStream &operator=(const RecordStream &) = delete;

    // Starts recording sourceName (empty: the server's default source) and waits until the
    // stream runs. nullopt on success, else the failure's text. When startCorked, the stream
    // is created paused and delivers nothing until setCorked(false). With 2 channels the
    // samples come interleaved (left, right), count being the number of floats.
    std::optional<QString> start(const QString &sourceName, SamplesHandler onSamples, EndedHandler onEnded,
                                 bool startCorked = false, int channels = 1);
    // Pauses or resumes recording. Audio recorded before the pause is still delivered (the
    // fragment on its way may arrive after setCorked(true) returns); nothing recorded while
    // corked exists.
    void setCorked(bool corked);
    // Ends the stream; no handler runs once this returns. Safe to call repeatedly.
    void stop();

    bool isRunning() const;
    // False between setCorked(true) and the server's confirmation; once true, nothing
    // recorded before the pause is still on its way.
    bool isCorkSettled() const;
    QString sourceName() const; // the source the server connected, once running

    struct Private;

private:
    std::shared_ptr<Private> d;
};

// Text for a PulseAudio error code, for sentences shown to the user.
QString errorText(int paError);

} // namespace PulseAudio
