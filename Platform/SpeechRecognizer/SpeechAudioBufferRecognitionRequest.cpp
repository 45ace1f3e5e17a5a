/*
 * Passes samples from appending threads to a worker through one pending vector guarded by one
 * mutex. Calls that add samples, end the audio or interrupt change the state under the lock and
 * notify after releasing it. takeAudio sleeps on that condition.
 */
#include "SpeechAudioBufferRecognitionRequest.h"

void SpeechAudioBufferRecognitionRequest::append(const QList<float> &samples)
{
    append(samples.constData(), static_cast<std::size_t>(samples.size()));
}

void SpeechAudioBufferRecognitionRequest::append(const float *samples, std::size_t count)
{
    if (count == 0)
        return;
    {
        std::lock_guard lock(m_mutex);
        if (m_ended)
            return;
        m_pending.insert(m_pending.end(), samples, samples + count);
    }
    m_wake.notify_all();
}

void SpeechAudioBufferRecognitionRequest::endAudio()
{
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
    }
    m_wake.notify_all();
}

bool SpeechAudioBufferRecognitionRequest::isEnded() const
{
    std::lock_guard lock(m_mutex);
    return m_ended;
}

bool SpeechAudioBufferRecognitionRequest::takeAudio(std::vector<float> &out, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    m_wake.wait_for(lock, timeout, [this] { return !m_pending.empty() || m_ended || m_interrupted; });
    // The flag outlives a notify that found nobody waiting, so the next takeAudio returns at once,
    // possibly with no samples and true.
    m_interrupted = false;
    out.clear();
    out.swap(m_pending);
    // Samples left at endAudio() are still handed over with true; false comes on the call after
    // that.
    return !(out.empty() && m_ended);
}

void SpeechAudioBufferRecognitionRequest::interrupt()
{
    {
        std::lock_guard lock(m_mutex);
        m_interrupted = true;
    }
    m_wake.notify_all();
}

void SpeechAudioBufferRecognitionRequest::drainInto(std::vector<float> &out)
{
    std::lock_guard lock(m_mutex);
    out.insert(out.end(), m_pending.begin(), m_pending.end());
    m_pending.clear();
}

std::size_t SpeechAudioBufferRecognitionRequest::pendingSamples() const
{
    std::lock_guard lock(m_mutex);
    return m_pending.size();
}
