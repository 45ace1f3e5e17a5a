#include "AudioCaptureManager.h"

#include "AudioCaptureManagerRecovery.h"

#include "Log.h"

#include <QThread>

namespace {
QString rateText(double rate) { return QString::number(rate, 'f', 1); }

} // namespace

AudioCaptureManager::AudioCaptureManager(Connector connector, QObject *parent)
    : QObject(parent), m_connector(connector ? std::move(connector) : [] { return PulseAudio::Context::connect(); })
{
    m_recoveryTimer.setSingleShot(true);
    m_recoveryTimer.setInterval(kRecoveryDelayMs);
    m_recoveryTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_recoveryTimer, &QTimer::timeout, this, &AudioCaptureManager::recover);
}

// What a recovery makes on its worker thread; handed back to the GUI thread.
struct AudioCaptureManager::Recovery : MicrophoneRecovery
{
    quint64 generation = 0;
};

AudioCaptureManager::~AudioCaptureManager()
{
    m_isCapturing = false;
    m_stream.reset();
    dropConnection();
    // A recovery under way holds only its own objects; wait for it so nothing outlives us.
    if (m_recoveryThread) {
        m_recoveryThread->wait();
        delete m_recoveryThread;
    }
}

void AudioCaptureManager::watchDevices()
{
    // On the PulseAudio thread: only hand the event to the GUI thread. Posted calls to a
    // destroyed manager are dropped, and the destructor removes this handler first.
    m_context->setDeviceEventHandler([this](PulseAudio::DeviceEvent event) {
        if (PulseAudio::affectsMicrophone(event))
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
    if (!installAndStart())
        return;
    m_isCapturing = true;
}

bool AudioCaptureManager::installAndStart()
{
    if (!m_context || !m_context->isConnected()) {
        dropConnection();
        const PulseAudio::Connection connection = m_connector();
        if (!connection.context) {
            Log::error(QStringLiteral("Failed to start audio engine: ") + connection.errorText);
            if (onCaptureError)
                onCaptureError(QStringLiteral("Could not start microphone: ") + connection.errorText);
            return false;
        }
        m_context = connection.context;
        watchDevices();
    }

    const std::optional<QString> microphone = m_context->defaultMicrophone();
    if (!microphone) {
        Log::error(QStringLiteral("Invalid native audio format (") + rateText(0) + QStringLiteral(" Hz) - no input device?"));
        if (onCaptureError)
            onCaptureError(QStringLiteral("No microphone input available"));
        return false;
    }

    auto stream = std::make_shared<PulseAudio::RecordStream>(m_context);
    // Each fragment the server hands over is delivered once, as its own buffer.
    auto deliver = onAudioBuffer;
    const std::optional<QString> failure = stream->start(
        *microphone,
        [deliver](const float *samples, qsizetype count) {
            if (deliver && count > 0)
                deliver(AudioBuffer(samples, samples + count));
        },
        [this](const QString &) {
            QMetaObject::invokeMethod(this, &AudioCaptureManager::handleConfigurationChange, Qt::QueuedConnection);
        },
        m_isPaused);
    if (failure) {
        Log::error(QStringLiteral("Failed to start audio engine: ") + *failure);
        if (onCaptureError)
            onCaptureError(QStringLiteral("Could not start microphone: ") + *failure);
        return false;
    }
    m_stream = std::move(stream);
    Log::debug(QStringLiteral("Audio capture started (") + rateText(PulseAudio::kSampleRate) + QStringLiteral(" Hz)"));
    return true;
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
    m_isPaused = false;
    m_recoverAgain = false;
    ++m_generation;
    m_recoveryTimer.stop();
    m_stream.reset();
    dropConnection();
    Log::debug(QStringLiteral("Audio capture stopped"));
}

void AudioCaptureManager::handleConfigurationChange()
{
    if (!m_isCapturing)
        return;
    m_recoveryTimer.start(); // a newer change replaces the pending recovery
}

void AudioCaptureManager::recover()
{
    if (!m_isCapturing)
        return;
    if (m_recovering) {
        m_recoverAgain = true;
        return;
    }
    auto job = std::make_shared<Recovery>();
    job->generation = m_generation;
    job->startPaused = m_isPaused;
    job->context = m_context;
    job->previous = m_stream;
    const Connector connector = m_connector;
    const auto deliver = onAudioBuffer;
    AudioCaptureManager *self = this;
    m_recovering = true;
    m_recoveryThread = QThread::create([job, connector, deliver, self] {
        job->run(
            connector,
            [deliver](const float *samples, qsizetype count) {
                if (deliver && count > 0)
                    deliver(AudioBuffer(samples, samples + count));
            },
            [self](const QString &) {
                QMetaObject::invokeMethod(self, &AudioCaptureManager::handleConfigurationChange, Qt::QueuedConnection);
            });
    });
    connect(m_recoveryThread, &QThread::finished, this, [this, job] { finishRecovery(job); });
    m_recoveryThread->start();
}

void AudioCaptureManager::finishRecovery(const std::shared_ptr<Recovery> &job)
{
    m_recovering = false;
    m_recoveryThread->deleteLater();
    m_recoveryThread = nullptr;
    if (job->generation != m_generation || !m_isCapturing) {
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
            if (job->noMicrophone) {
                Log::error(QStringLiteral("Invalid native audio format (") + rateText(0)
                           + QStringLiteral(" Hz) - no input device?"));
                if (onCaptureError)
                    onCaptureError(QStringLiteral("No microphone input available"));
            } else {
                Log::error(QStringLiteral("Failed to start audio engine: ") + job->failure);
                if (onCaptureError)
                    onCaptureError(QStringLiteral("Could not start microphone: ") + job->failure);
            }
            Log::error(QStringLiteral("Audio capture could not recover after device change"));
            if (onCaptureError)
                onCaptureError(QStringLiteral("Microphone unavailable after device change"));
        }
    }
    if (std::exchange(m_recoverAgain, false))
        recover();
}
