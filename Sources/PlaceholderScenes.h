#pragma once

// The smallest real main window that lets the application run until the main view replaces it.

#include <QMainWindow>
#include <QWidget>

class MeetingManager;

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
