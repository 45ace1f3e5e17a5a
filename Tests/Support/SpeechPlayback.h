#pragma once

// Real speech played into the private PulseAudio daemon of the test command: written into the
// microphone pipe source, or played into the output.

#include "AudioTestSupport.h"
#include "SpeechTestAudio.h"

#include <QList>
#include <QProcess>
#include <QStringList>

#include <algorithm>
#include <atomic>

// Writes samples into the microphone FIFO at the pace of real time, then silence until destroyed.
class MicSpeechFeeder
{
    static constexpr qsizetype kBlock = 320; // 20 ms

public:
    explicit MicSpeechFeeder(QList<float> samples)
        : m_samples(std::move(samples))
        , m_writer(
              [this]() -> std::span<const float> {
                  if (m_offset >= m_samples.size())
                      return m_silence;
                  return {m_samples.constData() + m_offset, size_t(std::min(kBlock, m_samples.size() - m_offset))};
              },
              [this] {
                  if (m_offset + kBlock >= m_samples.size())
                      m_done = true;
                  m_offset += kBlock;
              })
    {
    }
    bool isFeeding() const { return m_writer.isFeeding(); }
    bool isDone() const { return m_done; }

private:
    const QList<float> m_samples;
    const float m_silence[kBlock] = {};
    qsizetype m_offset = 0; // the writing thread's own
    std::atomic<bool> m_done{false};
    AudioTest::MicFifoWriter m_writer; // last: its thread uses the members above
};

// Plays samples into the default output through pacat; the server paces it.
class SystemSpeechPlayer
{
public:
    explicit SystemSpeechPlayer(const QList<float> &samples)
    {
        m_process.start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("--device=corvel_output"),
                                                  QStringLiteral("--format=float32le"), QStringLiteral("--rate=16000"),
                                                  QStringLiteral("--channels=1")});
        if (m_process.waitForStarted(5000)) {
            m_process.write(reinterpret_cast<const char *>(samples.constData()), samples.size() * qsizetype(sizeof(float)));
            m_process.closeWriteChannel();
        }
    }
    ~SystemSpeechPlayer()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    bool isDone() const { return m_process.state() == QProcess::NotRunning; }

private:
    QProcess m_process;
};

// The recordings one after the other, with pauses between them; their reference words go to `reference`.
inline QList<float> recordingsWithPauses(const QStringList &stems, QStringList *reference)
{
    QList<float> audio = SpeechTestAudio::silence(0.5);
    const auto transcripts = SpeechTestAudio::librivoxTranscripts();
    for (const QString &stem : stems) {
        audio << SpeechTestAudio::librivox(stem) << SpeechTestAudio::silence(1.5);
        for (const auto &[name, words] : transcripts)
            if (name == stem)
                *reference << words;
    }
    return audio;
}
