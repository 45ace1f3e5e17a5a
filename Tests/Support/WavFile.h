/*
 * Walks a WAV file's chunks to the first data chunk, skipping others with their pad byte, and
 * scales its samples to floats.
 */
#pragma once

#include <QFile>
#include <QList>
#include <QString>
#include <QtEndian>

// 16-bit PCM WAV to float samples; empty when the file is not such a WAV.
inline QList<float> readPcm16Wav(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = file.readAll();
    if (data.size() < 12 || !data.startsWith("RIFF") || data.mid(8, 4) != "WAVE")
        return {};
    qsizetype at = 12;
    while (at + 8 <= data.size()) {
        const QByteArray id = data.mid(at, 4);
        const quint32 size = qFromLittleEndian<quint32>(data.constData() + at + 4);
        if (id == "data") {
            // Capped at the bytes really there, and an odd last byte is dropped: a declared 100
            // with 51 left gives 25 samples.
            const qsizetype count = std::min<qsizetype>(size, data.size() - at - 8) / 2;
            QList<float> samples(count);
            const char *pcm = data.constData() + at + 8;
            // -32768 becomes -1.0 and 16384 becomes 0.5; +1.0 is never reached.
            for (qsizetype i = 0; i < count; ++i)
                samples[i] = qFromLittleEndian<qint16>(pcm + 2 * i) / 32768.0f;
            return samples;
        }
        at += 8 + size + (size & 1);
    }
    return {};
}
