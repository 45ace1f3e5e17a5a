#pragma once

#include <QLoggingCategory>
#include <QString>

// The one way the program writes diagnostics. Messages are complete texts built by
// the caller; they are never used as format strings. Safe from any thread.
namespace Log {

// Category "com.studiocorvel.CorvelMeeting.app"; debug output is off unless enabled
// through QT_LOGGING_RULES.
const QLoggingCategory &category();

void debug(const QString &message);
void error(const QString &message);

} // namespace Log
