#pragma once

#include "SummaryProviders.h"

#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QPair>

#include <chrono>
#include <optional>

// What Claude and Gemini share: one HTTPS POST of a JSON body with the user's key in a
// header, read whole (within maxAnswerBytes and the time-out, which bounds the whole
// request, not only silence), sorted into the CloudReply cases LLMService maps to its texts.
// Certificate checks are Qt's defaults and stay on; an address that is not HTTPS counts
// as one that cannot be formed, so a key never travels in clear. Lives on the GUI thread.
class CloudHttpClient : public CloudSummaryClient
{
public:
    struct Config
    {
        QString baseURL; // scheme and host (and port); the path is the provider's
        std::chrono::milliseconds timeout{std::chrono::seconds(120)};
    };

    explicit CloudHttpClient(Config config);

    // An answer is a few thousand tokens; a body past this is cut as it arrives.
    static constexpr qint64 maxAnswerBytes = 8 * 1024 * 1024;

    QCoro::Task<CloudReply> generate(QString prompt, QString apiKey) override;

    // The address requests go to; invalid when it cannot be formed from the base address.
    QUrl endpoint() const;

    // A line break or another control character would break the header it travels in.
    static bool isUsableInHeader(const QString &apiKey);

protected:
    virtual QString path() const = 0;
    // In the order they are set; the key header included.
    virtual QList<QPair<QByteArray, QByteArray>> headers(const QByteArray &apiKey) const = 0;
    virtual QJsonObject body(const QString &prompt) const = 0;
    // The answer text of a status-200 object; nullopt when its path is missing.
    virtual std::optional<QString> answerText(const QJsonObject &answer) const = 0;

    // The first element of the array of objects under name; nullopt when the array is
    // missing, empty, or its first element is no object.
    static std::optional<QJsonObject> firstObject(const QJsonObject &object, const QString &name);

private:
    Config m_config;
    QNetworkAccessManager m_network;
};

// "Base address" settings (user defaults) and their defaults, the real services.
namespace CloudSettings {
inline const QString claudeBaseURLKey = QStringLiteral("claudeBaseURL");
inline const QString geminiBaseURLKey = QStringLiteral("geminiBaseURL");
inline const QString claudeDefaultBaseURL = QStringLiteral("https://api.anthropic.com");
inline const QString geminiDefaultBaseURL = QStringLiteral("https://generativelanguage.googleapis.com");
// The stored value, else the default.
QString baseURL(const QString &key, const QString &fallback);
} // namespace CloudSettings
