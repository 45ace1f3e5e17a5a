#pragma once

class AppSettings;
class Updater;

// Launch-time duties and the last-window rule of the application.
class AppDelegate
{
public:
    AppDelegate(AppSettings &settings, Updater &updater);

    // Starts the permission requests on the GUI thread and the updater 3 s later.
    void didFinishLaunching();
    // Closing the last window quits exactly when the menu-bar icon is not wanted, or when
    // there is no system tray to keep the application reachable.
    bool shouldTerminateAfterLastWindowClosed() const;

private:
    AppSettings &m_settings;
    Updater &m_updater;
};
