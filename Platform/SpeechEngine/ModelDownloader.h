#pragma once

#include "SpeechEngine.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFuture>
#include <QList>
#include <QString>

// One published model: its files on the hub with pinned sizes and SHA-256 sums, and the
// folder they end up in below the caller's model folder.
struct HubFile
{
    QString path; // relative to the model's URL prefix and to its local folder
    qint64 size = 0;
    QByteArray sha256Hex;
};

struct HubModel
{
    QString defaultEndpoint; // for a model on the hub: used unless HF_ENDPOINT names a mirror
    QString urlPrefix;       // e.g. "<owner>/<repo>/resolve/<revision>"
    QString folderName;      // the complete files live in <folder>/<folderName>
    QList<HubFile> files;
    // When set, the hub's listing of this repository and revision is read before a download
    // and the pins above must match it (files hosted elsewhere have no listing).
    QString repoId;
    QString revision;
    // HF_ENDPOINT mirrors the model hub only; a file published elsewhere keeps its own host.
    bool onModelHub = true;
    // A folder the program carries with the same files (relative: to the program's folder).
    // Files there that match their pins are copied into place instead of downloaded.
    QString carriedFolder = {};
};

// Fetches models (or copies the ones the program carries) through the model-hub layer (HTTPS, plain HTTP only to a loopback mirror)
// into a temporary folder next to the target, checks every file's size and SHA-256, then renames the folder into
// place, so a half-finished download never counts as present. A later download resumes the
// files the temporary folder already holds. A failure's code says whether the network
// (SpeechEngineError::network), the disk (disk) or anything else (download) stopped it.
namespace ModelDownloader {

// The folder that holds (or will hold) the model's files.
QString modelFolder(const QString &folder, const HubModel &model);

// All files present with their pinned sizes.
bool isPresent(const QString &folder, const HubModel &model);

// Runs on the download worker. Overlapping calls for the same model and folder share one
// download and its result.
QFuture<EngineResult<QString>> download(const QString &folder, const HubModel &model);

// For the end of the process: transfers under way end (failing with
// SpeechEngineError::stopped), and later calls of download() fail at once.
void cancelAll();
// Cancels, then waits until `deadline` for the download worker's thread to finish what it
// does; true when it did.
bool waitForAll(QDeadlineTimer deadline);

// The endpoint in use: for a model on the hub HF_ENDPOINT when set, else the model's default.
QString endpoint(const HubModel &model);

// The carried folder as an absolute path; empty when the model names none.
QString carriedFolder(const HubModel &model);

} // namespace ModelDownloader
