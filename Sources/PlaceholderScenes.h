#pragma once

// The smallest real scenes that let the application run until the views replace them: the
// main window, the menu-bar (tray) extra and the settings window.

#include <QMainWindow>
#include <QSystemTrayIcon>
#include <QWidget>

class AppSettings;
class MeetingManager;
class QCheckBox;
class QLabel;

// 1100 × 650. Closing hides it; it is never destroyed during the run. Carries the commands
// "Check for Updates…" and "Send Feedback…" (Ctrl+?).
class PlaceholderMainWindow final : public QMainWindow
{
    Q_OBJECT

public:
    explicit PlaceholderMainWindow(MeetingManager &manager, QWidget *parent = nullptr);

Q_SIGNALS:
    void checkForUpdatesRequested();
    void settingsRequested();
};

// The tray icon "Corvel Meeting Notes", present whatever showMenuBarIcon says.
class PlaceholderTrayExtra final : public QObject
{
    Q_OBJECT

public:
    explicit PlaceholderTrayExtra(MeetingManager &manager, QObject *parent = nullptr);
    QSystemTrayIcon *icon() const { return m_icon; }

Q_SIGNALS:
    void openMainWindowRequested();
    void settingsRequested();

private:
    QSystemTrayIcon *m_icon;
};

// "Launch at Login" and "Show Menu Bar Icon" bound to the settings store, and the two
// access states, refreshed whenever the window appears.
class PlaceholderSettingsWindow final : public QWidget
{
    Q_OBJECT

public:
    explicit PlaceholderSettingsWindow(AppSettings &settings, QWidget *parent = nullptr);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refreshLabels();

    AppSettings &m_settings;
    QCheckBox *m_launchAtLogin;
    QCheckBox *m_showMenuBarIcon;
    QLabel *m_microphone;
    QLabel *m_speech;
};
