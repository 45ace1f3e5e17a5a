/*
 * Turns a hub repository name and revision into a local folder of model files. The constructor
 * settles the cache folder and hub address from the environment. snapshot() then asks the hub
 * which commit the revision names, downloads the JSON and safetensors files it lacks into blobs
 * named by hash, links them under snapshots/<commit> and lastly records the commit under refs. If
 * the hub is unreachable or failing, that ref leads back to an earlier snapshot, which serves if
 * its files are all present. Failures that stop the work leave as LanguageModelError.
 */
#include "HubClient.h"

#include "LanguageModelError.h"
#include "Log.h"
#include "ModelHub.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

using ErrorCode = LanguageModelError::Code;

namespace {

QString envOr(const char *name, const QString &fallback)
{
    // A variable that is set but empty counts as unset, so the fallback applies.
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
}

// Python's os.path.expanduser: a leading "~" or "~user" up to the first slash.
QString expandUser(const QString &path)
{
    if (!path.startsWith(u'~'))
        return path;
    // For "~/x" the slash is at 1 and means the current user; for "~bob/x" it is at 4, and the
    // three characters before it are the account name. A path without a slash is all name, so "~"
    // alone also gives 1.
    qsizetype slash = path.indexOf(u'/', 1);
    if (slash < 0)
        slash = path.size();
    QString userHome;
    if (slash == 1) {
        userHome = qEnvironmentVariableIsSet("HOME") ? qEnvironmentVariable("HOME") : QDir::homePath();
    } else {
        const QByteArray name = QFile::encodeName(path.mid(1, slash - 1));
        const passwd *entry = getpwnam(name.constData());
        // An unknown account leaves the path as written, tilde included.
        if (!entry)
            return path;
        userHome = QFile::decodeName(entry->pw_dir);
    }
    // The rest of the path brings its own slash, so a home of "/data/" must not add a second one.
    // A home of "/" shrinks to nothing here, and for a bare "~" the result would be empty; the
    // return below turns that back into "/".
    while (userHome.endsWith(u'/'))
        userHome.chop(1);
    const QString expanded = userHome + path.mid(slash);
    return expanded.isEmpty() ? QStringLiteral("/") : expanded;
}

// Python's os.path.expandvars: $name and ${name} of set variables; the rest stays as written.
QString expandVariables(const QString &path)
{
    static const QRegularExpression variable(QStringLiteral("\\$([A-Za-z0-9_]+|\\{[^}]*\\})"));
    QString out;
    qsizetype at = 0;
    for (auto it = variable.globalMatch(path); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        QString name = match.captured(1);
        if (name.startsWith(u'{'))
            name = name.mid(1, name.size() - 2);
        out += path.mid(at, match.capturedStart() - at);
        const QByteArray key = name.toUtf8();
        // A variable that is set but empty expands to nothing, while an unset one, or "${}", keeps
        // its original text.
        out += !key.isEmpty() && qEnvironmentVariableIsSet(key.constData()) ? qEnvironmentVariable(key.constData())
                                                                            : match.captured();
        at = match.capturedEnd();
    }
    return out + path.mid(at);
}

QString expandPath(const QString &path)
{
    // The tilde goes first, so a "~" that comes out of a variable's value stays literal.
    return expandVariables(expandUser(path));
}

// Tells whether a cached folder can serve without the hub. It tests presence only, not sizes or
// hashes. exists() follows links, so a link whose blob is gone counts as missing.
bool snapshotComplete(const QString &dir)
{
    if (!QFileInfo::exists(dir + QStringLiteral("/config.json"))
        || !QFileInfo::exists(dir + QStringLiteral("/tokenizer.json")))
        return false;
    QFile index(dir + QStringLiteral("/model.safetensors.index.json"));
    if (index.open(QIODevice::ReadOnly)) {
        const QJsonObject map =
            QJsonDocument::fromJson(index.readAll()).object().value(QStringLiteral("weight_map")).toObject();
        // The index maps each tensor to the file that holds it, so one file name may come up many
        // times. The names are checked before they are joined to the folder, as they come from a
        // file's content.
        for (const auto &file : map) {
            if (!HubClient::isSafeFileName(file.toString()) || !QFileInfo::exists(dir + u'/' + file.toString()))
                return false;
        }
        // An index that is unreadable as JSON or names no tensors makes the snapshot incomplete,
        // even if a model.safetensors lies beside it.
        return !map.isEmpty();
    }
    return QFileInfo::exists(dir + QStringLiteral("/model.safetensors"));
}

QStringList filesBelow(const QString &dir)
{
    QStringList files;
    QDir base(dir);
    // A std::function because the lambda calls itself for subfolders. Names stay relative to the
    // top folder, such as "sub/a.json".
    std::function<void(const QString &)> walk = [&](const QString &sub) {
        for (const QFileInfo &info :
             QDir(sub).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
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
    // huggingface_hub's own order and expansions, so both clients share one cache: the older
    // HUGGINGFACE_HUB_CACHE still counts, and "~" and $VAR expand in HF_HOME and HF_HUB_CACHE.
    const QString xdgCache = envOr("XDG_CACHE_HOME", expandUser(QStringLiteral("~/.cache")));
    // With none of the variables set this gives ~/.cache/huggingface, and the cache becomes its
    // "hub" subfolder.
    const QString home = expandPath(envOr("HF_HOME", xdgCache + QStringLiteral("/huggingface")));
    m_cache = expandPath(envOr("HF_HUB_CACHE", envOr("HUGGINGFACE_HUB_CACHE", home + QStringLiteral("/hub"))));
    m_endpoint = QUrl(ModelHub::endpoint(QStringLiteral("https://huggingface.co")));
}

bool HubClient::isSafeFileName(const QString &name)
{
    return ModelHub::isSafeRelativePath(name);
}

// Progress only rises and reaches 1.0 on success; both it and the cancel flag may be null. The
// identifier, revision and address are checked first, because paths and URLs are built from them
// below.
HubClient::Snapshot HubClient::snapshot(const QString &repoId, const QString &revision,
                                        const std::function<void(double)> &progress,
                                        const std::atomic_bool *cancelled) const
{
    if (!ModelHub::isRepoId(repoId))
        throw LanguageModelError(
            ErrorCode::hubRefused,
            QStringLiteral("The model identifier \"%1\" is not a hub repository name.").arg(repoId));
    if (!isSafeFileName(revision))
        throw LanguageModelError(ErrorCode::hubRefused,
                                 QStringLiteral("The revision \"%1\" is not usable.").arg(revision));
    if (const QString refused = ModelHub::refusal(m_endpoint); !refused.isEmpty())
        throw LanguageModelError(
            ErrorCode::hubRefused,
            QStringLiteral("The model hub address %1 is refused: %2.").arg(m_endpoint.toDisplayString(), refused));

    // "org/name" becomes "models--org--name", one folder per repository. The copy is needed
    // because replace() edits in place.
    const QString repoDir = m_cache + QStringLiteral("/models--") + QString(repoId).replace(u'/', QStringLiteral("--"));
    const QString blobsDir = repoDir + QStringLiteral("/blobs");

    // Which commit the revision names, and the files it holds with their sizes and hashes.
    const ModelHub::ListingResult read = ModelHub::fetchListing(m_endpoint, repoId, revision, cancelled);
    // Tested before the status, so that a cancelled request is not taken for an unreachable hub
    // and answered from the cache.
    if (cancelled && cancelled->load())
        throw LanguageModelError(ErrorCode::cancelled, QStringLiteral("The model download was cancelled."));
    const int status = read.transfer.status;
    const bool unreachable = status == 0;
    // Busy or failing: as the hub's own client does offline, a complete cached snapshot serves.
    const bool hubFailing = status == 429 || status >= 500;
    // Other answers, such as 401 or 404, end in an error even when the cache holds a full
    // snapshot.
    if (!read.listing && read.failure.isEmpty() && (unreachable || hubFailing)) {
        QFile ref(repoDir + QStringLiteral("/refs/") + revision);
        // The ref file holds the commit a branch or tag last resolved to. Without one the revision
        // is taken as the commit itself, which fits the end of this method: no ref is written when
        // the two are equal.
        const QString cached = ref.open(QIODevice::ReadOnly) ? QString::fromLatin1(ref.readAll()).trimmed() : revision;
        const QString dir = repoDir + QStringLiteral("/snapshots/") + cached;
        const QString why = unreachable ? QStringLiteral("cannot be reached (%1)").arg(read.transfer.failure())
                                        : QStringLiteral("answered %1").arg(status);
        if (isSafeFileName(cached) && snapshotComplete(dir)) {
            Log::debug(QStringLiteral("The model hub %1: using the cached snapshot %2 of %3").arg(why, cached, repoId));
            if (progress)
                progress(1.0);
            // Lists whatever the folder holds, whereas a snapshot made with the hub's listing
            // names just the JSON and safetensors files.
            return Snapshot{dir, cached, filesBelow(dir)};
        }
        // A 429 or 5xx without a usable snapshot falls through and is reported below with its
        // status.
        if (unreachable)
            throw LanguageModelError(ErrorCode::network,
                                     QStringLiteral("The model hub %1 and %2 is not in the cache.").arg(why, repoId));
    }
    if (!read.failure.isEmpty())
        throw LanguageModelError(ErrorCode::hubRefused, read.failure);
    if (!read.listing) {
        QUrl api = m_endpoint;
        api.setPath(m_endpoint.path() + QStringLiteral("/api/models/") + repoId + QStringLiteral("/revision/")
                    + revision);
        throw LanguageModelError(
            ErrorCode::hubRefused,
            QStringLiteral("The model hub answered %1 for %2.").arg(read.transfer.status).arg(api.path()));
    }
    // Downloads use the commit, not the revision, so the files belong together even if the branch
    // moves meanwhile.
    const QString commit = read.listing->commit;
    QList<ModelHub::ListedFile> remote;
    for (const ModelHub::ListedFile &file : read.listing->files) {
        // Skipped before the checks below, so an odd name or missing hash on a file of another
        // kind does not stop the download.
        if (!file.name.endsWith(QStringLiteral(".json")) && !file.name.endsWith(QStringLiteral(".safetensors")))
            continue;
        if (!isSafeFileName(file.name))
            throw LanguageModelError(
                ErrorCode::hubRefused,
                QStringLiteral("The model hub listed the file name \"%1\", which is refused.").arg(file.name));
        // The hash names the blob and the size decides whether a cached one is kept, so neither
        // can be missing. A size of 0 is allowed.
        if (file.size < 0 || file.hash.isEmpty())
            throw LanguageModelError(ErrorCode::hubRefused,
                                     QStringLiteral("The model hub gave no size or hash for %1.").arg(file.name));
        remote.append(file);
    }
    if (remote.isEmpty())
        throw LanguageModelError(ErrorCode::modelInvalid,
                                 QStringLiteral("The model %1 holds no JSON or safetensors files.").arg(repoId));

    const QString snapshotDir = repoDir + QStringLiteral("/snapshots/") + commit;
    if (!QDir().mkpath(blobsDir) || !QDir().mkpath(snapshotDir) || !QDir().mkpath(repoDir + QStringLiteral("/refs")))
        throw LanguageModelError(ErrorCode::cacheUnwritable,
                                 QStringLiteral("The model cache folder %1 cannot be created.").arg(repoDir));

    // total is the bytes of the whole listing, done those of the files finished so far, and needed
    // those still to be fetched.
    qint64 total = 0, done = 0, needed = 0;
    for (const ModelHub::ListedFile &f : remote) {
        // Each size is bounded, their sum is not: one that wraps would slip past the space check.
        if (f.size > std::numeric_limits<qint64>::max() - total)
            throw LanguageModelError(
                ErrorCode::hubRefused,
                QStringLiteral("The model hub lists more bytes for %1 than any disk holds.").arg(repoId));
        total += f.size;
        const QString blob = blobsDir + u'/' + QString::fromLatin1(f.hash);
        // A 1000-byte file with 300 bytes in its .incomplete adds 700. A missing file has size 0
        // and adds its full size; the clamp keeps an overlong partial from making the sum
        // negative.
        if (QFileInfo(blob).size() != f.size)
            needed += f.size - std::clamp(QFileInfo(blob + QStringLiteral(".incomplete")).size(), qint64(0), f.size);
    }
    if (const QString shortfall = ModelHub::spaceShortfall(blobsDir, needed); !shortfall.isEmpty())
        throw LanguageModelError(ErrorCode::cacheUnwritable, shortfall + QStringLiteral(" for %1.").arg(repoId));
    // Starts below zero so that the first report, 0, gets through. Later calls pass only if the
    // fraction grows, so a download that starts over does not move the progress back.
    double reported = -1;
    auto report = [&](qint64 bytes) {
        const double fraction = total > 0 ? std::min(1.0, double(bytes) / double(total)) : 1.0;
        if (progress && fraction > reported) {
            reported = fraction;
            progress(fraction);
        }
    };
    report(0);

    for (const ModelHub::ListedFile &file : remote) {
        const QString blob = blobsDir + u'/' + QString::fromLatin1(file.hash);
        // A blob of the right size is taken without hashing it again, since a download gets this
        // name only after its outcome was complete. isFile() matters for empty files: a missing
        // blob also has size 0.
        if (QFileInfo(blob).size() != file.size || !QFileInfo(blob).isFile()) {
            const QString partial = blob + QStringLiteral(".incomplete");
            QUrl url = m_endpoint;
            url.setPath(m_endpoint.path() + u'/' + repoId + QStringLiteral("/resolve/") + commit + u'/' + file.name);
            ModelHub::FileSpec spec{url, partial, file.size, file.hash};
            // Files outside LFS are listed with their git blob id: SHA-1 over a header with the
            // size, then the content.
            if (!file.lfs) {
                spec.algorithm = QCryptographicHash::Sha1;
                spec.hashPrefix = ModelHub::gitBlobPrefix(file.size);
            }
            // The callback gives the bytes of this file alone; done adds those of the files before
            // it.
            const ModelHub::FileResult fetched = ModelHub::fetchFile(
                spec, [&](qint64 have) { report(done + have); }, cancelled);
            using Outcome = ModelHub::FileResult::Outcome;
            const ModelHub::Transfer &transfer = fetched.transfer;
            switch (fetched.outcome) {
            case Outcome::complete: break;
            case Outcome::cancelled:
                throw LanguageModelError(ErrorCode::cancelled, QStringLiteral("The model download was cancelled."));
            case Outcome::writeFailed:
                throw LanguageModelError(ErrorCode::cacheUnwritable,
                                         QStringLiteral("The model cache file %1 cannot be written.").arg(partial));
            case Outcome::oversized:
                throw LanguageModelError(ErrorCode::hubRefused,
                                         QStringLiteral("The model hub sent more than the %1 bytes it lists for %2.")
                                             .arg(file.size)
                                             .arg(file.name));
            case Outcome::sizeMismatch:
            case Outcome::hashMismatch:
                // Bad bytes must not stay as the start of the next attempt. The other outcomes
                // leave the partial file where it is, and the space estimate above counts it.
                QFile::remove(partial);
                throw LanguageModelError(
                    ErrorCode::hubRefused,
                    QStringLiteral("The downloaded %1 does not match the size and checksum the hub lists.")
                        .arg(file.name));
            case Outcome::transferFailed:
                // 200 and 206 (part of a file) mean the hub was sending and the connection broke,
                // a network error like no answer at all. Any other status is the hub's own reply.
                if (transfer.status != 0 && transfer.status != 200 && transfer.status != 206)
                    throw LanguageModelError(
                        ErrorCode::hubRefused,
                        QStringLiteral("The model hub answered %1 for %2.").arg(transfer.status).arg(file.name));
                throw LanguageModelError(ErrorCode::network,
                                         (transfer.status == 0 ? QStringLiteral("The download of %1 failed: %2")
                                                               : QStringLiteral("The download of %1 was cut off: %2"))
                                             .arg(file.name, transfer.failure()));
            }
            // QFile::rename does not overwrite, so a blob of the wrong size has to go first.
            QFile::remove(blob);
            if (!QFile::rename(partial, blob))
                throw LanguageModelError(ErrorCode::cacheUnwritable,
                                         QStringLiteral("The model cache file %1 cannot be written.").arg(blob));
        }
        // Files already in the cache count too, so the progress covers the whole model.
        done += file.size;
        report(done);

        const QString link = snapshotDir + u'/' + file.name;
        QDir().mkpath(QFileInfo(link).absolutePath());
        // Relative, such as "../../blobs/<hash>", or one "../" more for a file in a subfolder, so
        // the links survive moving the cache.
        const QString target = QDir(QFileInfo(link).absolutePath()).relativeFilePath(blob);
        // symLinkTarget() gives an absolute path, hence the absolute one to compare. For a plain
        // file or nothing it is empty, so both are replaced by a link; symlink() fails if the name
        // is still taken.
        if (QFileInfo(link).symLinkTarget() != QFileInfo(blob).absoluteFilePath()) {
            QFile::remove(link);
            if (::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) != 0)
                throw LanguageModelError(ErrorCode::cacheUnwritable,
                                         QStringLiteral("The model cache link %1 cannot be made.").arg(link));
        }
    }

    // Written after every file is linked, so the ref does not point to a snapshot that this run
    // left half done.
    if (revision != commit) {
        QSaveFile ref(repoDir + QStringLiteral("/refs/") + revision);
        // A revision may contain slashes, and QSaveFile needs the folder before it opens. It
        // replaces the old ref only on commit(). Failure here is not an error: the snapshot is
        // complete, and the ref serves later lookups without the hub.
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
    for (const ModelHub::ListedFile &f : remote)
        names << f.name;
    return Snapshot{snapshotDir, commit, names};
}
