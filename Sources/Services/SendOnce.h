#pragma once

#include <QByteArray>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

// Posts body so that it leaves again only after the server answered the sending before.
// Qt's HTTP layer sends a request again by itself when the connection closes before an
// answer, which would repeat a POST the server may already have acted on (a created
// record, a billed request). Every resend starts by rewinding the body; this body refuses
// the rewind once any of it has been read, so that resend fails and the reply ends with
// QNetworkReply::ContentReSendError instead. The caller decides whether to try again.
//
// Two resends follow an answer and are let through: a 307 or 308 redirect the request's
// policy follows (Qt announces its status before it rewinds), and an authentication
// challenge answered with the credentials in the address. Qt hands address credentials to
// its connection silently, so they are taken out of the address and given when the
// challenge is announced; a second challenge means they were refused and is left
// unanswered, so that the reply ends with the server's 401. Such a POST goes through a
// manager of its own (with network's proxy, redirect policy and time-out), as network may
// hold the credentials already and would answer the challenge unannounced.
QNetworkReply *postOnce(QNetworkAccessManager &network, const QNetworkRequest &request, const QByteArray &body);
