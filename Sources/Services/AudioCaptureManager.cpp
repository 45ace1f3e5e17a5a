#include "AudioCaptureManager.h"

#include "Log.h"

namespace {
QString rateText(double rate)
{
    return QString::number(rate, 'f', 1);
}

} // namespace

AudioCaptureManager::AudioCaptureManager(Connector connector, QObject *parent)
    : QObject(parent)
    , m_connector(connector ? std::move(connector) : [] { return PulseAudio::Context::connect(); })
    , m_postBox(std::make_shared<CapturePostBox<AudioCaptureManager>>(this))
{
    m_recoveryTimer.setSingleShot(true);
    m_recoveryTimer.setInterval(kRecoveryDelayMs);
    m_recoveryTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_recoveryTimer, &QTimer::timeout, this, &AudioCaptureManager::recover);
    m_reconnectTimer.setSingleShot(true);
    m_reconnectTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &AudioCaptureManager::reconnect);
}

// What a start or a recovery makes on its worker thread; handed back to the GUI thread.
struct AudioCaptureManager::Recovery : MicrophoneRecovery
{
    quint64 generation = 0;
};

// A start or recovery still waiting for the server is not waited for: it holds only its own
// objects and ends on its own.
AudioCaptureManager::~AudioCaptureManager()
{
    m_postBox->close();
    m_gate->close();
    m_isCapturing = false;
    if (m_stream)
        m_stream->stop();
    m_stream.reset();
    dropConnection();
}

void AudioCaptureManager::watchDevices()
{
    // On the PulseAudio thread: only hand the event to the GUI thread. Posted calls to a
    // destroyed manager are dropped, and the destructor removes this handler first.
    m_context->setDeviceEventHandler([this](PulseAudio::DeviceEvent event) {
        if (event == PulseAudio::DeviceEvent::connectionLost)
            QMetaObject::invokeMethod(this, &AudioCaptureManager::handleConnectionLost, Qt::QueuedConnection);
        else if (PulseAudio::affectsMicrophone(event))
            QMetaObject::invokeMethod(this, &AudioCaptureManager::handleConfigurationChange, Qt::QueuedConnection);
    });
}

void AudioCaptureManager::dropConnection()
{
    if (m_context)
        m_context->setDeviceEventHandler(nullptr);
    m_context.reset();
}

void AudioCaptureManager::startCapture()
{
    if (m_isCapturing || m_starting)
        return;
    m_starting = true;
    openInBackground(&AudioCaptureManager::finishStart);
}

void AudioCaptureManager::openInBackground(void (AudioCaptureManager::*finish)(const std::shared_ptr<Recovery> &))
{
    auto job = std::make_shared<Recovery>();
    job->generation = m_generation;
    job->startPaused = m_isPaused;
    job->context = m_context;
    job->previous = m_stream;
    const Connector connector = m_connector;
    const auto deliver = onAudioBuffer;
    const auto gate = m_gate;
    const auto box = m_postBox;
    const auto awaitingFlow = m_awaitingFlow;
    ++m_jobsUnderWay;
    runCaptureJob(
        this,
        [job, connector, deliver, gate, box, awaitingFlow] {
            job->run(
                connector,
                // Each fragment the server hands over is delivered once, as its own buffer.
                [deliver, gate, box, awaitingFlow](const float *samples, qsizetype count) {
                    if (deliver && count > 0)
                        gate->pass([&] { deliver(AudioBuffer(samples, samples + count)); });
                    if (count > 0 && awaitingFlow->load(std::memory_order_relaxed) && awaitingFlow->exchange(false))
                        box->post([](AudioCaptureManager &self) { self.captureFlows(); });
                },
                [box](const QString &) { box->post([](AudioCaptureManager &self) { self.handleStreamEnded(); }); });
        },
        [this, job, finish] {
            --m_jobsUnderWay;
            (this->*finish)(job);
        });
}

void AudioCaptureManager::finishStart(const std::shared_ptr<Recovery> &job)
{
    if (job->generation != m_generation) {
        job->stream.reset(); // stopped while starting
        return;
    }
    m_starting = false;
    if (job->madeContext) {
        dropConnection();
        m_context = job->context;
        watchDevices();
    }
    if (lostBeforeWatched(m_context)) {
        // The server went away while the start waited for it: what a restart mid-recording
        // is, not a microphone that failed. The stream it may have opened ended with it.
        m_isCapturing = true;
        handleConnectionLost();
        return;
    }
    if (!job->stream) {
        reportOpenFailure(*job);
        return;
    }
    m_stream = std::move(job->stream);
    m_stream->setCorked(m_isPaused);
    m_isCapturing = true;
    Log::debug(QStringLiteral("Audio capture started (") + rateText(PulseAudio::kSampleRate) + QStringLiteral(" Hz)"));
    if (std::exchange(m_recoverAgain, false))
        recover();
}

void AudioCaptureManager::reportOpenFailure(const Recovery &job)
{
    if (job.noMicrophone) {
        Log::error(QStringLiteral("Invalid native audio format (") + rateText(0)
                   + QStringLiteral(" Hz) - no input device?"));
        if (onCaptureError)
            onCaptureError(QStringLiteral("No microphone input available"));
    } else {
        Log::error(QStringLiteral("Failed to start audio engine: ") + job.failure);
        if (onCaptureError)
            onCaptureError(QStringLiteral("Could not start microphone: ") + job.failure);
    }
}

void AudioCaptureManager::pauseCapture()
{
    m_isPaused = true;
    if (m_stream)
        m_stream->setCorked(true);
}

void AudioCaptureManager::resumeCapture()
{
    m_isPaused = false;
    if (m_stream)
        m_stream->setCorked(false);
}

