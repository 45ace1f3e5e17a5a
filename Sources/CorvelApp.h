// The application library: entry pieces shared by the executable and its tests.
#pragma once

#include "CorvelMeetingApp.h"

#include <QDeadlineTimer>

#include <chrono>
#include <functional>

namespace CorvelApp {

// From the quit on, how long the process may take to end: the engines' workers get what the
// wait for the last words left of it.
inline constexpr std::chrono::milliseconds kQuitBudget{8000};
// Enough for workers with nothing to do to end, whatever is left of the budget.
inline constexpr std::chrono::milliseconds kIdleWorkersEnd{250};

// The whole process after the application object: CorvelMeetingApp::run, then the end of
// every engine worker (the speech engine's and the on-device language model's; the
// recognizers' go with the run's meeting manager), before anything returns from main. A
// worker inside a call into its engine is waited for within the quit's budget; should one
// still be inside then, everything is saved and closed by now, so the process ends at once
// with the run's status, its output flushed, and without the exit handlers and static
// destructors, which would destroy the engine's state under that call.
int runProcess(CorvelMeetingApp::Components components,
               const std::function<void(CorvelMeetingApp &)> &afterLaunch = {});

// Stops every engine worker by deadline (at least kIdleWorkersEnd from now). Should one still
// be inside a call into its engine then, the process ends at once with status, its output
// flushed, without the exit handlers. For the ends that come after everything is saved.
void endEngineWork(QDeadlineTimer deadline, int status);

} // namespace CorvelApp
