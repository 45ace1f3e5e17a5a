/*
 * Turns a model folder into a tokenizer and a network, and a user prompt into sampled answer
 * tokens. loadContainer() queues a job on the one-thread load pool; the job fetches a snapshot and
 * has loadFromDirectory() build the context, wrapped in a container bound to the generation pool.
 * Work passed to the container's perform() then calls prepare() for the prompt's tokens and
 * generate() for the answer. The runtime and its contexts share m_aborted, which shutdown() sets
 * and nothing clears, so a runtime must outlive its containers. m_mutex guards the list of running
 * loads and their progress listeners.
 */
#include "LanguageModelRuntime.h"

#include "BpeTokenizer.h"
#include "CpuKernels.h"
#include "HubClient.h"
#include "Qwen2Model.h"
#include "TokenSampler.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <climits>

using ErrorCode = LanguageModelError::Code;

namespace mx = mlx::core;

namespace LanguageModel {

struct ModelContext::Impl
{
    ModelConfiguration configuration;
    std::unique_ptr<Qwen2Model> model;
    std::unique_ptr<BpeTokenizer> tokenizer;
    QSet<int> endTokens;
    // -1 marks a chat token the tokenizer lacks; the load still succeeds, and prepare() throws.
    int imStart = -1, imEnd = -1;
    // Points into the owning runtime; generate() treats null as never aborted.
    const std::atomic_bool *aborted = nullptr;
};

namespace {

// The system turn the Qwen2.5 instruct template adds when the messages bring none.
const char *const defaultSystemPrompt = "You are Qwen, created by Alibaba Cloud. You are a helpful assistant.";

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw LanguageModelError(ErrorCode::modelUnreadable,
                                 QStringLiteral("The model file %1 cannot be read.").arg(QFileInfo(path).fileName()));
    return file.readAll();
}

int sample(const mx::array &logits, const GenerateParameters &parameters, TokenSampler &sampler)
{
    // The sampler reads a raw float pointer, so the values must be float32, without gaps, and
    // evaluated before data() is called, since mlx computes lazily.
    const mx::array values = mx::contiguous(mx::astype(logits, mx::float32));
    mx::eval(values);
    return sampler.next(values.data<float>(), int(values.size()), parameters.temperature, parameters.topP);
}

} // namespace

ModelContext::ModelContext(std::unique_ptr<Impl> impl)
    : d(std::move(impl))
{
}
// Defaulted here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
ModelContext::~ModelContext() = default;

const ModelConfiguration &ModelContext::configuration() const
{
    return d->configuration;
}

QSet<int> ModelContext::endTokenIds() const
{
    return d->endTokens;
}

std::vector<int> ModelContext::encode(const QString &plainText) const
{
    return d->tokenizer->encode(plainText);
}

QString ModelContext::decode(const std::vector<int> &tokens) const
{
    return d->tokenizer->decode(tokens);
}

QString ModelContext::chatText(const UserInput &input) const
{
    // The two-argument arg() fills both places in one pass, so a "%1" or "%2" inside the prompt
    // stays as typed.
    return QStringLiteral("<|im_start|>system\n%1<|im_end|>\n<|im_start|>user\n%2<|im_end|>\n<|im_start|>assistant\n")
        .arg(QString::fromLatin1(defaultSystemPrompt), input.prompt);
}

LMInput ModelContext::prepare(const UserInput &input) const
{
    if (d->imStart < 0 || d->imEnd < 0)
        throw LanguageModelError(ErrorCode::modelInvalid,
                                 QStringLiteral("The tokenizer lacks the chat tokens <|im_start|> and <|im_end|>."));
    // Special tokens only where the template puts them: the message is plain text.
    LMInput result;
    auto &t = result.tokens;
    auto plain = [&](const QString &text) {
        const auto ids = d->tokenizer->encode(text);
        t.insert(t.end(), ids.begin(), ids.end());
    };
    t.push_back(d->imStart);
    plain(QStringLiteral("system\n") + QString::fromLatin1(defaultSystemPrompt));
    t.push_back(d->imEnd);
    plain(QStringLiteral("\n"));
    t.push_back(d->imStart);
    plain(QStringLiteral("user\n") + input.prompt);
    t.push_back(d->imEnd);
    plain(QStringLiteral("\n"));
    t.push_back(d->imStart);
    // The assistant turn is left open, without an end token, so that the model's next tokens are
    // the answer.
    plain(QStringLiteral("assistant\n"));
    return result;
}

