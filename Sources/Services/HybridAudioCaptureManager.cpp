#include "HybridAudioCaptureManager.h"

#include "AudioCaptureManagerRecovery.h"

#include "Log.h"

#include <QThread>

// What a worker makes for the system half (a start, or a move to the new default output);
// handed back to the GUI thread.
struct HybridAudioCaptureManager::SystemJob
{
    quint64 generation = 0;
    quint64 epoch = 0;
    quint64 token = 0; // of the stream this job starts
    bool startPaused = false;
    Connector connector;
    std::shared_ptr<MixerState> state;
    std::shared_ptr<CapturePostBox<HybridAudioCaptureManager>> box;
    std::shared_ptr<PulseAudio::Context> context; // given, or made by the worker
    bool madeContext = false;
    std::shared_ptr<PulseAudio::RecordStream> previous; // the stream a move replaces
    std::shared_ptr<PulseAudio::RecordStream> stream;
    bool unchanged = false; // a move found the stream already on the default output's monitor
    bool checking = false;  // a look through a new connection, not a change the server told
    QString failure;        // empty on success
    bool noOutput = false;  // the failure is that there is no output to record

    // Starts a stream on the default output's monitor; on success its samples count from now on
    // and the previous stream is stopped.
    void openOnDefaultOutput()
    {
        const std::optional<QString> monitor = context->defaultOutputMonitor();
        if (!monitor) {
            noOutput = true;
            return;
        }
        if (previous && previous->isRunning() && previous->sourceName() == *monitor) {
            unchanged = true;
            return;
        }
        auto fresh = std::make_shared<PulseAudio::RecordStream>(context);
        const std::shared_ptr<MixerState> mixer = state;
        const quint64 own = token;
        const auto post = box;
        const quint64 at = generation;
        // The output's two sides are recorded as they are and averaged here: servers turn stereo
        // into mono differently (PipeWire's pulse server keeps 3 dB more than PulseAudio), and
        // the mix's balance must not depend on which one the desktop runs.
        const std::optional<QString> error = fresh->start(
            *monitor,
            [mixer, own](const float *samples, qsizetype count) {
                float mono[1024];
                for (qsizetype at = 0; at + 1 < count;) {
                    const qsizetype frames = std::min<qsizetype>(qsizetype(std::size(mono)), (count - at) / 2);
                    for (qsizetype i = 0; i < frames; ++i, at += 2)
                        mono[i] = (samples[at] + samples[at + 1]) * 0.5f;
                    mixer->appendSystem(own, mono, frames);
                }
            },
            [post, at, own](const QString &reason) {
                post->post([at, own, reason](HybridAudioCaptureManager &self) {
                    self.handleSystemStreamEnded(at, own, reason);
                });
            },
            startPaused, 2);
        if (error) {
            failure = *error;
            return;
        }
        {
            // Tokens grow with every job: a job that finishes after a newer one does not win.
            std::lock_guard lock(state->mutex);
            state->systemToken = std::max(state->systemToken, own);
        }
        if (previous)
            previous->stop();
        stream = std::move(fresh);
    }
};

// What a worker makes when the microphone recovers from a device change.
struct HybridAudioCaptureManager::MicrophoneJob : MicrophoneRecovery
{
    quint64 generation = 0;
    quint64 epoch = 0;
};

// One attempt to reach the server again after it went away: connect, then open the halves
// that are missing (null when that half is open or not recorded).
struct HybridAudioCaptureManager::ReconnectJob
{
    quint64 generation = 0;
    quint64 epoch = 0;
    Connector connector;
    std::shared_ptr<PulseAudio::Context> context; // given, or made by the worker
    bool madeContext = false;
    QString failure; // the connection's
    std::shared_ptr<MicrophoneJob> microphone;
    std::shared_ptr<SystemJob> system;
    PulseAudio::RecordStream::SamplesHandler onMicrophoneSamples;
    PulseAudio::RecordStream::EndedHandler onMicrophoneEnded;

    void run()
    {
        if (!ensureConnected(connector, context, madeContext, failure))
            return;
        if (microphone) {
            microphone->context = context;
            microphone->run(connector, std::move(onMicrophoneSamples), std::move(onMicrophoneEnded));
        }
        if (system) {
            system->context = context;
            system->openOnDefaultOutput();
        }
    }
};

