#include "CorvelMeetingApp.h"

#include "CorvelApp.h"

#include "AppDelegate.h"
#include "AppIcon.h"
#include "AppIdentity.h"
#include "AppNotifications.h"
#include "AppSettings.h"
#include "Clock.h"
#include "Feedback/FeedbackSheet.h"
#include "FeedbackService.h"
#include "LLMService.h"
#include "MainView.h"
#include "Log.h"
#include "MeetingManager.h"
#include "MeetingPersister.h"
#include "MeetingSaveHooks.h"
#include "MeetingSession.h"
#include "MeetingSidebarView.h"
#include "MenuBarView.h"
#include "ModelContainer.h"
#include "ModelContext.h"
#include "NotesView.h"
#include "ParakeetService.h"
#include "SettingsView.h"
#include "SingleInstance.h"
#include "SummaryView.h"
#include "UnixSignalQuit.h"
#include "Updater.h"
#include "UserDefaults.h"
#include "VadEnhancedParakeetService.h"
#include "ViewParts.h"

#include <QApplication>
#include <QAction>
#include <QByteArrayView>
#include <QMessageBox>
#include <QScopeGuard>
#include <QSignalBlocker>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace {
// A dialog needs a screen someone looks at; offscreen and minimal platforms have none.
bool hasDisplay()
{
    const QString platform = QGuiApplication::platformName();
    return !platform.startsWith(QStringLiteral("offscreen")) && !platform.startsWith(QStringLiteral("minimal"));
}

// Tells a close the user made (the window manager's, spontaneous) from the closes Qt makes
// itself while any quit shuts the windows.
class PersonCloseWatcher final : public QObject
{
public:
    explicit PersonCloseWatcher(bool &closedByPerson, QObject *parent)
        : QObject(parent)
        , m_closedByPerson(closedByPerson)
    {
    }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Close)
            m_closedByPerson = event->spontaneous();
        return QObject::eventFilter(watched, event);
    }

private:
    bool &m_closedByPerson;
};
} // namespace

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
    connect(hooks, &MeetingSaveHooks::saveErrorChanged, window,
            [window, hooks] { window->setSaveError(hooks->saveError()); });
    connect(hooks, &MeetingSaveHooks::waitingForLastWordsChanged, window,
            [window, hooks] { window->setQuitWaitShown(hooks->isWaitingForLastWords()); });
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

    // The session manager asks us to save before the desktop session ends; the session
    // may still go on (the user can cancel the logout), so the recording keeps running.
    connect(qApp, &QGuiApplication::commitDataRequest, self, &CorvelMeetingApp::saveNow);

    // Only a quit a person asked for may wait for an answer to the quit question; signals,
    // the session's end and a lost display never do. The question needs a display.
    auto askedByPerson = [hooks] {
        if (hasDisplay())
            hooks->setQuitAskedByPerson();
    };
    connect(window->command(QStringLiteral("quit")), &QAction::triggered, self, askedByPerson);
    connect(self->m_tray->quitAction(), &QAction::triggered, self, askedByPerson);

    // Closing a window only hides it; whether the run ends then is the delegate's call.
    qApp->setQuitOnLastWindowClosed(false);
    window->installEventFilter(new PersonCloseWatcher(self->m_closedByPerson, self));
    connect(qApp, &QGuiApplication::lastWindowClosed, self, [self, askedByPerson] {
        if (self->m_delegate->shouldTerminateAfterLastWindowClosed()) {
            if (std::exchange(self->m_closedByPerson, false))
                askedByPerson();
            QCoreApplication::quit();
        }
    });
    return app;
}

