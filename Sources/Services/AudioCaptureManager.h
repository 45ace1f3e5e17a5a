#pragma once

#include "PulseAudio.h"
#include "RecordingComponents.h"

#include <QObject>
#include <QTimer>

class QThread;

// Records the default microphone (a PulseAudio record stream; the server converts to
// 16 kHz mono float) and reinstalls the stream 0.25 s after the last device change, on a
// worker thread, so that a sound server slow to answer never holds up the window.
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
    bool isRecoveryPending() const { return m_recoveryTimer.isActive() || m_recovering; }
    bool hasStream() const { return m_stream != nullptr; }
    // After pauseCapture: true once nothing recorded before the pause is still on its way.
    bool isPauseSettled() const { return !m_stream || m_stream->isCorkSettled(); }

    static constexpr int kRecoveryDelayMs = 250;

    struct Recovery;

private:
    bool installAndStart();
    void handleConfigurationChange(); // GUI thread
    void recover();
    void finishRecovery(const std::shared_ptr<Recovery> &job);
    void watchDevices();
    void dropConnection();

    Connector m_connector;
    std::shared_ptr<PulseAudio::Context> m_context;
    std::shared_ptr<PulseAudio::RecordStream> m_stream;
    QTimer m_recoveryTimer;
    QThread *m_recoveryThread = nullptr; // the recovery under way, off the GUI thread
    bool m_isCapturing = false;
    bool m_isPaused = false;
    bool m_recovering = false;
    bool m_recoverAgain = false; // another change came while recovering
    quint64 m_generation = 0;    // bumped at every stop: a late recovery is discarded
};
