/*
 * Brings a model's files into its folder so that the final folder appears only once each file has
 * been accepted. One blocking routine does the work on a single pool thread. It checks names and
 * pins, returns early when the model is present, tries a copy carried with the program, and
 * otherwise checks the pins against the hub's listing and fetches file by file. Both routes fill a
 * hidden partial folder that is renamed at the end. Callers asking for the same target share one
 * future. A process-wide cancel flag, never cleared here, reaches the listing and file transfers.
 */
#include "ModelDownloader.h"

#include "Log.h"
#include "ModelHub.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QRegularExpression>
#include <QThreadPool>
#include <QUrl>
#include <QtConcurrent>

#include <algorithm>
#include <atomic>
#include <climits>

namespace {

using DownloadResult = EngineResult<QString>;

// A pool, not a SerialWorker: a waiting caller that takes the work onto its own thread does
// no harm here, the network itself runs on the hub layer's own thread.
QThreadPool &downloadWorker()
{
    // Allocated once and never deleted, so no pool destructor runs at program exit, where it would
    // wait without limit for a running download. Waiting with a limit is the job of waitForAll().
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        // One thread means downloads run one after another; a second model queues until the first
        // has ended. With an expiry of -1 the idle thread is kept instead of being ended and
        // recreated.
        p->setMaxThreadCount(1);
        p->setExpiryTimeout(-1);
        return p;
    }();
    return *pool;
}

// Set for good by cancelAll(): transfers under way end, and no download starts.
std::atomic_bool cancelled{false};

DownloadResult stoppedDownload()
{
    return DownloadResult::failure(SpeechEngineError::stopped, QStringLiteral("The download was stopped"));
}

// The complete files go into place in one rename.
DownloadResult placeFolder(const QString &partial, const QString &finalFolder)
{
    // Callers come here only after isPresent() said no, so whatever stands at the final path is
    // incomplete. It has to go first, because a rename does not replace a folder that holds files.
    // If it cannot be removed, the rename fails and is reported as a disk error.
    if (QFileInfo::exists(finalFolder))
        QDir(finalFolder).removeRecursively(); // an incomplete leftover, never a good copy
    if (!QDir().rename(partial, finalFolder))
        return DownloadResult::failure(SpeechEngineError::disk,
                                       QStringLiteral("Could not move the model into %1 on disk").arg(finalFolder));
    return DownloadResult::success(finalFolder);
}

// Succeeds with an empty text.
DownloadResult fetchFile(const QUrl &url, const QString &target, const HubFile &file)
{
    using Code = SpeechEngineError;
    using Outcome = ModelHub::FileResult::Outcome;
    // The address of the flag is handed over, not its value, so a cancelAll() during the transfer
    // can still be noticed.
    const ModelHub::FileResult result = ModelHub::fetchFile({url, target, file.size, file.sha256Hex}, {}, &cancelled);
    const ModelHub::Transfer &transfer = result.transfer;
    // Each outcome but transferFailed returns here with its own text. transferFailed leaves the
    // switch and is told apart below by HTTP status and by how much arrived.
    switch (result.outcome) {
    case Outcome::complete: return DownloadResult::success(QString());
    case Outcome::cancelled: return stoppedDownload();
    case Outcome::writeFailed:
        return DownloadResult::failure(
            Code::disk, QStringLiteral("Could not write %1 to disk: %2").arg(file.path, result.writeError));
    case Outcome::oversized:
        return DownloadResult::failure(
            Code::download,
            QStringLiteral("The model hub sent more than the %1 bytes of %2").arg(file.size).arg(file.path));
    case Outcome::hashMismatch:
        return DownloadResult::failure(Code::download,
                                       QStringLiteral("Downloaded file %1 failed its SHA-256 check").arg(file.path));
    case Outcome::sizeMismatch:
        // A finished reply of another length: another file than the pinned one.
        return DownloadResult::failure(Code::download,
                                       QStringLiteral("The server sent %1 bytes of %2, not the pinned %3: another file")
                                           .arg(transfer.bodyBytes)
                                           .arg(file.path)
                                           .arg(file.size));
    case Outcome::transferFailed: break;
    }
    if (transfer.status >= 300)
        return DownloadResult::failure(
            Code::download, QStringLiteral("The model hub answered %1 for %2").arg(transfer.status).arg(file.path));
    if (transfer.refusedRedirect)
        return DownloadResult::failure(
            Code::download, QStringLiteral("Refused redirect while downloading %1: HTTPS is required").arg(file.path));
    // Nothing answered and nothing held means the connection never came about. Anything else
    // counts as a connection lost on the way: with 40 of 100 bytes held, the text says "40 of 100
    // bytes".
    if (transfer.status == 0 && result.have == 0)
        return DownloadResult::failure(
            Code::network,
            QStringLiteral("Network connection failed while downloading %1: %2").arg(file.path, transfer.failure()));
    return DownloadResult::failure(Code::network,
                                   QStringLiteral("Network connection lost while downloading %1 (%2 of %3 bytes)")
                                       .arg(file.path)
                                       .arg(result.have)
                                       .arg(file.size));
}

