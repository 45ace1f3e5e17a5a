#pragma once

#include "CloudHttpClient.h"

// The Anthropic Messages API: POST /v1/messages, model and output limit in the body.
class ClaudeClient : public CloudHttpClient
{
public:
    static inline const QString model = QStringLiteral("claude-sonnet-4-6");
    static constexpr int maxTokens = 4096;

    using CloudHttpClient::CloudHttpClient;

protected:
    QString path() const override;
    QList<QPair<QByteArray, QByteArray>> headers(const QByteArray &apiKey) const override;
    QJsonObject body(const QString &prompt) const override;
    std::optional<QString> answerText(const QJsonObject &answer) const override;
};
