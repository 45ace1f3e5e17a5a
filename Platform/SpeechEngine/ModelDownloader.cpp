#include "ModelDownloader.h"

#include "Log.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStorageInfo>
#include <QThreadPool>
#include <QUrl>
#include <QtConcurrent>

namespace {

using DownloadResult = EngineResult<QString>;

// A pool, not a SerialWorker: each download runs its own event loop for the network, and a
// waiting caller that takes the work onto its own thread does no harm here.
QThreadPool &downloadWorker()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(1);
        p->setExpiryTimeout(-1);
        return p;
    }();
    return *pool;
}

bool isSafeRelativePath(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\'))
        || QDir::isAbsolutePath(path))
        return false;
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

bool isLoopback(const QString &host)
{
    if (host == QLatin1String("localhost"))
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

QByteArray sha256Of(QFile &file)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    file.seek(0);
    hash.addData(&file);
    return hash.result().toHex();
}

// Fetches one file into target, resuming a partial file when the server honours ranges.
QString fetchFile(QNetworkAccessManager &network, const QUrl &url, const QString &target, const HubFile &file)
{
    QFile out(target);
    QDir().mkpath(QFileInfo(target).path());
    qint64 have = QFileInfo::exists(target) ? QFileInfo(target).size() : 0;
    if (have > file.size) {
        QFile::remove(target);
        have = 0;
    }
    if (have == file.size) {
        if (out.open(QIODevice::ReadOnly) && sha256Of(out) == file.sha256Hex)
            return {};
        out.close();
        QFile::remove(target);
        have = 0;
    }

    QNetworkRequest request(url);
    request.setTransferTimeout(60000);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    if (have > 0)
        request.setRawHeader("Range", "bytes=" + QByteArray::number(have) + '-');

    QCryptographicHash hash(QCryptographicHash::Sha256);
    QNetworkReply *reply = network.get(request);
    bool started = false;
    QString writeError;
    auto begin = [&] {
        started = true;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status == 206 && have > 0) {
            if (!out.open(QIODevice::ReadWrite)) {
                writeError = out.errorString();
                return;
            }
            hash.addData(&out); // the part already on disk
            out.seek(have);
        } else {
            have = 0;
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
                writeError = out.errorString();
        }
    };
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() >= 300)
            return;
        if (!started)
            begin();
        const QByteArray data = reply->readAll();
        if (!writeError.isEmpty())
            return;
        if (have + data.size() > file.size) {
            writeError = QStringLiteral("the server sent more than the expected size");
            reply->abort();
            return;
        }
        if (out.write(data) != data.size()) {
            writeError = out.errorString();
            reply->abort();
            return;
        }
        hash.addData(data);
        have += data.size();
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply->error();
    const QString errorString = reply->errorString();
    reply->deleteLater();
    out.close();

    if (!writeError.isEmpty())
        return QStringLiteral("Could not write %1 to disk: %2").arg(file.path, writeError);
    if (status >= 300 || (error != QNetworkReply::NoError && status == 0 && have == 0))
        return status >= 300
            ? QStringLiteral("The model hub answered %1 for %2").arg(status).arg(file.path)
            : QStringLiteral("Network connection failed while downloading %1: %2").arg(file.path, errorString);
    if (have != file.size)
        return QStringLiteral("Network connection lost while downloading %1 (%2 of %3 bytes)")
            .arg(file.path)
            .arg(have)
            .arg(file.size);
    if (hash.result().toHex() != file.sha256Hex) {
        QFile::remove(target);
        return QStringLiteral("Downloaded file %1 failed its SHA-256 check").arg(file.path);
    }
    return {};
}

