#include "AppDelegate.h"

#include "AppSettings.h"
#include "Updater.h"

#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

AppDelegate::AppDelegate(AppSettings &settings, Updater &updater)
    : m_settings(settings)
    , m_updater(updater)
{
}

void AppDelegate::didFinishLaunching()
{
    QTimer::singleShot(0, &m_settings, [settings = &m_settings] { settings->requestPermissionsIfNeeded(); });
    m_updater.startDelayed();
}

bool AppDelegate::shouldTerminateAfterLastWindowClosed() const
{
    return !m_settings.showMenuBarIcon() || !QSystemTrayIcon::isSystemTrayAvailable();
}
