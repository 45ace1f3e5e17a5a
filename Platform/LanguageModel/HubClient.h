#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <functional>

// Fetches a model repository's JSON and safetensors files through the model-hub layer
// (ModelHub: HTTPS or a loopback mirror, files cut at their listed size) into the
// standard hub cache layout ($HF_HUB_CACHE, else $HUGGINGFACE_HUB_CACHE, else $HF_HOME/hub, else
// $XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub; endpoint $HF_ENDPOINT,
// else https://huggingface.co):
//   models--org--name/blobs/<hash>, snapshots/<commit>/<file> -> ../../blobs/<hash>, refs/<revision>
// A file counts only after its size and hash match what the hub lists (SHA-256 for
// large files, the git blob hash for small ones). Interrupted downloads stay as
// blobs/<hash>.incomplete and are resumed. When the hub cannot be reached or answers 429
// or 5xx, a complete snapshot already in the cache is used (and logged). Blocking: call it off the GUI thread.
class HubClient
{
public:
    struct Snapshot
    {
        QString directory; // snapshots/<commit>
        QString commit;
        QStringList files; // relative names inside directory
    };

    HubClient();

    QString cacheDirectory() const { return m_cache; }
    QUrl endpoint() const { return m_endpoint; }

    // progress gets the fraction of all bytes present, rising, ending with 1.0 on success.
    // Throws LanguageModelError.
    Snapshot snapshot(const QString &repoId, const QString &revision, const std::function<void(double)> &progress,
                      const std::atomic_bool *cancelled = nullptr) const;

    // Whether a hub file name may be written below the snapshot folder.
    static bool isSafeFileName(const QString &name);

private:
    QString m_cache;
    QUrl m_endpoint;
};
