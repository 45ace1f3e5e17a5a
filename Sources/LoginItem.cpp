#include "LoginItem.h"

#include "AppIdentity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

XdgAutostartLoginItem::XdgAutostartLoginItem(QString executablePath, QString autostartDirectory)
    : m_executable(executablePath.isEmpty() ? QCoreApplication::applicationFilePath() : std::move(executablePath))
    , m_directory(autostartDirectory.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                                                     + QStringLiteral("/autostart")
                                               : std::move(autostartDirectory))
{
}

QString XdgAutostartLoginItem::desktopFilePath() const
{
    return m_directory + QLatin1Char('/') + AppIdentity::applicationId() + QStringLiteral(".desktop");
}

namespace {
// A desktop-file string value with its escapes (\s \n \t \r \\) resolved.
QString unescapeString(QStringView value)
{
    QString out;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] != QLatin1Char('\\') || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i].unicode()) {
        case 's': out += QLatin1Char(' '); break;
        case 'n': out += QLatin1Char('\n'); break;
        case 't': out += QLatin1Char('\t'); break;
        case 'r': out += QLatin1Char('\r'); break;
        default: out += value[i]; break;
        }
    }
    return out;
}
} // namespace

QString XdgAutostartLoginItem::installedProgram()
{
    const QString entry = QStandardPaths::locate(QStandardPaths::ApplicationsLocation,
                                                 AppIdentity::applicationId() + QStringLiteral(".desktop"));
    QFile file(entry);
    if (entry.isEmpty() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    bool inMainGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (!inMainGroup || equals < 0 || QStringView(line).left(equals).trimmed() != QLatin1String("TryExec"))
            continue;
        const QString program = unescapeString(QStringView(line).mid(equals + 1).trimmed());
        const QFileInfo info(program);
        return info.isAbsolute() && info.isFile() && info.isExecutable() ? program : QString();
    }
    return {};
}

QString XdgAutostartLoginItem::program() const
{
    const QString installed = installedProgram();
    return installed.isEmpty() ? m_executable : installed;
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
    const QString entry = QStringLiteral("[Desktop Entry]\nType=Application\nName=Corvel Meeting Notes\nIcon=%1\n"
                                         "Exec=%2\nX-GNOME-Autostart-enabled=true\n")
                              .arg(AppIdentity::applicationId(), execLine(program()));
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
