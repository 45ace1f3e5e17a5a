#pragma once

#include <QDeadlineTimer>
#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QThread>

#include <atomic>
#include <memory>
#include <type_traits>

// One thread that runs submitted work strictly in submission order. Unlike a one-thread
// QThreadPool, a caller that waits on the returned future cannot pull the work onto its own
// thread, so engine objects are only ever touched here, one call at a time.
//
// Every serial worker of the process is known to stopAll(), which the end of the process
// calls: an engine's static state goes with the exit handlers, so no call into it may still
// run then.
class SerialWorker
{
public:
    explicit SerialWorker(const QString &name);
    ~SerialWorker();

    template <typename Work>
    QFuture<std::invoke_result_t<Work>> run(Work work)
    {
        using Result = std::invoke_result_t<Work>;
        auto promise = std::make_shared<QPromise<Result>>();
        QFuture<Result> future = promise->future();
        promise->start();
        m_waiting.fetch_add(1);
        QMetaObject::invokeMethod(
            &m_context,
            [this, promise, work = std::move(work)]() mutable {
                promise->addResult(work());
                promise->finish();
                m_waiting.fetch_sub(1);
            },
            Qt::QueuedConnection);
        return future;
    }

    // Work handed to run() that has not finished yet.
    int unfinished() const { return m_waiting.load(); }

    // Work whose result nobody waits for, still in order.
    template <typename Work>
    void post(Work work)
    {
        QMetaObject::invokeMethod(&m_context, std::move(work), Qt::QueuedConnection);
    }

    // Set once stopAll() began, for good: work still queued then returns at once without
    // touching its engine, and no new work should be handed in.
    static bool stopping();
    // Ends every serial worker's thread once the work handed to it has run, waiting until
    // `deadline` for the call each is in (a native load cannot be interrupted). True when all
    // of them ended in time.
    static bool stopAll(QDeadlineTimer deadline);

private:
    // The thread ends after the work queued before this.
    void quitAfterQueuedWork();

    QThread m_thread;
    QObject m_context;
    std::atomic_int m_waiting{0};
};