void HybridAudioCaptureManager::MixerState::appendMicrophone(quint64 at, const float *samples, qsizetype count)
{
    std::lock_guard lock(mutex);
    if (accepting && at == generation) {
        mixer.appendMicrophone(samples, count);
        microphoneArrived += count;
    }
}

void HybridAudioCaptureManager::MixerState::appendSystem(quint64 token, const float *samples, qsizetype count)
{
    std::lock_guard lock(mutex);
    if (accepting && token == systemToken) {
        mixer.appendSystem(samples, count);
        systemArrived += count;
    }
}

HybridAudioCaptureManager::HybridAudioCaptureManager(Connector connector, QObject *parent)
    : QObject(parent)
    , m_connector(connector ? std::move(connector) : [] { return PulseAudio::Context::connect(); })
    , m_postBox(std::make_shared<CapturePostBox<HybridAudioCaptureManager>>(this))
{
    m_flushTimer.setInterval(kFlushIntervalMs);
    connect(&m_flushTimer, &QTimer::timeout, this, &HybridAudioCaptureManager::flushMixedAudio);
    m_recoveryTimer.setSingleShot(true);
    m_recoveryTimer.setInterval(kRecoveryDelayMs);
    m_recoveryTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_recoveryTimer, &QTimer::timeout, this, &HybridAudioCaptureManager::recoverMicrophone);
    m_reconnectTimer.setSingleShot(true);
    m_reconnectTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &HybridAudioCaptureManager::reconnect);
    m_outputCheckTimer.setInterval(kOutputCheckMs);
    connect(&m_outputCheckTimer, &QTimer::timeout, this, &HybridAudioCaptureManager::checkDefaultOutput);
}

// Work still waiting for the server is not waited for: it holds only its own objects and
// ends on its own.
HybridAudioCaptureManager::~HybridAudioCaptureManager()
{
    m_postBox->close();
    stopCapture();
}

void HybridAudioCaptureManager::runJob(std::function<void()> work, std::function<void()> done)
{
    ++m_jobsUnderWay;
    runCaptureJob(this, std::move(work), [this, done = std::move(done)] {
        --m_jobsUnderWay;
        done();
    });
}

void HybridAudioCaptureManager::resetMixer(bool accepting)
{
    std::lock_guard lock(m_state->mutex);
    m_state->mixer.clear();
    m_state->mixer.setSource(m_audioSource);
    m_state->accepting = accepting;
    m_state->generation = m_generation;
}

void HybridAudioCaptureManager::startCapture(AudioSource source)
{
    if (m_isCapturing)
        return;
    m_isCapturing = true;
    m_isPaused = false;
    m_audioSource = source;
    resetMixer(true);

    switch (source) {
    case AudioSource::microphone:
        startMicrophoneCapture();
        startFlushTimer();
        break;
    case AudioSource::systemAudio: startSystemAudioCapture(); break;
    case AudioSource::both:
        // The system half follows once the microphone has its answer: one connection for
        // both, and their sentences in this order.
        m_systemStarting = true;
        startMicrophoneCapture();
        break;
    }
    if (source != AudioSource::microphone)
        m_outputCheckTimer.start();
    Log::debug(QStringLiteral("🎙️ HybridAudioCapture started with source: ") + rawValue(source));
}

void HybridAudioCaptureManager::watchDevices(const std::shared_ptr<PulseAudio::Context> &context, bool microphone)
{
    // On the PulseAudio thread: only post to the GUI thread (the handler is removed before the
    // context is released, and no later than our destruction).
    context->setDeviceEventHandler([this, microphone](PulseAudio::DeviceEvent event) {
        if (event == PulseAudio::DeviceEvent::connectionLost)
            QMetaObject::invokeMethod(this, &HybridAudioCaptureManager::handleConnectionLost, Qt::QueuedConnection);
        else if (microphone && PulseAudio::affectsMicrophone(event))
            QMetaObject::invokeMethod(this, &HybridAudioCaptureManager::handleMicConfigurationChange,
                                      Qt::QueuedConnection);
        if (event == PulseAudio::DeviceEvent::defaultSinkChanged)
            QMetaObject::invokeMethod(this, &HybridAudioCaptureManager::followDefaultOutput, Qt::QueuedConnection);
    });
}

std::shared_ptr<HybridAudioCaptureManager::MicrophoneJob> HybridAudioCaptureManager::newMicrophoneJob()
{
    auto job = std::make_shared<MicrophoneJob>();
    job->generation = m_generation;
    job->epoch = m_epoch;
    job->startPaused = m_isPaused;
    return job;
}

