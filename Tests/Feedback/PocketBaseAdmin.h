/*
 * Logs in to a running PocketBase over HTTP and reads feedback records and their files back, so a
 * test can compare what was stored with what was sent. fromEnvironment() is the way in: it checks
 * the address, trades the superuser's password for a token and returns an object holding it. The
 * readers then go through call(), which adds the token and blocks until the answer is in.
 */
#pragma once

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QUrlQuery>

#include <memory>
#include <optional>

// The test's own reading of the PocketBase the test command started (scripts/test-services.sh
// names it in CORVEL_POCKETBASE_URL, _ADMIN and _PASSWORD): as its superuser, through the
// records and files API, the way the maker would read the feedback.
class PocketBaseAdmin
{
public:
    static std::optional<PocketBaseAdmin> fromEnvironment(QString *why)
    {
        const QUrl base(qEnvironmentVariable("CORVEL_POCKETBASE_URL"));
        // QUrl::port() is -1 when the address names no port, so such an address is refused too:
        // port() must have a real number to hand on.
        if (!base.isValid() || base.port() <= 0) {
            *why = QStringLiteral("no PocketBase: scripts/test.sh starts one");
            return std::nullopt;
        }
        PocketBaseAdmin admin(base);
        const QJsonObject credentials{{"identity", qEnvironmentVariable("CORVEL_POCKETBASE_ADMIN")},
                                      {"password", qEnvironmentVariable("CORVEL_POCKETBASE_PASSWORD")}};
        int status = 0;
        // m_token is still empty here, so this request goes out without an Authorization header.
        const QByteArray answer = admin.call("POST", QStringLiteral("/api/collections/_superusers/auth-with-password"),
                                             {}, QJsonDocument(credentials).toJson(), &status);
        admin.m_token = QJsonDocument::fromJson(answer).object().value("token").toString().toUtf8();
        if (status != 200 || admin.m_token.isEmpty()) {
            *why = QStringLiteral("PocketBase refused its superuser: HTTP %1 %2").arg(status).arg(QString::fromUtf8(answer));
            return std::nullopt;
        }
        return admin;
    }

    quint16 port() const { return quint16(m_base.port()); }

    // Every feedback record whose text contains marker.
    QList<QJsonObject> recordsWithText(const QString &marker)
    {
        QUrlQuery query;
        // marker is put between the quotes as it is, so it must hold no single quote; ~ is
        // PocketBase's "contains".
        query.addQueryItem(QStringLiteral("filter"), QStringLiteral("text ~ '%1'").arg(marker));
        // One page is asked for, so at most 500 records come back.
        query.addQueryItem(QStringLiteral("perPage"), QStringLiteral("500"));
        query.addQueryItem(QStringLiteral("sort"), QStringLiteral("@rowid")); // the order created
        int status = 0;
        // An answer without an items array, such as an error, ends as an empty list.
        const QByteArray answer = call("GET", QStringLiteral("/api/collections/feedback/records"), query, {}, &status);
        QList<QJsonObject> records;
        for (const QJsonValue &item : QJsonDocument::fromJson(answer).object().value("items").toArray())
            records.append(item.toObject());
        return records;
    }

    // The bytes of a record's file field.
    QByteArray file(const QJsonObject &record, const QString &field)
    {
        int status = 0;
        const QByteArray bytes = call("GET", QStringLiteral("/api/files/feedback/%1/%2")
                                                 .arg(record.value("id").toString(), record.value(field).toString()),
                                      {}, {}, &status);
        // An error body must not pass for the file's content, so any other status gives no bytes.
        return status == 200 ? bytes : QByteArray();
    }

private:
    explicit PocketBaseAdmin(QUrl base)
        : m_base(std::move(base))
        , m_network(std::make_shared<QNetworkAccessManager>())
    {
    }

    // Any method but "POST" is sent as a GET, and body is then ignored. status becomes 0 when no
    // HTTP answer came, for instance after the 30 second timeout.
    QByteArray call(const QByteArray &method, const QString &path, const QUrlQuery &query, const QByteArray &body,
                    int *status)
    {
        QUrl url = m_base;
        url.setPath(path);
        url.setQuery(query);
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        if (!m_token.isEmpty())
            request.setRawHeader("Authorization", m_token);
        request.setTransferTimeout(30000);
        std::unique_ptr<QNetworkReply> reply(method == "POST" ? m_network->post(request, body) : m_network->get(request));
        // A reply that has already finished will not signal again, and the loop would never quit.
        if (!reply->isFinished()) {
            QEventLoop loop;
            QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
            loop.exec();
        }
        *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        return reply->readAll();
    }

    QUrl m_base;
    QByteArray m_token;
    // A QNetworkAccessManager cannot be copied or moved; sharing it lets this object be returned
    // inside an optional.
    std::shared_ptr<QNetworkAccessManager> m_network;
};
