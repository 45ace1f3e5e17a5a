#include "AppIcon.h"

#include "AppIdentity.h"

namespace AppIcon {

QIcon icon()
{
    return QIcon::fromTheme(AppIdentity::applicationId(), QIcon(QString::fromLatin1(kResourcePath)));
}

} // namespace AppIcon