GenerateResult ModelContext::generate(const LMInput &input, const GenerateParameters &parameters,
                                      const std::function<GenerateDisposition(const std::vector<int> &)> &onToken) const
{
    // With no tokens the prefill loop would not run, and there would be no logits to sample from.
    if (input.tokens.empty())
        throw LanguageModelError(ErrorCode::promptInvalid, QStringLiteral("The prompt is empty."));
    const int vocabulary = d->model->config().vocabularySize;
    for (int id : input.tokens) {
        if (id < 0 || id >= vocabulary)
            throw LanguageModelError(
                ErrorCode::promptInvalid,
                QStringLiteral("The prompt holds the token %1, outside the model's vocabulary.").arg(id));
    }
    // Repeated on each call because loading ran on another thread, and a pool may replace an idle
    // thread.
    useCpuOnThisThread();
    GenerateResult result;
    result.promptTokenCount = int(input.tokens.size());
    TokenSampler sampler(parameters.seed.value_or(QRandomGenerator::global()->generate64()));
    KVCache cache;
    // A 1000-token prompt with maxTokens 200 gives 1200; without a limit only the prompt is
    // counted, though the answer adds positions.
    cache.expectedPositions = result.promptTokenCount + parameters.maxTokens.value_or(0);
    QElapsedTimer timer;
    timer.start();

    // A step of 0 would never advance the loop below.
    const int step = std::max(1, parameters.prefillStepSize);
    const int count = int(input.tokens.size());
    std::optional<mx::array> logits;
    for (int start = 0; start < count; start += step) {
        const int length = std::min(step, count - start);
        const mx::array chunk(input.tokens.data() + start, {1, length}, mx::int32);
        // The last argument is true just for the final chunk, whose logits choose the first answer
        // token. With 1200 tokens and a step of 512 the chunks are 512, 512 and 176 long, and 1024
        // + 176 reaches the count.
        logits = d->model->forward(chunk, cache, start + length == count);
        // An abort during the prompt returns a result with no tokens, no output and both times at
        // zero.
        if (d->aborted && d->aborted->load())
            return result;
    }
    int next = sample(*logits, parameters, sampler);
    // Read after sampling, which forces the evaluation, so that computation mlx had put off counts
    // towards the prompt and not the answer.
    result.promptSeconds = timer.nsecsElapsed() / 1e9;
    timer.restart();

    // An end token leaves the loop before it is stored or shown to onToken.
    while (!d->endTokens.contains(next)) {
        result.tokens.push_back(next);
        if (onToken && onToken(result.tokens) == GenerateDisposition::stop)
            break;
        // Checked before the next forward pass, so none is spent on a token that would be dropped:
        // with maxTokens 3 the loop ends right after the third token is stored and reported.
        if (parameters.maxTokens && int(result.tokens.size()) >= *parameters.maxTokens)
            break;
        if (d->aborted && d->aborted->load())
            break;
        // The cache carries the earlier positions, so each pass feeds just the newest token.
        const mx::array token(&next, {1, 1}, mx::int32);
        next = sample(*d->model->forward(token, cache), parameters, sampler);
    }
    result.generateSeconds = timer.nsecsElapsed() / 1e9;
    // Decoded as a whole, since one character's bytes can be split across tokens; stopped and
    // aborted answers are decoded too.
    result.output = d->tokenizer->decode(result.tokens);
    return result;
}

// The pool is borrowed, not owned, and must outlive the container.
ModelContainer::ModelContainer(std::unique_ptr<ModelContext> context, QThreadPool *worker)
    : m_context(std::move(context))
    , m_worker(worker)
{
}

LanguageModelRuntime::LanguageModelRuntime()
{
    // One thread per pool makes loads queue behind each other, and generations likewise, while a
    // load and a generation can still overlap.
    m_loadWorker.setMaxThreadCount(1);
    m_generationWorker.setMaxThreadCount(1);
}

LanguageModelRuntime::~LanguageModelRuntime()
{
    // Waits without limit. The pools are declared before the mutex and the pending list and so are
    // destroyed after them; a job still running then would use members already gone.
    shutdown();
}

namespace {
// Lets stopShared() see whether a runtime exists without creating one.
std::atomic<LanguageModelRuntime *> sharedRuntime{nullptr};
}

