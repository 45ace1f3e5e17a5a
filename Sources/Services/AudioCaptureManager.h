#pragma once

#include "PulseAudio.h"
#include "RecordingComponents.h"

#include <QObject>
#include <QTimer>

// Records the default microphone (a PulseAudio record stream; the server converts to
// 16 kHz mono float) and reinstalls the stream 0.25 s after the last device change.
// Lives on the GUI thread; onAudioBuffer is called on the PulseAudio thread, onCaptureError
// on the GUI thread.
class AudioCaptureManager : public QObject, public AudioCaptureManagerInterface
{
    Q_OBJECT

public:
    // Makes the server connection; tests hand in their own to delay or fail it.
    using Connector = std::function<PulseAudio::Connection()>;

    explicit AudioCaptureManager(Connector connector = {}, QObject *parent = nullptr);
    ~AudioCaptureManager() override;

    void startCapture() override;
    void pauseCapture() override;
    void resumeCapture() override;
    void stopCapture() override;

    bool isCapturing() const { return m_isCapturing; }
    bool isRecoveryPending() const { return m_recoveryTimer.isActive(); }
    bool hasStream() const { return m_stream != nullptr; }

    static constexpr int kRecoveryDelayMs = 250;

private:
    bool installAndStart();
    void handleConfigurationChange(); // GUI thread
    void recover();
    void dropConnection();

    Connector m_connector;
    std::shared_ptr<PulseAudio::Context> m_context;
    std::unique_ptr<PulseAudio::RecordStream> m_stream;
    QTimer m_recoveryTimer;
    bool m_isCapturing = false;
    bool m_isPaused = false;
};
