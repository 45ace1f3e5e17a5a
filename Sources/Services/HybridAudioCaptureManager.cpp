#include "HybridAudioCaptureManager.h"

#include "AudioCaptureManagerRecovery.h"

#include "Log.h"

#include <QThread>

// What a worker makes for the system half (a start, or a move to the new default output);
// handed back to the GUI thread.
struct HybridAudioCaptureManager::SystemJob
{
    quint64 generation = 0;
    quint64 token = 0; // of the stream this job starts
    bool startPaused = false;
    Connector connector;
    std::shared_ptr<MixerState> state;
    HybridAudioCaptureManager *self = nullptr; // only to post to
    std::shared_ptr<PulseAudio::Context> context; // given, or made by the worker
    bool madeContext = false;
    std::shared_ptr<PulseAudio::RecordStream> previous; // the stream a move replaces
    std::shared_ptr<PulseAudio::RecordStream> stream;
    bool unchanged = false;   // a move found the stream already on the default output's monitor
    QString failure;          // empty on success
    bool noOutput = false;    // the failure is that there is no output to record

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
        HybridAudioCaptureManager *owner = self;
        const quint64 at = generation;
        const std::optional<QString> error = fresh->start(
            *monitor, [mixer, own](const float *samples, qsizetype count) { mixer->appendSystem(own, samples, count); },
            [owner, at, own](const QString &reason) {
                QMetaObject::invokeMethod(
                    owner, [owner, at, own, reason] { owner->handleSystemStreamEnded(at, own, reason); },
                    Qt::QueuedConnection);
            },
            startPaused);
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
};

void HybridAudioCaptureManager::MixerState::appendMicrophone(const float *samples, qsizetype count)
{
    std::lock_guard lock(mutex);
    if (accepting)
        mixer.appendMicrophone(samples, count);
}

void HybridAudioCaptureManager::MixerState::appendSystem(quint64 token, const float *samples, qsizetype count)
{
    std::lock_guard lock(mutex);
    if (accepting && token == systemToken)
        mixer.appendSystem(samples, count);
}

HybridAudioCaptureManager::HybridAudioCaptureManager(Connector connector, QObject *parent)
    : QObject(parent), m_connector(connector ? std::move(connector) : [] { return PulseAudio::Context::connect(); })
{
    m_flushTimer.setInterval(kFlushIntervalMs);
    connect(&m_flushTimer, &QTimer::timeout, this, &HybridAudioCaptureManager::flushMixedAudio);
    m_recoveryTimer.setSingleShot(true);
    m_recoveryTimer.setInterval(kRecoveryDelayMs);
    m_recoveryTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_recoveryTimer, &QTimer::timeout, this, &HybridAudioCaptureManager::recoverMicrophone);
}

HybridAudioCaptureManager::~HybridAudioCaptureManager()
{
    stopCapture();
    // Work still running holds only its own objects; wait for it so nothing outlives us.
    const QList<QThread *> workers = std::exchange(m_workers, {});
    for (QThread *thread : workers) {
        thread->wait();
        delete thread;
    }
}

void HybridAudioCaptureManager::runInBackground(std::function<void()> work, std::function<void()> done)
{
    QThread *thread = QThread::create(std::move(work));
    m_workers.append(thread);
    connect(thread, &QThread::finished, this, [this, thread, done = std::move(done)] {
        m_workers.removeOne(thread);
        thread->deleteLater();
        done();
    });
    thread->start();
}

void HybridAudioCaptureManager::resetMixer(bool accepting)
{
    std::lock_guard lock(m_state->mutex);
    m_state->mixer.clear();
    m_state->mixer.setSource(m_audioSource);
    m_state->accepting = accepting;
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
    case AudioSource::systemAudio:
        startSystemAudioCapture();
        break;
    case AudioSource::both:
        startMicrophoneCapture();
        startSystemAudioCapture();
        break;
    }
    Log::debug(QStringLiteral("🎙️ HybridAudioCapture started with source: ") + rawValue(source));
}

