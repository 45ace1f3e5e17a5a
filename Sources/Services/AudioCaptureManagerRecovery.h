#pragma once

#include "PulseAudio.h"

#include <QMetaObject>
#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

// Keeps a connected context, or connects anew (madeContext then true); false, with the
// server's answer in failure, when it does not answer. Waits for the server.
bool ensureConnected(const std::function<PulseAudio::Connection()> &connector,
                     std::shared_ptr<PulseAudio::Context> &context, bool &madeContext, QString &failure);

// Whether the server went away from a connection a worker made or used, before the capture
// watched it: checked once the capture took it over and set its event handler. A loss after
// that is told by the handler as well (handleConnectionLost then finds itself done).
inline bool lostBeforeWatched(const std::shared_ptr<PulseAudio::Context> &context)
{
    return context && !context->isConnected();
}

// The step both captures take to open the microphone, at start and after a device change, on
// a worker thread (it waits for the server): connect when there is no connection, and put the
// microphone stream on the default input unless it already records it.
struct MicrophoneRecovery
{
    using Connector = std::function<PulseAudio::Connection()>;

    // In: the connection and the stream of the moment, and how a new stream starts.
    std::shared_ptr<PulseAudio::Context> context;
    std::shared_ptr<PulseAudio::RecordStream> previous;
    bool startPaused = false;

    // Out.
    bool madeContext = false; // `context` is a new connection
    bool unchanged = false;   // the stream already records the default input
    bool noMicrophone = false;
    QString failure; // the connection's or the stream's, when neither of the above
    std::shared_ptr<PulseAudio::RecordStream> stream;

    void run(const Connector &connector, PulseAudio::RecordStream::SamplesHandler onSamples,
             PulseAudio::RecordStream::EndedHandler onEnded);
};

// How the sound server's threads and a capture's background work reach the capture manager:
// calls are queued to the manager's thread, and dropped once the manager closed the box (its
// destructor does, before anything else).
template <typename Manager>
class CapturePostBox
{
public:
    explicit CapturePostBox(Manager *manager)
        : m_manager(manager)
    {
    }

    // Any thread. A call queued before the manager is destroyed is dropped with it.
    template <typename Call>
    void post(Call call)
    {
        std::lock_guard lock(m_mutex);
        if (m_manager)
            QMetaObject::invokeMethod(
                m_manager, [manager = m_manager, call = std::move(call)] { call(*manager); }, Qt::QueuedConnection);
    }
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_manager = nullptr;
    }

private:
    std::mutex m_mutex;
    Manager *m_manager;
};

// Lets a capture's samples through to its owner until closed. Closing waits for a delivery
// under way, so none arrives afterwards, also from a stream that work abandoned still holds.
class SampleGate
{
public:
    template <typename Deliver>
    void pass(Deliver &&deliver)
    {
        std::lock_guard lock(m_mutex);
        if (m_open)
            deliver();
    }
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_open = false;
    }

private:
    std::mutex m_mutex;
    bool m_open = true;
};

// Runs work on a thread of its own, then done on owner's thread unless the owner is gone by
// then. Nobody waits for the work: a sound server that stopped answering holds up that thread
// only, never the window, and what a job outliving its owner made goes with the job.
void runCaptureJob(QObject *owner, std::function<void()> work, std::function<void()> done);
