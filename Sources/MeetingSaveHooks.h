#pragma once

#include "Clock.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class MeetingManager;
class QEventLoop;
class QMessageBox;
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
// change and on a timer until the store takes it. At a quit a person asked for, changes
// that still cannot be written are not dropped without the user's word: the quit question
// offers to try again, to write the unsaved meetings into a Markdown file, or to quit
// anyway. A quit nobody can answer (a signal, the session's end, a lost display) never
// waits for an answer: what the store refused goes into an emergency file (mode 0600, in
// the first application folder that takes it), and the next start stores it like a crash
// backup. A lost display runs no event loop at all (saveAtLostDisplay).
//
// At start-up a crash backup restored by the manager becomes stored meetings (the records
// it names, made again with their ids when gone, or a new one) and is opened; emergency
// files left by an earlier run are stored too. The backup keys and the files go only once
// that save has succeeded.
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
    // The emergency files' names: this prefix, the run's own tag, ".json".
    static inline const QString kEmergencyFilePrefix = QStringLiteral("unsaved-meetings-");

    // The manager, the context and the clock must outlive the hooks.
    MeetingSaveHooks(MeetingManager &manager, ModelContext &context, Clock &clock = Clock::system(),
                     QObject *parent = nullptr);
    ~MeetingSaveHooks() override;

    // Stops a running recording and writes everything at once; runs from
    // QCoreApplication::aboutToQuit. Asks the quit question only when the quit was marked
    // as a person's (setQuitAskedByPerson), otherwise writes what the store refused into
    // the emergency file. Called again while it runs (the display went away under its
    // dialog, and the process ends right after), it writes the emergency file and returns.
    void saveAtQuit();
    // The display connection broke: Qt ends the process as soon as this returns, and an event
    // loop run now would run the display's reader again, which ends the process inside it.
    // So nothing here runs one: a running recording is stopped, everything is stored (or
    // written into the emergency file) at once, and only then are the last words taken that
    // the recognizers, working off the GUI thread, deliver within the quit's wait bound; they
    // are stored too. Also from inside a quit's wait or question, which never resume.
    void saveAtLostDisplay();
    // The coming quit was asked for by a person who can answer its question: the menu,
    // Ctrl+Q, the tray's Quit or the window's close, on a display someone looks at.
    void setQuitAskedByPerson(bool asked = true) { m_quitAskedByPerson = asked; }
    // True while saveAtQuit runs.
    bool isQuitting() const { return m_quitting; }
    // A second request to end (another signal) while the quit waits: it stops waiting, tries
    // the store once more, writes the emergency file and returns.
    void hurryQuit();
    // The longest wait for the last words; kQuitWaitForLastWords unless a test shortens it.
    void setQuitWaitBound(std::chrono::milliseconds bound) { m_quitWaitBound = bound; }
    // The one deadline of the quit under way, the wait bound from its start: saveAtQuit's, or
    // saveAtLostDisplay's when no quit ran before it. Every wait of that quit ends by it, the
    // last words' on either road and the engines' after the save.
    QDeadlineTimer quitDeadline() const { return m_quitDeadline; }
    // Where emergency files are written (the first that takes one) and looked for.
    void setEmergencyFolders(QStringList folders) { m_emergencyFolders = std::move(folders); }
    static QStringList defaultEmergencyFolders();
    // The emergency file this run wrote last, empty when none or once it was stored.
    QString emergencyFile() const { return m_emergencyFile; }
    // Stores the meetings of emergency files left by an earlier run; runs by itself once
    // the event loop starts. Each file is removed once the store has them.
    void recoverEmergencyFiles();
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
    void askUntilSavedOrDismissed();
    bool writeEmergencyFile();
    void storeAll();
    bool takeLastWordsWithoutEventLoop();
    void removeStoredEmergencyFiles();
    QuitChoice askWithDialog(const QString &error);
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
    bool m_quitting = false;
    bool m_quitAskedByPerson = false;
    bool m_quitHurried = false;
    QPointer<QEventLoop> m_quitWait;
    QPointer<QMessageBox> m_quitDialog;
    std::chrono::milliseconds m_quitWaitBound = kQuitWaitForLastWords;
    QDeadlineTimer m_quitDeadline;
    QStringList m_emergencyFolders = defaultEmergencyFolders();
    QString m_emergencyFile;
    QStringList m_recoveredFiles; // read at start, removed once the store holds them
    QuitQuestion m_quitQuestion;
    MarkdownFileChooser m_chooseMarkdownFile;
};