void HybridAudioCaptureManager::watchDevices(const std::shared_ptr<PulseAudio::Context> &context, bool microphone)
{
    // On the PulseAudio thread: only post to the GUI thread (the handler is removed before the
    // context is released, and no later than our destruction).
    context->setDeviceEventHandler([this, microphone](PulseAudio::DeviceEvent event) {
        if (microphone && PulseAudio::affectsMicrophone(event))
            QMetaObject::invokeMethod(this, &HybridAudioCaptureManager::handleMicConfigurationChange,
                                      Qt::QueuedConnection);
        if (event == PulseAudio::DeviceEvent::defaultSinkChanged)
            QMetaObject::invokeMethod(this, &HybridAudioCaptureManager::followDefaultOutput, Qt::QueuedConnection);
    });
}

bool HybridAudioCaptureManager::ensureConnection(QString *errorText)
{
    if (m_context && m_context->isConnected())
        return true;
    if (m_context)
        m_context->setDeviceEventHandler(nullptr);
    m_context.reset();
    const PulseAudio::Connection connection = m_connector();
    if (!connection.context) {
        *errorText = connection.errorText;
        return false;
    }
    m_context = connection.context;
    watchDevices(m_context, true);
    return true;
}

void HybridAudioCaptureManager::startMicrophoneCapture()
{
    m_micStream.reset();
    QString reason;
    if (!ensureConnection(&reason)) {
        Log::error(QStringLiteral("❌ Failed to start microphone: ") + reason);
        if (onCaptureError)
            onCaptureError(QStringLiteral("Couldn't start the microphone: ") + reason);
        return;
    }
    const std::optional<QString> microphone = m_context->defaultMicrophone();
    if (!microphone) {
        Log::error(QStringLiteral("❌ Invalid microphone format - no input device?"));
        // Said aloud as well: the user must not believe the microphone is recorded.
        if (onCaptureError)
            onCaptureError(QStringLiteral("Couldn't start the microphone: No microphone input available"));
        return;
    }
    auto stream = std::make_shared<PulseAudio::RecordStream>(m_context);
    const std::shared_ptr<MixerState> state = m_state;
    const std::optional<QString> failure = stream->start(
        *microphone, [state](const float *samples, qsizetype count) { state->appendMicrophone(samples, count); },
        [this](const QString &) {
            QMetaObject::invokeMethod(this, &HybridAudioCaptureManager::handleMicConfigurationChange,
                                      Qt::QueuedConnection);
        },
        m_isPaused);
    if (failure) {
        Log::error(QStringLiteral("❌ Failed to start microphone: ") + *failure);
        if (onCaptureError)
            onCaptureError(QStringLiteral("Couldn't start the microphone: ") + *failure);
        return;
    }
    m_micStream = std::move(stream);
    Log::debug(QStringLiteral("✅ Microphone capture started (")
               + QString::number(double(PulseAudio::kSampleRate), 'f', 1) + QStringLiteral(" Hz)"));
}

std::shared_ptr<HybridAudioCaptureManager::SystemJob> HybridAudioCaptureManager::newSystemJob()
{
    auto job = std::make_shared<SystemJob>();
    job->generation = m_generation;
    job->token = ++m_systemToken;
    job->startPaused = m_isPaused;
    job->connector = m_connector;
    job->state = m_state;
    job->self = this;
    return job;
}

void HybridAudioCaptureManager::startSystemAudioCapture()
{
    const std::shared_ptr<SystemJob> job = newSystemJob();
    if (m_context && m_context->isConnected())
        job->context = m_context;
    m_systemStarting = true;
    runInBackground(
        [job] {
            if (!job->context) {
                const PulseAudio::Connection connection = job->connector();
                if (!connection.context) {
                    job->failure = connection.errorText;
                    return;
                }
                job->context = connection.context;
                job->madeContext = true;
            }
            job->openOnDefaultOutput();
        },
        [this, job] { finishSystemStart(job); });
}

