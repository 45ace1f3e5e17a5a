#pragma once

#include "AudioCaptureManagerRecovery.h"
#include "AudioMixer.h"
#include "PulseAudio.h"
#include "RecordingComponents.h"

#include <QHash>
#include <QObject>
#include <QTimer>

#include <mutex>

// System audio (the monitor of the default output, following the default output when it
// changes), alone or mixed with the default microphone, as one 16 kHz mono stream. Lives on
// the GUI thread: onAudioBuffer and onCaptureError are called there. Everything that waits
// for the sound server (the start of either half, following a new output, the microphone's
// recovery) runs on a worker thread, so startCapture returns at once and a stalled server
// never holds up the window; a result that comes back after stopCapture is torn down.
// When the sound server goes away (a restart), both halves are tried again after 0.25, 0.5,
// 1, 2 s and then every 2 s, each on the default device of the moment, until every half of
// the source is open again; onCaptureLost tells the owner, and again once audio flows.
class HybridAudioCaptureManager : public QObject, public HybridAudioCaptureManagerInterface
{
    Q_OBJECT

public:
    using Connector = std::function<PulseAudio::Connection()>;

    explicit HybridAudioCaptureManager(Connector connector = {}, QObject *parent = nullptr);
    ~HybridAudioCaptureManager() override;

    void startCapture(AudioSource source) override;
    void pauseCapture() override;
    void resumeCapture() override;
    void stopCapture() override;

    bool isCapturing() const { return m_isCapturing; }
    // Until both halves have the server's answer to their start.
    bool isStarting() const { return m_systemStarting || m_micStarting; }
    // A start, move or recovery still waiting for the server (also one a stop has abandoned).
    bool hasWorkUnderWay() const { return m_jobsUnderWay > 0; }
    bool isFlushTimerActive() const { return m_flushTimer.isActive(); }
    bool isRecoveryPending() const { return m_recoveryTimer.isActive() || m_micRecovering; }
    bool isFollowingOutput() const { return m_systemFollowing; }
    // From the loss of the sound server until audio of every half flows again.
    bool isReconnecting() const { return m_lost; }
    bool hasSystemStream() const { return m_systemStream != nullptr; }
    bool hasMicrophoneStream() const { return m_micStream != nullptr; }
    // After pauseCapture: true once nothing recorded before the pause is still on its way.
    bool isPauseSettled() const
    {
        return (!m_micStream || m_micStream->isCorkSettled()) && (!m_systemStream || m_systemStream->isCorkSettled());
    }
    QString systemSourceName() const { return m_systemStream ? m_systemStream->sourceName() : QString(); }
    // Samples received and not yet handed on.
    qsizetype pendingSamples() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->mixer.microphonePending() + m_state->mixer.systemPending();
    }

    static constexpr int kFlushIntervalMs = 50;
    static constexpr int kRecoveryDelayMs = 250;
    // An output removed: how many times (kRecoveryDelayMs apart) system audio looks for the new
    // default before it tells the user there is none.
    static constexpr int kOutputLooks = 8;
    // How often system audio asks a new connection for the default output: PipeWire's pulse
    // server now and then goes on naming the old default to a connection it has served a while.
    static constexpr int kOutputCheckMs = 2000;

    // Shared with the PulseAudio thread, which appends; the GUI thread flushes.
    struct MixerState
    {
        std::mutex mutex;
        AudioMixer mixer;
        bool accepting = false;       // false while stopped: samples are dropped
        quint64 generation = 0;       // of the capture under way: a microphone stream of an older one is ignored
        quint64 systemToken = 0;      // the system stream whose samples count; a replaced one is ignored
        qint64 microphoneArrived = 0; // samples taken in so far, to tell when audio flows again
        qint64 systemArrived = 0;

        void appendMicrophone(quint64 generation, const float *samples, qsizetype count);
        void appendSystem(quint64 token, const float *samples, qsizetype count);
    };
    struct SystemJob;
    struct MicrophoneJob;
    struct ReconnectJob;

private:
    void startMicrophoneCapture();
    void finishMicrophoneStart(const std::shared_ptr<MicrophoneJob> &job);
    // Opens the default microphone on a worker thread, then finish on the GUI thread.
    void openMicrophoneInBackground(const std::shared_ptr<MicrophoneJob> &job,
                                    void (HybridAudioCaptureManager::*finish)(const std::shared_ptr<MicrophoneJob> &));
    void startSystemAudioCapture();
    void finishSystemStart(const std::shared_ptr<SystemJob> &job);
    void followDefaultOutput();
    void finishFollow(const std::shared_ptr<SystemJob> &job);
    void checkDefaultOutput();
    void startFlushTimer();
    void flushMixedAudio();
    void handleMicConfigurationChange();
    void recoverMicrophone();
    void finishRecovery(const std::shared_ptr<MicrophoneJob> &job);
    void handleSystemStreamEnded(quint64 generation, quint64 token, const QString &reason);
    void reportSystemEnd(const QString &reason);
    void handleMicStreamEnded();
    void handleConnectionLost();
    void scheduleReconnect();
    void reconnect();
    void finishReconnect(const std::shared_ptr<ReconnectJob> &job);
    bool allHalvesOpen() const;
    void checkFlowAfterReconnect();
    std::shared_ptr<MicrophoneJob> newMicrophoneJob();
    PulseAudio::RecordStream::SamplesHandler microphoneSamplesHandler(quint64 generation) const;
    PulseAudio::RecordStream::EndedHandler microphoneEndedHandler() const;
    void watchDevices(const std::shared_ptr<PulseAudio::Context> &context, bool microphone);
    void resetMixer(bool accepting);
    std::shared_ptr<SystemJob> newSystemJob();
    void runJob(std::function<void()> work, std::function<void()> done);
    Connector m_connector;
    std::shared_ptr<CapturePostBox<HybridAudioCaptureManager>> m_postBox;
    std::shared_ptr<MixerState> m_state = std::make_shared<MixerState>();
    std::shared_ptr<PulseAudio::Context> m_context;
    std::shared_ptr<PulseAudio::RecordStream> m_micStream;
    std::shared_ptr<PulseAudio::RecordStream> m_systemStream;
    std::shared_ptr<PulseAudio::Context> m_systemContext; // when the system half connected on its own
    QTimer m_flushTimer;
    QTimer m_recoveryTimer;
    QTimer m_reconnectTimer;
    QTimer m_outputCheckTimer;
    int m_reconnectAttempt = 0;
    bool m_lost = false;         // the server went away; until every half flows again
    bool m_reconnecting = false; // an attempt waits for the server
    quint64 m_epoch = 0;         // bumped at every loss: work begun before it is discarded
    qint64 m_microphoneMark = 0; // what had arrived of each half at the loss
    qint64 m_systemMark = 0;
    AudioSource m_audioSource = AudioSource::both;
    bool m_isCapturing = false;
    bool m_isPaused = false;
    bool m_systemStarting = false;
    bool m_micStarting = false;
    int m_jobsUnderWay = 0;
    bool m_systemFollowing = false;
    bool m_systemFollowAgain = false; // the default output changed again while following
    bool m_micRecovering = false;
    bool m_micRecoverAgain = false;
    QString m_systemEndReason;            // why the current system stream ended, until it is replaced
    int m_systemLooksLeft = kOutputLooks; // looks for a new output left to an ended stream
    quint64 m_systemToken = 0;            // numbers every system stream
    quint64 m_systemStreamToken = 0;      // the number of m_systemStream
    quint64 m_generation = 0;             // bumped at every stop: late results of an older start are discarded
};
