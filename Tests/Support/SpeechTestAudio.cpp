/*
 * Supplies speech samples and reference words for recognition tests and scores what was
 * recognized. Recordings and synthesized sentences both pass through loadAudioFile(), so they come
 * out as mono floats at 16 kHz, the rate silence() also assumes. When a tool or file fails, the
 * result is an empty list, not an error, so callers have to check for that.
 */
#include "SpeechTestAudio.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <vector>

namespace SpeechTestAudio {

QString librivoxDirectory()
{
    return QStringLiteral("/usr/share/pocketsphinx/test/data/librivox");
}

QList<QPair<QString, QStringList>> librivoxTranscripts()
{
    QList<QPair<QString, QStringList>> result;
    QFile file(librivoxDirectory() + QStringLiteral("/transcription"));
    if (!file.open(QIODevice::ReadOnly))
        return result;
    // A line such as "<s> good morning </s> (clip_1)" gives the pair clip_1 and [good, morning].
    // Lines of another form are skipped.
    static const QRegularExpression line(QStringLiteral("^<s>(.*)</s>\\s*\\(([^)]+)\\)"));
    for (const QByteArray &raw : file.readAll().split('\n')) {
        const auto match = line.match(QString::fromUtf8(raw).trimmed());
        if (match.hasMatch())
            result.append({match.captured(2), words(match.captured(1))});
    }
    return result;
}

QList<float> loadAudioFile(const QString &path)
{
    QProcess sox;
    // Headerless 32-bit little-endian floats on standard output, so the bytes can be copied
    // straight into the list on a little-endian machine.
    sox.start(QStringLiteral("sox"), {path, QStringLiteral("-t"), QStringLiteral("raw"), QStringLiteral("-e"),
                                      QStringLiteral("floating-point"), QStringLiteral("-b"), QStringLiteral("32"),
                                      QStringLiteral("-r"), QStringLiteral("16000"), QStringLiteral("-c"), QStringLiteral("1"),
                                      QStringLiteral("-L"), QStringLiteral("-")});
    if (!sox.waitForFinished(30000) || sox.exitCode() != 0)
        return {};
    const QByteArray bytes = sox.readAllStandardOutput();
    // The division drops an incomplete sample at the end, and the copy below is sized by whole
    // samples.
    QList<float> samples(bytes.size() / qsizetype(sizeof(float)));
    memcpy(samples.data(), bytes.constData(), size_t(samples.size()) * sizeof(float));
    return samples;
}

QList<float> librivox(const QString &stem)
{
    return loadAudioFile(librivoxDirectory() + QLatin1Char('/') + stem + QStringLiteral(".wav"));
}

QList<float> spoken(const QString &sentence)
{
    // Deletes the directory on return, by which time the samples have been loaded.
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("speech.wav"));
    QProcess espeak;
    espeak.start(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("en-us"), QStringLiteral("-s"),
                                               QStringLiteral("140"), QStringLiteral("-w"), wav, sentence});
    if (!espeak.waitForFinished(30000) || espeak.exitCode() != 0)
        return {};
    return loadAudioFile(wav);
}

QList<float> silence(double seconds)
{
    // 0.5 seconds gives 8000 samples; a fraction of a sample is cut off.
    return QList<float>(qsizetype(seconds * 16000), 0.0f);
}

QStringList words(const QString &text)
{
    return text.toLower().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
}

// Word-level edit distance divided by the reference length: "a b c" heard as "a x c" gives 1/3.
// Extra words count, so the rate can exceed 1.
double wordErrorRate(const QStringList &reference, const QStringList &hypothesis)
{
    if (reference.isEmpty())
        return hypothesis.isEmpty() ? 0.0 : 1.0;
    // Two rows of the distance table are enough. The first holds the cost against an empty
    // reference: j inserted words.
    std::vector<int> previous(size_t(hypothesis.size()) + 1), current(previous.size());
    for (size_t j = 0; j < previous.size(); ++j)
        previous[j] = int(j);
    for (qsizetype i = 1; i <= reference.size(); ++i) {
        current[0] = int(i);
        for (qsizetype j = 1; j <= hypothesis.size(); ++j) {
            const int substitution = previous[size_t(j - 1)] + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1);
            current[size_t(j)] = std::min({previous[size_t(j)] + 1, current[size_t(j - 1)] + 1, substitution});
        }
        // Leaves the finished row in previous, which is why the result is read from there.
        std::swap(previous, current);
    }
    return double(previous.back()) / double(reference.size());
}

} // namespace SpeechTestAudio
