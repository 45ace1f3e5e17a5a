#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

// The transports behind LLMService's providers. LLMService owns everything a summary
// request decides (prompt, limits, messages, fallbacks); a client only carries one
// request and says how it ended. All calls are made and answered on the GUI thread.

// Claude or Gemini: one HTTPS request with the user's key.
struct CloudReply
{
    enum class Status {
        answer,         // status 200 with the answer text (possibly empty) in text
        invalidAddress, // the endpoint address could not be formed
        failed,         // body not encodable, transfer failed, or a 200 body that is not JSON: description
        httpError,      // a status other than 200: httpStatus and, when the body has one, serviceMessage
        noAnswer,       // a 200 JSON body without the answer text, or a response that is not HTTP
    };
    Status status = Status::noAnswer;
    QString text;
    QString description;
    int httpStatus = 0;
    std::optional<QString> serviceMessage;
};

class CloudSummaryClient
{
public:
    virtual ~CloudSummaryClient() = default;
    // prompt is fully assembled; apiKey is sent exactly as stored.
    virtual QCoro::Task<CloudReply> generate(QString prompt, QString apiKey) = 0;
};

// The local Ollama server.
struct OllamaModelList
{
    enum class Status {
        models,         // a 200 JSON object with a "models" array: names (possibly empty)
        transferFailed, // no answer at all (nothing listening, time-out)
        notOk,          // not HTTP, or a status other than 200
        notJson,        // status 200 with a body that is not JSON
        otherShape,     // status 200 JSON without a "models" array of objects
    };
    Status status = Status::transferFailed;
    QStringList names;
};

struct OllamaReply
{
    enum class Status {
        finished,  // the stream ended ("done" or end of body); text holds every piece joined
        failed,    // body not encodable, request failed, or the stream broke: description
        httpError, // not HTTP, or a status other than 200
    };
    Status status = Status::failed;
    QString text;
    QString description;
};

class OllamaClient
{
public:
    virtual ~OllamaClient() = default;
    virtual QCoro::Task<OllamaModelList> listModels(QUrl tagsAddress) = 0;
    // onPiece (may be empty) gets each non-empty piece of the answer, in stream order,
    // before the next line is read.
    virtual QCoro::Task<OllamaReply> generate(QUrl generateAddress, QString model, QString prompt,
                                              std::function<void(const QString &)> onPiece) = 0;
};

// The on-device language model. It keeps the loaded model (the service's model container)
// for the rest of the run once a load succeeded.
struct OnDeviceLoadResult
{
    bool loaded = false;
    QString description; // the error's description when not loaded
};

struct OnDeviceGeneration
{
    bool ok = false;
    QString text;        // the generated answer (token budget applied by the provider)
    QString description; // the error's description when not ok
};

class OnDeviceModelProvider
{
public:
    virtual ~OnDeviceModelProvider() = default;
    virtual bool isLoaded() const = 0;
    // Downloads on first use, then loads. onProgress may be called from any thread with the
    // completed fraction 0...1.
    virtual QCoro::Task<OnDeviceLoadResult> load(std::function<void(double)> onProgress) = 0;
    // Only called when isLoaded().
    virtual QCoro::Task<OnDeviceGeneration> generate(QString prompt) = 0;
};

// The keychain as LLMService uses it (KeychainHelper in the application).
class SecretStore
{
public:
    virtual ~SecretStore() = default;
    virtual bool save(const QString &value, const QString &key) = 0;
    virtual std::optional<QString> loadString(const QString &key) = 0;
};

// The clients the application's LLMService::shared() is built with. Each provider's own
// file defines its factory.
std::shared_ptr<CloudSummaryClient> makeClaudeClient();
std::shared_ptr<CloudSummaryClient> makeGeminiClient();
std::shared_ptr<OllamaClient> makeOllamaClient();
// The local server's base address: the "ollamaBaseURL" setting, else plain HTTP to the
// loopback address, port 11434.
QString ollamaBaseURLSetting();
std::shared_ptr<OnDeviceModelProvider> makeOnDeviceModelProvider();
std::shared_ptr<SecretStore> makeKeychainSecretStore();
