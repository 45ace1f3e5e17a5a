/*
 * Stands in for the providers and the secret store that an LLMService depends on, and builds the
 * service over them. A test sets a fake's public fields to choose what it answers, runs the
 * service, then reads the calls, prompts or keys the fake recorded. A Gate shut beforehand holds a
 * model listing or an on-device load half way until the test opens it. summarySource then tells
 * from the text alone which provider a summary came from.
 */
#pragma once

#include "LLMService.h"
#include "SummaryProviders.h"
#include "UserDefaults.h"

#include <QCoro/QCoroSignal>
#include <QHash>
#include <QObject>
#include <QTemporaryDir>

#include <functional>
#include <optional>
#include <thread>

// Which provider's text a summary is. The on-device ones leave marks of their own (the fake
// generation's answer, the basic formatter's and the extractor's footers); what the cloud and
// Ollama stand-ins answer is the test's, so the test says how to know those two.
enum class SummarySource { none, cloud, ollama, mlx, basic, extract };

// The first match wins: the test's two predicates run before the fixed marks, so a predicate that
// is too wide hides an on-device source.
inline SummarySource summarySource(const std::optional<QString> &summary,
                                   const std::function<bool(const QString &)> &isCloud,
                                   const std::function<bool(const QString &)> &isOllama)
{
    if (!summary)
        return SummarySource::none;
    if (isCloud(*summary))
        return SummarySource::cloud;
    if (isOllama(*summary))
        return SummarySource::ollama;
    if (summary->contains(QStringLiteral("MLX ANSWER")))
        return SummarySource::mlx;
    if (summary->endsWith(QStringLiteral("*Simple formatting*\n")))
        return SummarySource::basic;
    if (summary->endsWith(QStringLiteral("(on-device)*\n")))
        return SummarySource::extract;
    return SummarySource::none;
}

// A door a fake keeps shut until the test opens it, to hold a request in flight.
class Gate : public QObject
{
    Q_OBJECT
public:
    bool isOpen = true;
    void open()
    {
        // The flag goes first: a pass() started from a slot of the signal would otherwise wait for
        // an opening that has already happened.
        isOpen = true;
        Q_EMIT opened();
    }
    QCoro::Task<> pass()
    {
        if (!isOpen)
            co_await qCoro(this, &Gate::opened);
    }
Q_SIGNALS:
    void opened();
};

class FakeSecretStore : public SecretStore
{
public:
    QHash<QString, QString> items;
    bool saveWorks = true;
    // save() then returns true and leaves items as it was, so only reading the key back shows the
    // loss; saveWorks = false takes precedence.
    bool saveClaimsSuccessButDropsValue = false;
    int saveCalls = 0;

    bool save(const QString &value, const QString &key) override
    {
        ++saveCalls;
        if (!saveWorks)
            return false;
        if (saveClaimsSuccessButDropsValue)
            return true;
        // An empty value erases the key, so loadString() then gives nullopt and not an empty
        // string.
        if (value.isEmpty())
            items.remove(key);
        else
            items.insert(key, value);
        return true;
    }
    std::optional<QString> loadString(const QString &key) override
    {
        if (!items.contains(key))
            return std::nullopt;
        return items.value(key);
    }
};

class FakeCloudClient : public CloudSummaryClient
{
public:
    CloudReply reply{CloudReply::Status::answer, QStringLiteral("CLOUD ANSWER"), {}, 200, {}};
    QStringList prompts;
    QStringList keys;

    QCoro::Task<CloudReply> generate(QString prompt, QString apiKey) override
    {
        prompts.append(prompt);
        keys.append(apiKey);
        co_return CloudReply(reply); // a copy: QCoro moves what co_return names
    }
};

class FakeOllamaClient : public OllamaClient
{
public:
    // Listing fails until setOllamaRunning() or the test itself replaces this.
    OllamaModelList list{OllamaModelList::Status::transferFailed, {}};
    OllamaReply reply{OllamaReply::Status::finished, QStringLiteral("OLLAMA ANSWER"), {}};
    // Separate from reply.text: a test that changes one must change the other if the pieces are to
    // add up to the answer.
    QStringList pieces{QStringLiteral("OLLAMA "), QStringLiteral("ANSWER")};
    Gate listGate;
    int listCalls = 0;
    QStringList prompts;
    QStringList models;
    QList<QUrl> addresses;

