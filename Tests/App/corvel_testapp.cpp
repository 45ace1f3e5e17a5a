// The application entry over fake recording components, driven by environment variables:
//   CORVEL_TEST_GATE=<file>    wait until <file> exists before starting (starts made together)
//   CORVEL_TEST_RECORD=<text>  start a recording whose transcript is <text>
//   CORVEL_TEST_NOTE=<line>    with CORVEL_TEST_RECORD: type <line> and a line break into the
//                              notes editor while it records
//   CORVEL_TEST_CLOSE=1        close the main window once launched
//   CORVEL_TEST_SHOWN=1        leave the main window shown once launched, and take commands
//                              on the standard input, one a line: "minimise" (the window's
//                              own minimise control), "open window" (the tray menu's entry);
//                              each answered "done <command>"
//   CORVEL_TEST_FINISHING=1    the recognizer never finishes its last chunk after a stop
//   CORVEL_TEST_OPEN_NOTE=<line> open the first stored meeting and type <line> and a line
//                              break into its notes; with several lines split by "|", open
//                              the stored meetings in turn and type each into the next one
//   CORVEL_TEST_DELETE_REFUSED=1 once the store has refused a save and the crash backup has
//                              taken it, let the store take writes again (drop the triggers
//                              of StoreFixture's refuseWrites) and delete the open meeting
//                              through the sidebar's delete alert, before any retry; prints
//                              "deleted backups=<entries before> open=<1 when one is open>"
//   CORVEL_TEST_ENGINE_CALL_MS=<ms> a call into an engine (as a model load) that takes <ms>
//                              starts on an engine worker at launch; still under way when the
//                              static destructors run, it aborts the process, as the real
//                              engines crash when their static state goes under a call
// It always prints "ready meetings=<stored count>" after launch, "started" once its event loop
// has run what the start queued (the recoveries of a crash backup), "activated" when another
// start asks it to come forward, "recording transcript=<text> notes=<notes>" once a
// recording holds the transcript and the note, and "dialog <title>|<text>|<detail>" for every
// message box it shows.
#include "CorvelApp.h"
#include "CorvelMeetingApp.h"
#include "ManagerFixture.h"
#include "MeetingManager.h"
#include "MeetingSession.h"
#include "MeetingSidebarView.h"
#include "ModelContainer.h"
#include "ModelContext.h"
#include "MainView.h"
#include "NelvoMarkdownEditor.h"
#include "NelvoTextView.h"
#include "NotesView.h"
#include "MenuBarView.h"
#include "SerialWorker.h"
#include "StoreFixture.h"
#include "CorvelDesignKit/CorvelFloatingPanel.h"
#include "CorvelDesignKit/CorvelTrafficLights.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <unistd.h>

namespace {
// The stand-in engine's static state, destroyed with the other statics after main.
std::atomic_int engineCalls{0};
struct EngineState
{
    ~EngineState()
    {
        if (engineCalls.load() > 0) {
            std::fputs("An engine call runs while the static destructors do\n", stderr);
            std::abort();
        }
    }
} engineState;

void startEngineCall(int milliseconds)
{
    static SerialWorker *worker = new SerialWorker(QStringLiteral("Test engine"));
    ++engineCalls;
    worker->post([milliseconds] {
        QThread::msleep(milliseconds);
        --engineCalls;
    });
}

void say(const QString &line)
{
    std::printf("%s\n", qUtf8Printable(line));
    std::fflush(stdout);
}

class ShowWatcher final : public QObject
{
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show)
            say(QStringLiteral("activated"));
        return QObject::eventFilter(watched, event);
    }
};

class DialogWatcher final : public QObject
{
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *box = qobject_cast<QMessageBox *>(watched);
        if (box && event->type() == QEvent::Show)
            say(QStringLiteral("dialog %1|%2|%3").arg(box->windowTitle(), box->text(), box->informativeText())
                    .replace(u'\n', u' '));
        return QObject::eventFilter(watched, event);
    }
};

void typeLine(QWidget *target, const QString &line)
{
    QTest::keyClicks(target, line);
    QTest::keyClick(target, Qt::Key_Return);
}
// Opens the meetings in turn and types one line into each, the next meeting opened once
// the line before has reached the one before.
class NoteTypist final : public QObject
{
public:
    NoteTypist(MeetingManager &manager, NotesView &notes, QList<MeetingSession *> meetings, QStringList lines,
               QObject *parent)
        : QObject(parent)
        , m_manager(manager)
        , m_notes(notes)
        , m_meetings(std::move(meetings))
        , m_lines(std::move(lines))
    {
    }
    void next()
    {
        if (m_done >= m_lines.size() || m_done >= m_meetings.size())
            return;
        m_manager.loadMeeting(m_meetings.at(m_done));
        QTimer::singleShot(0, this, [this] {
            typeLine(m_notes.editor()->textView(), m_lines.at(m_done++));
            QTimer::singleShot(0, this, [this] { next(); });
        });
    }

private:
    MeetingManager &m_manager;
    NotesView &m_notes;
    const QList<MeetingSession *> m_meetings;
    const QStringList m_lines;
    qsizetype m_done = 0;
};

