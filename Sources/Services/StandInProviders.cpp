// Stand-ins for the provider clients that are not part of this build yet. Each reports its
// provider as unavailable, so that a summary request falls back along the chain instead of
// pretending to succeed. A provider's own file replaces its factory here.
#include "SummaryProviders.h"

namespace {

class UnavailableCloudClient : public CloudSummaryClient
{
public:
    explicit UnavailableCloudClient(QString name)
        : m_name(std::move(name))
    {
    }
    QCoro::Task<CloudReply> generate(QString, QString) override
    {
        CloudReply reply;
        reply.status = CloudReply::Status::failed;
        reply.description = m_name + QStringLiteral(" is not available in this build");
        co_return reply;
    }

private:
    QString m_name;
};

class UnavailableOllamaClient : public OllamaClient
{
public:
    QCoro::Task<OllamaModelList> listModels(QUrl) override { co_return OllamaModelList{}; }
    QCoro::Task<OllamaReply> generate(QUrl, QString, QString, std::function<void(const QString &)>) override
    {
        co_return OllamaReply{OllamaReply::Status::failed, QString(),
                              QStringLiteral("the Ollama client is not available in this build")};
    }
};

} // namespace

std::shared_ptr<CloudSummaryClient> makeClaudeClient()
{
    return std::make_shared<UnavailableCloudClient>(QStringLiteral("the Claude client"));
}

std::shared_ptr<CloudSummaryClient> makeGeminiClient()
{
    return std::make_shared<UnavailableCloudClient>(QStringLiteral("the Gemini client"));
}

std::shared_ptr<OllamaClient> makeOllamaClient()
{
    return std::make_shared<UnavailableOllamaClient>();
}

