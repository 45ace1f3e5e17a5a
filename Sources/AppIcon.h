#pragma once

#include <QIcon>

namespace AppIcon {

// Resource path of the application icon: the same drawing the install puts in the icon theme.
inline constexpr char kResourcePath[] = ":/icons/com.studiocorvel.CorvelMeeting.svg";

// The icon of the window and the tray. An icon theme's own version of the application id
// wins, as it does for the launcher; the built-in drawing stands in otherwise.
QIcon icon();

} // namespace AppIcon