// The hub's own listing of the pinned revision must agree with every pin before a byte of
// the model is fetched: a wrong pin fails here, not after the whole download. Succeeds with
// an empty text.
DownloadResult checkPinsAgainstListing(const QUrl &base, const HubModel &model)
{
    using Code = SpeechEngineError;
    const ModelHub::ListingResult read = ModelHub::fetchListing(base, model.repoId, model.revision, &cancelled);
    // Tested before the missing listing, since a stopped transfer may have none either and would
    // otherwise be reported as a network failure.
    if (read.transfer.cancelled)
        return stoppedDownload();
    if (!read.listing) {
        // The most specific reason wins: the failure text that came with the listing, then the
        // HTTP status if the server answered at all, and only with status 0 a network error.
        if (!read.failure.isEmpty())
            return DownloadResult::failure(Code::download, read.failure);
        if (read.transfer.status != 0)
            return DownloadResult::failure(Code::download,
                                           QStringLiteral("The model hub answered %1 for the listing of %2")
                                               .arg(read.transfer.status)
                                               .arg(model.repoId));
        return DownloadResult::failure(
            Code::network, QStringLiteral("Network connection failed while reading the model hub's listing of %1: %2")
                               .arg(model.repoId, read.transfer.failure()));
    }
    static const QRegularExpression commitPattern(QStringLiteral("^[0-9a-f]{40}$"));
    // Only a full commit hash of 40 lowercase hex digits can be compared with the listed commit. A
    // revision such as a branch name skips this test and relies on the sizes and hashes below.
    if (commitPattern.match(model.revision).hasMatch() && read.listing->commit != model.revision)
        return DownloadResult::failure(Code::download,
                                       QStringLiteral("The model hub lists commit %1 for the pinned revision %2 of %3")
                                           .arg(read.listing->commit, model.revision, model.repoId));
    for (const HubFile &pin : model.files) {
        const auto listed = std::find_if(read.listing->files.cbegin(), read.listing->files.cend(),
                                         [&pin](const ModelHub::ListedFile &f) { return f.name == pin.path; });
        if (listed == read.listing->files.cend())
            return DownloadResult::failure(Code::download,
                                           QStringLiteral("The model hub does not list %1 in revision %2 of %3")
                                               .arg(pin.path, model.revision, model.repoId));
        // Small files are listed with their git blob hash only; their size still has to agree.
        const bool hashDiffers = listed->lfs && listed->hash != pin.sha256Hex;
        if (listed->size != pin.size || hashDiffers)
            return DownloadResult::failure(
                Code::download,
                QStringLiteral(
                    "The model hub lists %1 with %2 bytes and %3 %4, but the pins are %5 bytes and SHA-256 %6")
                    .arg(pin.path)
                    .arg(listed->size)
                    .arg(listed->lfs ? QStringLiteral("SHA-256") : QStringLiteral("git blob"))
                    .arg(QString::fromLatin1(listed->hash))
                    .arg(pin.size)
                    .arg(QString::fromLatin1(pin.sha256Hex)));
    }
    return DownloadResult::success(QString());
}

// Compares the size first, so a missing or cut-off file is turned down without being read. The
// hash is computed in lowercase hex, so a pin written in uppercase would never match. A read error
// while hashing counts as no match.
bool matchesPin(const QString &path, const HubFile &pin)
{
    QFile file(path);
    if (QFileInfo(path).size() != pin.size || !file.open(QIODevice::ReadOnly))
        return false;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    return hash.addData(&file) && hash.result().toHex() == pin.sha256Hex;
}

