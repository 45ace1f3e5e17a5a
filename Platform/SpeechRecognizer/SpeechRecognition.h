#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

// The values a recognition task reports: results and errors.

// One hypothesis of the recognizer. Within one task, later results repeat and extend the
// words of earlier ones; the final result is the last one a task reports.
struct SpeechRecognitionResult
{
    // The recognized words in order (pocketsphinx has no punctuation).
    QStringList segments;
    bool isFinal = false;

    QString formattedString() const { return segments.join(QLatin1Char(' ')); }
};

struct SpeechRecognitionError
{
    enum class Code {
        // The request's audio ended without any speech in it.
        noSpeech,
        // No model is installed for the recognizer's locale.
        modelUnavailable,
        // The decoder could not be set up or failed while decoding.
        decoderFailure,
    };
    Code code = Code::decoderFailure;
    QString localizedDescription;
};

enum class SpeechAuthorizationStatus { notDetermined, denied, restricted, authorized };

Q_DECLARE_METATYPE(SpeechRecognitionResult)
Q_DECLARE_METATYPE(SpeechRecognitionError)