PulseAudio::RecordStream::SamplesHandler HybridAudioCaptureManager::microphoneSamplesHandler(quint64 generation) const
{
    return [state = m_state, generation](const float *samples, qsizetype count) {
        state->appendMicrophone(generation, samples, count);
    };
}

PulseAudio::RecordStream::EndedHandler HybridAudioCaptureManager::microphoneEndedHandler() const
{
    return [box = m_postBox](const QString &) {
        box->post([](HybridAudioCaptureManager &self) { self.handleMicStreamEnded(); });
    };
}

void HybridAudioCaptureManager::startMicrophoneCapture()
{
    const std::shared_ptr<MicrophoneJob> job = newMicrophoneJob();
    if (m_context && m_context->isConnected())
        job->context = m_context;
    m_micStarting = true;
    openMicrophoneInBackground(job, &HybridAudioCaptureManager::finishMicrophoneStart);
}

void HybridAudioCaptureManager::openMicrophoneInBackground(
    const std::shared_ptr<MicrophoneJob> &job,
    void (HybridAudioCaptureManager::*finish)(const std::shared_ptr<MicrophoneJob> &))
{
    const Connector connector = m_connector;
    runJob([job, connector, onSamples = microphoneSamplesHandler(job->generation),
            onEnded = microphoneEndedHandler()] { job->run(connector, onSamples, onEnded); },
           [this, job, finish] { (this->*finish)(job); });
}

void HybridAudioCaptureManager::finishMicrophoneStart(const std::shared_ptr<MicrophoneJob> &job)
{
    // Also when the server went away meanwhile: the reconnect opens what is missing.
    if (job->generation != m_generation || !m_isCapturing || job->epoch != m_epoch) {
        job->stream.reset(); // stopped while starting
        return;
    }
    m_micStarting = false;
    if (job->madeContext) {
        if (m_context)
            m_context->setDeviceEventHandler(nullptr);
        m_context = job->context;
        watchDevices(m_context, true);
    }
    if (lostBeforeWatched(m_context)) {
        // The server went away while the start waited for it: a restart mid-recording, not a
        // microphone that failed; the reconnect opens both halves.
        handleConnectionLost();
        return;
    }
    if (job->stream) {
        m_micStream = std::move(job->stream);
        m_micStream->setCorked(m_isPaused);
        Log::debug(QStringLiteral("✅ Microphone capture started (")
                   + QString::number(double(PulseAudio::kSampleRate), 'f', 1) + QStringLiteral(" Hz)"));
    } else if (job->noMicrophone) {
        Log::error(QStringLiteral("❌ Invalid microphone format - no input device?"));
        // Said aloud as well: the user must not believe the microphone is recorded.
        if (onCaptureError)
            onCaptureError(QStringLiteral("Couldn't start the microphone: No microphone input available"));
    } else {
        Log::error(QStringLiteral("❌ Failed to start microphone: ") + job->failure);
        if (onCaptureError)
            onCaptureError(QStringLiteral("Couldn't start the microphone: ") + job->failure);
    }
    if (m_audioSource == AudioSource::both)
        startSystemAudioCapture();
    if (std::exchange(m_micRecoverAgain, false))
        recoverMicrophone();
}

std::shared_ptr<HybridAudioCaptureManager::SystemJob> HybridAudioCaptureManager::newSystemJob()
{
    auto job = std::make_shared<SystemJob>();
    job->generation = m_generation;
    job->epoch = m_epoch;
    job->token = ++m_systemToken;
    job->startPaused = m_isPaused;
    job->connector = m_connector;
    job->state = m_state;
    job->box = m_postBox;
    return job;
}

void HybridAudioCaptureManager::startSystemAudioCapture()
{
    const std::shared_ptr<SystemJob> job = newSystemJob();
    if (m_context && m_context->isConnected())
        job->context = m_context;
    m_systemStarting = true;
    runJob(
        [job] {
            if (ensureConnected(job->connector, job->context, job->madeContext, job->failure))
                job->openOnDefaultOutput();
        },
        [this, job] { finishSystemStart(job); });
}

