#pragma once

#include <QByteArray>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

// Posts body so that it leaves at most once. Qt's HTTP layer sends a request again by itself
// when the connection closes before an answer, which would repeat a POST the server may
// already have acted on (a created record, a billed request). Its resend starts by rewinding
// the body; this body cannot be rewound once any of it has been read, so the resend fails
// and the reply ends with QNetworkReply::ContentReSendError instead. The caller decides
// whether to try again.
QNetworkReply *postOnce(QNetworkAccessManager &network, const QNetworkRequest &request, const QByteArray &body);
