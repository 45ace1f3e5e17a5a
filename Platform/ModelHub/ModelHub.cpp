/*
 * Fetches model listings and files from a hub through blocking calls. get checks the address,
 * posts the request to one shared network thread and waits on a Handoff until the finished handler
 * has filled in the result. Body bytes reach the caller's sink on the network thread while the
 * caller is blocked, which is why sinks may use its locals without a lock. Listings are read into
 * memory and parsed; files are written to a partial file, hashed on the way and resumed from it
 * later. The thread starts with the first request and ends with the application object, after
 * which requests fail at once.
 */
#include "ModelHub.h"

#include "ReplyLimits.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

// Bytes of an error page read before the reply is dropped: only its status matters.
constexpr qint64 maxDroppedBytes = 64 * 1024;

// Hands a request to the network thread and its end back. On std::mutex, which sanitizers
// see, unlike Qt's futex-based locks; the network thread takes the lock once on start, so
// that what the caller wrote before posting is ordered before it is read there.
class Handoff
{
public:
    // The empty critical sections of posted and received do their work by order alone: the unlock
    // here comes before the lock there, which makes the caller's earlier writes visible to the
    // network thread.
    void posted() { std::lock_guard lock(m_mutex); }
    void received() { std::lock_guard lock(m_mutex); }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_done = true;
        m_condition.notify_one(); // under the lock: the waiter may go as soon as it is released
    }
    void acquire()
    {
        std::unique_lock lock(m_mutex);
        // The predicate covers a release that comes before the wait. m_done is never reset, so a
        // Handoff serves one release.
        m_condition.wait(lock, [this] { return m_done; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_done = false;
};

// Owns the network stack of every hub request. Qt's network objects belong to the thread
// that made them; the downloads themselves run on pool threads that come and go, so the
// manager and each reply live here, in a thread with a running event loop, where their
// deferred deletions are carried out.
class NetworkThread final : public QThread
{
public:
    NetworkThread()
    {
        setObjectName(QStringLiteral("ModelHub network"));
        start();
        // Waits until run has published its objects, so that network() and context() are set once
        // the constructor returns.
        m_ready.acquire();
    }

    // Must run on another thread than this one, since a blocking queued call to its own thread
    // would deadlock.
    ~NetworkThread() override
    {
        // Ends the requests still running, so that their callers return, then the loop.
        QMetaObject::invokeMethod(
            m_context,
            [this] {
                // The manager is the parent of its replies. abort emits finished, and that handler
                // releases the waiting caller.
                for (QNetworkReply *reply : m_network->findChildren<QNetworkReply *>())
                    reply->abort();
            },
            Qt::BlockingQueuedConnection);
        quit();
        wait();
    }

    QObject *context() const { return m_context; }
    QNetworkAccessManager *network() const { return m_network; }

protected:
    void run() override
    {
        // Made on this thread's stack, so both objects belong to it. They live until run returns.
        QNetworkAccessManager network;
        QObject context;
        m_network = &network;
        m_context = &context;
        m_ready.release();
        exec();
        // Replies marked for deletion shortly before the loop ended are deleted here, while their
        // manager still exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

private:
    Handoff m_ready;
    QNetworkAccessManager *m_network = nullptr;
    QObject *m_context = nullptr;
};

// Guards the two variables below.
QMutex threadMutex;
NetworkThread *networkThread = nullptr;
// Keeps a late request from starting a second thread after shutdown.
bool networkStopped = false;

void stopNetworkThread()
{
    QMutexLocker lock(&threadMutex);
    // The lock is held until the thread has ended, so a concurrent sharedNetworkThread waits and
    // then gets null.
    delete std::exchange(networkThread, nullptr);
    networkStopped = true;
}

// Returns null without an application object or after shutdown; get turns that into an error. The
// thread is made at most once, so the post routine is registered once too.
NetworkThread *sharedNetworkThread()
{
    QMutexLocker lock(&threadMutex);
    if (!networkThread && !networkStopped && QCoreApplication::instance()) {
        networkThread = new NetworkThread;
        // Stopped while the application object still exists, before statics go.
        qAddPostRoutine(stopNetworkThread);
    }
    return networkThread;
}

// Looks at the text alone and resolves no names: apart from localhost, only a literal loopback IP
// address counts.
bool isLoopbackHost(const QString &host)
{
    if (host == QLatin1String("localhost"))
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// Gives 0 while no HTTP answer has arrived, which Transfer::failure relies on.
int statusOf(const QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

using Sink = std::function<bool(int, const QByteArray &)>;

// One request's bookkeeping on the network thread; the caller waits on done.
struct Job
{
    // Caller's objects, valid only until done is released.
    ModelHub::Transfer *result = nullptr;
    Handoff *done = nullptr;
    const Sink *sink = nullptr;
    // Negative means no limit.
    qint64 maxBytes = -1;
    qint64 dropped = 0;
    bool stopped = false;
    std::shared_ptr<const ReplyLimits::Verdict> verdict;
    // Filled in while the request runs and copied to result once, at the end.
    ModelHub::Transfer transfer;
};

// Called for each readyRead and once more after a successful finish for what is left in the
// buffer. Once the job is stopped or oversized, nothing more reaches the sink.
void take(QNetworkReply *reply, Job &job)
{
    if (job.stopped || job.transfer.oversized)
        return;
    const int status = statusOf(reply);
    QByteArray data = reply->readAll();
    if (data.isEmpty())
        return;
    if (status != 200 && status != 206) {
        job.dropped += data.size();
        if (job.dropped > maxDroppedBytes) {
            job.stopped = true;
            reply->abort();
        }
        return;
    }
    // With a limit of 100, 90 bytes taken and 25 arriving, the sink still gets 10, and then the
    // transfer is aborted as oversized. A body of exactly 100 bytes passes.
    if (job.maxBytes >= 0 && job.transfer.bodyBytes + data.size() > job.maxBytes) {
        data.truncate(job.maxBytes - job.transfer.bodyBytes);
        job.transfer.oversized = true;
    }
    job.transfer.bodyBytes += data.size();
    if (!data.isEmpty() && !(*job.sink)(status, data))
        job.stopped = true;
    if (job.stopped || job.transfer.oversized)
        reply->abort();
}

// The references point into the stack frame of get, which stays blocked until done is released.
void startOnNetworkThread(QNetworkAccessManager &network, const ModelHub::Request &request, const Sink &sink,
                          ModelHub::Transfer &result, Handoff &done)
{
    done.received();
    QNetworkRequest http(request.url);
    // With this policy Qt holds each redirect until redirectAllowed is emitted, which the handler
    // below does only for accepted targets.
    http.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    http.setTransferTimeout(int(request.inactivity.count()));
    // An offset of 1000 asks for "bytes=1000-", the rest of the file after its first 1000 bytes.
    // At 0 no header is sent and a plain 200 is expected.
    if (request.rangeFrom > 0)
        http.setRawHeader("Range", "bytes=" + QByteArray::number(request.rangeFrom) + '-');
    QNetworkReply *reply = network.get(http);

    // Shared by the handlers below, all of which run on the network thread, so its fields need no
    // lock.
    auto job = std::make_shared<Job>();
    job->result = &result;
    job->done = &done;
    job->sink = &sink;
    job->maxBytes = request.maxBytes;
    job->verdict = ReplyLimits{-1, request.deadline}.apply(reply);

    // Every redirect target meets the endpoint's rules: no hop to plain HTTP elsewhere.
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, job](const QUrl &target) {
        if (ModelHub::refusal(target).isEmpty()) {
            Q_EMIT reply->redirectAllowed();
            return;
        }
        job->transfer.refusedRedirect = true;
        reply->abort();
    });
    QObject::connect(reply, &QIODevice::readyRead, reply, [reply, job] { take(reply, *job); });
    if (request.cancelled) {
        // The flag is set elsewhere without any signal, so it is polled every 100 ms; a stalled
        // connection would otherwise not notice it. The timer is a child of the reply and goes
        // with it.
        auto *poll = new QTimer(reply);
        QObject::connect(poll, &QTimer::timeout, reply, [reply, job, flag = request.cancelled] {
            if (!job->done || !flag->load())
                return;
            job->transfer.cancelled = true;
            reply->abort();
        });
        poll->start(100);
    }
    // The one place where the caller is released. finished also follows an abort, so each way of
    // stopping a transfer ends here.
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, job] {
        if (reply->error() == QNetworkReply::NoError)
            take(reply, *job);
        ModelHub::Transfer &out = job->transfer;
        out.status = statusOf(reply);
        out.error = reply->error();
        out.timedOut = job->verdict->timedOut;
        out.errorText = out.timedOut ? QStringLiteral("The request timed out.") : reply->errorString();
        // The reply is deleted only later by the event loop, and its timers could fire until then.
        for (QObject *timer : reply->findChildren<QTimer *>())
            static_cast<QTimer *>(timer)->stop();
        reply->deleteLater();
        *job->result = out;
        // Once released, the caller may return and its sink, result and done are gone. The result
        // is therefore copied before, and these pointers are cleared.
        job->sink = nullptr;
        // The caller's objects are not touched after this.
        std::exchange(job->done, nullptr)->release();
    });
}

} // namespace

