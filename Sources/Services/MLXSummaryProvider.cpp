/*
 * Loads one language model on request and runs single prompts against it, both as coroutines.
 * load() fills m_container, and generate() refuses with an error value until that has happened, so
 * a load must succeed before the first prompt. A LanguageModelError from the runtime is turned
 * into a failed result carrying its text.
 */
#include "MLXSummaryProvider.h"

// Built only where the mlx runtime is.
#if __has_include("LanguageModelRuntime.h")

#include "LanguageModelRuntime.h"

#include <QCoro/QCoroFuture>

using namespace LanguageModel;

namespace {

ModelConfiguration configurationFor(const QString &modelId)
{
    return LanguageModelRuntime::makeConfiguration(modelId, QStringLiteral("main"),
                                                   QStringLiteral("PreTrainedTokenizer"),
                                                   QStringLiteral("You are a helpful meeting assistant."), {});
}

// The summary as the tokens stand when generation ends; written only by the generation
// worker while the awaiting coroutine is suspended.
struct Collected
{
    QString text;
};

} // namespace

MLXSummaryProvider::MLXSummaryProvider(LanguageModelRuntime &runtime, QString modelId)
    : m_runtime(runtime)
    , m_modelId(std::move(modelId))
{
}

QCoro::Task<OnDeviceLoadResult> MLXSummaryProvider::load(std::function<void(double)> onProgress)
{
    // Once a container is held, a repeated load succeeds at once and onProgress is not called.
    if (m_container)
        co_return OnDeviceLoadResult{true, QString()};
    auto future = m_runtime.loadContainer(configurationFor(m_modelId), [onProgress](LoadProgress progress) {
        if (onProgress)
            onProgress(progress.fractionCompleted);
    });
    try {
        std::shared_ptr<ModelContainer> container = co_await future;
        if (!m_container)
            m_container = std::move(container); // overlapping loads keep one container
        co_return OnDeviceLoadResult{true, QString()};
    } catch (const LanguageModelError &error) {
        co_return OnDeviceLoadResult{false, error.localizedDescription()};
    }
}

QCoro::Task<OnDeviceGeneration> MLXSummaryProvider::generate(QString prompt)
{
    if (!m_container)
        co_return OnDeviceGeneration{false, QString(), QStringLiteral("MLX model not loaded")};
    // This copy keeps the container alive while the coroutine is suspended, whatever happens to
    // the member meanwhile.
    const std::shared_ptr<ModelContainer> container = m_container;
    auto collected = std::make_shared<Collected>();
    GenerateParameters parameters;
    parameters.temperature = 0.7f;
    parameters.topP = 1.0f;
    auto future = container->perform<GenerateResult>([prompt, parameters, collected](ModelContext &context) {
        const LMInput input = context.prepare(UserInput{prompt});
        return context.generate(input, parameters, [&context, collected](const std::vector<int> &tokens) {
            // Decodes the whole list again and replaces the text, rather than appending a piece
            // per call.
            collected->text = context.decode(tokens);
            // The test comes after the text is stored: 800 tokens go on, 801 stop, and the text of
            // all 801 is kept.
            return tokens.size() > size_t(tokenBudget) ? GenerateDisposition::stop : GenerateDisposition::more;
        });
    });
    try {
        const GenerateResult result = co_await future;
        // result.output serves when the callback stored no text, for example because it was not
        // called.
        co_return OnDeviceGeneration{true, collected->text.isEmpty() ? result.output : collected->text, QString()};
    } catch (const LanguageModelError &error) {
        co_return OnDeviceGeneration{false, QString(), error.localizedDescription()};
    }
}

std::shared_ptr<OnDeviceModelProvider> makeOnDeviceModelProvider()
{
    return std::make_shared<MLXSummaryProvider>(LanguageModelRuntime::shared(),
                                                QStringLiteral("mlx-community/Qwen2.5-1.5B-Instruct-4bit"));
}

#endif
