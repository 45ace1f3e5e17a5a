#include "OllamaHttpClient.h"

#include "NetworkErrorText.h"
#include "ReplyLimits.h"
#include "SendOnce.h"
#include "UserDefaults.h"

#include <QCoro/QCoroNetworkReply>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <memory>

namespace {

struct ReplyDeleter
{
    void operator()(QNetworkReply *reply) const { reply->deleteLater(); }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

const QString notLoopbackText = QStringLiteral(
    "the Ollama address must be plain HTTP on this machine (a loopback address)");

OllamaReply failed(QString description)
{
    return OllamaReply{OllamaReply::Status::failed, QString(), std::move(description)};
}

std::optional<int> httpStatus(const QNetworkReply &reply)
{
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return std::nullopt;
    return status.toInt();
}

// The reading of one streamed answer. outcome is set as soon as the answer is decided
// before the transfer ends ("done", an overflow, a status other than 200).
struct StreamReader
{
    std::function<void(const QString &)> onPiece;
    QByteArray pending; // bytes after the last line break
    QString text;
    std::optional<OllamaReply> outcome;

    void takeLine(const QByteArray &line)
    {
        if (line.isEmpty())
            return;
        if (line.size() > OllamaHttpClient::maxLineBytes) {
            outcome = failed(
                QStringLiteral("the server sent a line longer than %1 bytes").arg(OllamaHttpClient::maxLineBytes));
            return;
        }
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (!document.isObject())
            return;
        const QJsonObject object = document.object();
        const QJsonValue response = object.value(QStringLiteral("response"));
        if (response.isString() && !response.toString().isEmpty()) {
            const QString piece = response.toString();
            if (text.size() + piece.size() > OllamaHttpClient::maxTextLength) {
                outcome = failed(
                    QStringLiteral("the answer is longer than %1 characters").arg(OllamaHttpClient::maxTextLength));
                return;
            }
            text += piece;
            if (onPiece)
                onPiece(piece);
        }
        const QJsonValue done = object.value(QStringLiteral("done"));
        if (done.isBool() && done.toBool())
            outcome = OllamaReply{OllamaReply::Status::finished, text, QString()};
    }

    // A line ends at a line feed, a carriage return or the pair; the empty line between
    // the two of a pair is skipped like any empty line.
    void take(const QByteArray &bytes)
    {
        // Bytes of pending already known to hold no break are not searched again.
        qsizetype end = pending.size();
        pending += bytes;
        qsizetype start = 0;
        while (!outcome) {
            while (end < pending.size() && pending[end] != '\n' && pending[end] != '\r')
                ++end;
            if (end == pending.size())
                break;
            takeLine(pending.mid(start, end - start));
            start = ++end;
        }
        pending.remove(0, start);
        if (!outcome && pending.size() > OllamaHttpClient::maxLineBytes)
            outcome = failed(
                QStringLiteral("the server sent a line longer than %1 bytes").arg(OllamaHttpClient::maxLineBytes));
    }
};

} // namespace

OllamaHttpClient::OllamaHttpClient()
    : OllamaHttpClient(Config{})
{
}

OllamaHttpClient::OllamaHttpClient(Config config)
    : m_config(config)
{
    // The server is on this machine; no proxy stands between.
    m_network.setProxy(QNetworkProxy::NoProxy);
}

bool OllamaHttpClient::isLoopbackHttp(const QUrl &address)
{
    if (!address.isValid() || address.scheme() != QLatin1String("http"))
        return false;
    const QString host = address.host();
    return host == QLatin1String("localhost") || QHostAddress(host).isLoopback();
}

int OllamaHttpClient::contextSize(const QString &prompt)
{
    // About three bytes of UTF-8 per token or fewer for the languages of meetings; the
    // estimate errs on the large side, a cut prompt being the worse failure.
    const qint64 promptTokens = prompt.toUtf8().size() / 3 + 1;
    const qint64 needed = promptTokens + qint64(numPredict) + 256;
    const qint64 rounded = (needed + 1023) / 1024 * 1024;
    return int(std::max<qint64>(minimumContext, rounded));
}

QCoro::Task<OllamaModelList> OllamaHttpClient::listModels(QUrl tagsAddress)
{
    if (!isLoopbackHttp(tagsAddress))
        co_return OllamaModelList{OllamaModelList::Status::transferFailed, {}};
    QNetworkRequest request(tagsAddress);
    request.setTransferTimeout(int(m_config.listTimeout.count()));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    ReplyPtr reply(m_network.get(request));
    const auto verdict = ReplyLimits{maxListBytes, m_config.listTimeout}.apply(reply.get());
    co_await reply.get();

    const std::optional<int> status = httpStatus(*reply);
    if (!status || verdict->timedOut || verdict->oversized)
        co_return OllamaModelList{OllamaModelList::Status::transferFailed, {}};
    if (*status != 200)
        co_return OllamaModelList{OllamaModelList::Status::notOk, {}};
    if (reply->error() != QNetworkReply::NoError)
        co_return OllamaModelList{OllamaModelList::Status::transferFailed, {}};
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError)
        co_return OllamaModelList{OllamaModelList::Status::notJson, {}};
    const QJsonValue models = document.object().value(QStringLiteral("models"));
    if (!document.isObject() || !models.isArray())
        co_return OllamaModelList{OllamaModelList::Status::otherShape, {}};
    OllamaModelList list{OllamaModelList::Status::models, {}};
    for (const QJsonValue &model : models.toArray()) {
        if (!model.isObject())
            co_return OllamaModelList{OllamaModelList::Status::otherShape, {}};
        const QJsonValue name = model.toObject().value(QStringLiteral("name"));
        if (name.isString())
            list.names.append(name.toString());
    }
    co_return list;
}

