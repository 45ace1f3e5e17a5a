#pragma once

#include <QObject>
#include <QPointer>

class MeetingManager;
class MeetingSession;
class ModelContext;

// The saves the main window asks for, kept for the whole run so that they do not depend on
// a window existing: after a recording ends the meeting is saved or created; after the
// transcript, notes or summary change the open meeting is synced; when the application
// quits a running recording is stopped and the meeting saved.
//
// The reactions run queued, after the manager's operation has finished, and a burst of
// changes in one event-loop turn gives one save. A sync writes only into the meeting that
// was open at the latest change: when another meeting has been opened meanwhile (or the
// manager was reset for a new one), the pending sync is dropped rather than writing one
// meeting's texts into another.
class MeetingSaveHooks final : public QObject
{
    Q_OBJECT

public:
    // The manager and the context must outlive the hooks.
    MeetingSaveHooks(MeetingManager &manager, ModelContext &context, QObject *parent = nullptr);

    // Stops a running recording and saves at once; runs from QCoreApplication::aboutToQuit.
    void saveAtQuit();

private:
    void onRecordingChanged();
    void onTextChanged();
    void schedule();
    void runPending();

    MeetingManager &m_manager;
    ModelContext &m_context;
    bool m_wasRecording = false;
    bool m_scheduled = false;
    bool m_saveAfterRecording = false;
    bool m_sync = false;
    QPointer<MeetingSession> m_syncTarget;
};
