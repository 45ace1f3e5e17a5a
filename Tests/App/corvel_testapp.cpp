// The application entry over fake recording components, driven by environment variables:
//   CORVEL_TEST_GATE=<file>    wait until <file> exists before starting (starts made together)
//   CORVEL_TEST_RECORD=<text>  start a recording whose transcript is <text>
//   CORVEL_TEST_NOTE=<line>    with CORVEL_TEST_RECORD: type <line> and a line break into the
//                              notes editor while it records
//   CORVEL_TEST_CLOSE=1        close the main window once launched
//   CORVEL_TEST_FINISHING=1    the recognizer never finishes its last chunk after a stop
// It always prints "ready meetings=<stored count>" after launch, "activated" when another
// start asks it to come forward, "recording transcript=<text> notes=<notes>" once a
// recording holds the transcript and the note, and "dialog <title>|<text>|<detail>" for every
// message box it shows.
#include "CorvelMeetingApp.h"
#include "ManagerFixture.h"
#include "MeetingManager.h"
#include "ModelContainer.h"
#include "ModelContext.h"
#include "MainView.h"
#include "NelvoMarkdownEditor.h"
#include "NelvoTextView.h"
#include "NotesView.h"
#include "CorvelDesignKit/CorvelFloatingPanel.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QThread>
#include <QtTest>

#include <cstdio>
#include <memory>

namespace {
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
    return CorvelMeetingApp::run({recording, summary, exporter}, [&recording](CorvelMeetingApp &app) {
        const int stored = int(app.modelContainer().mainContext()->fetchAll().size());
        say(QStringLiteral("ready meetings=%1").arg(stored));

        MainView *window = app.mainWindow();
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
        if (qEnvironmentVariableIntValue("CORVEL_TEST_CLOSE") == 1) {
            window->show();
            QTimer::singleShot(0, window, [window] { window->close(); });
        }
    });
}
