#pragma once

#include "SpeechModelLocator.h"
#include "SpeechRecognizer.h"

#include <memory>
#include <optional>

class DecoderWorker;

// A recognizer over pocketsphinx. Construction starts a worker thread that loads the model
// at once; every task decodes there. Utterance ends come from pocketsphinx's own voice
// activity detection: the first stretch of speech followed by silence is one final result.
class PocketSphinxRecognizer : public SpeechRecognizer
{
public:
    explicit PocketSphinxRecognizer(const QString &localeIdentifier);
    PocketSphinxRecognizer(const QString &localeIdentifier, std::optional<SpeechModelFiles> files);
    // Cancels every task and waits for the worker.
    ~PocketSphinxRecognizer() override;

    QString localeIdentifier() const override { return m_locale; }
    bool isAvailable() const override { return m_files.has_value(); }
    QString unavailableReason() const override;
    std::size_t undecodedSamples() const override;
    std::optional<std::uint64_t> decodedSamples() const override;
    bool isInUtterance() const override;

    std::shared_ptr<SpeechRecognitionTask> recognitionTask(std::shared_ptr<SpeechAudioBufferRecognitionRequest> request,
                                                           QObject *context, ResultHandler handler) override;

private:
    QString m_locale;
    std::optional<SpeechModelFiles> m_files;
    std::unique_ptr<DecoderWorker> m_worker;
};
