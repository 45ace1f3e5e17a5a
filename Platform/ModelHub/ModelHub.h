#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QList>
#include <QNetworkReply>
#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

// What the speech and the language models share when they come from the model hub: the
// hub's endpoint ($HF_ENDPOINT or the model's default), the rules every address meets, file names that may be
// written, the hub's listing of a revision, and resumable file transfers checked against
// a size and a hash while they stream. Every request runs on one network thread of its
// own that creates, uses and destroys its QNetworkAccessManager and every reply; the
// calls below block the caller until their request has ended, so make them off the GUI
// thread.
namespace ModelHub {

// The model hub's endpoint: $HF_ENDPOINT when set, else fallback; without trailing slashes.
// $HF_ENDPOINT names a mirror of the hub alone, never of a file hosted elsewhere.
QString endpoint(const QString &fallback);

// Empty when address may be used: HTTPS with a host, or plain HTTP to a loopback host
// (a local mirror). Else the reason, for a message.
QString refusal(const QUrl &address);

// A relative name below a model folder: no empty, "." or ".." part, no backslash, no NUL,
// no drive letter.
bool isSafeRelativePath(const QString &path);

// How one request ended.
struct Transfer
{
    int status = 0; // 0 when no HTTP answer came
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    bool oversized = false; // the body passed its cap and was cut there
    bool timedOut = false;  // the overall deadline passed
    bool cancelled = false;
    bool refusedRedirect = false; // a redirect to an address refusal() refuses
    qint64 bodyBytes = 0;         // 2xx body bytes handed on

    bool succeeded() const { return (status == 200 || status == 206) && error == QNetworkReply::NoError && !oversized; }
    // A sentence for the failure of a request that did not succeed.
    QString failure() const;
};

struct Request
{
    QUrl url;
    qint64 rangeFrom = 0; // asks for the rest from this offset when above 0
    qint64 maxBytes = -1; // 2xx body bytes passed on at most; -1 for no cap
    std::chrono::milliseconds inactivity{60000};
    std::chrono::milliseconds deadline{0}; // the whole request; 0 for none
    const std::atomic_bool *cancelled = nullptr;
};

// Runs request on the network thread. sink gets the body of a 200 or 206 answer in order
// (other answers' bodies are dropped), on the network thread, never past maxBytes in
// total; it returns false to stop the transfer.
Transfer get(const Request &request, const std::function<bool(int status, const QByteArray &bytes)> &sink);

// A body read whole, at most maxBytes.
struct Body
{
    Transfer transfer;
    QByteArray bytes;
};
Body getBody(Request request);

// One file of a revision as the hub lists it.
struct ListedFile
{
    QString name;
    qint64 size = -1;
    QByteArray hash; // hex: SHA-256 of the content for large (LFS) files, else the git blob SHA-1
    bool lfs = false;
};

struct Listing
{
    QString commit;
    QList<ListedFile> files; // names as listed, not yet checked
};

// The hub's listing of repoId at revision (the model-info API with blob details), read up
// to maxListingBytes. Unreachable hub: nullopt with transfer telling why; an answer that is
// no listing: nullopt with failure set.
struct ListingResult
{
    std::optional<Listing> listing;
    Transfer transfer;
    QString failure;
};
constexpr qint64 maxListingBytes = 8 * 1024 * 1024;
ListingResult fetchListing(const QUrl &endpoint, const QString &repoId, const QString &revision,
                           const std::atomic_bool *cancelled = nullptr);
bool isRepoId(const QString &repoId);

// A file fetched into partialPath, resumed from what that file already holds, cut at size
// while it streams, and checked against hash (algorithm over an optional prefix and the
// content) at the end.
struct FileSpec
{
    QUrl url;
    QString partialPath;
    qint64 size = 0;
    QByteArray hashHex;
    QCryptographicHash::Algorithm algorithm = QCryptographicHash::Sha256;
    QByteArray hashPrefix; // the git blob header for small hub files
};

struct FileResult
{
    enum class Outcome { complete, transferFailed, oversized, sizeMismatch, hashMismatch, writeFailed, cancelled };
    Outcome outcome = Outcome::complete;
    Transfer transfer;
    qint64 have = 0; // bytes in partialPath afterwards
    QString writeError;
};

// progress gets the bytes present so far, on the network thread. A complete file stays
// in partialPath for the caller to move; a mismatching, oversized or short but finished one
// is removed, a cut one stays for the next call to resume.
FileResult fetchFile(const FileSpec &spec, const std::function<void(qint64)> &progress = {},
                     const std::atomic_bool *cancelled = nullptr);

// Empty when the file system of folder has room for needed more bytes, else a sentence
// that names both numbers ("Not enough disk space: ...").
QString spaceShortfall(const QString &folder, qint64 needed);

// The git blob header the hub's small-file hashes start with.
QByteArray gitBlobPrefix(qint64 size);

} // namespace ModelHub