LanguageModelRuntime &LanguageModelRuntime::shared()
{
    static LanguageModelRuntime *runtime = [] {
        // Never deleted, so no exit handler destroys it while a worker may still be using it.
        auto *r = new LanguageModelRuntime;
        // The quit ends a generation at once; stopShared() waits for the workers later.
        if (auto *app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, [r] { r->shutdown(QDeadlineTimer(0)); });
        sharedRuntime = r;
        return r;
    }();
    return *runtime;
}

bool LanguageModelRuntime::stopShared(QDeadlineTimer deadline)
{
    LanguageModelRuntime *runtime = sharedRuntime.load();
    return !runtime || runtime->shutdown(deadline);
}

void LanguageModelRuntime::setComputeThreads(int count)
{
    // Takes effect between two parallel loops: the pool waits for the running one, joins its
    // threads and starts new ones, at most as many as the usable cores.
    setKernelThreads(count);
}

LanguageModelRuntime::MemoryUse LanguageModelRuntime::memoryUse()
{
    return {qint64(mx::get_peak_memory()), qint64(mx::get_cache_memory())};
}

bool LanguageModelRuntime::shutdown(QDeadlineTimer deadline)
{
    // Set before waiting, so that queued loads fail as soon as they start and generations leave
    // their loops.
    m_aborted = true;
    // Both waits share one deadline: if the loads take 300 of 500 ms, generation gets the other
    // 200. A deadline of forever yields -1, which waitForDone() takes as no limit.
    const auto remaining = [&deadline] { return int(std::min<qint64>(deadline.remainingTime(), INT_MAX)); };
    // Kept in a variable so that the generation pool is waited for even when the loads ran out of
    // time.
    const bool loadsEnded = m_loadWorker.waitForDone(remaining());
    return m_generationWorker.waitForDone(remaining()) && loadsEnded;
}

ModelConfiguration LanguageModelRuntime::makeConfiguration(QString id, QString revision,
                                                           std::optional<QString> overrideTokenizer,
                                                           QString defaultPrompt, QSet<QString> extraEOSTokens)
{
    ModelConfiguration c;
    c.id = std::move(id);
    c.revision = std::move(revision);
    c.overrideTokenizer = std::move(overrideTokenizer);
    c.defaultPrompt = std::move(defaultPrompt);
    c.extraEOSTokens = std::move(extraEOSTokens);
    return c;
}

std::shared_ptr<ModelContainer> LanguageModelRuntime::loadFromDirectory(const ModelConfiguration &configuration,
                                                                        const QString &directory,
                                                                        LanguageModelRuntime &owner)
{
    auto impl = std::make_unique<ModelContext::Impl>();
    impl->configuration = configuration;
    impl->aborted = &owner.m_aborted;
    // The accepted names only pass this check; the same BpeTokenizer is built for either.
    if (configuration.overrideTokenizer && *configuration.overrideTokenizer != QStringLiteral("PreTrainedTokenizer")
        && *configuration.overrideTokenizer != QStringLiteral("Qwen2Tokenizer"))
        throw LanguageModelError(
            ErrorCode::modelInvalid,
            QStringLiteral("The tokenizer %1 is not supported.").arg(*configuration.overrideTokenizer));
    Qwen2Config config = Qwen2Config::fromJson(readFile(directory + QStringLiteral("/config.json")));
    impl->tokenizer = std::make_unique<BpeTokenizer>(
        BpeTokenizer::fromJson(readFile(directory + QStringLiteral("/tokenizer.json")), config.vocabularySize));
    if (QFileInfo::exists(directory + QStringLiteral("/generation_config.json"))) {
        // Its end tokens are the ones the instruct model answers with.
        const Qwen2Config extra = [&] {
            // Outside the try, so an unreadable file still fails the load, while one that does not
            // parse merely adds the default configuration's end tokens.
            QByteArray json = readFile(directory + QStringLiteral("/generation_config.json"));
            // Filler fields let a file of generation settings pass through the model configuration
            // parser; only eosTokenIds is used from the result.
            json.replace("{",
                         "{\"model_type\":\"qwen2\",\"hidden_size\":1,\"num_hidden_layers\":1,\"intermediate_size\":1,"
                         "\"num_attention_heads\":1,\"vocab_size\":1,");
            try {
                return Qwen2Config::fromJson(json);
            } catch (const LanguageModelError &) {
                return Qwen2Config{};
            }
        }();
        config.eosTokenIds.insert(config.eosTokenIds.end(), extra.eosTokenIds.begin(), extra.eosTokenIds.end());
    }
    for (int id : config.eosTokenIds)
        impl->endTokens.insert(id);
    // End tokens are gathered from several sources; the set drops duplicates, and names the
    // tokenizer does not know are skipped.
    for (const char *name : {"<|im_end|>", "<|endoftext|>"}) {
        if (auto id = impl->tokenizer->tokenId(QString::fromLatin1(name)))
            impl->endTokens.insert(*id);
    }
    for (const QString &name : configuration.extraEOSTokens) {
        if (auto id = impl->tokenizer->tokenId(name))
            impl->endTokens.insert(*id);
    }
    impl->imStart = impl->tokenizer->tokenId(QStringLiteral("<|im_start|>")).value_or(-1);
    impl->imEnd = impl->tokenizer->tokenId(QStringLiteral("<|im_end|>")).value_or(-1);
    // A larger tokenizer could produce ids the model has no entry for; a smaller one is accepted.
    if (impl->tokenizer->vocabularySize() > config.vocabularySize)
        throw LanguageModelError(ErrorCode::modelInvalid,
                                 QStringLiteral("The tokenizer has %1 tokens, more than the model's %2.")
                                     .arg(impl->tokenizer->vocabularySize())
                                     .arg(config.vocabularySize));

    QStringList weights;
    for (const QString &name : QDir(directory).entryList({QStringLiteral("*.safetensors")}, QDir::Files, QDir::Name))
        weights << directory + u'/' + name;
    if (weights.isEmpty())
        throw LanguageModelError(ErrorCode::modelInvalid,
                                 QStringLiteral("The model folder holds no safetensors weights."));
    useCpuOnThisThread();
    // config is moved away here, so every check that reads it has to come earlier.
    impl->model = std::make_unique<Qwen2Model>(std::move(config), weights);
    // Plain new because the constructor is private, which make_unique could not reach.
    return std::make_shared<ModelContainer>(std::unique_ptr<ModelContext>(new ModelContext(std::move(impl))),
                                            &owner.m_generationWorker);
}

