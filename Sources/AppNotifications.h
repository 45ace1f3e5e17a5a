#pragma once

#include <QObject>

// The application-wide notifications (in place of the platform's notification center).
// Lives on the GUI thread for the whole run.
class AppNotifications final : public QObject
{
    Q_OBJECT

public:
    static AppNotifications &instance()
    {
        static AppNotifications notifications;
        return notifications;
    }

Q_SIGNALS:
    // "showFeedbackSheet": posted by the "Send Feedback…" command, with no payload.
    void showFeedbackSheet();
};