    QCoro::Task<OllamaModelList> listModels(QUrl tagsAddress) override
    {
        // Recorded before the gate, so a test can see a request that is still held; list is read
        // after it, so the answer can still be changed meanwhile.
        ++listCalls;
        addresses.append(tagsAddress);
        co_await listGate.pass();
        co_return OllamaModelList(list);
    }
    QCoro::Task<OllamaReply> generate(QUrl generateAddress, QString model, QString prompt,
                                      std::function<void(const QString &)> onPiece) override
    {
        addresses.append(generateAddress);
        prompts.append(prompt);
        models.append(model);
        if (reply.status == OllamaReply::Status::finished && !reply.text.isEmpty() && onPiece) {
            for (const QString &piece : pieces)
                onPiece(piece);
        }
        co_return OllamaReply(reply);
    }
};

class FakeOnDeviceModel : public OnDeviceModelProvider
{
public:
    bool loaded = false;
    OnDeviceLoadResult loadResult{true, {}};
    OnDeviceGeneration generation{true, QStringLiteral("MLX ANSWER"), {}};
    QList<double> progressFromWorker; // reported from another thread during a load
    Gate loadGate;
    int loadCalls = 0;
    QStringList prompts;

    bool isLoaded() const override { return loaded; }
    QCoro::Task<OnDeviceLoadResult> load(std::function<void(double)> onProgress) override
    {
        ++loadCalls;
        const QList<double> reports = progressFromWorker;
        std::thread worker([reports, onProgress] {
            for (double fraction : reports)
                onProgress(fraction);
        });
        // Joining here means that all reports have been made before the gate, and that the calling
        // thread is blocked meanwhile: an onProgress that waited for that thread would deadlock.
        worker.join();
        co_await loadGate.pass();
        // isLoaded() keeps its old value while the gate is shut, and a failed load sets it to
        // false.
        loaded = loadResult.loaded;
        co_return OnDeviceLoadResult(loadResult);
    }
    QCoro::Task<OnDeviceGeneration> generate(QString prompt) override
    {
        prompts.append(prompt);
        co_return OnDeviceGeneration(generation);
    }
};

// A service over fakes, its defaults in a file of its own.
struct ServiceFixture
{
    // Declared before defaults, whose file path comes from it, and so also destroyed after it.
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> defaults = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("defaults.json")));
    std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
    std::shared_ptr<FakeCloudClient> claude = std::make_shared<FakeCloudClient>();
    std::shared_ptr<FakeCloudClient> gemini = std::make_shared<FakeCloudClient>();
    std::shared_ptr<FakeOllamaClient> ollama = std::make_shared<FakeOllamaClient>();
    std::shared_ptr<FakeOnDeviceModel> onDevice = std::make_shared<FakeOnDeviceModel>();
    QDateTime now = QDateTime(QDate(2025, 3, 5), QTime(14, 7));
    QString ollamaBaseURL = QStringLiteral("http://127.0.0.1:11434");

    void setOllamaRunning(const QStringList &models)
    {
        ollama->list = {OllamaModelList::Status::models, models};
    }

    std::unique_ptr<LLMService> make()
    {
        LLMServiceDependencies deps;
        // Ownership stays with the fixture, which must therefore outlive the service.
        deps.defaults = defaults.get();
        deps.secrets = secrets;
        deps.claude = claude;
        deps.gemini = gemini;
        deps.ollama = ollama;
        deps.onDevice = onDevice;
        // Copied, so a later change of now reaches only services made after it, whereas the shared
        // fakes can be changed between calls.
        const QDateTime fixed = now;
        deps.now = [fixed] { return fixed; };
        deps.ollamaBaseURL = ollamaBaseURL;
        return std::make_unique<LLMService>(std::move(deps));
    }
};
