#pragma once

#include "AudioCaptureManagerRecovery.h"
#include "PulseAudio.h"
#include "RecordingComponents.h"

#include <QObject>
#include <QTimer>

// Records the default microphone (a PulseAudio record stream; the server converts to
// 16 kHz mono float) and reinstalls the stream 0.25 s after the last device change. When the
// sound server goes away (a restart), it tries again after 0.25, 0.5, 1, 2 s and then every
// 2 s until the server answers and the default input is open again, telling onCaptureLost. The start
// and the reinstall wait for the server on a worker thread, so that a sound server slow to
// answer never holds up the window: startCapture returns at once, and the capture runs (or
// the failure is reported) when the server has answered.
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
    // Between startCapture and the server's answer to it.
    bool isStarting() const { return m_starting; }
    // A start or recovery still waiting for the server (also one a stop has abandoned).
    bool hasWorkUnderWay() const { return m_jobsUnderWay > 0; }
    bool isRecoveryPending() const { return m_recoveryTimer.isActive() || m_recovering; }
    // From the loss of the sound server until audio flows again.
    bool isReconnecting() const { return m_lost; }
    bool hasStream() const { return m_stream != nullptr; }
    // After pauseCapture: true once nothing recorded before the pause is still on its way.
    bool isPauseSettled() const { return !m_stream || m_stream->isCorkSettled(); }

    static constexpr int kRecoveryDelayMs = 250;

    struct Recovery;

private:
    // Opens the default microphone on a worker thread, then finish on the GUI thread.
    void openInBackground(void (AudioCaptureManager::*finish)(const std::shared_ptr<Recovery> &));
    void finishStart(const std::shared_ptr<Recovery> &job);
    void reportOpenFailure(const Recovery &job);
    void handleConfigurationChange(); // GUI thread
    void recover();
    void finishRecovery(const std::shared_ptr<Recovery> &job);
    void handleStreamEnded();
    void handleConnectionLost();
    void scheduleReconnect();
    void reconnect();
    void finishReconnect(const std::shared_ptr<Recovery> &job);
    void captureFlows();
    void watchDevices();
    void dropConnection();

    Connector m_connector;
    std::shared_ptr<CapturePostBox<AudioCaptureManager>> m_postBox;
    std::shared_ptr<SampleGate> m_gate = std::make_shared<SampleGate>(); // replaced at every stop
    std::shared_ptr<PulseAudio::Context> m_context;
    std::shared_ptr<PulseAudio::RecordStream> m_stream;
    QTimer m_recoveryTimer;
    QTimer m_reconnectTimer;
    int m_reconnectAttempt = 0;
    bool m_lost = false; // the server went away; no stream until the reconnect opens one
    // Set at the loss; the first samples of a new stream take it and tell the GUI thread.
    std::shared_ptr<std::atomic<bool>> m_awaitingFlow = std::make_shared<std::atomic<bool>>(false);
    bool m_isCapturing = false;
    bool m_isPaused = false;
    bool m_starting = false;
    int m_jobsUnderWay = 0;
    bool m_recovering = false;   // a reinstall is under way off the GUI thread
    bool m_recoverAgain = false; // another change came while recovering
    quint64 m_generation = 0;    // bumped at every stop: a late recovery is discarded
};