void CorvelMeetingApp::showMainWindow(const QString &activationToken)
{
    MenuBarView::bringForward(m_mainWindow.get(), activationToken);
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

void CorvelMeetingApp::saveNow()
{
    MeetingPersister::saveOrCreate(*m_manager, *m_container->mainContext());
}

void CorvelMeetingApp::showUnreadableSettingsNotice(const QString &keptAs)
{
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Settings Not Read"),
                                QStringLiteral("The settings file could not be read, so the settings start afresh."),
                                QMessageBox::Ok, m_mainWindow.get());
    box->setTextFormat(Qt::PlainText);
    setPlainInformativeText(*box, QStringLiteral("The file was kept as %1.").arg(keptAs));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

namespace {
// The save when the run ends without returning from its event loop. Only the main thread
// saves; the thread that learns of a lost display first may be another (Qt's Wayland
// reader), and Qt ends the process from whichever thread as soon as its report returns.
// So every report waits until the main thread's save has finished.
enum class EndSave { none, handedOver, running, done };
std::mutex g_endMutex;
std::condition_variable g_endChanged;
CorvelMeetingApp *g_running = nullptr; // the running event loop's application object
EndSave g_endSave = EndSave::none;
QtMessageHandler g_previousHandler = nullptr;

// The longest another thread holds its report back for the main thread's save: the wait for
// the recognizers' last words, and the stores before and after it.
constexpr auto kHandedOverSaveBound = MeetingSaveHooks::kQuitWaitForLastWords + std::chrono::seconds(2);

enum class SaveMode { lostDisplay, atExit };

// Qt's Wayland objects take their queued calls, the display's own reading among them, from
// the posted events the save delivers for the recognizers' last words; read during the save,
// the broken connection would end the process inside it.
class WaylandCallsDropped final : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        return event->type() == QEvent::MetaCall
               && QByteArrayView(watched->metaObject()->className()).startsWith("QtWaylandClient::");
    }
};

void saveOnce(SaveMode mode)
{
    CorvelMeetingApp *app = nullptr;
    {
        const std::lock_guard lock(g_endMutex);
        if (!g_running || QThread::currentThread() != g_running->thread())
            return;
        app = std::exchange(g_running, nullptr);
        g_endSave = EndSave::running;
    }
    const auto finished = qScopeGuard([] {
        {
            const std::lock_guard lock(g_endMutex);
            g_endSave = EndSave::done;
        }
        g_endChanged.notify_all();
    });
    if (mode == SaveMode::lostDisplay) {
        WaylandCallsDropped dropped;
        qApp->installEventFilter(&dropped);
        app->saveAtLostDisplay();
        qApp->removeEventFilter(&dropped);
        Log::debug(QStringLiteral("Saved before the end"));
        // Qt ends the process once this report returns, on X11 through exit() and its handlers,
        // which destroy the engines' static state: no engine call may run under them. Qt's own
        // status for a lost display is 1. A quit under way when the display went keeps its
        // deadline: the engines get what its waits left, not a budget of their own.
        CorvelApp::endEngineWork(app->quitDeadline(), 1);
        return;
    }
    // Static objects made during the run are already gone by now: keep the views (and
    // their animations) from reacting to the save.
    const QSignalBlocker manager(&app->meetingManager());
    const QSignalBlocker context(app->modelContainer().mainContext());
    app->saveAtQuit();
}

// A lost display reported on a thread other than the main one: the save is handed to the main
// thread, which takes it from its event loop (or its own report comes first and saves), and
// this report waits for it, bounded, before returning to Qt.
void handOverSaveAndWait()
{
    std::unique_lock lock(g_endMutex);
    if (g_running && g_endSave == EndSave::none) {
        g_endSave = EndSave::handedOver;
        QMetaObject::invokeMethod(
            g_running, [] { saveOnce(SaveMode::lostDisplay); }, Qt::QueuedConnection);
    }
    if (g_endSave == EndSave::none)
        return; // no run under way
    g_endChanged.wait_for(lock, kHandedOverSaveBound, [] { return g_endSave == EndSave::done; });
}

// Qt ends the process when the display connection breaks (the X server or the Wayland
// compositor went away), with exit() or _exit() and without returning from the event loop.
// It says so first, while everything still lives: the save runs then, and runs no event
// loop, which would read the broken connection again and end the process inside it.
void watchForLostDisplay(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if ((type == QtWarningMsg || type == QtFatalMsg)
        && (message.startsWith(QStringLiteral("The X11 connection broke"))
            || message.startsWith(QStringLiteral("The Wayland connection")))) {
        Log::debug(QStringLiteral("Saving before the end: the display connection broke"));
        const QCoreApplication *application = QCoreApplication::instance();
        if (application && QThread::currentThread() == application->thread())
            saveOnce(SaveMode::lostDisplay);
        else
            handOverSaveAndWait();
    }
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

// Any other exit() during the run.
void saveAtExit()
{
    bool running = false;
    {
        const std::lock_guard lock(g_endMutex);
        running = g_running != nullptr;
    }
    if (running)
        Log::debug(QStringLiteral("Saving before the end: exit() during the run"));
    saveOnce(SaveMode::atExit);
}

} // namespace

void CorvelMeetingApp::saveAtQuit()
{
    // From the end of the process: nobody is there to answer.
    m_saveHooks->setQuitAskedByPerson(false);
    m_saveHooks->saveAtQuit();
}

