#pragma once

#include <QObject>
#include <QPointer>

class MeetingManager;
class ModelContext;
class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

// The menu-bar extra on Linux: a tray icon "Corvel Meeting Notes" whose menu tells whether a
// recording runs and for how long, and starts, stops, pauses and resumes it, brings the main
// window forward and quits. The menu is a QMenu of plain actions (desktop trays export
// only those), built whether or not a tray exists; without one the application works from
// its window.
//
// Lives for the whole run on the GUI thread. It drives only the manager; saving stays with
// the main window's hooks, except that Start stores the current meeting before it clears
// it for the new recording, as the sidebar's "New Meeting" does.
class MenuBarView final : public QObject
{
    Q_OBJECT

public:
    static inline const QString kTitle = QStringLiteral("Corvel Meeting Notes");

    // The manager and the context must outlive the view.
    MenuBarView(MeetingManager &manager, ModelContext &context, QObject *parent = nullptr);
    ~MenuBarView() override;

    QMenu *menu() const { return m_menu; }
    // Null where the desktop offers no tray.
    QSystemTrayIcon *trayIcon() const { return m_tray; }

    // The menu's entries, in their order.
    QAction *statusAction() const { return m_status; }
    QAction *startStopAction() const { return m_startStop; }
    QAction *pauseResumeAction() const { return m_pauseResume; }
    QAction *openWindowAction() const { return m_openWindow; }
    QAction *quitAction() const { return m_quit; }

    // Activates the application and brings forward the first top-level window titled
    // kTitle or untitled; opens nothing when there is none.
    static void showMainWindow();
    // Shows the window, out of the minimised state too, and in front. activationToken is
    // one a launcher handed to a later start (XDG_ACTIVATION_TOKEN), or empty.
    static void bringForward(QWidget *window, const QString &activationToken = {});

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refresh();
    void startOrStop();
    void pauseOrResume();

    MeetingManager &m_manager;
    ModelContext &m_context;
    QMenu *m_menu;
    QSystemTrayIcon *m_tray = nullptr;
    QAction *m_status;
    QAction *m_startStop;
    QAction *m_pauseResume;
    QAction *m_openWindow;
    QAction *m_quit;
};
