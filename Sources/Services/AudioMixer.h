#pragma once

#include "AudioBuffer.h"
#include "Enumerations.h"

// Mixes the microphone and system audio, both 16 kHz mono, into one stream. Not thread-safe:
// the owner serialises appends and flushes. Samples are paired by arrival index.
class AudioMixer
{
public:
    static constexpr qsizetype kMaxBufferSamples = 32000; // 2 s per source
    static constexpr qsizetype kAloneThreshold = 800;     // one 50 ms flush interval
    static constexpr qsizetype kMaxLead = 3200;           // 200 ms: the most one source may run ahead

    explicit AudioMixer(AudioSource source = AudioSource::both)
        : m_source(source)
    {
    }

    void setSource(AudioSource source) { m_source = source; }
    AudioSource source() const { return m_source; }

    void appendMicrophone(const float *samples, qsizetype count) { append(m_microphone, samples, count); }
    void appendSystem(const float *samples, qsizetype count) { append(m_system, samples, count); }

    // What one flush hands on; empty when nothing is due.
    AudioBuffer flush();
    // Everything that waits, as at the end of a capture: what pairs is mixed, and the rest of
    // the source that ran ahead follows alone.
    AudioBuffer flushAll();
    void clear();

    qsizetype microphonePending() const { return m_microphone.size(); }
    qsizetype systemPending() const { return m_system.size(); }

private:
    static void append(AudioBuffer &buffer, const float *samples, qsizetype count);
    static AudioBuffer takeAll(AudioBuffer &buffer);
    AudioBuffer mixPaired(qsizetype n);

    AudioSource m_source;
    AudioBuffer m_microphone;
    AudioBuffer m_system;
};
