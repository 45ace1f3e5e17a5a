#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

// Lets overlapping model loads (start-up task, the window's button, the manager's start)
// share the load in flight instead of racing into the same folder. GUI thread only.
class SharedLoad : public QObject
{
    Q_OBJECT

public:
    using Outcome = std::optional<QString>; // nullopt on success, else the failure's text
    using Start = std::function<QCoro::Task<Outcome>()>;

    using QObject::QObject;

    // Runs start() unless a load is under way; then waits for it. Every caller gets the
    // outcome of the load it ran or waited for.
    QCoro::Task<Outcome> share(Start start);

Q_SIGNALS:
    void finished();

private:
    bool m_running = false;
    Outcome m_outcome;
};