// The carried files, each checked against its pin, copied into the temporary folder.
// Empty when they are all there; else why not, and the download goes on.
QString copyCarried(const QString &carried, const QString &partial, const HubModel &model)
{
    for (const HubFile &file : model.files) {
        const QString source = carried + QLatin1Char('/') + file.path;
        if (!matchesPin(source, file))
            return QStringLiteral("%1 is missing or differs from its pin").arg(source);
        const QString target = partial + QLatin1Char('/') + file.path;
        QDir().mkpath(QFileInfo(target).absolutePath());
        // QFile::copy does not overwrite, so a file left by an earlier attempt would make it fail.
        QFile::remove(target);
        // The copy is checked too: a short write on a full disk must not count as the file.
        if (!QFile::copy(source, target) || !matchesPin(target, file))
            return QStringLiteral("%1 could not be copied to %2").arg(source, target);
    }
    return {};
}

// Runs on the pool thread and blocks until the model is in place or a step fails. The names and
// pins are checked before anything else because they become paths and URLs; a malformed pin is
// therefore refused even when the model is already present.
DownloadResult downloadBlocking(const QString &folder, const HubModel &model)
{
    using Code = SpeechEngineError;
    if (!ModelHub::isSafeRelativePath(model.folderName))
        return DownloadResult::failure(Code::download,
                                       QStringLiteral("Refused model folder name \"%1\"").arg(model.folderName));
    for (const HubFile &file : model.files) {
        if (!ModelHub::isSafeRelativePath(file.path))
            return DownloadResult::failure(Code::download,
                                           QStringLiteral("Refused model file name \"%1\"").arg(file.path));
        // A SHA-256 is 32 bytes, hence 64 hex digits. An empty or shortened pin stops here, before
        // any transfer.
        if (file.sha256Hex.size() != 64)
            return DownloadResult::failure(Code::download,
                                           QStringLiteral("No pinned checksum for model file %1").arg(file.path));
    }

    if (!model.repoId.isEmpty() && (!ModelHub::isRepoId(model.repoId) || !ModelHub::isSafeRelativePath(model.revision)))
        return DownloadResult::failure(
            Code::download,
            QStringLiteral("Refused model repository \"%1\" at \"%2\"").arg(model.repoId, model.revision));
    const QUrl base(ModelDownloader::endpoint(model));
    if (const QString refused = ModelHub::refusal(base); !refused.isEmpty())
        return DownloadResult::failure(
            Code::download, QStringLiteral("Refused model hub endpoint %1: %2").arg(base.toDisplayString(), refused));

    const QString finalFolder = ModelDownloader::modelFolder(folder, model);
    if (ModelDownloader::isPresent(folder, model))
        return DownloadResult::success(finalFolder);

    // A sibling of the final folder, so that the closing rename normally stays within one file
    // system. It is not deleted on failure, which leaves its files for the next attempt.
    const QString partial = folder + QStringLiteral("/.") + model.folderName + QStringLiteral(".partial");
    const QString carried = ModelDownloader::carriedFolder(model);
    if (!carried.isEmpty()) {
        if (!QDir().mkpath(partial))
            return DownloadResult::failure(Code::disk, QStringLiteral("Could not create %1 on disk").arg(partial));
        // Files copied before the first miss stay in the partial folder and lower the space needed
        // further down.
        const QString missed = copyCarried(carried, partial, model);
        if (missed.isEmpty())
            return placeFolder(partial, finalFolder);
        Log::debug(QStringLiteral("Model copy not used, downloading instead: ") + missed);
    }

    // A model without a repository id has no listing to compare with; its files are held to their
    // pins only as they are fetched.
    if (!model.repoId.isEmpty()) {
        if (const DownloadResult checked = checkPinsAgainstListing(base, model); !checked.ok()) {
            Log::debug(QStringLiteral("Model download refused: ") + checked.error);
            return checked;
        }
    }

    if (!QDir().mkpath(partial))
        return DownloadResult::failure(Code::disk, QStringLiteral("Could not create %1 on disk").arg(partial));

    qint64 needed = 0;
    // Counts only the bytes still to come: for a pin of 100 bytes, a partial file of 30 adds 70
    // and a missing one, whose size reads as 0, adds 100. The min keeps an overlong file of 120 at
    // 0 instead of letting it subtract 20 from the others' need.
    for (const HubFile &file : model.files)
        needed += file.size - std::min(file.size, QFileInfo(partial + QLatin1Char('/') + file.path).size());
    if (const QString shortfall = ModelHub::spaceShortfall(partial, needed); !shortfall.isEmpty())
        return DownloadResult::failure(Code::disk, shortfall);

    const QString prefix = base.toString();
    // The first failure ends the loop, so placeFolder() is reached only when each file was fetched
    // completely.
    for (const HubFile &file : model.files) {
        const QUrl url(prefix + QLatin1Char('/') + model.urlPrefix + QLatin1Char('/') + file.path);
        const DownloadResult fetched = fetchFile(url, partial + QLatin1Char('/') + file.path, file);
        if (!fetched.ok()) {
            Log::debug(QStringLiteral("Model download failed: ") + fetched.error);
            return fetched;
        }
    }

    return placeFolder(partial, finalFolder);
}

} // namespace

