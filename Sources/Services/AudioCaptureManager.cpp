#include "AudioCaptureManager.h"

#include "Log.h"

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

AudioCaptureManager::~AudioCaptureManager()
{
    m_isCapturing = false;
    m_stream.reset();
    dropConnection();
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
        // On the PulseAudio thread: only hand the event to the GUI thread. Posted calls to a
        // destroyed manager are dropped, and the destructor removes this handler first.
        m_context->setDeviceEventHandler([this](PulseAudio::DeviceEvent event) {
            if (PulseAudio::affectsMicrophone(event))
                QMetaObject::invokeMethod(this, &AudioCaptureManager::handleConfigurationChange,
                                          Qt::QueuedConnection);
        });
    }

    const std::optional<QString> microphone = m_context->defaultMicrophone();
    if (!microphone) {
        Log::error(QStringLiteral("Invalid native audio format (") + rateText(0) + QStringLiteral(" Hz) - no input device?"));
        if (onCaptureError)
            onCaptureError(QStringLiteral("No microphone input available"));
        return false;
    }

    auto stream = std::make_unique<PulseAudio::RecordStream>(m_context);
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
    // A change elsewhere (another device came or went) leaves a running stream alone.
    if (m_stream && m_stream->isRunning() && m_context && m_context->isConnected()
        && m_context->defaultMicrophone() == m_stream->sourceName())
        return;
    Log::error(QStringLiteral("Audio device configuration changed mid-capture — reinstalling tap"));
    m_stream.reset();
    if (!installAndStart()) {
        Log::error(QStringLiteral("Audio capture could not recover after device change"));
        if (onCaptureError)
            onCaptureError(QStringLiteral("Microphone unavailable after device change"));
    }
}
