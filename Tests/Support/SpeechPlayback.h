#pragma once

// Real speech played into the private PulseAudio daemon of the test command: written into the
// microphone pipe source, or played into the output.

#include "SpeechTestAudio.h"

#include <QList>
#include <QProcess>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

// Writes samples into the microphone FIFO at the pace of real time, then silence until destroyed.
class MicSpeechFeeder
{
public:
    explicit MicSpeechFeeder(QList<float> samples)
        : m_samples(std::move(samples))
    {
        const QByteArray path = qgetenv("CORVEL_MIC_FIFO");
        m_fd = path.isEmpty() ? -1 : ::open(path.constData(), O_WRONLY | O_NONBLOCK);
        if (m_fd < 0)
            return;
        m_thread = std::thread([this] {
            constexpr qsizetype block = 320; // 20 ms
            const float silence[block] = {};
            auto next = std::chrono::steady_clock::now();
            for (qsizetype offset = 0; !m_stop;) {
                const float *data = offset < m_samples.size() ? m_samples.constData() + offset : silence;
                const qsizetype count = offset < m_samples.size() ? std::min(block, m_samples.size() - offset) : block;
                // A block is below PIPE_BUF, so it goes in whole or not at all. A full pipe (the
                // daemon held up on a loaded machine) delays the speech instead of losing it.
                if (::write(m_fd, data, size_t(count) * sizeof(float)) > 0) {
                    if (offset + block >= m_samples.size())
                        m_done = true;
                    offset += block;
                }
                next += std::chrono::milliseconds(20);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~MicSpeechFeeder()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isFeeding() const { return m_fd >= 0; }
    bool isDone() const { return m_done; }

private:
    QList<float> m_samples;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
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
