// The summary request: dispatch on the selected provider and the fallback chain. Every
// provider assembles its own prompt with its own limits; a failing one leaves its message
// in errorMessage and hands the unchanged texts to the next one.
#include "LLMService.h"

#include "OnDeviceSummarizers.h"

#include <QPointer>

// The texts and the callback are taken by value because the coroutine outlives the calling
// expression; references could dangle after the first suspension.
QCoro::Task<std::optional<QString>> LLMService::generateSummary(QString transcript, QString timestampedTranscript,
                                                                QString meetingTitle, QString notes,
                                                                QString timestampedNotes,
                                                                std::function<void(const QString &)> onToken)
{
    QPointer<LLMService> self(this);
    // Clears the message of the previous request, so whatever stands there at the end comes from
    // this one.
    setErrorMessage(std::nullopt);
    // A first value. The Ollama, on-device and basic steps set it again when the chain reaches
    // them.
    setActualProviderUsed(m_selectedProvider);
    // Done for every provider, because the cloud path consults m_isOllamaRunning for its fallback.
    // The refresh may also replace a selected model that the server no longer lists.
    co_await refreshOllamaModels();
    if (!self)
        co_return std::nullopt;
    const Texts texts{transcript, timestampedTranscript, meetingTitle, notes, timestampedNotes};
    // Read again: a switch made during the refresh is the one that runs.
    switch (m_selectedProvider) {
    case LLMProvider::claude:
    case LLMProvider::gemini: co_return co_await generateWithCloud(m_selectedProvider, texts);
    // The only branch that gets the caller's token callback; the other providers return their text
    // as a whole.
    case LLMProvider::ollama: co_return co_await generateWithOllama(texts, std::move(onToken));
    case LLMProvider::mlx: co_return co_await generateWithMLX(texts);
    case LLMProvider::basicFormat: co_return generateBasicSummary(transcript, notes);
    }
    co_return std::nullopt;
}

// The fallback depends on the cause. Without a key the request goes to Ollama if it runs, else to
// the on-device model. After a failed request it goes to Ollama if it runs, else to the basic
// summary. An invalid address ends the request with no text.
QCoro::Task<std::optional<QString>> LLMService::generateWithCloud(LLMProvider provider, Texts texts)
{
    QPointer<LLMService> self(this);
    const QString label = provider == LLMProvider::claude ? QStringLiteral("Claude") : QStringLiteral("Gemini");
    const QString key = provider == LLMProvider::claude ? m_claudeApiKey : m_geminiApiKey;
    if (key.isEmpty()) {
        setErrorMessage(label + QStringLiteral(" API key not set"));
        // The empty braces make an empty callback, so a fallback run reports no tokens to the
        // caller.
        if (m_isOllamaRunning)
            co_return co_await generateWithOllama(texts, {});
        co_return co_await generateWithMLX(texts);
    }
    const QString prompt = SummaryPrompt::assemble(provider, selectedTemplate(), texts);
    // Held locally so that the client survives the wait even if the service does not.
    const std::shared_ptr<CloudSummaryClient> client = provider == LLMProvider::claude ? m_deps.claude : m_deps.gemini;
    const CloudReply reply = co_await client->generate(prompt, key);
    if (!self)
        co_return std::nullopt;
    switch (reply.status) {
    case CloudReply::Status::answer: co_return SummaryPrompt::formatResponse(reply.text, m_deps.now());
    case CloudReply::Status::invalidAddress:
        setErrorMessage(QStringLiteral("Invalid ") + label + QStringLiteral(" API URL"));
        co_return std::nullopt;
    case CloudReply::Status::failed: setErrorMessage(label + QStringLiteral(" error: ") + reply.description); break;
    case CloudReply::Status::httpError:
        // The service's own message is preferred. For Claude with status 429 and no message the
        // text is "Claude API error: HTTP 429".
        setErrorMessage(reply.serviceMessage
                            ? label + QStringLiteral(" API error: ") + *reply.serviceMessage
                            : label + QStringLiteral(" API error: HTTP ") + QString::number(reply.httpStatus));
        break;
    // Leaves no message, but takes the same fallback as the failures above.
    case CloudReply::Status::noAnswer: break;
    }
    // Uses the state found by the last refresh; the server is not asked again here.
    if (m_isOllamaRunning)
        co_return co_await generateWithOllama(texts, {});
    co_return generateBasicSummary(texts.transcript, texts.notes);
}

