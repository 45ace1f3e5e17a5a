/*
 * The first caller runs the load; callers arriving meanwhile suspend until finished() and then
 * read the stored outcome.
 */
#include "SharedLoad.h"

#include <QCoro/QCoroSignal>
#include <QPointer>

QCoro::Task<SharedLoad::Outcome> SharedLoad::share(Start start)
{
    const Outcome gone = QStringLiteral("The speech service went away");
    QPointer<SharedLoad> self(this);
    if (m_running) {
        co_await qCoro(this, &SharedLoad::finished);
        if (!self)
            co_return gone;
        co_return m_outcome;
    }
    m_running = true;
    const Outcome outcome = co_await start();
    if (!self)
        co_return gone;
    // Both members are set before finished(), since the waiters it resumes read m_outcome.
    m_running = false;
    m_outcome = outcome;
    Q_EMIT finished();
    co_return outcome;
}
