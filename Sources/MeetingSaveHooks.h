#pragma once

#include "Clock.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class MeetingManager;
class MeetingSession;
class ModelContext;

// The saves the main window asks for, kept for the whole run so that they do not depend on
// a window existing: after a recording ends the meeting is saved or created at once; every
// change of the transcript, notes or summary goes into the open record in memory at once
// and reaches the file with a coalesced write (at most one a second, a second after the
// last change and never more than five after the first unsaved one); when another meeting
// is opened the pending write runs at once; when the application quits a running recording
// is stopped, its last words are awaited (bounded) and everything unsaved is written.
//
// A failed write is kept as saveError (shown by the main window) and retried on the next
// change and on a timer until the store takes it. At quit, changes that still cannot be
// written are not dropped without the user's word: the quit question offers to try again,
// to write the unsaved meetings into a Markdown file, or to quit anyway.
//
// At start-up a crash backup restored by the manager becomes a stored meeting and is opened;
// the backup keys go only once that save has succeeded.
// When the crash backup cannot be written, a new meeting is stored at once instead.
class MeetingSaveHooks final : public QObject
{
    Q_OBJECT

public:
    enum class QuitChoice { retry, saveAsMarkdown, quitAnyway };
    // Asked at quit with the store's reason; without a display nobody can answer, and the
    // default then quits as before (the backup and the log keep what they can).
    using QuitQuestion = std::function<QuitChoice(const QString &error)>;
    // The Markdown file to write; empty when the user cancelled.
    using MarkdownFileChooser = std::function<QString()>;

    static constexpr std::chrono::milliseconds kWriteDelay{1000};
    static constexpr std::chrono::milliseconds kWriteMaxWait{5000};
    static constexpr std::chrono::milliseconds kRetryInterval{5000};
    // The longest a quit waits for the recognizer's last chunk of a running recording.
    static constexpr std::chrono::milliseconds kQuitWaitForLastWords{8000};

    // The manager, the context and the clock must outlive the hooks.
    MeetingSaveHooks(MeetingManager &manager, ModelContext &context, Clock &clock = Clock::system(),
                     QObject *parent = nullptr);
    ~MeetingSaveHooks() override;

    // Stops a running recording and writes everything at once; runs from
    // QCoreApplication::aboutToQuit.
    void saveAtQuit();
    // Stores a restored crash backup as a meeting and opens it. Runs by itself once the
    // event loop starts, after the windows exist.
    void recoverCrashBackup();

    // The store's reason for the last failed write, absent once everything is stored.
    std::optional<QString> saveError() const { return m_saveError; }

    void setQuitQuestion(QuitQuestion question) { m_quitQuestion = std::move(question); }
    void setMarkdownFileChooser(MarkdownFileChooser chooser) { m_chooseMarkdownFile = std::move(chooser); }

    // The meetings not yet stored as Markdown, each under its title.
    QString unsavedMarkdown() const;

    // True while a quit waits for the recognizer's last words.
    bool isWaitingForLastWords() const { return m_waitingForLastWords; }

Q_SIGNALS:
    void saveErrorChanged();
    void waitingForLastWordsChanged();

private:
    void onRecordingChanged();
    void onTextChanged();
    void scheduleWrite();
    void queueFlush();
    void writeNow();
    void onSaved();
    void onSaveFailed(const QString &error);
    bool writeMarkdownFile();
    static QuitChoice askWithDialog(const QString &error);
    static QString chooseFileWithDialog();

    MeetingManager &m_manager;
    ModelContext &m_context;
    Clock &m_clock;
    bool m_wasRecording = false;
    bool m_saveAfterRecording = false;
    bool m_flushQueued = false;
    bool m_writing = false;
    std::unique_ptr<Clock::Timer> m_writeTimer;
    std::optional<Clock::TimePoint> m_firstUnwrittenChange;
    std::unique_ptr<Clock::Timer> m_retryTimer;
    std::optional<QString> m_saveError;
    bool m_waitingForLastWords = false;
    QuitQuestion m_quitQuestion;
    MarkdownFileChooser m_chooseMarkdownFile;
};