void HybridAudioCaptureManager::finishSystemStart(const std::shared_ptr<SystemJob> &job)
{
    if (job->generation != m_generation || !m_isCapturing || job->epoch != m_epoch) {
        // Stopped while starting: what the start made goes away here.
        job->stream.reset();
        job->context.reset();
        return;
    }
    m_systemStarting = false;
    if (lostBeforeWatched(job->context)) {
        handleConnectionLost();
        return;
    }
    if (job->noOutput) {
        Log::debug(QStringLiteral("❌ No display found for system audio capture"));
        if (onCaptureError)
            onCaptureError(QStringLiteral("System audio: no display found"));
    } else if (!job->failure.isEmpty()) {
        Log::debug(QStringLiteral("❌ Failed to start system audio: ") + job->failure);
        if (onCaptureError)
            onCaptureError(QStringLiteral("Couldn't start system audio: ") + job->failure);
    } else {
        if (job->madeContext) {
            m_systemContext = job->context;
            watchDevices(m_systemContext, false);
        }
        m_systemStream = std::move(job->stream);
        m_systemStreamToken = job->token;
        m_systemEndReason.clear();
        m_systemStream->setCorked(m_isPaused);
        Log::debug(QStringLiteral("✅ System audio capture started"));
    }
    if (!m_isPaused)
        startFlushTimer();
    if (std::exchange(m_systemFollowAgain, false))
        followDefaultOutput();
}

// The computer's whole output is recorded whatever the device: when the default output
// changes (or the one recorded goes away), the system half moves to the new default's monitor.
void HybridAudioCaptureManager::followDefaultOutput()
{
    if (!m_isCapturing || m_audioSource == AudioSource::microphone || m_lost)
        return;
    if (m_systemStarting || m_systemFollowing) {
        m_systemFollowAgain = true;
        return;
    }
    std::shared_ptr<PulseAudio::Context> context = m_systemContext ? m_systemContext : m_context;
    if (!m_systemStream || !context || !context->isConnected())
        return; // no system half to move (it never started, or its end was already reported)
    const std::shared_ptr<SystemJob> job = newSystemJob();
    job->context = std::move(context);
    job->previous = m_systemStream;
    m_systemFollowing = true;
    runJob([job] { job->openOnDefaultOutput(); }, [this, job] { finishFollow(job); });
}

// A look at the default output through a new connection: when it names another output than
// the one recorded, system audio moves there on that connection, which it keeps.
void HybridAudioCaptureManager::checkDefaultOutput()
{
    if (!m_isCapturing || m_lost || m_systemStarting || m_systemFollowing || !m_systemStream
        || !m_systemStream->isRunning())
        return;
    const std::shared_ptr<SystemJob> job = newSystemJob();
    job->previous = m_systemStream;
    job->checking = true;
    m_systemFollowing = true;
    runJob(
        [job] {
            if (ensureConnected(job->connector, job->context, job->madeContext, job->failure))
                job->openOnDefaultOutput();
        },
        [this, job] { finishFollow(job); });
}

void HybridAudioCaptureManager::finishFollow(const std::shared_ptr<SystemJob> &job)
{
    // A discarded job leaves the flag alone: it belongs to whatever runs now.
    if (job->generation != m_generation || !m_isCapturing || job->epoch != m_epoch) {
        job->stream.reset();
        return;
    }
    m_systemFollowing = false;
    if (job->checking && !job->stream) {
        // Nothing the connection of the capture has not told, or nothing to move to: that
        // connection's own events say the rest.
        if (std::exchange(m_systemFollowAgain, false))
            followDefaultOutput();
        return;
    }
    if (job->stream && job->madeContext) {
        if (m_systemContext)
            m_systemContext->setDeviceEventHandler(nullptr);
        m_systemContext = job->context;
        watchDevices(m_systemContext, false);
    }
    if (job->stream) {
        m_systemStream = std::move(job->stream);
        m_systemStreamToken = job->token;
        m_systemEndReason.clear();
        m_systemLooksLeft = kOutputLooks;
        m_systemStream->setCorked(m_isPaused);
        Log::debug(QStringLiteral("🔀 System audio follows the default output: ") + m_systemStream->sourceName());
    } else if (!job->unchanged && m_systemStream) {
        const bool ended = !m_systemStream->isRunning();
        const QString reason = job->noOutput ? QStringLiteral("No audio output available") : job->failure;
        if (ended && job->noOutput && m_systemLooksLeft-- > 0) {
            // PipeWire ends the stream of a removed output before its session manager names
            // the new default (later still on a busy machine): look again for a moment before
            // telling the user. A new default named meanwhile is followed on its own event.
            const quint64 generation = m_generation;
            QTimer::singleShot(kRecoveryDelayMs, this, [this, generation] {
                if (generation == m_generation)
                    followDefaultOutput();
            });
        } else if (ended) {
            reportSystemEnd(m_systemEndReason.isEmpty() ? reason : m_systemEndReason);
        } else if (job->noOutput) {
            // No output at all while ours still runs: its own end is on the way (the output
            // was removed), and is told once it comes; until then it records on.
            Log::debug(QStringLiteral("System audio keeps its stream: no other output to follow"));
        } else {
            Log::error(QStringLiteral("System audio could not follow the default output: ") + reason);
            if (onCaptureError)
                onCaptureError(QStringLiteral("System audio could not follow the new output: ") + reason);
        }
    }
    if (std::exchange(m_systemFollowAgain, false))
        followDefaultOutput();
}