namespace ModelDownloader {

QString modelFolder(const QString &folder, const HubModel &model)
{
    return folder + QLatin1Char('/') + model.folderName;
}

// Compares sizes only, never hashes, which keeps it quick for large models; contents are checked
// while the partial folder is filled. A model with no files counts as absent, as the loop would
// otherwise find nothing wrong and report it present.
bool isPresent(const QString &folder, const HubModel &model)
{
    if (!ModelHub::isSafeRelativePath(model.folderName) || model.files.isEmpty())
        return false;
    for (const HubFile &file : model.files) {
        const QFileInfo info(modelFolder(folder, model) + QLatin1Char('/') + file.path);
        if (!ModelHub::isSafeRelativePath(file.path) || !info.isFile() || info.size() != file.size)
            return false;
    }
    return true;
}

QString endpoint(const HubModel &model)
{
    if (model.onModelHub)
        return ModelHub::endpoint(model.defaultEndpoint);
    QString own = model.defaultEndpoint;
    // URLs are built by adding a slash and the prefix, so trailing ones are cut here:
    // "host/models//" becomes "host/models".
    while (own.endsWith(QLatin1Char('/')))
        own.chop(1);
    return own;
}

QString carriedFolder(const HubModel &model)
{
    // Empty means no copy is carried, and an absolute path is taken as it is.
    if (model.carriedFolder.isEmpty() || QDir::isAbsolutePath(model.carriedFolder))
        return model.carriedFolder;
    // Relative to the program, so a build tree and an install in any prefix find their copy.
    const QString program = QCoreApplication::applicationDirPath();
    // With the program in /opt/app/bin, "../models" gives /opt/app/models. The program's folder is
    // empty while no application object exists; the result is then empty too, and the download
    // goes ahead without a carried copy.
    return program.isEmpty() ? QString() : QDir::cleanPath(program + QLatin1Char('/') + model.carriedFolder);
}

// Returns at once with a future. A second call for the same target gets the running one, while a
// finished entry, failed or not, is replaced by a new run, so a failed download can be retried by
// calling again.
QFuture<EngineResult<QString>> download(const QString &folder, const HubModel &model)
{
    static QMutex mutex;
    static QHash<QString, QFuture<DownloadResult>> inFlight;
    // The absolute, cleaned path makes "models" and "models/" one key. Two spellings with separate
    // keys would put two downloads to work on the same partial folder.
    const QString key = QDir::cleanPath(QDir(folder).absolutePath()) + QLatin1Char('/') + model.folderName;
    // Held from the lookup to the insert; otherwise two callers could both find nothing and both
    // start.
    QMutexLocker lock(&mutex);
    const auto existing = inFlight.constFind(key);
    if (existing != inFlight.constEnd() && !existing->isFinished())
        return *existing;
    if (cancelled)
        return QtFuture::makeReadyFuture(stoppedDownload());
    QFuture<DownloadResult> future = QtConcurrent::run(&downloadWorker(), downloadBlocking, folder, model);
    inFlight.insert(key, future);
    return future;
}

// Only sets the flag and returns without waiting. Nothing here resets it, so later download()
// calls that find no running future get the stopped result.
void cancelAll()
{
    cancelled = true;
}

// Meant for shutdown, since it cancels for good before waiting. Returns false when the pool is
// still busy at the deadline.
bool waitForAll(QDeadlineTimer deadline)
{
    cancelAll();
    // A deadline that never expires reports -1, which waitForDone() takes as no limit. The min
    // keeps a remaining time beyond INT_MAX milliseconds, about 24 days, from overflowing the int.
    return downloadWorker().waitForDone(int(std::min<qint64>(deadline.remainingTime(), INT_MAX)));
}

} // namespace ModelDownloader
