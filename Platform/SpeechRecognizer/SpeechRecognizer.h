#pragma once

#include "SpeechAudioBufferRecognitionRequest.h"
#include "SpeechRecognition.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// A running recognition of one request. Dropping the handle does not stop it; cancel() does.
class SpeechRecognitionTask
{
public:
    virtual ~SpeechRecognitionTask() = default;
    // GUI thread. After it returns the handler is never called again for this task.
    virtual void cancel() = 0;
};

// The recognizer for one locale. Tasks of one recognizer decode one after the other on its
// own worker thread; a task ends after its final result, its error, or its cancellation.
class SpeechRecognizer
{
public:
    // Result or error (never both), delivered in order on the thread of the context object
    // given to recognitionTask(). Cancel the task before that object is destroyed.
    using ResultHandler = std::function<void(const std::optional<SpeechRecognitionResult> &,
                                             const std::optional<SpeechRecognitionError> &)>;

    virtual ~SpeechRecognizer() = default;

    virtual QString localeIdentifier() const = 0;
    // True when a model for the locale is installed.
    virtual bool isAvailable() const = 0;
    // Why the recognizer is not available ("No speech model is installed for de-DE"), empty when it is.
    virtual QString unavailableReason() const = 0;

    // Any thread: audio its tasks were given and have not decoded yet, in 16 kHz samples. A
    // recognizer that decodes as it hears reports 0.
    virtual std::size_t undecodedSamples() const { return 0; }
    // Any thread: audio its tasks have decoded so far, in 16 kHz samples; nullopt when the
    // recognizer cannot tell.
    virtual std::optional<std::uint64_t> decodedSamples() const { return std::nullopt; }
    // Any thread: inside an utterance that it ends by itself with a final, speech heard and the
    // end not reached yet.
    virtual bool isInUtterance() const { return false; }

    // GUI thread. An unavailable recognizer reports one modelUnavailable error.
    virtual std::shared_ptr<SpeechRecognitionTask> recognitionTask(
        std::shared_ptr<SpeechAudioBufferRecognitionRequest> request, QObject *context, ResultHandler handler) = 0;

    // Linux has no per-application speech permission: always authorized.
    static SpeechAuthorizationStatus authorizationStatus() { return SpeechAuthorizationStatus::authorized; }
    static void requestAuthorization(const std::function<void(SpeechAuthorizationStatus)> &answer)
    {
        answer(SpeechAuthorizationStatus::authorized);
    }
};

// Builds recognizers; services take one so that tests can hand them scripted recognizers.
class SpeechRecognizerFactory
{
public:
    virtual ~SpeechRecognizerFactory() = default;
    virtual std::unique_ptr<SpeechRecognizer> makeRecognizer(const QString &localeIdentifier) = 0;
};

// The pocketsphinx recognizers with the installed models.
class PocketSphinxRecognizerFactory : public SpeechRecognizerFactory
{
public:
    std::unique_ptr<SpeechRecognizer> makeRecognizer(const QString &localeIdentifier) override;
};
