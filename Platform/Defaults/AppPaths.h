#pragma once

#include <QString>

// Where the application keeps its files. Folders are created on demand, mode 0700.
namespace AppPaths {

// Creates the folder and any missing parents, each made 0700; folders already there keep
// their mode. Returns whether the folder exists afterwards.
bool makePrivateFolder(const QString &path);

// $XDG_DATA_HOME/CorvelMeeting: the store, speech and VAD models, the feedback queue.
QString applicationSupportDirectory();

// $XDG_CONFIG_HOME/CorvelMeeting: the user defaults.
QString configDirectory();

// A folder below the application-support folder ("ParakeetModels"), created when missing.
QString applicationSupportSubdirectory(const QString &name);

} // namespace AppPaths
