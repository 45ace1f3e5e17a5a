#include "ReplyLimits.h"

#include <QNetworkReply>
#include <QTimer>

std::shared_ptr<const ReplyLimits::Verdict> ReplyLimits::apply(QNetworkReply *reply) const
{
    auto verdict = std::make_shared<Verdict>();
    if (maxBytes >= 0) {
        // Not downloadProgress: Qt holds that back for the first tenth of a second.
        const qint64 cap = maxBytes;
        QObject::connect(reply, &QIODevice::readyRead, reply, [reply, verdict, cap] {
            if (reply->bytesAvailable() <= cap || verdict->oversized || verdict->timedOut)
                return;
            verdict->oversized = true;
            QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
        });
    }
    if (deadline.count() > 0) {
        auto *timer = new QTimer(reply);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, reply, [reply, verdict] {
            if (reply->isFinished() || verdict->oversized)
                return;
            verdict->timedOut = true;
            reply->abort();
        });
        timer->start(deadline);
    }
    return verdict;
}
