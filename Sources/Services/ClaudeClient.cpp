#include "ClaudeClient.h"

#include <QJsonArray>

QString ClaudeClient::path() const
{
    return QStringLiteral("/v1/messages");
}

QList<QPair<QByteArray, QByteArray>> ClaudeClient::headers(const QByteArray &apiKey) const
{
    return {{"Content-Type", "application/json"}, {"x-api-key", apiKey}, {"anthropic-version", "2023-06-01"}};
}

QJsonObject ClaudeClient::body(const QString &prompt) const
{
    const QJsonObject message{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), prompt}};
    return QJsonObject{{QStringLiteral("model"), model},
                       {QStringLiteral("max_tokens"), maxTokens},
                       {QStringLiteral("messages"), QJsonArray{message}}};
}

std::optional<QString> ClaudeClient::answerText(const QJsonObject &answer) const
{
    // Only the first content block counts.
    const std::optional<QJsonObject> block = firstObject(answer, QStringLiteral("content"));
    if (!block || !block->value(QStringLiteral("text")).isString())
        return std::nullopt;
    return block->value(QStringLiteral("text")).toString();
}

std::shared_ptr<CloudSummaryClient> makeClaudeClient()
{
    return std::make_shared<ClaudeClient>(CloudHttpClient::Config{
        CloudSettings::baseURL(CloudSettings::claudeBaseURLKey, CloudSettings::claudeDefaultBaseURL)});
}