QFuture<std::shared_ptr<ModelContainer>> LanguageModelRuntime::loadContainer(const ModelConfiguration &configuration,
                                                                             std::function<void(LoadProgress)> progress)
{
    // Held from the search to the insertion, so two callers with equal configurations cannot both
    // start a load.
    QMutexLocker lock(&m_mutex);
    for (const auto &pending : m_pending) {
        // The whole configuration must match, defaultPrompt included. A finished load is not
        // reused: asking again loads again.
        if (pending->configuration == configuration && !pending->future.isFinished()) {
            if (progress)
                pending->listeners.push_back(std::move(progress));
            return pending->future;
        }
    }
    auto pending = std::make_shared<PendingLoad>();
    pending->configuration = configuration;
    if (progress)
        pending->listeners.push_back(std::move(progress));
    // Shared because QPromise can only be moved, while the pool's job must be copyable.
    auto promise = std::make_shared<QPromise<std::shared_ptr<ModelContainer>>>();
    pending->future = promise->future();
    promise->start();
    m_pending.push_back(pending);
    m_loadWorker.start([this, pending, promise] {
        auto notify = [this, pending](double fraction) {
            // Listeners run under the lock, as another caller may be adding one; a listener that
            // calls loadContainer() would deadlock on this non-recursive mutex.
            QMutexLocker lock(&m_mutex);
            for (const auto &listener : pending->listeners)
                listener(LoadProgress{fraction});
        };
        try {
            if (m_aborted)
                throw LanguageModelError(ErrorCode::shuttingDown,
                                         QStringLiteral("The language-model runtime is shutting down."));
            const HubClient hub;
            const auto snapshot = hub.snapshot(pending->configuration.id, pending->configuration.revision, notify,
                                               &m_aborted);
            promise->addResult(loadFromDirectory(pending->configuration, snapshot.directory, *this));
        } catch (const LanguageModelError &e) {
            promise->setException(e);
        } catch (const std::exception &e) {
            promise->setException(LanguageModelError(ErrorCode::runtimeFailed, QString::fromUtf8(e.what())));
        }
        {
            // The entry goes, and the lock is released, before finish(), which may run
            // continuations on this thread that call loadContainer() themselves.
            QMutexLocker lock(&m_mutex);
            std::erase(m_pending, pending);
        }
        promise->finish();
    });
    return pending->future;
}

} // namespace LanguageModel
