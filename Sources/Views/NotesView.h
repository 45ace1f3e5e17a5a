#pragma once

#include "Clock.h"

#include <QString>
#include <QWidget>

class CorvelStatusDot;
class CorvelSymbolButton;
class MeetingManager;
class NelvoMarkdownEditor;
class QLabel;

// The content of the main window's "Notes" panel: the Markdown editor bound two-way to the
// manager's notes, a placeholder with Markdown hints while the notes are empty, and a
// footer with the word count, the saving or recording state and the clear button. It keeps
// no data: every edit goes straight into MeetingManager::userNotes.
//
// The footer's recording clock is read whenever the panel updates for another reason (an
// edit, the recording or pause state changing); it runs no timer of its own.
class NotesView : public QWidget
{
    Q_OBJECT

public:
    explicit NotesView(MeetingManager &meetingManager, QWidget *parent = nullptr);
    // The clock runs the editor's styling delay; it must outlive the view.
    NotesView(MeetingManager &meetingManager, Clock &clock, QWidget *parent = nullptr);

    // Pieces at the space character (U+0020) only, empty ones not counted.
    static int wordCount(QStringView notes);

    NelvoMarkdownEditor *editor() const { return m_editor; }
    QWidget *placeholder() const { return m_placeholder; }
    QLabel *wordCountLabel() const { return m_wordCount; }
    // "Auto-saves", or "@ " and the recording clock while recording.
    QLabel *stateLabel() const { return m_state; }
    CorvelStatusDot *recordingDot() const { return m_recordingDot; }
    CorvelSymbolButton *clearButton() const { return m_clearButton; }

private:
    void notesChanged();
    void refreshFooter();

    MeetingManager &m_manager;
    NelvoMarkdownEditor *m_editor = nullptr;
    QWidget *m_placeholder = nullptr;
    QLabel *m_wordCount = nullptr;
    QLabel *m_state = nullptr;
    CorvelStatusDot *m_recordingDot = nullptr;
    CorvelSymbolButton *m_clearButton = nullptr;
};
