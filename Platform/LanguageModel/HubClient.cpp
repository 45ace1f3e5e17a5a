#include "HubClient.h"

#include "LanguageModelError.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSaveFile>

#include <unistd.h>

namespace {

struct RemoteFile
{
    QString name;
    qint64 size = 0;
    QByteArray hash;   // hex
    bool lfs = false;  // SHA-256 over the content; else the git blob SHA-1
};

// A transport failure, as opposed to the hub answering with an error.
struct Unreachable
{
    QString message;
};

QString envOr(const char *name, const QString &fallback)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
}

QByteArray get(QNetworkAccessManager &network, const QUrl &url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(30000);
    QNetworkReply *reply = network.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 0)
        throw Unreachable{reply->errorString()};
    if (status != 200)
        throw LanguageModelError(QStringLiteral("The model hub answered %1 for %2.").arg(status).arg(url.path()));
    return reply->readAll();
}

bool snapshotComplete(const QString &dir)
{
    if (!QFileInfo::exists(dir + QStringLiteral("/config.json")) || !QFileInfo::exists(dir + QStringLiteral("/tokenizer.json")))
        return false;
    QFile index(dir + QStringLiteral("/model.safetensors.index.json"));
    if (index.open(QIODevice::ReadOnly)) {
        const QJsonObject map = QJsonDocument::fromJson(index.readAll()).object().value(QStringLiteral("weight_map")).toObject();
        for (const auto &file : map) {
            if (!HubClient::isSafeFileName(file.toString()) || !QFileInfo::exists(dir + u'/' + file.toString()))
                return false;
        }
        return !map.isEmpty();
    }
    return QFileInfo::exists(dir + QStringLiteral("/model.safetensors"));
}

QStringList filesBelow(const QString &dir)
{
    QStringList files;
    QDir base(dir);
    std::function<void(const QString &)> walk = [&](const QString &sub) {
        for (const QFileInfo &info : QDir(sub).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
            if (info.isDir())
                walk(info.filePath());
            else
                files << base.relativeFilePath(info.filePath());
        }
    };
    walk(dir);
    return files;
}

} // namespace

HubClient::HubClient()
{
    const QString home = envOr("HF_HOME", QDir::homePath() + QStringLiteral("/.cache/huggingface"));
    m_cache = envOr("HF_HUB_CACHE", home + QStringLiteral("/hub"));
    QString endpoint = envOr("HF_ENDPOINT", QStringLiteral("https://huggingface.co"));
    while (endpoint.endsWith(u'/'))
        endpoint.chop(1);
    m_endpoint = QUrl(endpoint);
}

bool HubClient::isSafeFileName(const QString &name)
{
    if (name.isEmpty() || name.startsWith(u'/') || name.contains(u'\\') || name.contains(QChar(0)))
        return false;
    if (name.size() > 1 && name.at(1) == u':')
        return false;
    const QStringList parts = name.split(u'/');
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QStringLiteral(".") || part == QStringLiteral(".."))
            return false;
    }
    return true;
}

