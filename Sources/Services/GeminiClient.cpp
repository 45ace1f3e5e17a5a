/*
 * Fills in the Gemini-specific parts of a summary request: the path and headers, the JSON body
 * built from the prompt, and the extraction of the text from the parsed answer.
 */
#include "GeminiClient.h"

#include <QJsonArray>

QString GeminiClient::path() const
{
    return QStringLiteral("/v1beta/models/") + model + QStringLiteral(":generateContent");
}

QList<QPair<QByteArray, QByteArray>> GeminiClient::headers(const QByteArray &apiKey) const
{
    // The key travels in a header, so it stays out of the request path.
    return {{"Content-Type", "application/json"}, {"x-goog-api-key", apiKey}};
}

QJsonObject GeminiClient::body(const QString &prompt) const
{
    const QJsonObject part{{QStringLiteral("text"), prompt}};
    // The API takes lists at both levels, so the one prompt ends up at contents[0].parts[0].text.
    const QJsonObject content{{QStringLiteral("parts"), QJsonArray{part}}};
    const QJsonObject config{{QStringLiteral("temperature"), temperature},
                             {QStringLiteral("maxOutputTokens"), maxOutputTokens}};
    return QJsonObject{{QStringLiteral("contents"), QJsonArray{content}}, {QStringLiteral("generationConfig"), config}};
}

std::optional<QString> GeminiClient::answerText(const QJsonObject &answer) const
{
    // Only the first candidate and its first part count.
    const std::optional<QJsonObject> candidate = firstObject(answer, QStringLiteral("candidates"));
    if (!candidate)
        return std::nullopt;
    const QJsonValue content = candidate->value(QStringLiteral("content"));
    if (!content.isObject())
        return std::nullopt;
    const std::optional<QJsonObject> part = firstObject(content.toObject(), QStringLiteral("parts"));
    // Missing or non-string text gives none, as does a missing candidate; an empty string still
    // counts as an answer.
    if (!part || !part->value(QStringLiteral("text")).isString())
        return std::nullopt;
    return part->value(QStringLiteral("text")).toString();
}

std::shared_ptr<CloudSummaryClient> makeGeminiClient()
{
    return std::make_shared<GeminiClient>(CloudHttpClient::Config{
        CloudSettings::baseURL(CloudSettings::geminiBaseURLKey, CloudSettings::geminiDefaultBaseURL)});
}
