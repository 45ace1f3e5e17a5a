#include "MenuBarView.h"

#include "AppIcon.h"
#include "CorvelDesignKit/CorvelDesignKit.h"
#include "DurationFormat.h"
#include "MeetingManager.h"
#include "MeetingPersister.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QWidget>

namespace {

QIcon dotIcon(const QColor &color)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(4, 4, 8, 8));
    return QIcon(pixmap);
}

QIcon symbol(const char *name, const char *themeFallback)
{
    if (!CorvelSymbols::text(QString::fromLatin1(name)).isEmpty())
        return CorvelSymbols::icon(QString::fromLatin1(name), 16, Color::primary());
    return QIcon::fromTheme(QString::fromLatin1(themeFallback));
}

} // namespace

MenuBarView::MenuBarView(MeetingManager &manager, ModelContext &context, QObject *parent)
    : QObject(parent)
    , m_manager(manager)
    , m_context(context)
    , m_menu(new QMenu())
{
    m_menu->setObjectName(QStringLiteral("menuBarExtraMenu"));
    m_menu->setMinimumWidth(240);
    m_status = m_menu->addAction(QString());
    m_status->setEnabled(false);
    m_menu->addSeparator();
    // The hints are text only: no key equivalent is attached to the entries.
    m_startStop = m_menu->addAction(QString(), this, &MenuBarView::startOrStop);
    m_pauseResume = m_menu->addAction(QString(), this, &MenuBarView::pauseOrResume);
    m_menu->addSeparator();
    m_openWindow = m_menu->addAction(symbol("macwindow", "window-new"), QStringLiteral("Open Window"), this,
                                     &MenuBarView::showMainWindow);
    m_quit = m_menu->addAction(symbol("power", "application-exit"), QStringLiteral("Quit\tCtrl+Q"), qApp,
                               &QCoreApplication::quit);

    connect(&m_manager, &MeetingManager::isRecordingChanged, this, &MenuBarView::refresh);
    connect(&m_manager, &MeetingManager::isPausedChanged, this, &MenuBarView::refresh);
    connect(&m_manager, &MeetingManager::recordingClockChanged, this, &MenuBarView::refresh);
    // The clock is read whenever the menu opens; no timer runs it while open.
    connect(m_menu, &QMenu::aboutToShow, this, &MenuBarView::refresh);
    // The hint beside Start/Stop names Ctrl+R: while the menu is open the chord starts or
    // stops, as the entry says (the window's own Ctrl+R follows its record button).
    m_menu->installEventFilter(this);
    refresh();

    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        m_tray = new QSystemTrayIcon(AppIcon::icon(), this);
        m_tray->setToolTip(kTitle);
        m_tray->setContextMenu(m_menu);
        connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger)
                m_menu->popup(QCursor::pos());
        });
        m_tray->show();
    }
}

MenuBarView::~MenuBarView()
{
    delete m_tray;
    delete m_menu;
}

bool MenuBarView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_menu && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_R && (key->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier) {
            m_menu->close();
            startOrStop();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void MenuBarView::refresh()
{
    const bool recording = m_manager.isRecording();
    const bool paused = m_manager.isPaused();
    m_status->setIcon(dotIcon(recording ? Color::red() : Color::green()));
    m_status->setText(recording ? QStringLiteral("Recording...\t")
                                      + DurationFormat::clock(m_manager.currentRecordingDuration())
                                : QStringLiteral("Ready"));
    m_startStop->setIcon(symbol(recording ? "stop.fill" : "record.circle", "media-record"));
    m_startStop->setText(recording ? QStringLiteral("Stop Recording\tCtrl+R")
                                   : QStringLiteral("Start Recording\tCtrl+R"));
    m_pauseResume->setVisible(recording);
    m_pauseResume->setIcon(
        symbol(paused ? "play.fill" : "pause.fill", paused ? "media-playback-start" : "media-playback-pause"));
    m_pauseResume->setText(paused ? QStringLiteral("Resume") : QStringLiteral("Pause"));
}

void MenuBarView::startOrStop()
{
    if (m_manager.isRecording()) {
        m_manager.stopRecording();
        return;
    }
    // Store what is open or typed first: the reset would otherwise drop unsaved notes and
    // their crash backup.
    MeetingPersister::saveOrCreate(m_manager, m_context);
    m_manager.resetForNewMeeting();
    m_manager.startRecording();
    showMainWindow();
}

void MenuBarView::pauseOrResume()
{
    if (m_manager.isPaused())
        m_manager.resumeRecording();
    else
        m_manager.pauseRecording();
}

void MenuBarView::showMainWindow()
{
    for (QWidget *window : QApplication::topLevelWidgets()) {
        // Menus, dialogs, tool tips and tool windows are no candidates.
        if (window->windowType() != Qt::Window)
            continue;
        const QString title = window->windowTitle();
        if (!title.isEmpty() && title != kTitle)
            continue;
        bringForward(window);
        return;
    }
}

void MenuBarView::bringForward(QWidget *window, const QString &activationToken)
{
    if (!QGuiApplication::platformName().startsWith(QStringLiteral("wayland"))) {
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
        window->show();
        window->raise();
        window->activateWindow();
        return;
    }
    // Wayland lets no client un-minimise or raise its own window, nor tells it that the
    // window was minimised; a window shown anew is a new toplevel, which the compositor
    // maps in front. Only the window in front already is left as it is.
    if (window->isVisible() && !window->isActiveWindow())
        window->hide();
    // Qt hands the compositor the token it finds here when the window asks to be activated
    // (xdg-activation); where the compositor has no such protocol it stays unread, and must
    // not reach the programs this one starts.
    if (!activationToken.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->activateWindow();
    qunsetenv("XDG_ACTIVATION_TOKEN");
}
