// The application library: entry pieces shared by the executable and its tests.
#include "CorvelApp.h"

#include "Log.h"
#include "SpeechEngine.h"

#if __has_include("LanguageModelRuntime.h")
#include "LanguageModelRuntime.h"
#endif

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

bool stopEngineWorkers(QDeadlineTimer deadline)
{
    const bool speechEnded = SpeechEngine::stopWorkers(deadline);
#if __has_include("LanguageModelRuntime.h")
    const bool languageModelEnded = LanguageModel::LanguageModelRuntime::stopShared(deadline);
#else
    const bool languageModelEnded = true;
#endif
    return speechEnded && languageModelEnded;
}

} // namespace

int CorvelApp::runProcess(CorvelMeetingApp::Components components,
                          const std::function<void(CorvelMeetingApp &)> &afterLaunch)
{
    // Connected before the run's own handlers, so the budget covers the quit's save too.
    std::optional<QDeadlineTimer> budget;
    const QMetaObject::Connection quitting = QObject::connect(
        QCoreApplication::instance(), &QCoreApplication::aboutToQuit, QCoreApplication::instance(),
        [&budget] { budget = QDeadlineTimer(kQuitBudget); });
    const int status = CorvelMeetingApp::run(components, afterLaunch);
    QObject::disconnect(quitting);

    endEngineWork(budget.value_or(QDeadlineTimer(kQuitBudget)), status);
    return status;
}

void CorvelApp::endEngineWork(QDeadlineTimer deadline, int status)
{
    if (stopEngineWorkers(std::max(deadline, QDeadlineTimer(kIdleWorkersEnd))))
        return;
    Log::error(
        QStringLiteral("An engine is still busy at the end of the quit; the process ends without waiting for it"));
    std::fflush(nullptr);
    std::_Exit(status);
}