// Reads the commands of CORVEL_TEST_SHOWN from the standard input.
void takeCommands(CorvelMeetingApp &app)
{
    auto *input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, app.mainWindow());
    auto pending = std::make_shared<QByteArray>();
    QObject::connect(input, &QSocketNotifier::activated, input, [&app, input, pending] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            input->setEnabled(false);
            return;
        }
        pending->append(buffer, got);
        qsizetype end;
        while ((end = pending->indexOf('\n')) >= 0) {
            const QString command = QString::fromUtf8(pending->left(end)).trimmed();
            pending->remove(0, end + 1);
            if (command == QStringLiteral("minimise"))
                app.mainWindow()->findChild<CorvelTrafficLights *>()->minimizeButton()->click();
            else if (command == QStringLiteral("open window"))
                app.menuBarExtra()->openWindowAction()->trigger();
            else
                continue;
            say(QStringLiteral("done ") + command);
        }
    });
}
} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    application.installEventFilter(new DialogWatcher(&application));
    const QString gate = qEnvironmentVariable("CORVEL_TEST_GATE");
    while (!gate.isEmpty() && !QFileInfo::exists(gate))
        QThread::msleep(2);

    FakeFactory recording;
    FakeSummaryService summary;
    FakeExporter exporter;
    return CorvelApp::runProcess({recording, summary, exporter}, [&recording](CorvelMeetingApp &app) {
        const int stored = int(app.modelContainer().mainContext()->fetchAll().size());
        say(QStringLiteral("ready meetings=%1").arg(stored));
        QTimer::singleShot(0, [] { say(QStringLiteral("started")); });
        if (const int callMs = qEnvironmentVariableIntValue("CORVEL_TEST_ENGINE_CALL_MS"); callMs > 0)
            startEngineCall(callMs);

        MainView *window = app.mainWindow();
        if (qEnvironmentVariableIntValue("CORVEL_TEST_SHOWN") == 1)
            takeCommands(app);
        else
            window->hide();
        window->installEventFilter(new ShowWatcher(window));

        const QString text = qEnvironmentVariable("CORVEL_TEST_RECORD");
        if (!text.isEmpty()) {
            MeetingManager &manager = app.meetingManager();
            const QString note = qEnvironmentVariable("CORVEL_TEST_NOTE");
            // Reports once, when the manager holds both (the transcript arrives queued).
            auto reported = std::make_shared<bool>(false);
            auto report = [&manager, text, note, reported] {
                if (*reported || !manager.currentTranscript().contains(text) || !manager.userNotes().contains(note))
                    return;
                *reported = true;
                say(manager.isRecording() ? QStringLiteral("recording transcript=%1 notes=%2")
                                                .arg(manager.currentTranscript(), manager.userNotes())
                                                .replace(u'\n', u' ')
                                          : QStringLiteral("not recording"));
            };
            QObject::connect(&manager, &MeetingManager::currentTranscriptChanged, &manager, report);
            QObject::connect(&manager, &MeetingManager::userNotesChanged, &manager, report);
            recording.parakeet.finishing = qEnvironmentVariableIntValue("CORVEL_TEST_FINISHING") == 1;
            manager.setSelectedEngine(TranscriptionEngine::parakeetV3);
            manager.setAudioSource(AudioSource::microphone);
            manager.startRecording();
            auto *notes = qobject_cast<NotesView *>(window->notesPanel()->content());
            QTimer::singleShot(0, &manager, [&recording, notes, text, note] {
                recording.parakeet.deliver(TranscriptSegment::make(text, true));
                if (!note.isEmpty() && notes)
                    typeLine(notes->editor()->textView(), note);
            });
        }
        const QStringList openNotes = qEnvironmentVariable("CORVEL_TEST_OPEN_NOTE").split(u'|', Qt::SkipEmptyParts);
        const auto meetings = app.modelContainer().mainContext()->fetch<MeetingSession>();
        if (auto *notes = qobject_cast<NotesView *>(window->notesPanel()->content()))
            (new NoteTypist(app.meetingManager(), *notes, meetings, openNotes, window))->next();
        if (qEnvironmentVariableIntValue("CORVEL_TEST_DELETE_REFUSED") == 1) {
            ModelContext *context = app.modelContainer().mainContext();
            MeetingManager &manager = app.meetingManager();
            const QString storePath = app.modelContainer().filePath();
            auto *sidebar = window->findChild<MeetingSidebarView *>();
            auto done = std::make_shared<bool>(false);
            // Queued: the refused save has written the crash backup by then, and all of it runs
            // before the retry's timer can.
            QObject::connect(
                context, &ModelContext::saveFailed, window,
                [&manager, storePath, sidebar, done] {
                    MeetingSession *open = manager.currentMeeting();
                    if (*done || !open || !sidebar || !allowWrites(storePath))
                        return;
                    *done = true;
                    const qsizetype backups = manager.recordBackups().size();
                    sidebar->requestDelete(open);
                    QMessageBox *alert = sidebar->deleteConfirmation();
                    for (QAbstractButton *button : alert ? alert->buttons() : QList<QAbstractButton *>()) {
                        if (button->text() == QStringLiteral("Delete"))
                            button->click();
                    }
                    say(QStringLiteral("deleted backups=%1 open=%2").arg(backups).arg(manager.currentMeeting() ? 1 : 0));
                },
                Qt::QueuedConnection);
        }
        if (qEnvironmentVariableIntValue("CORVEL_TEST_CLOSE") == 1) {
            window->show();
            QTimer::singleShot(0, window, [window] { window->close(); });
        }
    });
}
