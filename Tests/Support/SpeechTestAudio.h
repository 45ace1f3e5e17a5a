#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Real speech for the recognizer tests: Debian's pocketsphinx test recordings with their
// reference transcripts, and sentences spoken by espeak-ng. All audio is 16 kHz mono float.
namespace SpeechTestAudio {

QString librivoxDirectory();
// File stem -> reference words, in the order of the package's list.
QList<QPair<QString, QStringList>> librivoxTranscripts();
// Empty when sox is missing or the file cannot be read.
QList<float> loadAudioFile(const QString &path);
QList<float> librivox(const QString &stem);
// Empty when espeak-ng or sox is missing.
QList<float> spoken(const QString &sentence);
QList<float> silence(double seconds);

// Word error rate of `hypothesis` against `reference` (word-level edit distance / reference length).
double wordErrorRate(const QStringList &reference, const QStringList &hypothesis);
QStringList words(const QString &text);

} // namespace SpeechTestAudio
