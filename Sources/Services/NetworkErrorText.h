#pragma once

#include <QNetworkReply>
#include <QString>

// The description of a failed transfer that the providers put after "… error: ". Qt ends a
// request whose transfer time-out fired as cancelled; the clients never cancel one
// themselves before its outcome is decided, so that case reads as a time-out. A request sent
// once whose connection closed before an answer reads as such.
QString networkErrorText(const QNetworkReply &reply);
