#pragma once

#include <functional>

// Turns SIGTERM, SIGINT and SIGHUP into an orderly QCoreApplication::quit() on the GUI
// thread, so the quit-time save runs. A SIGHUP that the starter left ignored (nohup) stays
// ignored. Install once, after the application object exists.
namespace UnixSignalQuit {
bool install();
// Runs on the GUI thread for each signal instead of the plain quit (empty: the plain quit
// again), so that a signal during the quit's own wait can end that wait.
void setHandler(std::function<void()> handler);
} // namespace UnixSignalQuit
