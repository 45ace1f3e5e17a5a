#pragma once

#include <QList>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

// Audio for one recognition task: 16,000 Hz mono 32-bit float samples, appended from any
// thread (capture threads) and taken by the recognizer's worker thread. Shared by
// shared_ptr between the service that feeds it and the task that reads it.
class SpeechAudioBufferRecognitionRequest
{
public:
    // Settings a task reads when it starts. Recognition always runs on this machine.
    bool requiresOnDeviceRecognition = false;
    bool shouldReportPartialResults = true;
    bool addsPunctuation = false;

    // Any thread. Audio appended after endAudio() is dropped.
    void append(const QList<float> &samples);
    void append(const float *samples, std::size_t count);
    // No more audio will come; the task reports its last result (or "no speech").
    void endAudio();
    bool isEnded() const;

    // Worker side: moves the pending samples into `out` (replacing its contents), waiting up
    // to `timeout` for some when none are pending. Returns false when the audio has ended and
    // nothing is left. interrupt() wakes a waiting call early.
    bool takeAudio(std::vector<float> &out, std::chrono::milliseconds timeout);
    void interrupt();
    // Worker side: appends whatever is pending to `out` without waiting.
    void drainInto(std::vector<float> &out);
    // Any thread: samples appended and not taken yet.
    std::size_t pendingSamples() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<float> m_pending;
    bool m_ended = false;
    bool m_interrupted = false;
};
