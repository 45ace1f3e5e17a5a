/*
 * Swaps five environment variables for folders under the temporary root and puts the old values
 * back on destruction.
 */
#include "TestEnvironment.h"

#include <QDir>
#include <QFile>

namespace {
// Same order as paths in the constructor; m_saved uses the same index.
const char *const kVariables[5] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};
}

TestEnvironment::TestEnvironment()
{
    const QString paths[5] = {root(), dataHome(), configHome(), cacheHome(), runtimeDir()};
    for (int i = 0; i < 5; ++i) {
        m_saved[i] = qgetenv(kVariables[i]);
        QDir().mkpath(paths[i]);
        qputenv(kVariables[i], QFile::encodeName(paths[i]));
    }
    QFile::setPermissions(runtimeDir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TestEnvironment::~TestEnvironment()
{
    for (int i = 0; i < 5; ++i) {
        // Null means the variable was unset, which differs from set but empty.
        if (m_saved[i].isNull())
            qunsetenv(kVariables[i]);
        else
            qputenv(kVariables[i], m_saved[i]);
    }
}
