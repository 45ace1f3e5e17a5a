#include "NetworkErrorText.h"

QString networkErrorText(const QNetworkReply &reply)
{
    switch (reply.error()) {
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError: return QStringLiteral("The request timed out.");
    // Only a body sent once (postOnce) ends so, and Qt gives it no text of its own.
    case QNetworkReply::ContentReSendError: return QStringLiteral("The server closed the connection before answering.");
    default: return reply.errorString();
    }
}
