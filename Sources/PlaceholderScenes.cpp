/*
 * Builds a window with one centred label that follows the manager's recording state, and a menu
 * bar. Updates and settings are passed on as signals for the owner to handle, quitting goes to the
 * application, and feedback goes to the shared AppNotifications object.
 */
#include "PlaceholderScenes.h"

#include "AppNotifications.h"
#include "MeetingManager.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>

namespace {
const QString kAppTitle = QStringLiteral("Corvel Meeting Notes");
} // namespace

PlaceholderMainWindow::PlaceholderMainWindow(MeetingManager &manager, QWidget *parent)
    : QMainWindow(parent)
{
    setWindowTitle(kAppTitle);
    resize(1100, 650);
    auto *label = new QLabel(this);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    auto showState = [label, &manager] {
        label->setText(manager.isRecording() ? QStringLiteral("Recording…") : kAppTitle);
    };
    // The label is the connection's context, so the lambda is disconnected when the label is
    // destroyed. The manager is held by reference and has to outlive the signal connection. The
    // direct call below sets the first text, since the signal only tells of later changes.
    connect(&manager, &MeetingManager::isRecordingChanged, label, showState);
    showState();
    setCentralWidget(label);

    QMenu *appMenu = menuBar()->addMenu(kAppTitle);
    appMenu->addAction(QStringLiteral("Check for Updates…"), this, &PlaceholderMainWindow::checkForUpdatesRequested);
    appMenu->addAction(QStringLiteral("Settings…"), QKeySequence::Preferences, this,
                       &PlaceholderMainWindow::settingsRequested);
    appMenu->addSeparator();
    appMenu->addAction(QStringLiteral("Quit"), QKeySequence::Quit, qApp, &QCoreApplication::quit);

    QMenu *help = menuBar()->addMenu(QStringLiteral("Help"));
    QAction *feedback = help->addAction(QStringLiteral("Send Feedback…"));
    // The object name lets other code find this action without relying on its visible text.
    feedback->setObjectName(QStringLiteral("sendFeedbackAction"));
    feedback->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Question));
    connect(feedback, &QAction::triggered, &AppNotifications::instance(), &AppNotifications::showFeedbackSheet);
}
