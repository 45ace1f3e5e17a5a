#include "NetworkErrorText.h"

QString networkErrorText(const QNetworkReply &reply)
{
    switch (reply.error()) {
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError: return QStringLiteral("The request timed out.");
    default: return reply.errorString();
    }
}
