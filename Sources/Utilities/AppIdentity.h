#pragma once

#include <QString>

namespace AppIdentity {

// The application id: keychain service, desktop-file name, logging subsystem.
inline QString applicationId()
{
    return QStringLiteral("com.studiocorvel.CorvelMeeting");
}

// Folder name under the application-support (XDG data) folder and config folder.
inline QString folderName()
{
    return QStringLiteral("CorvelMeeting");
}

} // namespace AppIdentity
