#include "AppPaths.h"

#include "AppIdentity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <sys/stat.h>

namespace {
// Our own folders hold meeting content: nobody else may list or enter them, also when an
// earlier build made them with the default mode.
QString ensured(const QString &path)
{
    if (AppPaths::makePrivateFolder(path)) {
        struct stat info = {};
        const QByteArray native = QFile::encodeName(path);
        if (::stat(native.constData(), &info) == 0 && (info.st_mode & 077) != 0)
            ::chmod(native.constData(), info.st_mode & 0700);
    }
    return path;
}
} // namespace

namespace AppPaths {

bool makePrivateFolder(const QString &path)
{
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    // Parents first; each folder made here is 0700 from the start (the umask can only take
    // more away), as the XDG base directories ask of folders an application creates.
    qsizetype from = 1;
    while (true) {
        const qsizetype slash = clean.indexOf(QLatin1Char('/'), from);
        const QString part = slash < 0 ? clean : clean.left(slash);
        if (::mkdir(QFile::encodeName(part).constData(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash < 0)
            break;
        from = slash + 1;
    }
    return QFileInfo(clean).isDir();
}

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
