#include "CorvelMeetingApp.h"

#include "AppDelegate.h"
#include "AppIdentity.h"
#include "AppNotifications.h"
#include "AppSettings.h"
#include "Clock.h"
#include "Feedback/FeedbackSheet.h"
#include "FeedbackService.h"
#include "LLMService.h"
#include "MainView.h"
#include "MeetingManager.h"
#include "MeetingSaveHooks.h"
#include "MeetingSession.h"
#include "MeetingSidebarView.h"
#include "MenuBarView.h"
#include "ModelContainer.h"
#include "NotesView.h"
#include "ParakeetService.h"
#include "SettingsView.h"
#include "SingleInstance.h"
#include "SummaryView.h"
#include "UnixSignalQuit.h"
#include "Updater.h"
#include "UserDefaults.h"
#include "VadEnhancedParakeetService.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>

CorvelMeetingApp::CorvelMeetingApp() = default;

CorvelMeetingApp::~CorvelMeetingApp()
{
    // Windows first: they hold references to the manager and the settings.
    m_settingsWindow.reset();
    m_tray.reset();
    m_mainWindow.reset();
    m_saveHooks.reset();
}

std::unique_ptr<CorvelMeetingApp> CorvelMeetingApp::create(Components components, QString *errorText)
{
    std::unique_ptr<CorvelMeetingApp> app(new CorvelMeetingApp());
    app->m_manager = std::make_unique<MeetingManager>(components.recording, components.summary, components.exporter,
                                                      UserDefaults::standard(), Clock::system());
    app->m_settings = &AppSettings::shared();
    app->m_container = ModelContainer::open(MeetingSession::schema(), ModelContainer::defaultStorePath(), errorText);
    if (!app->m_container)
        return nullptr;

    app->m_saveHooks = std::make_unique<MeetingSaveHooks>(*app->m_manager, *app->m_container->mainContext());
    app->m_delegate = std::make_unique<AppDelegate>(*app->m_settings, Updater::shared());

    // Building the main window is the first use of the two shared recognizer services.
    app->m_mainWindow = std::make_unique<MainView>(*app->m_manager, ParakeetService::shared(),
                                                   VadEnhancedParakeetService::shared(), UserDefaults::standard());
    MainView *window = app->m_mainWindow.get();
    MeetingSaveHooks *hooks = app->m_saveHooks.get();
    connect(hooks, &MeetingSaveHooks::saveErrorChanged, window, [window, hooks] { window->setSaveError(hooks->saveError()); });
    app->m_mainWindow->setSidebar(new MeetingSidebarView(*app->m_manager, *app->m_container->mainContext()));
    app->m_mainWindow->setNotesPanel(new NotesView(*app->m_manager));
    MeetingManager *manager = app->m_manager.get();
    app->m_mainWindow->setSummaryPaneFactory(
        [manager](QWidget *parent) { return new SummaryView(*manager, LLMService::shared(), parent); });
    app->m_mainWindow->setFeedbackSheetFactory([](QWidget *parentWindow) {
        return new FeedbackSheet(QStringLiteral("Main Window"), parentWindow, parentWindow);
    });
    app->m_tray = std::make_unique<MenuBarView>(*app->m_manager, *app->m_container->mainContext());
    app->m_settingsWindow = std::make_unique<SettingsView>(*app->m_settings, UserDefaults::standard(),
                                                           app->m_mainWindow.get());
    CorvelMeetingApp *self = app.get();
    connect(self->m_mainWindow.get(), &MainView::checkForUpdatesRequested, self, &CorvelMeetingApp::checkForUpdates);
    connect(self->m_mainWindow.get(), &MainView::settingsRequested, self, &CorvelMeetingApp::showSettings);
    connect(self->m_settingsWindow.get(), &SettingsView::appearanceChanged, self->m_mainWindow.get(),
            &MainView::reloadAppearance);
    connect(self->m_mainWindow.get(), &MainView::sendFeedbackRequested, &AppNotifications::instance(),
            &AppNotifications::showFeedbackSheet);
    connect(&AppNotifications::instance(), &AppNotifications::showFeedbackSheet, self->m_mainWindow.get(),
            &MainView::presentFeedbackSheet);
    // The feedback diagnostics report the settings store's access states.
    AppSettings *settings = app->m_settings;
    FeedbackService::setAccessStateReader([settings] {
        return FeedbackService::AccessStates{settings->microphonePermission() == AudioCaptureAuthorization::authorized,
                                             settings->speechPermission() == SpeechAuthorization::authorized};
    });
    connect(&Updater::shared(), &Updater::checkFinished, self, [self](const QString &message) {
        QMessageBox box(QMessageBox::Information, QStringLiteral("Check for Updates"), message, QMessageBox::Ok,
                        self->m_mainWindow.get());
        box.setTextFormat(Qt::PlainText);
        box.exec();
    });

    // Closing a window only hides it; whether the run ends then is the delegate's call.
    qApp->setQuitOnLastWindowClosed(false);
    connect(qApp, &QGuiApplication::lastWindowClosed, self, [self] {
        if (self->m_delegate->shouldTerminateAfterLastWindowClosed())
            QCoreApplication::quit();
    });
    return app;
}

void CorvelMeetingApp::showMainWindow()
{
    m_mainWindow->show();
    m_mainWindow->raise();
    m_mainWindow->activateWindow();
}

void CorvelMeetingApp::showSettings()
{
    m_settingsWindow->show();
    m_settingsWindow->raise();
    m_settingsWindow->activateWindow();
}

void CorvelMeetingApp::checkForUpdates()
{
    Updater::shared().checkForUpdates();
}

int CorvelMeetingApp::run(Components components, const std::function<void(CorvelMeetingApp &)> &afterLaunch)
{
    QApplication::setApplicationName(AppIdentity::folderName());
    QApplication::setApplicationDisplayName(QStringLiteral("Corvel Meeting Notes"));
    QApplication::setApplicationVersion(QStringLiteral(CORVEL_APP_VERSION));
    QApplication::setDesktopFileName(AppIdentity::applicationId());

    // First, so a signal during start-up also ends in an orderly quit once the loop runs.
    UnixSignalQuit::install();
    SingleInstance instance;
    if (instance.activateRunningInstance())
        return EXIT_SUCCESS;

    QString error;
    std::unique_ptr<CorvelMeetingApp> app = create(components, &error);
    if (!app) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(QStringLiteral("Could not create ModelContainer: ") + error));
        return EXIT_FAILURE;
    }
    instance.listen();
    connect(&instance, &SingleInstance::activationRequested, app.get(), &CorvelMeetingApp::showMainWindow);

    app->showMainWindow();
    app->m_delegate->didFinishLaunching();
    if (afterLaunch)
        afterLaunch(*app);
    return QApplication::exec();
}
