#pragma once

#include <QHashFunctions>
#include <QWidget>

class CorvelStatusDot;
class MeetingManager;
class ParakeetService;
class QLabel;
class VadEnhancedParakeetService;

// The optional floating panels of the main window's right column. The window keeps the
// open ones as a set that is never stored.
enum class MeetingPanel { status };

inline QString rawValue(MeetingPanel)
{
    return QStringLiteral("status");
}
inline size_t qHash(MeetingPanel panel, size_t seed = 0)
{
    return ::qHash(int(panel), seed);
}

// The Status panel's read-only table: recording state, source, engine, the engine's model
// state and its current message. It changes nothing.
class MeetingStatusPanelContent : public QWidget
{
    Q_OBJECT

public:
    MeetingStatusPanelContent(MeetingManager &meetingManager, ParakeetService &parakeetService,
                              VadEnhancedParakeetService &vadParakeetService, QWidget *parent = nullptr);

    QString recordingText() const;
    QColor recordingDotColor() const;
    bool recordingDotGlows() const;
    QString sourceText() const;
    QString engineText() const;
    QString modelText() const;
    QColor modelDotColor() const;
    // Empty while no message line shows.
    QString messageText() const;
    bool isMessageShown() const;

    // Reads everything again; the panel has no timer of its own.
    void refresh();

private:
    MeetingManager &m_manager;
    ParakeetService &m_parakeet;
    VadEnhancedParakeetService &m_vad;
    CorvelStatusDot *m_recordingDot;
    QLabel *m_recording;
    QLabel *m_source;
    QLabel *m_engine;
    CorvelStatusDot *m_modelDot;
    QLabel *m_model;
    QLabel *m_message;
};