void HybridAudioCaptureManager::startFlushTimer()
{
    m_flushTimer.start();
}

void HybridAudioCaptureManager::flushMixedAudio()
{
    AudioBuffer buffer;
    {
        std::lock_guard lock(m_state->mutex);
        buffer = m_state->mixer.flush();
    }
    if (buffer.isEmpty())
        return;
    if (onAudioBuffer)
        onAudioBuffer(buffer);
    if (m_lost)
        checkFlowAfterReconnect();
}

// What waits in the mixer and what the streams still hand on was recorded before the pause:
// it stays and goes out after the resume.
void HybridAudioCaptureManager::pauseCapture()
{
    if (!m_isCapturing)
        return;
    m_isPaused = true;
    m_flushTimer.stop();
    if (m_micStream)
        m_micStream->setCorked(true);
    if (m_systemStream)
        m_systemStream->setCorked(true);
}

void HybridAudioCaptureManager::resumeCapture()
{
    if (!m_isCapturing || !m_isPaused)
        return;
    m_isPaused = false;
    if (m_micStream)
        m_micStream->setCorked(false);
    if (m_systemStream)
        m_systemStream->setCorked(false);
    if (!m_systemStarting)
        startFlushTimer();
}

void HybridAudioCaptureManager::stopCapture()
{
    if (!m_isCapturing)
        return;
    m_isCapturing = false;
    m_lost = false;
    m_reconnecting = false;
    m_reconnectTimer.stop();
    m_isPaused = false;
    m_systemFollowAgain = false;
    m_systemLooksLeft = kOutputLooks;
    m_micRecoverAgain = false;
    m_micRecovering = m_systemFollowing = false; // the work under way is discarded
    m_systemStarting = false;
    m_micStarting = false;
    ++m_generation;
    m_recoveryTimer.stop();
    m_flushTimer.stop();
    m_outputCheckTimer.stop();
    // Stopped here, not only released: work under way may still hold them.
    for (std::shared_ptr<PulseAudio::RecordStream> *stream : {&m_micStream, &m_systemStream}) {
        if (*stream)
            (*stream)->stop();
        stream->reset();
    }
    // Once no stream adds to it: the last words of the recording go out with it.
    AudioBuffer tail;
    {
        std::lock_guard lock(m_state->mutex);
        tail = m_state->mixer.flushAll();
    }
    if (!tail.isEmpty() && onAudioBuffer)
        onAudioBuffer(tail);
    if (m_context)
        m_context->setDeviceEventHandler(nullptr);
    if (m_systemContext)
        m_systemContext->setDeviceEventHandler(nullptr);
    m_context.reset();
    m_systemContext.reset();
    resetMixer(false);
    Log::debug(QStringLiteral("🛑 HybridAudioCapture stopped"));
}

void HybridAudioCaptureManager::handleMicConfigurationChange()
{
    if (!m_isCapturing || m_audioSource == AudioSource::systemAudio || m_lost)
        return;
    m_recoveryTimer.start(); // a newer change replaces the pending recovery
}

// Off the GUI thread: a sound server that is slow to answer never holds up the window.
void HybridAudioCaptureManager::recoverMicrophone()
{
    if (!m_isCapturing || m_audioSource == AudioSource::systemAudio)
        return;
    if (m_micRecovering || m_micStarting) {
        m_micRecoverAgain = true;
        return;
    }
    const std::shared_ptr<MicrophoneJob> job = newMicrophoneJob();
    job->context = m_context;
    job->previous = m_micStream;
    m_micRecovering = true;
    openMicrophoneInBackground(job, &HybridAudioCaptureManager::finishRecovery);
}

