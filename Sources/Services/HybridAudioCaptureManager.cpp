#include "HybridAudioCaptureManager.h"

#include "Log.h"

#include <QThread>

// What the worker thread makes for the system half; handed back to the GUI thread.
struct HybridAudioCaptureManager::SystemStart
{
    quint64 generation = 0;
    bool startPaused = false;
    std::shared_ptr<PulseAudio::Context> context; // given, or made by the worker
    bool madeContext = false;
    std::unique_ptr<PulseAudio::RecordStream> stream;
    QString failureSentence; // empty on success
};

void HybridAudioCaptureManager::MixerState::appendMicrophone(const float *samples, qsizetype count)
{
    std::lock_guard lock(mutex);
    if (accepting)
        mixer.appendMicrophone(samples, count);
}

void HybridAudioCaptureManager::MixerState::appendSystem(const float *samples, qsizetype count)
{
    std::lock_guard lock(mutex);
    if (accepting)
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
    // A start still running holds only its own objects; wait for it so nothing outlives us.
    for (auto it = m_starts.begin(); it != m_starts.end(); ++it) {
        it.key()->wait();
        it.value()->stream.reset();
        delete it.key();
    }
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
    // On the PulseAudio thread: only post to the GUI thread (dropped once we are gone; the
    // handler is removed before the context is released).
    m_context->setDeviceEventHandler([this](PulseAudio::DeviceEvent event) {
        if (PulseAudio::affectsMicrophone(event))
            QMetaObject::invokeMethod(this, &HybridAudioCaptureManager::handleMicConfigurationChange,
                                      Qt::QueuedConnection);
    });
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
    auto stream = std::make_unique<PulseAudio::RecordStream>(m_context);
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

void HybridAudioCaptureManager::startSystemAudioCapture()
{
    auto job = std::make_shared<SystemStart>();
    job->generation = m_generation;
    job->startPaused = m_isPaused;
    if (m_context && m_context->isConnected())
        job->context = m_context;
    const Connector connector = m_connector;
    const std::shared_ptr<MixerState> state = m_state;
    const quint64 generation = m_generation;
    HybridAudioCaptureManager *self = this;

    // Off the GUI thread: connecting and starting a stream wait for the server.
    QThread *thread = QThread::create([job, connector, state, self, generation] {
        if (!job->context) {
            const PulseAudio::Connection connection = connector();
            if (!connection.context) {
                Log::debug(QStringLiteral("❌ Failed to start system audio: ") + connection.errorText);
                job->failureSentence = QStringLiteral("Couldn't start system audio: ") + connection.errorText;
                return;
            }
            job->context = connection.context;
            job->madeContext = true;
        }
        const std::optional<QString> monitor = job->context->defaultOutputMonitor();
        if (!monitor) {
            Log::debug(QStringLiteral("❌ No display found for system audio capture"));
            job->failureSentence = QStringLiteral("System audio: no display found");
            return;
        }
        auto stream = std::make_unique<PulseAudio::RecordStream>(job->context);
        const std::optional<QString> failure = stream->start(
            *monitor, [state](const float *samples, qsizetype count) { state->appendSystem(samples, count); },
            // The stream never follows another device: its end is reported, not papered over.
            [self, generation](const QString &reason) {
                QMetaObject::invokeMethod(
                    self, [self, generation, reason] { self->handleSystemStreamEnded(generation, reason); },
                    Qt::QueuedConnection);
            },
            job->startPaused);
        if (failure) {
            Log::debug(QStringLiteral("❌ Failed to start system audio: ") + *failure);
            job->failureSentence = QStringLiteral("Couldn't start system audio: ") + *failure;
            return;
        }
        job->stream = std::move(stream);
    });
    m_starts.insert(thread, job);
    connect(thread, &QThread::finished, this, [this, job, thread] { finishSystemStart(job, thread); });
    thread->start();
}

void HybridAudioCaptureManager::finishSystemStart(const std::shared_ptr<SystemStart> &job, QThread *thread)
{
    m_starts.remove(thread);
    thread->deleteLater();
    if (job->generation != m_generation || !m_isCapturing) {
        // Stopped while starting: what the start made goes away here.
        job->stream.reset();
        job->context.reset();
        return;
    }
    if (!job->failureSentence.isEmpty()) {
        if (onCaptureError)
            onCaptureError(job->failureSentence);
    } else {
        if (job->madeContext)
            m_systemContext = job->context;
        m_systemStream = std::move(job->stream);
        m_systemStream->setCorked(m_isPaused);
        Log::debug(QStringLiteral("✅ System audio capture started"));
    }
    if (!m_isPaused)
        startFlushTimer();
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

void HybridAudioCaptureManager::pauseCapture()
{
    if (!m_isCapturing)
        return;
    m_isPaused = true;
    m_flushTimer.stop();
    resetMixer(false);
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
    // Both sources start afresh and in step: nothing from the pause is mixed in late.
    resetMixer(true);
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
    ++m_generation;
    m_recoveryTimer.stop();
    m_flushTimer.stop();
    m_micStream.reset();
    m_systemStream.reset();
    if (m_context)
        m_context->setDeviceEventHandler(nullptr);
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

void HybridAudioCaptureManager::recoverMicrophone()
{
    if (!m_isCapturing || m_audioSource == AudioSource::systemAudio)
        return;
    if (m_micStream && m_micStream->isRunning() && m_context && m_context->isConnected()
        && m_context->defaultMicrophone() == m_micStream->sourceName())
        return;
    Log::error(QStringLiteral("Audio device changed mid-capture — restarting microphone engine"));
    m_micStream.reset();
    startMicrophoneCapture();
}

void HybridAudioCaptureManager::handleSystemStreamEnded(quint64 generation, const QString &reason)
{
    if (generation != m_generation || !m_isCapturing)
        return;
    Log::error(QStringLiteral("System-audio stream stopped: ") + reason);
    m_systemStream.reset();
    m_systemContext.reset();
    if (onCaptureError)
        onCaptureError(QStringLiteral("System audio recording stopped: ") + reason);
}
