/*
 * Holds operations in a list that mirrors a JSON file and runs them one at a time from the front.
 * Construction restores the list, but nothing runs until an executor is set and resume or enqueue
 * is called. Both lead to one drain coroutine, which awaits the executor and then removes the
 * entry, retries it after a wait, or moves it to the dead letter. Other calls can change the list
 * while the drain is suspended, so it identifies entries by id, not by position. Changes to the
 * list are followed by persist, which rewrites the whole file.
 */
#include "PersistentRetryQueue.h"

#include "Clock.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSaveFile>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <limits>
#include <memory>

namespace {

constexpr QFile::Permissions kOwnerOnly = QFile::ReadOwner | QFile::WriteOwner;

// Resumes the awaiting coroutine from a clock timer; the timer lives in the coroutine frame.
struct ClockWait
{
    Clock *clock;
    Clock::Duration delay;
    std::unique_ptr<Clock::Timer> timer;

    // A zero or negative wait continues at once without scheduling a timer.
    bool await_ready() const noexcept { return delay <= Clock::Duration::zero(); }
    void await_suspend(std::coroutine_handle<> handle)
    {
        timer = clock->schedule(delay, [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};

// Both arguments are taken by value, so they live in the coroutine frame across the suspension.
QCoro::Task<> sleepOnClock(Clock *clock, double seconds)
{
    const auto delay = std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
    co_await ClockWait{clock, delay, nullptr};
}

} // namespace

// The substitutes keep the drain's arithmetic valid: the backoff list has at least one element to
// index, and the limit allows at least one attempt.
PersistentRetryQueue::PersistentRetryQueue(std::optional<QString> storePath, QList<double> backoff, int maxAttempts,
                                           Sleep sleep, OperationCheck check, QObject *parent)
    : QObject(parent)
    , m_storePath(std::move(storePath))
    , m_backoff(backoff.isEmpty() ? QList<double>{1.0} : std::move(backoff))
    , m_maxAttempts(std::max(maxAttempts, 1))
    , m_sleep(sleep ? std::move(sleep) : clockSleep(Clock::system()))
    , m_check(std::move(check))
{
    load();
}

PersistentRetryQueue::~PersistentRetryQueue() = default;

PersistentRetryQueue::Sleep PersistentRetryQueue::clockSleep(Clock &clock)
{
    Clock *target = &clock;
    // A plain lambda, not a coroutine: it passes the captured pointer as an argument, so the
    // running wait does not depend on the lambda staying alive.
    return [target](double seconds) { return sleepOnClock(target, seconds); };
}

void PersistentRetryQueue::setExecutor(Executor executor)
{
    m_executor = std::move(executor);
}

void PersistentRetryQueue::enqueue(const QJsonObject &operation, const std::optional<QString> &dedupKey)
{
    if (dedupKey)
        cancel(*dedupKey);
    // An entry with the same key that is running now survives the cancel, so both can be in the
    // list for a while.
    m_entries.append(RetryQueueEntry{QUuid::createUuid(), operation, dedupKey, 0});
    persist();
    resume();
}

int PersistentRetryQueue::cancel(const QString &dedupKey)
{
    // The running entry stays: its outcome is handled by the drain's rules.
    const qsizetype removed = m_entries.removeIf(
        [&](const RetryQueueEntry &entry) { return entry.dedupKey == dedupKey && entry.id != m_running; });
    if (removed > 0)
        persist();
    return int(removed);
}

void PersistentRetryQueue::resume()
{
    if (!m_executor || m_entries.isEmpty() || m_drainScheduled)
        return;
    // Recorded before anything else can run, so no second drain is ever started. The drain
    // begins from the event loop, never inside the caller.
    m_drainScheduled = true;
    // With this as context, the call is dropped if the queue is destroyed first. The returned task
    // is discarded; the coroutine carries on by itself.
    QTimer::singleShot(0, this, [this] { drain(); });
}

qsizetype PersistentRetryQueue::indexOf(const QUuid &id) const
{
    const auto it = std::find_if(m_entries.cbegin(), m_entries.cend(),
                                 [&](const RetryQueueEntry &e) { return e.id == id; });
    return it == m_entries.cend() ? -1 : it - m_entries.cbegin();
}

void PersistentRetryQueue::giveUp(qsizetype index)
{
    // The dead letter is not stored, so after the following persist the entry exists in memory
    // only and is gone at the next start.
    m_deadLetter.append(m_entries.takeAt(index));
    persist();
}

QCoro::Task<> PersistentRetryQueue::drain()
{
    // The queue may be destroyed while the coroutine is suspended, so this is tested after each
    // await before any member is touched.
    QPointer<PersistentRetryQueue> self(this);
    if (m_isDraining)
        co_return;
    m_isDraining = true;
    for (;;) {
        if (m_entries.isEmpty() || !m_executor)
            break;
        // Entry and executor are copied because enqueue, cancel or setExecutor may replace the
        // members during the await.
        const RetryQueueEntry head = m_entries.first();
        const Executor executor = m_executor;
        // Shields the entry from cancel while its operation runs. During the backoff wait it is
        // unset, so the entry can be cancelled then.
        m_running = head.id;
        const std::optional<RetryFailure> failure = co_await executor(head.operation, head.id);
        if (!self)
            co_return;
        m_running.reset();

        if (!failure) {
            if (!m_entries.isEmpty() && m_entries.first().id == head.id) {
                m_entries.removeFirst();
                persist();
            }
            continue;
        }
        // Tested before the count is raised, so a deferral uses up no attempt. Entries stay
        // pending until resume is called again.
        if (failure->deferred)
            break;
        const qsizetype index = indexOf(head.id);
        if (index < 0)
            continue;
        const int attempts = ++m_entries[index].attempts;
        if (failure->permanent || attempts >= m_maxAttempts) {
            giveUp(index);
            continue;
        }
        // Stores the raised count before the wait, so attempts already made still count after a
        // restart.
        persist();
        // The last wait repeats once the list runs out. With waits 1, 5, 30 and a limit of 5,
        // failures one to four wait 1, 5, 30 and 30 s, and the fifth gives up. The entry stays
        // first meanwhile, holding back those behind it.
        const double wait = m_backoff[std::min<qsizetype>(m_backoff.size() - 1, attempts - 1)];
        const Sleep sleep = m_sleep;
        co_await sleep(wait);
        // Destroying the queue is the only cancellation; it is noticed after the wait.
        if (!self)
            co_return;
    }
    // Both flags are cleared before the signal, so a slot that calls resume can schedule a new
    // drain.
    m_isDraining = false;
    m_drainScheduled = false;
    Q_EMIT drainFinished();
}

QByteArray PersistentRetryQueue::encode(const QList<RetryQueueEntry> &entries)
{
    QJsonArray array;
    for (const RetryQueueEntry &entry : entries) {
        QJsonObject object{
            {QStringLiteral("id"), entry.id.toString(QUuid::WithoutBraces).toUpper()},
            {QStringLiteral("operation"), entry.operation},
            {QStringLiteral("attempts"), entry.attempts},
        };
        if (entry.dedupKey)
            object.insert(QStringLiteral("dedupKey"), *entry.dedupKey);
        array.append(object);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// All or nothing: one bad element rejects the whole array, and load then moves the file aside
// instead of dropping entries silently.
std::optional<QList<RetryQueueEntry>> PersistentRetryQueue::decode(const QByteArray &bytes, const OperationCheck &check)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    QList<RetryQueueEntry> entries;
    for (const QJsonValue &value : document.array()) {
        if (!value.isObject())
            return std::nullopt;
        const QJsonObject object = value.toObject();
        const QUuid id = QUuid::fromString(object.value(QStringLiteral("id")).toString());
        const QJsonValue operation = object.value(QStringLiteral("operation"));
        const QJsonValue attempts = object.value(QStringLiteral("attempts"));
        const QJsonValue key = object.value(QStringLiteral("dedupKey"));
        if (id.isNull() || !operation.isObject() || !attempts.isDouble())
            return std::nullopt;
        const double count = attempts.toDouble();
        if (count != double(qint64(count)) || count < 0 || count > std::numeric_limits<int>::max())
            return std::nullopt;
        // A missing or null key both mean no key; another non-string type is an error.
        if (!key.isUndefined() && !key.isNull() && !key.isString())
            return std::nullopt;
        if (check && !check(operation.toObject()))
            return std::nullopt;
        RetryQueueEntry entry{id, operation.toObject(), std::nullopt, int(count)};
        if (key.isString())
            entry.dedupKey = key.toString();
        entries.append(entry);
    }
    return entries;
}

void PersistentRetryQueue::load()
{
    if (!m_storePath)
        return;
    QFile file(*m_storePath);
    if (!file.exists())
        return;
    // Stays empty when the file cannot be opened as well as when decoding fails, so both cases go
    // on to the move below.
    std::optional<QList<RetryQueueEntry>> loaded;
    if (file.open(QIODevice::ReadOnly))
        loaded = decode(file.readAll(), m_check);
    file.close();
    if (loaded) {
        m_entries = *loaded;
        return;
    }
    // Kept for a person to look at; the queue starts empty and its next write makes a new file.
    const QString aside = *m_storePath + QStringLiteral(".unreadable-")
                          + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    if (QFile::rename(*m_storePath, aside)) {
        QFile::setPermissions(aside, kOwnerOnly);
        m_setAsidePath = aside;
    } else {
        // Rather memory only than overwrite records we could not keep elsewhere.
        m_storePath.reset();
    }
}

void PersistentRetryQueue::persist()
{
    if (!m_storePath)
        return;
    // Failures leave the queue in memory as it is; the next change tries again.
    QDir().mkpath(QFileInfo(*m_storePath).absolutePath());
    QSaveFile file(*m_storePath);
    if (!file.open(QIODevice::WriteOnly))
        return;
    // Set before the contents are written, so the data is not readable by others even in the
    // temporary file.
    file.setPermissions(kOwnerOnly);
    file.write(encode(m_entries));
    // Replaces the old file only now; until then the previous contents remain intact.
    file.commit();
}
