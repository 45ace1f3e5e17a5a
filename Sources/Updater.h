#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>

class QNetworkAccessManager;
class QNetworkReply;
class UserDefaults;

// The software-update layer: created unstarted, started once by the delegate after launch,
// and asked by "Check for Updates…" to compare the version in a JSON feed ({"version":
// "1.2.0"}) with ours. The feed address is the setting "updateFeedURL"; only HTTPS, or
// plain HTTP on the loopback interface, is fetched. It never downloads or runs code: it
// only tells the user what it found. GUI thread only.
class Updater final : public QObject
{
    Q_OBJECT

public:
    static inline const QString kFeedUrlKey = QStringLiteral("updateFeedURL");
    static constexpr std::chrono::milliseconds kStartDelay{3000};

    static Updater &shared();

    Updater(UserDefaults &defaults, QString currentVersion, QObject *parent = nullptr);
    ~Updater() override;

    bool isStarted() const { return m_started; }
    // Schedules start() after delay on the GUI thread and returns at once.
    void startDelayed(std::chrono::milliseconds delay = kStartDelay);
    void start();

    // User-initiated; the answer comes as checkFinished with a sentence for the user.
    void checkForUpdates();

    // The feed is small; a larger body is cut as it arrives, never buffered whole.
    static constexpr qint64 kMaxFeedBytes = 64 * 1024;
    static constexpr std::chrono::milliseconds kTimeout{15000};
    // For the whole check, not only for silence on the connection.
    void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }

Q_SIGNALS:
    void started();
    void checkFinished(const QString &message);

private:
    void finishCheck(QNetworkReply *reply, bool oversized, bool timedOut);

    UserDefaults &m_defaults;
    QString m_currentVersion;
    bool m_started = false;
    QNetworkAccessManager *m_network = nullptr;
    QPointer<QNetworkReply> m_pending;
    std::chrono::milliseconds m_timeout = kTimeout;
};
