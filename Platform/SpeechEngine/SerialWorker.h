#pragma once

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
class SerialWorker
{
public:
    explicit SerialWorker(const QString &name)
    {
        m_thread.setObjectName(name);
        m_context.moveToThread(&m_thread);
        m_thread.start();
    }
    ~SerialWorker()
    {
        m_thread.quit();
        m_thread.wait();
    }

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

private:
    QThread m_thread;
    QObject m_context;
    std::atomic_int m_waiting{0};
};