void CorvelMeetingApp::saveAtLostDisplay()
{
    m_saveHooks->setQuitAskedByPerson(false);
    m_saveHooks->saveAtLostDisplay();
}

QDeadlineTimer CorvelMeetingApp::quitDeadline() const
{
    return m_saveHooks->quitDeadline();
}

void CorvelMeetingApp::quitFromSignal()
{
    if (m_saveHooks->isQuitting()) {
        Log::debug(QStringLiteral("A second request to end: the quit stops waiting"));
        m_saveHooks->hurryQuit();
        return;
    }
    m_saveHooks->setQuitAskedByPerson(false);
    QCoreApplication::quit();
}

int CorvelMeetingApp::run(Components components, const std::function<void(CorvelMeetingApp &)> &afterLaunch)
{
    QApplication::setApplicationName(AppIdentity::folderName());
    QApplication::setApplicationDisplayName(QStringLiteral("Corvel Meeting Notes"));
    QApplication::setApplicationVersion(QStringLiteral(CORVEL_APP_VERSION));
    QApplication::setDesktopFileName(AppIdentity::applicationId());
    QApplication::setWindowIcon(AppIcon::icon());

    // First, so a signal during start-up also ends in an orderly quit once the loop runs.
    UnixSignalQuit::install();
    // Before anything reads the store or the user defaults.
    SingleInstance instance;
    switch (instance.claim()) {
    case SingleInstance::Claim::first: break;
    case SingleInstance::Claim::handedOver: return EXIT_SUCCESS;
    case SingleInstance::Claim::noAnswer:
        std::fprintf(stderr, "Corvel Meeting Notes is already running but does not answer.\n");
        return EXIT_FAILURE;
    }
    // At once, so a start made while this one is still opening the store is answered soon.
    // Should it fail (it says why), this run goes on: a later start then reports that it got
    // no answer instead of leaving unseen.
    instance.listen();

    QString error;
    std::unique_ptr<CorvelMeetingApp> app = create(components, &error);
    if (!app) {
        const QString message = QStringLiteral("Could not create ModelContainer: ") + error;
        std::fprintf(stderr, "%s\n", qUtf8Printable(message));
        // Started from a launcher nobody sees the error output.
        if (hasDisplay()) {
            QMessageBox box(QMessageBox::Critical, QStringLiteral("Meeting Store Not Opened"),
                            QStringLiteral("Corvel Meeting Notes cannot start: its meeting store could not be opened."),
                            QMessageBox::Ok);
            box.setTextFormat(Qt::PlainText);
            setPlainInformativeText(box, QStringLiteral("%1\n\nThe file was left as it is: %2")
                                             .arg(message, ModelContainer::defaultStorePath()));
            // A quit asked by signal (a kill, the session ending) would end the application's
            // loop, which never runs here: it closes the dialog instead, and the run ends.
            UnixSignalQuit::setHandler([&box] { box.reject(); });
            auto plainSignalQuit = qScopeGuard([] { UnixSignalQuit::setHandler({}); });
            box.exec();
        }
        return EXIT_FAILURE;
    }
    UnixSignalQuit::setHandler([self = app.get()] { self->quitFromSignal(); });
    auto plainSignalQuit = qScopeGuard([] { UnixSignalQuit::setHandler({}); });
    connect(&instance, &SingleInstance::activationRequested, app.get(), [self = app.get()](const QString &token) {
        Log::debug(QStringLiteral("Another start asked for the main window"));
        self->showMainWindow(token);
    });

    app->showMainWindow();
    const QString settingsKeptAs = UserDefaults::standard().unreadableFileKeptAs();
    if (!settingsKeptAs.isEmpty())
        app->showUnreadableSettingsNotice(settingsKeptAs);
    app->m_delegate->didFinishLaunching();
    if (afterLaunch)
        afterLaunch(*app);

    static bool exitHookInstalled = false;
    if (!std::exchange(exitHookInstalled, true)) {
        std::atexit(saveAtExit);
        g_previousHandler = qInstallMessageHandler(watchForLostDisplay);
    }
    {
        const std::lock_guard lock(g_endMutex);
        g_running = app.get();
        g_endSave = EndSave::none;
    }
    const int status = QApplication::exec();
    {
        // The quit's own save has run; a save handed over and not taken is moot.
        const std::lock_guard lock(g_endMutex);
        g_running = nullptr;
        if (g_endSave == EndSave::handedOver)
            g_endSave = EndSave::done;
    }
    g_endChanged.notify_all();
    return status;
}
