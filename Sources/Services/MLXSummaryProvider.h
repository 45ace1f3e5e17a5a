#pragma once

#include "SummaryProviders.h"

#include <memory>

namespace LanguageModel {
class LanguageModelRuntime;
class ModelContainer;
} // namespace LanguageModel

// The on-device model of the summary service on our mlx runtime: loads
// "mlx-community/Qwen2.5-1.5B-Instruct-4bit" (or the given model) through the hub client and
// writes with temperature 0.7, top-p 1.0, stopping once more than 800 tokens exist.
// GUI thread; the runtime does the work on its own threads.
class MLXSummaryProvider : public OnDeviceModelProvider
{
public:
    static constexpr int tokenBudget = 800;

    explicit MLXSummaryProvider(LanguageModel::LanguageModelRuntime &runtime, QString modelId);

    bool isLoaded() const override { return m_container != nullptr; }
    QCoro::Task<OnDeviceLoadResult> load(std::function<void(double)> onProgress) override;
    QCoro::Task<OnDeviceGeneration> generate(QString prompt) override;

private:
    LanguageModel::LanguageModelRuntime &m_runtime;
    QString m_modelId;
    std::shared_ptr<LanguageModel::ModelContainer> m_container;
};
