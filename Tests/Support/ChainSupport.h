#pragma once

// What the whole-chain speech runs share: pocketsphinx through our recognizer layer alone, and
// the English model installed as the German one the platform engine listens with. (Their
// summary service, never asked, is the application's UnavailableSummaryService.)

#include "AppPaths.h"
#include "PocketSphinxRecognizer.h"
#include "SpeechModelLocator.h"

#include <QDir>
#include <QFile>
#include <QTest>

// Pocketsphinx alone on the audio, request after request as the services run it.
inline QStringList pocketsphinxAlone(const QList<float> &audio)
{
    PocketSphinxRecognizer recognizer(QStringLiteral("en-US"));
    QObject context;
    QStringList words;
    auto request = std::make_shared<SpeechAudioBufferRecognitionRequest>();
    request->append(audio);
    request->endAudio();
    for (int round = 0; round < 30; ++round) {
        bool done = false, ended = false;
        auto task = recognizer.recognitionTask(
            request, &context,
            [&](const std::optional<SpeechRecognitionResult> &result, const std::optional<SpeechRecognitionError> &error) {
                if (error) {
                    done = ended = true;
                } else if (result && result->isFinal) {
                    words << result->segments;
                    done = true;
                }
            });
        if (!QTest::qWaitFor([&] { return done; }, 120000) || ended)
            break;
        request = std::make_shared<SpeechAudioBufferRecognitionRequest>();
        request->endAudio();
    }
    return words;
}

inline QString germanModelDirectory()
{
    return AppPaths::applicationSupportDirectory() + QStringLiteral("/SpeechModels/de-DE");
}

// The platform engine listens in German; Debian's English model installed as the German one
// lets it hear English speech. False when the English model is missing.
inline bool installEnglishAsGerman()
{
    const auto english = SpeechModelLocator::find(QStringLiteral("en-US"));
    if (!english)
        return false;
    QDir().mkpath(germanModelDirectory());
    QFile::link(english->acousticModelDirectory, germanModelDirectory() + QStringLiteral("/acoustic"));
    QFile::link(english->languageModelFile, germanModelDirectory() + QStringLiteral("/model.lm.bin"));
    QFile::link(english->dictionaryFile, germanModelDirectory() + QStringLiteral("/model.dict"));
    return true;
}
