#include "Updater.h"

#include "ReplyLimits.h"
#include "UserDefaults.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QVersionNumber>

namespace {
bool isAllowedFeed(const QUrl &url)
{
    if (url.scheme() == QStringLiteral("https"))
        return !url.host().isEmpty();
    if (url.scheme() == QStringLiteral("http")) {
        const QHostAddress host(url.host());
        return url.host() == QStringLiteral("localhost") || (!host.isNull() && host.isLoopback());
    }
    return false;
}
} // namespace

Updater &Updater::shared()
{
    static Updater updater(UserDefaults::standard(), QCoreApplication::applicationVersion());
    return updater;
}

Updater::Updater(UserDefaults &defaults, QString currentVersion, QObject *parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_currentVersion(std::move(currentVersion))
    , m_network(new QNetworkAccessManager(this))
{
}

Updater::~Updater() = default;

void Updater::startDelayed(std::chrono::milliseconds delay)
{
    QTimer::singleShot(delay, this, &Updater::start);
}

void Updater::start()
{
    if (m_started)
        return;
    m_started = true;
    Q_EMIT started();
}

void Updater::checkForUpdates()
{
    if (m_pending)
        return; // one check at a time; its answer is on the way
    const QUrl feed(m_defaults.stringForKey(kFeedUrlKey), QUrl::StrictMode);
    if (m_defaults.stringForKey(kFeedUrlKey).isEmpty()) {
        Q_EMIT checkFinished(QStringLiteral("No update feed is configured."));
        return;
    }
    if (!feed.isValid() || !isAllowedFeed(feed)) {
        Q_EMIT checkFinished(QStringLiteral("The update feed address must use HTTPS."));
        return;
    }
    QNetworkRequest request(feed);
    request.setTransferTimeout(int(m_timeout.count()));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    m_pending = m_network->get(request);
    const auto verdict = ReplyLimits{kMaxFeedBytes, m_timeout}.apply(m_pending.data());
    connect(m_pending.data(), &QNetworkReply::finished, this,
            [this, reply = m_pending.data(), verdict] { finishCheck(reply, verdict->oversized, verdict->timedOut); });
}

void Updater::finishCheck(QNetworkReply *reply, bool oversized, bool timedOut)
{
    reply->deleteLater();
    if (oversized) {
        Q_EMIT checkFinished(QStringLiteral("Could not check for updates: the feed is larger than 64 KB."));
        return;
    }
    // Qt ends a request whose transfer time-out fired as cancelled; nothing else cancels one.
    if (timedOut || reply->error() == QNetworkReply::TimeoutError
        || reply->error() == QNetworkReply::OperationCanceledError) {
        Q_EMIT checkFinished(QStringLiteral("Could not check for updates: The request timed out."));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        Q_EMIT checkFinished(QStringLiteral("Could not check for updates: ") + reply->errorString());
        return;
    }
    const QByteArray body = reply->read(kMaxFeedBytes + 1);
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    const QVersionNumber available = QVersionNumber::fromString(
        doc.object().value(QStringLiteral("version")).toString());
    if (body.size() > kMaxFeedBytes || available.isNull()) {
        Q_EMIT checkFinished(QStringLiteral("Could not check for updates: the feed holds no version."));
        return;
    }
    const QVersionNumber current = QVersionNumber::fromString(m_currentVersion);
    if (available > current)
        Q_EMIT checkFinished(QStringLiteral("Corvel Meeting Notes %1 is available; you have %2.")
                                 .arg(available.toString(), current.toString()));
    else
        Q_EMIT checkFinished(QStringLiteral("Corvel Meeting Notes %1 is up to date.").arg(current.toString()));
}