void HybridAudioCaptureManager::finishSystemStart(const std::shared_ptr<SystemJob> &job)
{
    m_systemStarting = false;
    if (job->generation != m_generation || !m_isCapturing) {
        // Stopped while starting: what the start made goes away here.
        job->stream.reset();
        job->context.reset();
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
    if (!m_isCapturing || m_audioSource == AudioSource::microphone)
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
    runInBackground([job] { job->openOnDefaultOutput(); }, [this, job] { finishFollow(job); });
}

void HybridAudioCaptureManager::finishFollow(const std::shared_ptr<SystemJob> &job)
{
    m_systemFollowing = false;
    if (job->generation != m_generation || !m_isCapturing) {
        job->stream.reset();
        return;
    }
    if (job->stream) {
        m_systemStream = std::move(job->stream);
        m_systemStreamToken = job->token;
        m_systemEndReason.clear();
        m_systemStream->setCorked(m_isPaused);
        Log::debug(QStringLiteral("🔀 System audio follows the default output: ") + m_systemStream->sourceName());
    } else if (!job->unchanged && m_systemStream) {
        const bool ended = !m_systemStream->isRunning();
        const QString reason = job->noOutput ? QStringLiteral("No audio output available") : job->failure;
        if (ended) {
            reportSystemEnd(m_systemEndReason.isEmpty() ? reason : m_systemEndReason);
        } else {
            Log::error(QStringLiteral("System audio could not follow the default output: ") + reason);
            if (onCaptureError)
                onCaptureError(QStringLiteral("System audio could not follow the new output: ") + reason);
        }
    }
    if (std::exchange(m_systemFollowAgain, false))
        followDefaultOutput();
}

void HybridAudioCaptureManager::startFlushTimer() { m_flushTimer.start(); }

void HybridAudioCaptureManager::flushMixedAudio()
{
    AudioBuffer buffer;
    {
        std::lock_guard lock(m_state->mutex);
        buffer = m_state->mixer.flush();
    }
    if (!buffer.isEmpty() && onAudioBuffer)
        onAudioBuffer(buffer);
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
    if (!isStarting())
        startFlushTimer();
}

void HybridAudioCaptureManager::stopCapture()
{
    if (!m_isCapturing)
        return;
    m_isCapturing = false;
    m_isPaused = false;
    m_systemFollowAgain = false;
    m_micRecoverAgain = false;
    ++m_generation;
    m_recoveryTimer.stop();
    m_flushTimer.stop();
    m_micStream.reset();
    m_systemStream.reset();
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
    if (!m_isCapturing || m_audioSource == AudioSource::systemAudio)
        return;
    m_recoveryTimer.start(); // a newer change replaces the pending recovery
}

// Off the GUI thread: a sound server that is slow to answer never holds up the window.
void HybridAudioCaptureManager::recoverMicrophone()
{
    if (!m_isCapturing || m_audioSource == AudioSource::systemAudio)
        return;
    if (m_micRecovering) {
        m_micRecoverAgain = true;
        return;
    }
    auto job = std::make_shared<MicrophoneJob>();
    job->generation = m_generation;
    job->startPaused = m_isPaused;
    job->context = m_context;
    job->previous = m_micStream;
    const Connector connector = m_connector;
    const std::shared_ptr<MixerState> state = m_state;
    HybridAudioCaptureManager *self = this;
    m_micRecovering = true;
    runInBackground(
        [job, connector, state, self] {
            job->run(
                connector, [state](const float *samples, qsizetype count) { state->appendMicrophone(samples, count); },
                [self](const QString &) {
                    QMetaObject::invokeMethod(self, &HybridAudioCaptureManager::handleMicConfigurationChange,
                                              Qt::QueuedConnection);
                });
        },
        [this, job] { finishRecovery(job); });
}

void HybridAudioCaptureManager::finishRecovery(const std::shared_ptr<MicrophoneJob> &job)
{
    m_micRecovering = false;
    if (job->generation != m_generation || !m_isCapturing) {
        job->stream.reset();
        return;
    }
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
    Log::error(QStringLiteral("System-audio stream stopped: ") + reason);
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
    if (m_systemContext)
        m_systemContext->setDeviceEventHandler(nullptr);
    m_systemContext.reset();
    if (onCaptureError)
        onCaptureError(QStringLiteral("System audio recording stopped: ") + reason);
}
