#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class AppDelegate;
class AppSettings;
class MainView;
class MeetingManager;
class MeetingSaveHooks;
class MenuBarView;
class ModelContainer;
class RecordingComponentFactory;
class SettingsView;
class SummaryExporterInterface;
class SummaryServiceInterface;

// The application entry: opens the meeting store, creates the one MeetingManager, takes the
// settings store and builds the three scenes. Everything it makes lives until it is
// destroyed at the end of the run; the save hooks with it, whatever the windows do.
class CorvelMeetingApp final : public QObject
{
    Q_OBJECT

public:
    // What the manager works with; must outlive the application object.
    struct Components
    {
        RecordingComponentFactory &recording;
        SummaryServiceInterface &summary;
        SummaryExporterInterface &exporter;
    };

    // Null, with *errorText set, when the store cannot be opened; no window exists then.
    static std::unique_ptr<CorvelMeetingApp> create(Components components, QString *errorText);
    ~CorvelMeetingApp() override;

    MeetingManager &meetingManager() const { return *m_manager; }
    ModelContainer &modelContainer() const { return *m_container; }
    MainView *mainWindow() const { return m_mainWindow.get(); }
    MenuBarView *menuBarExtra() const { return m_tray.get(); }
    SettingsView *settingsWindow() const { return m_settingsWindow.get(); }

    // activationToken: see MenuBarView::bringForward.
    void showMainWindow(const QString &activationToken = {});
    void showSettings();
    // Saves the meeting as it stands and lets a recording go on (the session manager's
    // request before the desktop session ends).
    void saveNow();
    // Stops a running recording and saves, asking nobody: the save when the process ends
    // without returning from its event loop.
    void saveAtQuit();
    // The same when the display connection broke, without running any event loop (Qt ends
    // the process right after).
    void saveAtLostDisplay();
    // The deadline of the quit under way (MeetingSaveHooks::quitDeadline): the engines' work
    // after a lost display's save ends by it too.
    QDeadlineTimer quitDeadline() const;
    // A signal asked the run to end: it quits, or ends the wait of a quit under way.
    void quitFromSignal();

    // The process entry shared by the executable and the test harness: single instance,
    // store, scenes, signals, event loop. afterLaunch (may be empty) runs once the scenes
    // exist, before the event loop. Returns the exit status. A store that cannot be opened
    // is reported on the error output and, where there is a display, in a dialog.
    static int run(Components components, const std::function<void(CorvelMeetingApp &)> &afterLaunch = {});

private:
    CorvelMeetingApp();
    void checkForUpdates();
    void showUnreadableSettingsNotice(const QString &keptAs);

    std::unique_ptr<MeetingManager> m_manager;
    AppSettings *m_settings = nullptr;
    std::unique_ptr<ModelContainer> m_container;
    std::unique_ptr<MeetingSaveHooks> m_saveHooks;
    std::unique_ptr<AppDelegate> m_delegate;
    std::unique_ptr<MainView> m_mainWindow;
    std::unique_ptr<MenuBarView> m_tray;
    std::unique_ptr<SettingsView> m_settingsWindow;
    bool m_closedByPerson = false; // the main window's last close came from the user
};