void HybridAudioCaptureManager::finishRecovery(const std::shared_ptr<MicrophoneJob> &job)
{
    // A discarded job leaves the flag alone: the loss or the stop that discarded it cleared
    // it, and a recovery begun since may be under way.
    if (job->generation != m_generation || !m_isCapturing || job->epoch != m_epoch) {
        job->stream.reset();
        return;
    }
    m_micRecovering = false;
    if (!job->unchanged) {
        Log::error(QStringLiteral("Audio device changed mid-capture — restarting microphone engine"));
        if (job->madeContext) {
            if (m_context)
                m_context->setDeviceEventHandler(nullptr);
            m_context = job->context;
            watchDevices(m_context, true);
        }
        m_micStream = std::move(job->stream);
        if (m_micStream) {
            m_micStream->setCorked(m_isPaused);
        } else {
            const QString reason = job->noMicrophone ? QStringLiteral("No microphone input available") : job->failure;
            Log::error(QStringLiteral("❌ Failed to start microphone: ") + reason);
            if (onCaptureError)
                onCaptureError(QStringLiteral("Couldn't start the microphone: ") + reason);
        }
    }
    if (std::exchange(m_micRecoverAgain, false))
        recoverMicrophone();
}

void HybridAudioCaptureManager::handleSystemStreamEnded(quint64 generation, quint64 token, const QString &reason)
{
    if (generation != m_generation || !m_isCapturing || token != m_systemStreamToken || !m_systemStream)
        return;
    if (m_lost) { // as for the microphone: not back yet
        m_systemStream.reset();
        if (!m_reconnectTimer.isActive() && !m_reconnecting)
            scheduleReconnect();
        return;
    }
    Log::error(QStringLiteral("System-audio stream stopped: ") + reason);
    std::shared_ptr<PulseAudio::Context> own = m_systemContext ? m_systemContext : m_context;
    if (!own || !own->isConnected()) {
        handleConnectionLost(); // the server went away, not the output
        return;
    }
    m_systemEndReason = reason;
    // Its output went away: go on with the new default output, when there is one.
    std::shared_ptr<PulseAudio::Context> context = m_systemContext ? m_systemContext : m_context;
    if (context && context->isConnected())
        followDefaultOutput();
    else
        reportSystemEnd(reason);
}

void HybridAudioCaptureManager::reportSystemEnd(const QString &reason)
{
    m_systemStream.reset();
    m_systemLooksLeft = kOutputLooks;
    if (m_systemContext)
        m_systemContext->setDeviceEventHandler(nullptr);
    m_systemContext.reset();
    if (onCaptureError)
        onCaptureError(QStringLiteral("System audio recording stopped: ") + reason);
}

void HybridAudioCaptureManager::handleMicStreamEnded()
{
    if (m_lost) {
        // A stream of the reconnect ended before the audio flowed: that half is not back yet.
        if (m_micStream && !m_micStream->isRunning())
            m_micStream.reset();
        if (m_isCapturing && !m_reconnectTimer.isActive() && !m_reconnecting)
            scheduleReconnect();
        return;
    }
    // A stream also ends when the server goes away; the connection tells which.
    if (m_context && !m_context->isConnected())
        handleConnectionLost();
    else
        handleMicConfigurationChange();
}

// The server went away: every stream and connection is gone with it. What waits in the mixer
// still goes out; the halves are opened anew once the server answers.
void HybridAudioCaptureManager::handleConnectionLost()
{
    if (!m_isCapturing)
        return;
    // Lost again after an attempt got the server back starts the waits afresh; otherwise the
    // waits are already under way.
    if (m_lost && !m_micStream && !m_systemStream && !m_context && !m_systemContext)
        return;
    const bool alreadyLost = std::exchange(m_lost, true);
    ++m_epoch;
    m_reconnectAttempt = 0;
    m_recoveryTimer.stop();
    m_micRecoverAgain = m_systemFollowAgain = false;
    m_micRecovering = m_systemFollowing = false;
    m_micStarting = m_systemStarting = false;
    m_reconnecting = false;
    for (std::shared_ptr<PulseAudio::RecordStream> *stream : {&m_micStream, &m_systemStream}) {
        if (*stream)
            (*stream)->stop();
        stream->reset();
    }
    for (std::shared_ptr<PulseAudio::Context> *context : {&m_context, &m_systemContext}) {
        if (*context)
            (*context)->setDeviceEventHandler(nullptr);
        context->reset();
    }
    {
        // After the streams stopped: whatever arrives from now on comes from new ones.
        std::lock_guard lock(m_state->mutex);
        m_microphoneMark = m_state->microphoneArrived;
        m_systemMark = m_state->systemArrived;
    }
    Log::error(QStringLiteral("Sound server connection lost — reconnecting"));
    if (onCaptureLost && !alreadyLost)
        onCaptureLost(true);
    scheduleReconnect();
}

