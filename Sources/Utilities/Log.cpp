#include "Log.h"

#include "AppIdentity.h"

namespace Log {

const QLoggingCategory &category()
{
    // Function-local static: created once, thread-safe.
    static const QByteArray name = (AppIdentity::applicationId() + QStringLiteral(".app")).toUtf8();
    static const QLoggingCategory cat(name.constData(), QtWarningMsg);
    return cat;
}

void debug(const QString &message)
{
    if (category().isDebugEnabled())
        QMessageLogger(nullptr, 0, nullptr, category().categoryName()).debug("%s", qUtf8Printable(message));
}

void error(const QString &message)
{
    if (category().isCriticalEnabled())
        QMessageLogger(nullptr, 0, nullptr, category().categoryName()).critical("%s", qUtf8Printable(message));
}

} // namespace Log
