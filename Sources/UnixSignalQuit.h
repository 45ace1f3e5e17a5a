#pragma once

// Turns SIGTERM and SIGINT into an orderly QCoreApplication::quit() on the GUI thread, so
// the quit-time save runs. Install once, after the application object exists.
namespace UnixSignalQuit {
bool install();
}