void HybridAudioCaptureManager::scheduleReconnect()
{
    m_reconnectTimer.start(PulseAudio::reconnectDelayMs(m_reconnectAttempt++));
}

void HybridAudioCaptureManager::reconnect()
{
    if (!m_isCapturing || !m_lost || m_reconnecting)
        return;
    auto job = std::make_shared<ReconnectJob>();
    job->generation = m_generation;
    job->epoch = m_epoch;
    job->connector = m_connector;
    if (m_context && m_context->isConnected())
        job->context = m_context;
    if (m_audioSource != AudioSource::systemAudio && !m_micStream) {
        job->microphone = newMicrophoneJob();
        job->onMicrophoneSamples = microphoneSamplesHandler(m_generation);
        job->onMicrophoneEnded = microphoneEndedHandler();
    }
    if (m_audioSource != AudioSource::microphone && !m_systemStream)
        job->system = newSystemJob();
    m_reconnecting = true;
    runJob([job] { job->run(); }, [this, job] { finishReconnect(job); });
}

void HybridAudioCaptureManager::finishReconnect(const std::shared_ptr<ReconnectJob> &job)
{
    const bool current = job->generation == m_generation && m_isCapturing && job->epoch == m_epoch && m_lost;
    if (current)
        m_reconnecting = false;
    if (!current) {
        if (job->microphone)
            job->microphone->stream.reset();
        if (job->system)
            job->system->stream.reset();
        return;
    }
    if (!job->context) {
        Log::debug(QStringLiteral("Sound server not back yet: ") + job->failure);
        scheduleReconnect();
        return;
    }
    if (job->madeContext) {
        if (m_context)
            m_context->setDeviceEventHandler(nullptr);
        m_context = job->context;
        watchDevices(m_context, m_audioSource != AudioSource::systemAudio);
    }
    if (lostBeforeWatched(m_context)) {
        handleConnectionLost(); // lost again before anyone watched: the waits start afresh
        return;
    }
    if (job->microphone && job->microphone->stream) {
        m_micStream = std::move(job->microphone->stream);
        m_micStream->setCorked(m_isPaused);
        Log::debug(QStringLiteral("✅ Microphone capture started (")
                   + QString::number(double(PulseAudio::kSampleRate), 'f', 1) + QStringLiteral(" Hz)"));
    }
    if (job->system && job->system->stream) {
        m_systemStream = std::move(job->system->stream);
        m_systemStreamToken = job->system->token;
        m_systemEndReason.clear();
        m_systemStream->setCorked(m_isPaused);
        Log::debug(QStringLiteral("✅ System audio capture started"));
    }
    if (!m_isPaused && !m_flushTimer.isActive())
        startFlushTimer();
    if (!allHalvesOpen()) {
        // The server answers but a device of the source is not there (yet): try again.
        Log::debug(QStringLiteral("Sound server back, a half not yet open"));
        scheduleReconnect();
        return;
    }
    // Paused, nothing flows until the resume: the open streams are all there is to wait for.
    if (m_isPaused) {
        m_lost = false;
        if (onCaptureLost)
            onCaptureLost(false);
    }
}

bool HybridAudioCaptureManager::allHalvesOpen() const
{
    return (m_audioSource == AudioSource::systemAudio || m_micStream)
           && (m_audioSource == AudioSource::microphone || m_systemStream);
}

// After a buffer went out while reconnecting: done once every half is open again and audio
// recorded since the loss goes out (a quiet source, such as an idle pipe, may deliver nothing).
void HybridAudioCaptureManager::checkFlowAfterReconnect()
{
    if (!allHalvesOpen())
        return;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->microphoneArrived == m_microphoneMark && m_state->systemArrived == m_systemMark)
            return;
    }
    m_lost = false;
    Log::debug(QStringLiteral("Audio flows again after the sound server's return"));
    if (onCaptureLost)
        onCaptureLost(false);
}