namespace ModelHub {

// The environment variable wins over the fallback. Trailing slashes go because paths such as
// "/api/models/" are appended, which would double them.
QString endpoint(const QString &fallback)
{
    QString value = qEnvironmentVariable("HF_ENDPOINT");
    if (value.isEmpty())
        value = fallback;
    while (value.endsWith(QLatin1Char('/')))
        value.chop(1);
    return value;
}

// Returns the reason for refusing, or an empty text when the address is accepted. First addresses
// and redirect targets pass the same test.
QString refusal(const QUrl &address)
{
    if (!address.isValid() || address.host().isEmpty())
        return QStringLiteral("it is not a usable address");
    if (address.scheme() == QLatin1String("https"))
        return {};
    if (address.scheme() == QLatin1String("http") && isLoopbackHost(address.host()))
        return {};
    return QStringLiteral("HTTPS is required");
}

bool isSafeRelativePath(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\'))
        || path.contains(QChar(0)) || QDir::isAbsolutePath(path))
        return false;
    // Catches a drive prefix such as "c:x" on every platform, also where isAbsolutePath sees a
    // relative name.
    if (path.size() > 1 && path.at(1) == QLatin1Char(':'))
        return false;
    // Splitting keeps empty parts, so "a//b" and "a/" fail below along with "a/../b".
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

// The specific causes come first: these flags go with an aborted reply, whose own error text would
// only tell of the abort.
QString Transfer::failure() const
{
    if (refusedRedirect)
        return QStringLiteral("the hub redirected to a refused address (HTTPS is required)");
    if (timedOut)
        return QStringLiteral("The request timed out.");
    if (cancelled)
        return QStringLiteral("the transfer was cancelled");
    if (status != 0 && status != 200 && status != 206)
        return QStringLiteral("the hub answered %1").arg(status);
    return errorText;
}

// Blocks until the transfer has ended. The sink gets the status with each piece, sees only bodies
// of 200 and 206, and ends the transfer by returning false.
Transfer get(const Request &request, const std::function<bool(int, const QByteArray &)> &sink)
{
    Transfer result;
    const QString refused = refusal(request.url);
    if (!refused.isEmpty()) {
        result.errorText = QStringLiteral("Refused address %1: %2").arg(request.url.toDisplayString(), refused);
        result.error = QNetworkReply::ProtocolUnknownError;
        return result;
    }
    NetworkThread *thread = sharedNetworkThread();
    if (!thread) {
        result.error = QNetworkReply::OperationCanceledError;
        result.errorText = QStringLiteral("the network connection is shut down");
        return result;
    }
    // Called on the network thread, get would wait for work that only this thread can do.
    Q_ASSERT(QThread::currentThread() != thread);
    Handoff done;
    done.posted();
    QMetaObject::invokeMethod(
        thread->context(), [&] { startOnNetworkThread(*thread->network(), request, sink, result, done); },
        Qt::QueuedConnection);
    done.acquire();
    return result;
}

Body getBody(Request request)
{
    Body body;
    // The body grows in memory up to request.maxBytes; for a status other than 200 and 206 it
    // stays empty.
    body.transfer = get(request, [&body](int, const QByteArray &bytes) {
        body.bytes += bytes;
        return true;
    });
    return body;
}

bool isRepoId(const QString &repoId)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]*/[A-Za-z0-9][A-Za-z0-9._-]*$"));
    // The pattern asks for an owner and a name, both beginning with a letter or digit. It would
    // let "a/b..c" through, which the second test refuses.
    return pattern.match(repoId).hasMatch() && !repoId.contains(QStringLiteral(".."));
}

