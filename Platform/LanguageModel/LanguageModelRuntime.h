#pragma once

#include "LanguageModelError.h"

#include <QDeadlineTimer>
#include <QFuture>
#include <QMutex>
#include <QPromise>
#include <QSet>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The on-device language-model runtime: loads a Qwen2-family model in MLX format from the
// model hub (HubClient) and runs it on mlx on the CPU. Loads and generation run on the
// runtime's own worker threads; every QFuture here finishes there, and errors arrive as
// LanguageModelError through the future. Namespaced: the meeting store has a ModelContainer
// and ModelContext of its own.
namespace LanguageModel {

struct ModelConfiguration
{
    QString id;
    QString revision = QStringLiteral("main");
    std::optional<QString> tokenizerId;       // none: the tokenizer comes with the model
    std::optional<QString> overrideTokenizer; // the tokenizer class to use ("PreTrainedTokenizer")
    QString defaultPrompt;
    QSet<QString> extraEOSTokens;

    bool operator==(const ModelConfiguration &) const = default;
};

struct LoadProgress
{
    double fractionCompleted = 0.0;
};

struct UserInput
{
    QString prompt; // one plain user message
};

struct LMInput
{
    std::vector<int> tokens;
};

struct GenerateParameters
{
    float temperature = 0.6f; // 0: greedy
    float topP = 1.0f;
    std::optional<std::uint64_t> seed; // none: seeded from the clock
    int prefillStepSize = 512;
    std::optional<int> maxTokens;
};

enum class GenerateDisposition { more, stop };

struct GenerateResult
{
    std::vector<int> tokens; // without the end-of-answer token
    QString output;
    int promptTokenCount = 0;
    double promptSeconds = 0;
    double generateSeconds = 0;
    double promptTokensPerSecond() const { return promptSeconds > 0 ? promptTokenCount / promptSeconds : 0; }
    double tokensPerSecond() const { return generateSeconds > 0 ? tokens.size() / generateSeconds : 0; }
};

class LanguageModelRuntime;

// Model, tokenizer and input processor of one loaded container. Only reached inside
// ModelContainer::perform, which gives exclusive use.
class ModelContext
{
public:
    ~ModelContext();
    const ModelConfiguration &configuration() const;

    // The chat form of one user message, tokenized. Throws LanguageModelError.
    LMInput prepare(const UserInput &input) const;
    // The chat text prepare() tokenizes, special tokens written out.
    QString chatText(const UserInput &input) const;
    // After every new token, onToken gets all tokens so far; stop ends generation. It
    // also ends at an end-of-answer token, at maxTokens, or when the runtime aborts.
    GenerateResult generate(const LMInput &input, const GenerateParameters &parameters,
                            const std::function<GenerateDisposition(const std::vector<int> &)> &onToken) const;
    QString decode(const std::vector<int> &tokens) const;
    std::vector<int> encode(const QString &plainText) const;
    QSet<int> endTokenIds() const;

    struct Impl;

private:
    friend class LanguageModelRuntime;
    friend class ModelContainer;
    explicit ModelContext(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d;
};

class ModelContainer
{
public:
    ModelContainer(std::unique_ptr<ModelContext> context, QThreadPool *worker);

    // Runs work on the generation worker with exclusive use of the model.
    template <typename R>
    QFuture<R> perform(std::function<R(ModelContext &)> work)
    {
        auto promise = std::make_shared<QPromise<R>>();
        QFuture<R> future = promise->future();
        promise->start();
        m_worker->start([this, promise, work = std::move(work)] {
            // Result and failure alike are handed over only once the container is let go:
            // whoever waits may destroy it as soon as either is there.
            std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
            std::optional<LanguageModelError> failure;
            {
                QMutexLocker lock(&m_mutex);
                try {
                    if constexpr (std::is_void_v<R>) {
                        work(*m_context);
                        result = true;
                    } else {
                        result.emplace(work(*m_context));
                    }
                } catch (const LanguageModelError &e) {
                    failure = e;
                } catch (const std::exception &e) {
                    failure = LanguageModelError(LanguageModelError::Code::runtimeFailed, QString::fromUtf8(e.what()));
                }
            }
            if (failure)
                promise->setException(*failure);
            else if constexpr (!std::is_void_v<R>)
                promise->addResult(std::move(*result));
            promise->finish();
        });
        return future;
    }

private:
    std::unique_ptr<ModelContext> m_context;
    QThreadPool *m_worker;
    QMutex m_mutex;
};

class LanguageModelRuntime
{
public:
    LanguageModelRuntime();
    ~LanguageModelRuntime(); // aborts generation within one token and waits for the workers

    // The runtime the app uses. The application's quit ends its generation; stopShared()
    // waits for its workers.
    static LanguageModelRuntime &shared();
    // For the end of the process: shuts the shared runtime down, if one was made, waiting
    // until `deadline`. True when its workers finished, so that no mlx call runs while the
    // exit handlers destroy mlx's static state.
    static bool stopShared(QDeadlineTimer deadline);

    static ModelConfiguration makeConfiguration(QString id, QString revision, std::optional<QString> overrideTokenizer,
                                                QString defaultPrompt, QSet<QString> extraEOSTokens);

    // Fetches the files through the default hub client (HubClient) and loads them. A
    // request for a configuration whose load is running gets that load's future; others
    // wait their turn. progress may be called from any thread.
    QFuture<std::shared_ptr<ModelContainer>> loadContainer(const ModelConfiguration &configuration,
                                                           std::function<void(LoadProgress)> progress);

    // Loads a model folder already on disk (config.json, tokenizer.json, *.safetensors).
    static std::shared_ptr<ModelContainer> loadFromDirectory(const ModelConfiguration &configuration,
                                                             const QString &directory, LanguageModelRuntime &owner);

    // Threads of the quantized matrix product; 0 (the default) uses all cores.
    static void setComputeThreads(int count);

    // Bytes mlx held: its arrays at their peak so far, and the freed buffers it keeps for reuse.
    struct MemoryUse
    {
        qint64 peakBytes = 0, cachedBytes = 0;
    };
    static MemoryUse memoryUse();

    // Ends running generations after their current token and refuses new loads, then waits
    // until `deadline` for the loads and generations under way (a load reading its weights
    // is not interrupted). True when they all finished.
    bool shutdown(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));

private:
    struct PendingLoad
    {
        ModelConfiguration configuration;
        QFuture<std::shared_ptr<ModelContainer>> future;
        std::vector<std::function<void(LoadProgress)>> listeners;
    };

    QThreadPool m_loadWorker;
    QThreadPool m_generationWorker;
    std::atomic_bool m_aborted{false};
    QMutex m_mutex;
    std::vector<std::shared_ptr<PendingLoad>> m_pending;
};

} // namespace LanguageModel