QCoro::Task<OllamaReply> OllamaHttpClient::generate(QUrl generateAddress, QString model, QString prompt,
                                                    std::function<void(const QString &)> onPiece)
{
    if (!isLoopbackHttp(generateAddress))
        co_return failed(notLoopbackText);

    QJsonObject body{{QStringLiteral("model"), model},
                     {QStringLiteral("prompt"), prompt},
                     {QStringLiteral("stream"), true},
                     {QStringLiteral("options"), QJsonObject{{QStringLiteral("temperature"), temperature},
                                                             {QStringLiteral("num_predict"), numPredict},
                                                             {QStringLiteral("num_ctx"), contextSize(prompt)}}}};
    const QString lowered = model.toLower();
    if (lowered.contains(QLatin1String("qwen")) || lowered.contains(QLatin1String("deepseek")))
        body.insert(QStringLiteral("think"), false);

    QNetworkRequest request(generateAddress);
    request.setRawHeader("Content-Type", "application/json");
    request.setTransferTimeout(int(m_config.generateTimeout.count()));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    ReplyPtr reply(postOnce(m_network, request, QJsonDocument(body).toJson(QJsonDocument::Compact)));

    auto reader = std::make_shared<StreamReader>();
    reader->onPiece = std::move(onPiece);
    QNetworkReply *raw = reply.get();
    // Once the answer is decided the rest of the transfer is dropped; the abort is queued
    // so that this coroutine does not resume inside the reply's own signal.
    const auto decide = [raw, reader] {
        if (reader->outcome)
            QMetaObject::invokeMethod(raw, &QNetworkReply::abort, Qt::QueuedConnection);
    };
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [raw, reader, decide] {
        const std::optional<int> status = httpStatus(*raw);
        // A redirect the policy follows is no answer yet.
        if (!reader->outcome && status && *status != 200 && *status / 100 != 3) {
            reader->outcome = OllamaReply{OllamaReply::Status::httpError, QString(), QString()};
            decide();
        }
    });
    QObject::connect(raw, &QIODevice::readyRead, raw, [raw, reader, decide] {
        if (reader->outcome) {
            raw->readAll();
            return;
        }
        reader->take(raw->readAll());
        decide();
    });
    co_await raw;

    if (reader->outcome)
        co_return *reader->outcome;
    // The last sending lost its answer; a status seen is that of a redirect before it.
    if (raw->error() == QNetworkReply::ContentReSendError)
        co_return failed(networkErrorText(*raw));
    const std::optional<int> status = httpStatus(*raw);
    if (status && *status != 200)
        co_return OllamaReply{OllamaReply::Status::httpError, QString(), QString()};
    if (raw->error() != QNetworkReply::NoError)
        co_return failed(networkErrorText(*raw)); // no answer, or the stream broke off
    reader->take(raw->readAll());
    if (!reader->outcome)
        reader->takeLine(std::exchange(reader->pending, QByteArray())); // the last line may lack its break
    if (reader->outcome)
        co_return *reader->outcome;
    co_return OllamaReply{OllamaReply::Status::finished, reader->text, QString()};
}

std::shared_ptr<OllamaClient> makeOllamaClient()
{
    return std::make_shared<OllamaHttpClient>();
}

QString ollamaBaseURLSetting()
{
    return UserDefaults::standard().stringValue(OllamaSettings::baseURLKey).value_or(OllamaSettings::defaultBaseURL);
}
