#pragma once

// Turns SIGTERM, SIGINT and SIGHUP into an orderly QCoreApplication::quit() on the GUI
// thread, so the quit-time save runs. A SIGHUP that the starter left ignored (nohup) stays
// ignored. Install once, after the application object exists.
namespace UnixSignalQuit {
bool install();
}