HubClient::Snapshot HubClient::snapshot(const QString &repoId, const QString &revision,
                                        const std::function<void(double)> &progress, const std::atomic_bool *cancelled) const
{
    static const QRegularExpression repoPattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]*/[A-Za-z0-9][A-Za-z0-9._-]*$"));
    if (!repoPattern.match(repoId).hasMatch() || repoId.contains(QStringLiteral("..")))
        throw LanguageModelError(QStringLiteral("The model identifier \"%1\" is not a hub repository name.").arg(repoId));
    if (!isSafeFileName(revision))
        throw LanguageModelError(QStringLiteral("The revision \"%1\" is not usable.").arg(revision));

    const QString repoDir = m_cache + QStringLiteral("/models--") + QString(repoId).replace(u'/', QStringLiteral("--"));
    const QString blobsDir = repoDir + QStringLiteral("/blobs");
    QNetworkAccessManager network;

    // Which commit the revision names, and the files it holds with their sizes and hashes.
    QString commit;
    QList<RemoteFile> remote;
    try {
        QUrl api = m_endpoint;
        api.setPath(m_endpoint.path() + QStringLiteral("/api/models/") + repoId + QStringLiteral("/revision/") + revision);
        api.setQuery(QStringLiteral("blobs=true"));
        const QJsonObject info = QJsonDocument::fromJson(get(network, api)).object();
        commit = info.value(QStringLiteral("sha")).toString();
        static const QRegularExpression commitPattern(QStringLiteral("^[0-9a-f]{40}$"));
        if (!commitPattern.match(commit).hasMatch())
            throw LanguageModelError(QStringLiteral("The model hub gave no commit for %1.").arg(repoId));
        for (const auto &value : info.value(QStringLiteral("siblings")).toArray()) {
            const QJsonObject sibling = value.toObject();
            RemoteFile file;
            file.name = sibling.value(QStringLiteral("rfilename")).toString();
            if (!file.name.endsWith(QStringLiteral(".json")) && !file.name.endsWith(QStringLiteral(".safetensors")))
                continue;
            if (!isSafeFileName(file.name))
                throw LanguageModelError(QStringLiteral("The model hub listed the file name \"%1\", which is refused.").arg(file.name));
            const QJsonObject lfs = sibling.value(QStringLiteral("lfs")).toObject();
            file.lfs = !lfs.isEmpty();
            file.hash = (file.lfs ? lfs.value(QStringLiteral("sha256")) : sibling.value(QStringLiteral("blobId"))).toString().toLatin1();
            file.size = qint64(file.lfs ? lfs.value(QStringLiteral("size")).toDouble(-1) : sibling.value(QStringLiteral("size")).toDouble(-1));
            static const QRegularExpression hexPattern(QStringLiteral("^[0-9a-f]{40}([0-9a-f]{24})?$"));
            if (file.size < 0 || !hexPattern.match(QString::fromLatin1(file.hash)).hasMatch())
                throw LanguageModelError(QStringLiteral("The model hub gave no size or hash for %1.").arg(file.name));
            remote.append(file);
        }
    } catch (const Unreachable &failure) {
        QFile ref(repoDir + QStringLiteral("/refs/") + revision);
        const QString cached = ref.open(QIODevice::ReadOnly) ? QString::fromLatin1(ref.readAll()).trimmed() : revision;
        const QString dir = repoDir + QStringLiteral("/snapshots/") + cached;
        if (isSafeFileName(cached) && snapshotComplete(dir)) {
            if (progress)
                progress(1.0);
            return Snapshot{dir, cached, filesBelow(dir)};
        }
        throw LanguageModelError(QStringLiteral("The model hub cannot be reached (%1) and %2 is not in the cache.")
                                     .arg(failure.message, repoId));
    }
    if (remote.isEmpty())
        throw LanguageModelError(QStringLiteral("The model %1 holds no JSON or safetensors files.").arg(repoId));

    const QString snapshotDir = repoDir + QStringLiteral("/snapshots/") + commit;
    if (!QDir().mkpath(blobsDir) || !QDir().mkpath(snapshotDir) || !QDir().mkpath(repoDir + QStringLiteral("/refs")))
        throw LanguageModelError(QStringLiteral("The model cache folder %1 cannot be created.").arg(repoDir));

    qint64 total = 0, done = 0;
    for (const RemoteFile &f : remote)
        total += f.size;
    double reported = -1;
    auto report = [&](qint64 bytes) {
        const double fraction = total > 0 ? std::min(1.0, double(bytes) / double(total)) : 1.0;
        if (progress && fraction > reported) {
            reported = fraction;
            progress(fraction);
        }
    };
    report(0);

    for (const RemoteFile &file : remote) {
        const QString blob = blobsDir + u'/' + QString::fromLatin1(file.hash);
        if (QFileInfo(blob).size() != file.size || !QFileInfo(blob).isFile()) {
            const QString partial = blob + QStringLiteral(".incomplete");
            QFile out(partial);
            if (!out.open(QIODevice::ReadWrite))
                throw LanguageModelError(QStringLiteral("The model cache file %1 cannot be written.").arg(partial));
            if (out.size() > file.size)
                out.resize(0);
            auto freshHash = [&file] {
                auto hash = std::make_unique<QCryptographicHash>(file.lfs ? QCryptographicHash::Sha256 : QCryptographicHash::Sha1);
                if (!file.lfs)
                    hash->addData(QByteArray("blob ") + QByteArray::number(file.size) + '\0');
                return hash;
            };
            auto hash = freshHash();
            hash->addData(&out);
            qint64 have = out.size();

            QUrl url = m_endpoint;
            url.setPath(m_endpoint.path() + u'/' + repoId + QStringLiteral("/resolve/") + commit + u'/' + file.name);
            QNetworkRequest request(url);
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
            request.setTransferTimeout(60000);
            if (have > 0)
                request.setRawHeader("Range", "bytes=" + QByteArray::number(have) + '-');
            QNetworkReply *reply = network.get(request);
            QEventLoop loop;
            bool started = false, failedWrite = false;
            auto drain = [&] {
                if (!started) {
                    started = true;
                    // A server that ignores the range sends the whole file again.
                    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 206 && have > 0) {
                        out.resize(0);
                        have = 0;
                        hash = freshHash();
                    }
                    out.seek(have);
                }
                const QByteArray chunk = reply->readAll();
                if (chunk.isEmpty())
                    return;
                if (out.write(chunk) != chunk.size())
                    failedWrite = true;
                hash->addData(chunk);
                have += chunk.size();
                report(done + have);
                if (cancelled && cancelled->load())
                    reply->abort();
            };
            QObject::connect(reply, &QNetworkReply::readyRead, &loop, drain);
            QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            loop.exec();
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status == 200 || status == 206)
                drain();
            const auto error = reply->error();
            const QString errorText = reply->errorString();
            reply->deleteLater();
            out.close();
            if (cancelled && cancelled->load())
                throw LanguageModelError(QStringLiteral("The model download was cancelled."));
            if (failedWrite)
                throw LanguageModelError(QStringLiteral("The model cache file %1 cannot be written.").arg(partial));
            if (status != 200 && status != 206)
                throw LanguageModelError(status == 0 ? QStringLiteral("The download of %1 failed: %2").arg(file.name, errorText)
                                                     : QStringLiteral("The model hub answered %1 for %2.").arg(status).arg(file.name));
            if (error != QNetworkReply::NoError)
                throw LanguageModelError(QStringLiteral("The download of %1 was cut off: %2").arg(file.name, errorText));
            if (have != file.size || hash->result().toHex() != file.hash) {
                QFile::remove(partial);
                throw LanguageModelError(QStringLiteral("The downloaded %1 does not match the size and checksum the hub lists.").arg(file.name));
            }
            QFile::remove(blob);
            if (!QFile::rename(partial, blob))
                throw LanguageModelError(QStringLiteral("The model cache file %1 cannot be written.").arg(blob));
        }
        done += file.size;
        report(done);

        const QString link = snapshotDir + u'/' + file.name;
        QDir().mkpath(QFileInfo(link).absolutePath());
        const QString target = QDir(QFileInfo(link).absolutePath()).relativeFilePath(blob);
        if (QFileInfo(link).symLinkTarget() != QFileInfo(blob).absoluteFilePath()) {
            QFile::remove(link);
            if (::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) != 0)
                throw LanguageModelError(QStringLiteral("The model cache link %1 cannot be made.").arg(link));
        }
    }

    if (revision != commit) {
        QSaveFile ref(repoDir + QStringLiteral("/refs/") + revision);
        QDir().mkpath(QFileInfo(ref.fileName()).absolutePath());
        if (ref.open(QIODevice::WriteOnly)) {
            ref.write(commit.toLatin1());
            ref.commit();
        }
    }
    report(total);
    if (progress && reported < 1.0)
        progress(1.0);
    QStringList names;
    for (const RemoteFile &f : remote)
        names << f.name;
    return Snapshot{snapshotDir, commit, names};
}