void AudioCaptureManager::stopCapture()
{
    m_isCapturing = false;
    m_lost = false;
    m_reconnectTimer.stop();
    m_awaitingFlow->store(false);
    m_isPaused = false;
    m_starting = false;
    m_recoverAgain = false;
    m_recovering = false; // the work under way is discarded
    ++m_generation;
    m_gate->close();
    m_gate = std::make_shared<SampleGate>();
    m_recoveryTimer.stop();
    // Stopped here, not only released: a recovery under way may still hold it.
    if (m_stream)
        m_stream->stop();
    m_stream.reset();
    dropConnection();
    Log::debug(QStringLiteral("Audio capture stopped"));
}

void AudioCaptureManager::handleStreamEnded()
{
    if (m_lost) {
        // A stream of the reconnect ended before its audio flowed: not back yet.
        if (m_stream && !m_stream->isRunning())
            m_stream.reset();
        if (m_isCapturing && !m_stream && !m_reconnectTimer.isActive() && !m_recovering)
            scheduleReconnect();
        return;
    }
    // A stream also ends when the server goes away; its context tells which.
    if (m_context && !m_context->isConnected())
        handleConnectionLost();
    else
        handleConfigurationChange();
}

void AudioCaptureManager::handleConnectionLost()
{
    // Lost again after a reconnect that got the server back (the stream or the connection
    // had opened) starts the waits afresh; otherwise the waits are already under way.
    if (!m_isCapturing || (m_lost && !m_stream && !m_context))
        return;
    const bool alreadyLost = std::exchange(m_lost, true);
    m_reconnectAttempt = 0;
    m_recoveryTimer.stop();
    m_recoverAgain = false;
    if (m_stream)
        m_stream->stop();
    m_stream.reset();
    dropConnection();
    // After the old stream stopped: only a new stream's samples can take it.
    m_awaitingFlow->store(true);
    Log::error(QStringLiteral("Sound server connection lost — reconnecting the microphone"));
    if (onCaptureLost && !alreadyLost)
        onCaptureLost(true);
    scheduleReconnect();
}

void AudioCaptureManager::scheduleReconnect()
{
    m_reconnectTimer.start(PulseAudio::reconnectDelayMs(m_reconnectAttempt++));
}

void AudioCaptureManager::reconnect()
{
    if (!m_isCapturing || !m_lost)
        return;
    if (m_recovering) { // a recovery from before the loss still waits for the server
        scheduleReconnect();
        return;
    }
    m_recovering = true;
    openInBackground(&AudioCaptureManager::finishReconnect);
}

void AudioCaptureManager::finishReconnect(const std::shared_ptr<Recovery> &job)
{
    // Work a stop discarded leaves the flag alone: it belongs to whatever runs now.
    if (job->generation == m_generation)
        m_recovering = false;
    if (job->generation != m_generation || !m_isCapturing || !m_lost) {
        job->stream.reset();
        return;
    }
    if (job->madeContext) {
        dropConnection();
        m_context = job->context;
        watchDevices();
    }
    if (lostBeforeWatched(m_context)) {
        handleConnectionLost(); // lost again before anyone watched: the waits start afresh
        return;
    }
    if (!job->stream) {
        // No server yet, or no input on it yet: try again.
        Log::debug(QStringLiteral("Microphone not back yet: ")
                   + (job->noMicrophone ? QStringLiteral("no input device") : job->failure));
        scheduleReconnect();
        return;
    }
    m_stream = std::move(job->stream);
    m_stream->setCorked(m_isPaused);
    Log::debug(QStringLiteral("Audio capture started (") + rateText(PulseAudio::kSampleRate) + QStringLiteral(" Hz)"));
    // Paused, nothing flows until the resume; the stream being open is all there is to wait for.
    // Its first samples may also have come before this: their news found no stream yet.
    if (m_isPaused || !m_awaitingFlow->load())
        captureFlows();
}

void AudioCaptureManager::captureFlows()
{
    // Without a stream yet, finishReconnect sees that samples came.
    if (!m_lost || !m_isCapturing || !m_stream)
        return;
    m_lost = false;
    m_awaitingFlow->store(false);
    Log::debug(QStringLiteral("Microphone audio flows again after the sound server's return"));
    if (onCaptureLost)
        onCaptureLost(false);
}

void AudioCaptureManager::handleConfigurationChange()
{
    if ((!m_isCapturing && !m_starting) || m_lost)
        return;
    m_recoveryTimer.start(); // a newer change replaces the pending recovery
}

void AudioCaptureManager::recover()
{
    if (!m_isCapturing && !m_starting)
        return;
    if (m_starting || m_recovering) {
        m_recoverAgain = true;
        return;
    }
    m_recovering = true;
    openInBackground(&AudioCaptureManager::finishRecovery);
}

void AudioCaptureManager::finishRecovery(const std::shared_ptr<Recovery> &job)
{
    if (job->generation == m_generation)
        m_recovering = false;
    if (job->generation != m_generation || !m_isCapturing || m_lost) {
        job->stream.reset();
        return;
    }
    if (!job->unchanged) {
        Log::error(QStringLiteral("Audio device configuration changed mid-capture — reinstalling tap"));
        if (job->madeContext) {
            dropConnection();
            m_context = job->context;
            watchDevices();
        }
        m_stream = std::move(job->stream);
        if (m_stream) {
            m_stream->setCorked(m_isPaused);
            Log::debug(QStringLiteral("Audio capture started (") + rateText(PulseAudio::kSampleRate)
                       + QStringLiteral(" Hz)"));
        } else {
            reportOpenFailure(*job);
            Log::error(QStringLiteral("Audio capture could not recover after device change"));
            if (onCaptureError)
                onCaptureError(QStringLiteral("Microphone unavailable after device change"));
        }
    }
    if (std::exchange(m_recoverAgain, false))
        recover();
}