// listing is set only on success. Otherwise failure explains a reply that arrived but cannot be
// used, while a failed transfer is described by transfer alone.
ListingResult fetchListing(const QUrl &endpoint, const QString &repoId, const QString &revision,
                           const std::atomic_bool *cancelled)
{
    ListingResult result;
    QUrl api = endpoint;
    api.setPath(endpoint.path() + QStringLiteral("/api/models/") + repoId + QStringLiteral("/revision/") + revision);
    api.setQuery(QStringLiteral("blobs=true"));
    Request request;
    request.url = api;
    request.maxBytes = maxListingBytes;
    request.inactivity = std::chrono::seconds(30);
    request.deadline = std::chrono::seconds(120);
    request.cancelled = cancelled;
    const Body body = getBody(request);
    result.transfer = body.transfer;
    // Tested before succeeded, since going over the limit aborts the reply and ends it with an
    // error as well.
    if (body.transfer.oversized) {
        result.failure =
            QStringLiteral("The model hub's listing of %1 is larger than %2 bytes.").arg(repoId).arg(maxListingBytes);
        return result;
    }
    if (!body.transfer.succeeded())
        return result;

    // A body that is not JSON gives an empty object and so ends at the missing commit below.
    const QJsonObject info = QJsonDocument::fromJson(body.bytes).object();
    Listing listing;
    listing.commit = info.value(QStringLiteral("sha")).toString();
    static const QRegularExpression commitPattern(QStringLiteral("^[0-9a-f]{40}$"));
    if (!commitPattern.match(listing.commit).hasMatch()) {
        result.failure = QStringLiteral("The model hub gave no commit for %1.").arg(repoId);
        return result;
    }
    static const QRegularExpression hexPattern(QStringLiteral("^[0-9a-f]{40}([0-9a-f]{24})?$"));
    for (const auto &value : info.value(QStringLiteral("siblings")).toArray()) {
        const QJsonObject sibling = value.toObject();
        ListedFile file;
        file.name = sibling.value(QStringLiteral("rfilename")).toString();
        const QJsonObject lfs = sibling.value(QStringLiteral("lfs")).toObject();
        file.lfs = !lfs.isEmpty();
        file.hash = (file.lfs ? lfs.value(QStringLiteral("sha256")) : sibling.value(QStringLiteral("blobId")))
                        .toString()
                        .toLatin1();
        // JSON numbers arrive as doubles. The bound of 9e15 lies below 2^53, about 9.007e15, so
        // whole sizes are exact; a missing or larger size becomes -1.
        const double size =
            (file.lfs ? lfs.value(QStringLiteral("size")) : sibling.value(QStringLiteral("size"))).toDouble(-1);
        file.size = size >= 0 && size < 9e15 ? qint64(size) : -1;
        // LFS files carry a SHA-256 of 64 hex digits, others a git blob id of 40. A hash of the
        // wrong length or with other characters is cleared, but the file stays in the listing.
        const qsizetype hashLength = file.lfs ? 64 : 40;
        if (file.hash.size() != hashLength || !hexPattern.match(QString::fromLatin1(file.hash)).hasMatch())
            file.hash.clear();
        listing.files.append(file);
    }
    result.listing = listing;
    return result;
}