// Last model in its chain: a bad address or a failed request leads to the extract made from the
// texts, not to another provider.
QCoro::Task<std::optional<QString>> LLMService::generateWithOllama(Texts texts,
                                                                   std::function<void(const QString &)> onToken)
{
    QPointer<LLMService> self(this);
    setActualProviderUsed(LLMProvider::ollama);
    const QUrl address(m_deps.ollamaBaseURL + QStringLiteral("/api/generate"));
    if (!address.isValid() || address.scheme().isEmpty() || address.host().isEmpty()) {
        setErrorMessage(QStringLiteral("Invalid Ollama URL"));
        co_return generateSmartExtractSummary(texts.transcript, texts.notes, texts.timestampedNotes);
    }
    const QString prompt = SummaryPrompt::assemble(LLMProvider::ollama, selectedTemplate(), texts);
    const std::shared_ptr<OllamaClient> client = m_deps.ollama;
    const OllamaReply reply = co_await client->generate(address, m_selectedOllamaModel, prompt, std::move(onToken));
    if (!self)
        co_return std::nullopt;
    switch (reply.status) {
    // In a fallback from a cloud provider this replaces the cloud message. If Ollama succeeds, the
    // cloud message stays and tells why the fallback ran.
    case OllamaReply::Status::failed: setErrorMessage(QStringLiteral("Ollama error: ") + reply.description); break;
    case OllamaReply::Status::httpError: setErrorMessage(QStringLiteral("Ollama HTTP error")); break;
    case OllamaReply::Status::finished:
        // A finished reply without text gives nullopt, not the extract, and sets no message.
        if (reply.text.isEmpty())
            co_return std::nullopt;
        co_return SummaryPrompt::formatResponse(reply.text, m_deps.now());
    }
    co_return generateSmartExtractSummary(texts.transcript, texts.notes, texts.timestampedNotes);
}

QCoro::Task<std::optional<QString>> LLMService::generateWithMLX(Texts texts)
{
    QPointer<LLMService> self(this);
    setActualProviderUsed(LLMProvider::mlx);
    const std::shared_ptr<OnDeviceModelProvider> provider = m_deps.onDevice;
    if (!provider->isLoaded()) {
        co_await loadMLXModel();
        if (!self)
            co_return std::nullopt;
        // loadMLXModel() reports no result and may only have waited for another caller's load, so
        // the provider is asked again before it is used.
        if (!provider->isLoaded()) {
            setErrorMessage(QStringLiteral("MLX model not loaded"));
            co_return generateBasicSummary(texts.transcript, texts.notes);
        }
    }
    // Assembled after the load, so a template selected while the model was loading is the one
    // used.
    const QString prompt = SummaryPrompt::assemble(LLMProvider::mlx, selectedTemplate(), texts);
    const OnDeviceGeneration generation = co_await provider->generate(prompt);
    if (!self)
        co_return std::nullopt;
    if (!generation.ok) {
        setErrorMessage(QStringLiteral("MLX generation failed: ") + generation.description);
        co_return generateBasicSummary(texts.transcript, texts.notes);
    }
    co_return SummaryPrompt::formatResponse(generation.text, m_deps.now());
}

// The end of the chain for the cloud and on-device paths. It does not suspend, so it needs no
// QPointer, but callers must have checked theirs before calling it.
QString LLMService::generateBasicSummary(const QString &transcript, const QString &notes)
{
    setActualProviderUsed(LLMProvider::basicFormat);
    return OnDeviceSummarizers::generateBasicSummary(transcript, notes, m_deps.now());
}

QString LLMService::generateSmartExtractSummary(const QString &transcript, const QString &notes,
                                                const QString &timestampedNotes)
{
    // Recorded as basicFormat as well, since LLMProvider has no separate value for the extract.
    setActualProviderUsed(LLMProvider::basicFormat);
    return OnDeviceSummarizers::generateSmartExtractSummary(transcript, notes, timestampedNotes, m_deps.now());
}
