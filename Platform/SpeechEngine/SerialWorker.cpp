#include "SerialWorker.h"

#include <QList>
#include <QMutex>

namespace {

std::atomic_bool stopped{false};

// The workers are made on first use and live for the process, so these do as well.
QMutex &registryMutex()
{
    static QMutex *mutex = new QMutex;
    return *mutex;
}

QList<SerialWorker *> &registry()
{
    static QList<SerialWorker *> *workers = new QList<SerialWorker *>;
    return *workers;
}

} // namespace

SerialWorker::SerialWorker(const QString &name)
{
    m_thread.setObjectName(name);
    m_context.moveToThread(&m_thread);
    m_thread.start();
    QMutexLocker lock(&registryMutex());
    registry().append(this);
}

SerialWorker::~SerialWorker()
{
    {
        QMutexLocker lock(&registryMutex());
        registry().removeOne(this);
    }
    quitAfterQueuedWork();
    m_thread.wait();
}

void SerialWorker::quitAfterQueuedWork()
{
    // Queued behind the work already handed in, so every future promised so far finishes.
    QMetaObject::invokeMethod(
        &m_context, [this] { m_thread.quit(); }, Qt::QueuedConnection);
}

bool SerialWorker::stopping()
{
    return stopped.load();
}

bool SerialWorker::stopAll(QDeadlineTimer deadline)
{
    stopped = true;
    QList<SerialWorker *> workers;
    {
        QMutexLocker lock(&registryMutex());
        workers = registry();
    }
    // All asked first, so that they wind down side by side.
    for (SerialWorker *worker : std::as_const(workers))
        worker->quitAfterQueuedWork();
    bool ended = true;
    for (SerialWorker *worker : std::as_const(workers))
        ended = worker->m_thread.wait(deadline) && ended;
    return ended;
}
