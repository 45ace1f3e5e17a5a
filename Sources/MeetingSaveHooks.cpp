#include "MeetingSaveHooks.h"

#include "MeetingManager.h"
#include "MeetingPersister.h"
#include "MeetingSession.h"

#include <QCoreApplication>

MeetingSaveHooks::MeetingSaveHooks(MeetingManager &manager, ModelContext &context, QObject *parent)
    : QObject(parent)
    , m_manager(manager)
    , m_context(context)
    , m_wasRecording(manager.isRecording())
{
    connect(&manager, &MeetingManager::isRecordingChanged, this, &MeetingSaveHooks::onRecordingChanged);
    connect(&manager, &MeetingManager::currentTranscriptChanged, this, &MeetingSaveHooks::onTextChanged);
    connect(&manager, &MeetingManager::userNotesChanged, this, &MeetingSaveHooks::onTextChanged);
    connect(&manager, &MeetingManager::finalSummaryChanged, this, &MeetingSaveHooks::onTextChanged);
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &MeetingSaveHooks::saveAtQuit);
}

void MeetingSaveHooks::onRecordingChanged()
{
    const bool recording = m_manager.isRecording();
    if (m_wasRecording && !recording) {
        m_saveAfterRecording = true;
        schedule();
    }
    m_wasRecording = recording;
}

void MeetingSaveHooks::onTextChanged()
{
    m_sync = true;
    m_syncTarget = m_manager.currentMeeting();
    schedule();
}

void MeetingSaveHooks::schedule()
{
    if (m_scheduled)
        return;
    m_scheduled = true;
    QMetaObject::invokeMethod(this, &MeetingSaveHooks::runPending, Qt::QueuedConnection);
}

void MeetingSaveHooks::runPending()
{
    m_scheduled = false;
    const bool saveAfterRecording = std::exchange(m_saveAfterRecording, false);
    const bool sync = std::exchange(m_sync, false);
    MeetingSession *target = m_syncTarget.data();
    m_syncTarget.clear();
    if (saveAfterRecording) {
        MeetingPersister::saveOrCreate(m_manager, m_context); // syncs an open meeting too
        return;
    }
    if (sync && target && m_manager.currentMeeting() == target)
        MeetingPersister::syncLoadedMeeting(m_manager, m_context);
}

void MeetingSaveHooks::saveAtQuit()
{
    if (m_manager.isRecording())
        m_manager.stopRecording();
    m_saveAfterRecording = false;
    m_sync = false;
    MeetingPersister::saveOrCreate(m_manager, m_context);
}