// An empty text means enough space, or a volume that cannot be queried. Exactly the needed amount
// is enough.
QString spaceShortfall(const QString &folder, qint64 needed)
{
    const QStorageInfo storage(folder);
    if (!storage.isValid() || storage.bytesAvailable() >= needed)
        return {};
    return QStringLiteral("Not enough disk space: %1 bytes needed, %2 available")
        .arg(needed)
        .arg(storage.bytesAvailable());
}

// Git hashes this header before the content, so it serves as the hashPrefix of a file checked
// against its blob id. A size of 12 gives "blob 12" and a zero byte, 8 bytes in all.
QByteArray gitBlobPrefix(qint64 size)
{
    return QByteArray("blob ") + QByteArray::number(size) + '\0';
}

FileResult fetchFile(const FileSpec &spec, const std::function<void(qint64)> &progress,
                     const std::atomic_bool *cancelled)
{
    FileResult result;
    QDir().mkpath(QFileInfo(spec.partialPath).absolutePath());
    QFile out(spec.partialPath);
    if (!out.open(QIODevice::ReadWrite)) {
        result.outcome = FileResult::Outcome::writeFailed;
        result.writeError = out.errorString();
        return result;
    }
    // A partial file longer than the whole cannot be its beginning, so it is emptied.
    if (out.size() > spec.size)
        out.resize(0);
    // Each restart of the file needs a new hash that begins with the prefix again.
    auto freshHash = [&spec] {
        auto hash = std::make_unique<QCryptographicHash>(spec.algorithm);
        hash->addData(spec.hashPrefix);
        return hash;
    };
    auto hash = freshHash();
    // Reads the partial file from its start to its end, so the hash stands at the byte where a
    // resumed download continues.
    hash->addData(&out);
    qint64 have = out.size();
    // A file that is already complete is verified without a request; one with the right size but
    // another hash is fetched from the start.
    if (have == spec.size) {
        if (hash->result().toHex() == spec.hashHex) {
            result.have = have;
            return result;
        }
        out.resize(0);
        have = 0;
        hash = freshHash();
    }

    Request request;
    request.url = spec.url;
    request.rangeFrom = have;
    request.maxBytes = spec.size; // a server that ignores the range sends it all again
    request.cancelled = cancelled;
    bool started = false;
    bool oversized = false;
    result.transfer = get(request, [&](int status, const QByteArray &data) {
        if (!started) {
            started = true;
            // A server that ignores the range sends the whole file again.
            if (status != 206 && have > 0) {
                out.resize(0);
                have = 0;
                hash = freshHash();
            }
            // Done once the first status is known. With 600 of 1000 bytes present, a 206 goes on
            // at 600, while a 200 has emptied the file and writes from 0.
            out.seek(have);
        }
        // request.maxBytes counts this reply only, so after a resume it would let too much
        // through. With 900 of 1000 bytes present and 150 arriving, 100 are written and the
        // transfer stops as oversized.
        const qint64 room = spec.size - have;
        const QByteArray piece = data.size() > room ? data.left(room) : data;
        if (out.write(piece) != piece.size()) {
            result.writeError = out.errorString();
            return false;
        }
        hash->addData(piece);
        have += piece.size();
        if (progress)
            progress(have);
        if (data.size() > room) {
            oversized = true;
            return false;
        }
        return true;
    });
    // Closed before the file may be removed below.
    out.close();
    result.have = have;

    using Outcome = FileResult::Outcome;
    // The order matters: a sink that returns false aborts the transfer, so a write error or an
    // oversized file would otherwise count as a failed transfer. Size and hash are compared only
    // after a successful one.
    if (!result.writeError.isEmpty())
        result.outcome = Outcome::writeFailed;
    else if (oversized || result.transfer.oversized)
        result.outcome = Outcome::oversized;
    else if (result.transfer.cancelled)
        result.outcome = Outcome::cancelled;
    else if (!result.transfer.succeeded())
        result.outcome = Outcome::transferFailed;
    else if (have != spec.size)
        result.outcome = Outcome::sizeMismatch;
    else if (hash->result().toHex() != spec.hashHex)
        result.outcome = Outcome::hashMismatch;
    // A mirror that sends more than it lists, or other bytes, is not resumed from; nor is a
    // whole reply of another length, which is another file.
    if (result.outcome == Outcome::oversized || result.outcome == Outcome::hashMismatch
        || result.outcome == Outcome::sizeMismatch) {
        // After a failed or cancelled transfer or a write error the partial file stays, and the
        // next call resumes from it.
        QFile::remove(spec.partialPath);
        result.have = 0;
    }
    return result;
}

} // namespace ModelHub
