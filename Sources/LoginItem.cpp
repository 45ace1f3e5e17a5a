#include "LoginItem.h"

#include "AppIdentity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

XdgAutostartLoginItem::XdgAutostartLoginItem(QString executablePath, QString autostartDirectory)
    : m_executable(executablePath.isEmpty() ? QCoreApplication::applicationFilePath() : std::move(executablePath))
    , m_directory(autostartDirectory.isEmpty()
                      ? QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart")
                      : std::move(autostartDirectory))
{
}

QString XdgAutostartLoginItem::desktopFilePath() const
{
    return m_directory + QLatin1Char('/') + AppIdentity::applicationId() + QStringLiteral(".desktop");
}

QString XdgAutostartLoginItem::execLine(const QString &executablePath)
{
    // Inside a quoted argument, ", `, $ and \ take a backslash; then the value itself is a
    // desktop-file string, where a backslash is written twice; % starts a field code.
    QString quoted;
    for (const QChar c : executablePath) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

bool XdgAutostartLoginItem::registerItem(QString *errorText)
{
    if (!QDir().mkpath(m_directory)) {
        *errorText = QStringLiteral("Cannot create the autostart folder %1").arg(m_directory);
        return false;
    }
    QSaveFile file(desktopFilePath());
    if (!file.open(QIODevice::WriteOnly)) {
        *errorText = file.errorString();
        return false;
    }
    const QString entry = QStringLiteral("[Desktop Entry]\nType=Application\nName=Corvel Meeting Notes\nExec=%1\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(execLine(m_executable));
    file.write(entry.toUtf8());
    if (!file.commit()) {
        *errorText = file.errorString();
        return false;
    }
    return true;
}

bool XdgAutostartLoginItem::unregisterItem(QString *errorText)
{
    QFile file(desktopFilePath());
    if (!file.exists() || file.remove())
        return true;
    *errorText = file.errorString();
    return false;
}
