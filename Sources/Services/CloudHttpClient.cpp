#include "CloudHttpClient.h"

#include "NetworkErrorText.h"
#include "ReplyLimits.h"
#include "SendOnce.h"
#include "UserDefaults.h"

#include <QCoro/QCoroNetworkReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <memory>

namespace {

struct ReplyDeleter
{
    void operator()(QNetworkReply *reply) const { reply->deleteLater(); }
};

CloudReply failed(QString description)
{
    CloudReply reply;
    reply.status = CloudReply::Status::failed;
    reply.description = std::move(description);
    return reply;
}

// "error"."message" of a service's error body, when it has one.
std::optional<QString> serviceMessage(const QByteArray &body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonValue message =
        document.object().value(QStringLiteral("error")).toObject().value(QStringLiteral("message"));
    if (!document.isObject() || !message.isString())
        return std::nullopt;
    return message.toString();
}

} // namespace

CloudHttpClient::CloudHttpClient(Config config)
    : m_config(std::move(config))
{
}

QUrl CloudHttpClient::endpoint() const
{
    QString base = m_config.baseURL;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const QUrl address(base + path(), QUrl::StrictMode);
    if (!address.isValid() || address.scheme() != QLatin1String("https") || address.host().isEmpty())
        return QUrl();
    return address;
}

bool CloudHttpClient::isUsableInHeader(const QString &apiKey)
{
    for (const QChar c : apiKey) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph)
            return false;
    }
    return true;
}

std::optional<QJsonObject> CloudHttpClient::firstObject(const QJsonObject &object, const QString &name)
{
    const QJsonValue value = object.value(name);
    if (!value.isArray() || value.toArray().isEmpty() || !value.toArray().first().isObject())
        return std::nullopt;
    return value.toArray().first().toObject();
}

QCoro::Task<CloudReply> CloudHttpClient::generate(QString prompt, QString apiKey)
{
    const QUrl address = endpoint();
    if (!address.isValid()) {
        CloudReply reply;
        reply.status = CloudReply::Status::invalidAddress;
        co_return reply;
    }
    // Refused before anything is sent; the text never quotes the key.
    if (!isUsableInHeader(apiKey))
        co_return failed(QStringLiteral("the API key contains a line break or another control character"));

    QNetworkRequest request(address);
    for (const auto &[name, value] : headers(apiKey.toUtf8()))
        request.setRawHeader(name, value);
    request.setTransferTimeout(int(m_config.timeout.count()));
    // The key header must not follow a redirect to another host.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    const QByteArray payload = QJsonDocument(body(prompt)).toJson(QJsonDocument::Compact);

    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(postOnce(m_network, request, payload));
    const auto verdict = ReplyLimits{maxAnswerBytes, m_config.timeout}.apply(reply.get());
    co_await reply.get();
    if (verdict->oversized)
        co_return failed(QStringLiteral("the answer is larger than %1 bytes").arg(maxAnswerBytes));
    if (verdict->timedOut) // also when the status line came and the body trickles
        co_return failed(networkErrorText(*reply));
    // The last sending lost its answer; a status seen is that of a redirect before it.
    if (reply->error() == QNetworkReply::ContentReSendError)
        co_return failed(networkErrorText(*reply));

    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttribute.isValid()) {
        // No HTTP answer at all: the transfer failed.
        if (reply->error() != QNetworkReply::NoError)
            co_return failed(networkErrorText(*reply));
        co_return CloudReply{};
    }
    const int status = statusAttribute.toInt();
    const QByteArray answer = reply->readAll();
    if (status != 200) {
        CloudReply result;
        result.status = CloudReply::Status::httpError;
        result.httpStatus = status;
        result.serviceMessage = serviceMessage(answer);
        co_return result;
    }
    if (reply->error() != QNetworkReply::NoError)
        co_return failed(networkErrorText(*reply)); // the body broke off after the status line
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(answer, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        co_return failed(QStringLiteral("the answer is not valid JSON (") + parseError.errorString()
                         + QLatin1Char(')'));
    const std::optional<QString> text = document.isObject() ? answerText(document.object()) : std::nullopt;
    if (!text)
        co_return CloudReply{};
    CloudReply result;
    result.status = CloudReply::Status::answer;
    result.httpStatus = status;
    result.text = *text;
    co_return result;
}

QString CloudSettings::baseURL(const QString &key, const QString &fallback)
{
    return UserDefaults::standard().stringValue(key).value_or(fallback);
}