DownloadResult downloadBlocking(const QString &folder, const HubModel &model)
{
    if (!isSafeRelativePath(model.folderName))
        return DownloadResult::failure(QStringLiteral("Refused model folder name \"%1\"").arg(model.folderName));
    for (const HubFile &file : model.files) {
        if (!isSafeRelativePath(file.path))
            return DownloadResult::failure(QStringLiteral("Refused model file name \"%1\"").arg(file.path));
        if (file.sha256Hex.size() != 64)
            return DownloadResult::failure(QStringLiteral("No pinned checksum for model file %1").arg(file.path));
    }

    const QUrl base(ModelDownloader::endpoint(model));
    const bool secure = base.scheme() == QLatin1String("https");
    const bool loopbackMirror = base.scheme() == QLatin1String("http") && isLoopback(base.host());
    if (!base.isValid() || (!secure && !loopbackMirror))
        return DownloadResult::failure(
            QStringLiteral("Refused model hub endpoint %1: HTTPS is required").arg(base.toDisplayString()));

    const QString finalFolder = ModelDownloader::modelFolder(folder, model);
    if (ModelDownloader::isPresent(folder, model))
        return DownloadResult::success(finalFolder);

    const QString partial = folder + QStringLiteral("/.") + model.folderName + QStringLiteral(".partial");
    if (!QDir().mkpath(partial))
        return DownloadResult::failure(QStringLiteral("Could not create %1 on disk").arg(partial));

    qint64 needed = 0;
    for (const HubFile &file : model.files)
        needed += file.size - std::min(file.size, QFileInfo(partial + QLatin1Char('/') + file.path).size());
    const QStorageInfo storage(partial);
    if (storage.isValid() && storage.bytesAvailable() < needed)
        return DownloadResult::failure(QStringLiteral("Not enough disk space: %1 bytes needed, %2 available")
                                           .arg(needed)
                                           .arg(storage.bytesAvailable()));

    QNetworkAccessManager network;
    QString prefix = base.toString();
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    for (const HubFile &file : model.files) {
        const QUrl url(prefix + QLatin1Char('/') + model.urlPrefix + QLatin1Char('/') + file.path);
        const QString failure = fetchFile(network, url, partial + QLatin1Char('/') + file.path, file);
        if (!failure.isEmpty()) {
            Log::debug(QStringLiteral("Model download failed: ") + failure);
            return DownloadResult::failure(failure);
        }
    }

    if (QFileInfo::exists(finalFolder))
        QDir(finalFolder).removeRecursively(); // an incomplete leftover, never a good copy
    if (!QDir().rename(partial, finalFolder))
        return DownloadResult::failure(QStringLiteral("Could not move the downloaded model into %1 on disk").arg(finalFolder));
    return DownloadResult::success(finalFolder);
}

} // namespace

namespace ModelDownloader {

QString modelFolder(const QString &folder, const HubModel &model)
{
    return folder + QLatin1Char('/') + model.folderName;
}

bool isPresent(const QString &folder, const HubModel &model)
{
    if (!isSafeRelativePath(model.folderName) || model.files.isEmpty())
        return false;
    for (const HubFile &file : model.files) {
        const QFileInfo info(modelFolder(folder, model) + QLatin1Char('/') + file.path);
        if (!isSafeRelativePath(file.path) || !info.isFile() || info.size() != file.size)
            return false;
    }
    return true;
}

QString endpoint(const HubModel &model)
{
    const QString mirror = qEnvironmentVariable("HF_ENDPOINT");
    return mirror.isEmpty() ? model.defaultEndpoint : mirror;
}

QFuture<EngineResult<QString>> download(const QString &folder, const HubModel &model)
{
    static QMutex mutex;
    static QHash<QString, QFuture<DownloadResult>> inFlight;
    const QString key = QDir::cleanPath(QDir(folder).absolutePath()) + QLatin1Char('/') + model.folderName;
    QMutexLocker lock(&mutex);
    const auto existing = inFlight.constFind(key);
    if (existing != inFlight.constEnd() && !existing->isFinished())
        return *existing;
    QFuture<DownloadResult> future = QtConcurrent::run(&downloadWorker(), downloadBlocking, folder, model);
    inFlight.insert(key, future);
    return future;
}

} // namespace ModelDownloader
