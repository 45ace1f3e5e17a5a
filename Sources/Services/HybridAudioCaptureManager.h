#pragma once

#include "AudioMixer.h"
#include "PulseAudio.h"
#include "RecordingComponents.h"

#include <QHash>
#include <QObject>
#include <QTimer>

#include <mutex>

class QThread;

// System audio (the monitor of the default output), alone or mixed with the default
// microphone, as one 16 kHz mono stream. Lives on the GUI thread: onAudioBuffer and
// onCaptureError are called there. The system half starts on a worker thread; a start that
// finishes after stopCapture tears down what it made.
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
    bool isStarting() const { return !m_starts.isEmpty(); }
    bool isFlushTimerActive() const { return m_flushTimer.isActive(); }
    bool isRecoveryPending() const { return m_recoveryTimer.isActive(); }
    bool hasSystemStream() const { return m_systemStream != nullptr; }
    bool hasMicrophoneStream() const { return m_micStream != nullptr; }

    static constexpr int kFlushIntervalMs = 50;
    static constexpr int kRecoveryDelayMs = 250;

    // Shared with the PulseAudio thread, which appends; the GUI thread flushes.
    struct MixerState
    {
        std::mutex mutex;
        AudioMixer mixer;
        bool accepting = false; // false while paused or stopped: samples are dropped

        void appendMicrophone(const float *samples, qsizetype count);
        void appendSystem(const float *samples, qsizetype count);
    };
    struct SystemStart;

private:
    void startMicrophoneCapture();
    void startSystemAudioCapture();
    void finishSystemStart(const std::shared_ptr<SystemStart> &job, QThread *thread);
    void startFlushTimer();
    void flushMixedAudio();
    void handleMicConfigurationChange();
    void recoverMicrophone();
    void handleSystemStreamEnded(quint64 generation, const QString &reason);
    bool ensureConnection(QString *errorText);
    void resetMixer(bool accepting);

    Connector m_connector;
    std::shared_ptr<MixerState> m_state = std::make_shared<MixerState>();
    std::shared_ptr<PulseAudio::Context> m_context;
    std::unique_ptr<PulseAudio::RecordStream> m_micStream;
    std::unique_ptr<PulseAudio::RecordStream> m_systemStream;
    std::shared_ptr<PulseAudio::Context> m_systemContext; // when the system half connected on its own
    QHash<QThread *, std::shared_ptr<SystemStart>> m_starts; // system starts still running
    QTimer m_flushTimer;
    QTimer m_recoveryTimer;
    AudioSource m_audioSource = AudioSource::both;
    bool m_isCapturing = false;
    bool m_isPaused = false;
    quint64 m_generation = 0; // bumped at every stop: late results of an older start are discarded
};
