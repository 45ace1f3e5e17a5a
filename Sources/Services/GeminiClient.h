/*
 * Declares the Gemini variant of the cloud client, which fixes the model and generation settings
 * and overrides the request and answer hooks.
 */
#pragma once

#include "CloudHttpClient.h"

// The Gemini API: POST /v1beta/models/<model>:generateContent, the model in the path.
class GeminiClient : public CloudHttpClient
{
public:
    static inline const QString model = QStringLiteral("gemini-2.5-flash");
    // A whole double is still written to the JSON as 4096, without a fraction.
    static constexpr double maxOutputTokens = 4096;
    static constexpr double temperature = 0.7;

    using CloudHttpClient::CloudHttpClient;

protected:
    QString path() const override;
    QList<QPair<QByteArray, QByteArray>> headers(const QByteArray &apiKey) const override;
    QJsonObject body(const QString &prompt) const override;
    std::optional<QString> answerText(const QJsonObject &answer) const override;
};
