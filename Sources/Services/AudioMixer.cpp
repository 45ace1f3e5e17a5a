#include "AudioMixer.h"

void AudioMixer::append(AudioBuffer &buffer, const float *samples, qsizetype count)
{
    if (count <= 0)
        return;
    if (count >= kMaxBufferSamples) {
        buffer = AudioBuffer(samples + (count - kMaxBufferSamples), samples + count);
        return;
    }
    const qsizetype overflow = buffer.size() + count - kMaxBufferSamples;
    if (overflow > 0)
        buffer.remove(0, overflow);
    buffer.append(QList<float>(samples, samples + count));
}

AudioBuffer AudioMixer::takeAll(AudioBuffer &buffer)
{
    AudioBuffer out;
    out.swap(buffer);
    return out;
}

AudioBuffer AudioMixer::flush()
{
    switch (m_source) {
    case AudioSource::microphone: return takeAll(m_microphone);
    case AudioSource::systemAudio: return takeAll(m_system);
    case AudioSource::both: break;
    }

    const qsizetype n = std::min(m_microphone.size(), m_system.size());
    if (n > 0) {
        AudioBuffer mixed = mixPaired(n);
        // While both deliver, a backlog on one side would keep the two out of step for the
        // rest of the recording; drop its oldest samples beyond the allowed lead.
        AudioBuffer &longer = m_microphone.isEmpty() ? m_system : m_microphone;
        if (longer.size() > kMaxLead)
            longer.remove(0, longer.size() - kMaxLead);
        return mixed;
    }
    if (m_microphone.size() > kAloneThreshold)
        return takeAll(m_microphone);
    if (m_system.size() > kAloneThreshold)
        return takeAll(m_system);
    return {};
}

AudioBuffer AudioMixer::mixPaired(qsizetype n)
{
    AudioBuffer mixed(n);
    const float *mic = m_microphone.constData();
    const float *system = m_system.constData();
    float *out = mixed.data();
    for (qsizetype i = 0; i < n; ++i)
        out[i] = (mic[i] + system[i]) * 0.5f;
    m_microphone.remove(0, n);
    m_system.remove(0, n);
    return mixed;
}

AudioBuffer AudioMixer::flushAll()
{
    if (m_source != AudioSource::both)
        return flush();
    AudioBuffer out = mixPaired(std::min(m_microphone.size(), m_system.size()));
    out.append(takeAll(m_microphone.isEmpty() ? m_system : m_microphone));
    return out;
}

void AudioMixer::clear()
{
    m_microphone.clear();
    m_system.clear();
}
