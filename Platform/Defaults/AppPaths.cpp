#include "AppPaths.h"

#include "AppIdentity.h"

#include <QDir>
#include <QStandardPaths>

namespace {
QString ensured(const QString &path)
{
    QDir().mkpath(path);
    return path;
}
} // namespace

namespace AppPaths {

QString applicationSupportDirectory()
{
    return ensured(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/')
                   + AppIdentity::folderName());
}

QString configDirectory()
{
    return ensured(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/')
                   + AppIdentity::folderName());
}

QString applicationSupportSubdirectory(const QString &name)
{
    return ensured(applicationSupportDirectory() + QLatin1Char('/') + name);
}

} // namespace AppPaths
