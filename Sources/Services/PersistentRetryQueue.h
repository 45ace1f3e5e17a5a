#pragma once

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

class Clock;

// One pending operation of a retry queue. Operations are JSON objects in their own coding,
// so the queue serves any type that has one.
struct RetryQueueEntry
{
    QUuid id;
    QJsonObject operation;
    std::optional<QString> dedupKey;
    int attempts = 0;

    friend bool operator==(const RetryQueueEntry &, const RetryQueueEntry &) = default;
};

// How one attempt failed. A permanent failure is never retried. A deferred one was no
// attempt (there is nowhere to send yet): the entry keeps its place and its count, and the
// drain stops until it is resumed.
struct RetryFailure
{
    bool permanent = false;
    QString description;
    bool deferred = false;
};

// A file-backed first-in-first-out queue of operations, run one at a time by an executor.
// Failures are retried after growing waits up to an attempt limit; operations that fail
// permanently or too often move to an in-memory dead letter.
//
// GUI thread only. At most one drain runs; while it awaits the executor or a wait, other
// calls are served: after a success only a first entry with the same id is removed, and
// after a failure the entry is found again by id and left alone when it is gone.
//
// The store file is a JSON array of {"id", "operation", "dedupKey"?, "attempts"}, rewritten
// whole and atomically on every change with mode 0600. A file that cannot be read or
// decoded is moved aside (same folder, ".unreadable-<time>" appended) before the queue
// starts empty, so the next write does not destroy what it held.
class PersistentRetryQueue final : public QObject
{
    Q_OBJECT

public:
    // Runs one operation; nullopt on success. Gets the entry's id too, the same at every
    // attempt and across runs, so the far side can tell a repeat. Called from the drain on the
    // GUI thread. Must not be a capturing lambda coroutine: return a task of a function taking
    // its arguments by value.
    using Executor = std::function<QCoro::Task<std::optional<RetryFailure>>(QJsonObject operation, QUuid entryId)>;
    // Waits the given number of seconds.
    using Sleep = std::function<QCoro::Task<>(double seconds)>;
    // Whether a stored operation decodes; one that does not spoils the whole file.
    using OperationCheck = std::function<bool(const QJsonObject &operation)>;

    // An empty backoff becomes one wait of 1 s; maxAttempts below 1 becomes 1; no sleep
    // means waits on the system clock. Loads the store file; starts nothing.
    PersistentRetryQueue(std::optional<QString> storePath, QList<double> backoff, int maxAttempts, Sleep sleep = {},
                         OperationCheck check = {}, QObject *parent = nullptr);
    ~PersistentRetryQueue() override;

    // Waits through clock.schedule; the clock must outlive every wait.
    static Sleep clockSleep(Clock &clock);

    // Replaces any earlier executor; starts nothing by itself.
    void setExecutor(Executor executor);
    // Appends a new entry, stores the queue, then resumes. With a key, pending entries with
    // the same key are cancelled first (as cancel does), so the newest operation wins; no
    // caller of this system gives a key.
    void enqueue(const QJsonObject &operation, const std::optional<QString> &dedupKey = std::nullopt);
    // Removes the pending entries with that key that are not running now; returns how many.
    int cancel(const QString &dedupKey);
    // Starts the drain when an executor is set, entries are pending and no drain runs.
    void resume();

    int pendingCount() const { return int(m_entries.size()); }
    int deadLetterCount() const { return int(m_deadLetter.size()); }
    QList<RetryQueueEntry> entries() const { return m_entries; }
    QList<RetryQueueEntry> deadLetter() const { return m_deadLetter; }
    QList<double> backoff() const { return m_backoff; }
    int maxAttempts() const { return m_maxAttempts; }
    // A drain has been started and has not ended yet (it may be waiting between attempts).
    bool isDraining() const { return m_drainScheduled; }
    // Where an unreadable store file was moved when this queue loaded; none otherwise.
    std::optional<QString> setAsidePath() const { return m_setAsidePath; }

    // The store's codings.
    static QByteArray encode(const QList<RetryQueueEntry> &entries);
    static std::optional<QList<RetryQueueEntry>> decode(const QByteArray &bytes, const OperationCheck &check);

Q_SIGNALS:
    // The drain ended: nothing pending, no executor, or cancelled after a wait.
    void drainFinished();

private:
    void load();
    void persist();
    QCoro::Task<> drain();
    qsizetype indexOf(const QUuid &id) const;
    void giveUp(qsizetype index);

    std::optional<QString> m_storePath;
    QList<double> m_backoff;
    int m_maxAttempts;
    Sleep m_sleep;
    OperationCheck m_check;
    Executor m_executor;
    QList<RetryQueueEntry> m_entries;
    QList<RetryQueueEntry> m_deadLetter;
    std::optional<QUuid> m_running; // the entry whose operation runs now
    bool m_drainScheduled = false;
    bool m_isDraining = false;
    std::optional<QString> m_setAsidePath;
};
