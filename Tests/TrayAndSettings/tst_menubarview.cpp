#include "ManagerFixture.h"
#include "MeetingPersister.h"
#include "MeetingSession.h"
#include "MenuBarView.h"
#include "ModelContainer.h"
#include "ModelContext.h"
#include "TestEnvironment.h"

#include "CorvelDesignKit/CorvelDesignKit.h"

#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QtTest>

namespace {

// The real manager over fake recording components, a store file of its own and the view.
struct TrayFixture
{
    TrayFixture()
        : storePath(QDir(qEnvironmentVariable("HOME")).filePath(QUuid::createUuid().toString(QUuid::Id128) + ".store"))
    {
        QString error;
        container = ModelContainer::open(MeetingSession::schema(), storePath, &error);
        Q_ASSERT(container);
        core.manager->setSelectedEngine(TranscriptionEngine::parakeetV3);
        core.manager->setAudioSource(AudioSource::microphone);
        view = std::make_unique<MenuBarView>(*core.manager, *container->mainContext());
    }

    MeetingManager &manager() { return *core.manager; }
    ModelContext &context() { return *container->mainContext(); }

    // The texts of the entries the menu shows, separators left out.
    QStringList visibleEntries() const
    {
        Q_EMIT view->menu()->aboutToShow();
        QStringList texts;
        for (QAction *action : view->menu()->actions()) {
            if (action->isVisible() && !action->isSeparator())
                texts.append(action->text());
        }
        return texts;
    }

    // The records as another process would read them from the file.
    QList<QPair<QString, QString>> storedTitlesAndNotes() const
    {
        QString error;
        auto reader = ModelContainer::open(MeetingSession::schema(), storePath, &error);
        QList<QPair<QString, QString>> result;
        for (MeetingSession *meeting : reader->mainContext()->fetch<MeetingSession>())
            result.append({meeting->title(), meeting->userNotes()});
        return result;
    }

    QString storePath;
    ManagerFixture core{QStringLiteral("tray-defaults.json")};
    std::unique_ptr<ModelContainer> container;
    std::unique_ptr<MenuBarView> view;
};

QColor dotColor(const QAction *action)
{
    const QImage image = action->icon().pixmap(16, 16).toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

} // namespace

class TestMenuBarView : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup()
    {
        for (QWidget *window : QApplication::topLevelWidgets()) {
            if (window->windowType() == Qt::Window || window->windowType() == Qt::Dialog)
                delete window;
        }
    }

    void notRecording()
    {
        TrayFixture f;
        QCOMPARE(f.visibleEntries(), QStringList({"Ready", "Start Recording\tCtrl+R", "Open Window", "Quit\tCtrl+Q"}));
        QCOMPARE(dotColor(f.view->statusAction()).rgb(), Color::green().rgb());
        QVERIFY(!f.view->statusAction()->isEnabled());
        // Hints are text only.
        for (QAction *action : f.view->menu()->actions())
            QVERIFY(action->shortcut().isEmpty());
    }

    // Ctrl+R in the open menu does what its entry says: start, then stop (not pause).
    void controlRInTheMenuStartsAndStops()
    {
        TrayFixture f;
        for (const bool recordingAfter : {true, false}) {
            f.view->menu()->popup(QPoint(10, 10));
            QTRY_VERIFY(f.view->menu()->isVisible());
            QTest::keyClick(f.view->menu(), Qt::Key_R, Qt::ControlModifier);
            QCOMPARE(f.manager().isRecording(), recordingAfter);
            QVERIFY(!f.manager().isPaused());
            QTRY_VERIFY(!f.view->menu()->isVisible());
        }
        QCOMPARE(f.core.factory.log.calls.count(QStringLiteral("parakeet.stop")), 1);
    }

    void recordingPauseResumeStop()
    {
        TrayFixture f;
        f.view->startStopAction()->trigger();
        QVERIFY(f.manager().isRecording());
        QCOMPARE(f.visibleEntries(),
                 QStringList({"Recording...\t00:00", "Stop Recording\tCtrl+R", "Pause", "Open Window", "Quit\tCtrl+Q"}));
        QCOMPARE(dotColor(f.view->statusAction()).rgb(), Color::red().rgb());

        // The clock is read when the menu opens.
        f.core.clock.advance(std::chrono::seconds(65));
        QCOMPARE(f.visibleEntries().value(0), QStringLiteral("Recording...\t01:05"));

        f.view->pauseResumeAction()->trigger();
        QVERIFY(f.manager().isPaused());
        QCOMPARE(f.visibleEntries().mid(0, 3), QStringList({"Recording...\t01:05", "Stop Recording\tCtrl+R", "Resume"}));
        f.core.clock.advance(std::chrono::seconds(30)); // paused time does not count
        QCOMPARE(f.visibleEntries().value(0), QStringLiteral("Recording...\t01:05"));

        f.view->pauseResumeAction()->trigger();
        QVERIFY(!f.manager().isPaused());
        QCOMPARE(f.visibleEntries().value(2), QStringLiteral("Pause"));

        f.view->startStopAction()->trigger();
        QVERIFY(!f.manager().isRecording());
        QCOMPARE(f.visibleEntries(), QStringList({"Ready", "Start Recording\tCtrl+R", "Open Window", "Quit\tCtrl+Q"}));
        QCOMPARE(f.core.factory.log.calls.count(QStringLiteral("parakeet.stop")), 1);
    }

    void startStoresUnsavedNotesFirst()
    {
        TrayFixture f;
        f.manager().setUserNotes(QStringLiteral("# Standup\nideas from before"));
        f.core.clock.advance(std::chrono::seconds(1)); // the notes autosave reaches the crash backup
        QVERIFY(f.core.defaults->contains(MeetingManager::kNotesBackupKey));

        f.view->startStopAction()->trigger();
        QVERIFY(f.manager().isRecording());
        QCOMPARE(f.manager().userNotes(), QString());
        QCOMPARE(f.manager().currentMeeting(), nullptr);
        QCOMPARE(f.storedTitlesAndNotes(),
                 (QList<QPair<QString, QString>>{{"Standup", "# Standup\nideas from before"}}));
    }

    void startStoresTheOpenMeetingFirst()
    {
        TrayFixture f;
        f.manager().setUserNotes(QStringLiteral("first draft"));
        MeetingPersister::saveOrCreate(f.manager(), f.context());
        MeetingSession *open = f.manager().currentMeeting();
        QVERIFY(open);
        f.manager().setUserNotes(QStringLiteral("first draft, edited"));
        f.core.clock.advance(std::chrono::seconds(1)); // into the record, in memory only
        QCOMPARE(f.storedTitlesAndNotes().value(0).second, QStringLiteral("first draft"));

        f.view->startStopAction()->trigger();
        QVERIFY(f.manager().isRecording());
        QCOMPARE(f.manager().currentMeeting(), nullptr); // detached: the recording is a new meeting
        QCOMPARE(f.storedTitlesAndNotes().size(), 1);
        QCOMPARE(f.storedTitlesAndNotes().value(0).second, QStringLiteral("first draft, edited"));
    }

    void startWithNothingTypedStoresNothing()
    {
        TrayFixture f;
        f.view->startStopAction()->trigger();
        QVERIFY(f.manager().isRecording());
        QCOMPARE(f.storedTitlesAndNotes().size(), 0);
    }

    void startBringsTheMainWindowForward()
    {
        TrayFixture f;
        auto *other = new QWidget();
        other->setWindowTitle(QStringLiteral("Settings"));
        auto *untitledDialog = new QDialog();
        auto *main = new QWidget();
        main->setWindowTitle(MenuBarView::kTitle);
        f.view->startStopAction()->trigger();
        QVERIFY(f.manager().isRecording());
        QVERIFY(main->isVisible());
        QVERIFY(!other->isVisible());
        QVERIFY(!untitledDialog->isVisible());

        main->hide();
        f.view->openWindowAction()->trigger();
        QVERIFY(main->isVisible());
    }

    void startWithoutMatchingWindowOpensNothing()
    {
        TrayFixture f;
        auto *other = new QWidget();
        other->setWindowTitle(QStringLiteral("Settings"));
        const int windows = QApplication::topLevelWidgets().size();
        f.view->startStopAction()->trigger();
        QVERIFY(f.manager().isRecording());
        QVERIFY(!other->isVisible());
        QCOMPARE(QApplication::topLevelWidgets().size(), windows);
    }

    void menuExistsWithoutTray()
    {
        TrayFixture f;
        QVERIFY(f.view->menu());
        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            QVERIFY(f.view->trayIcon());
            QCOMPARE(f.view->trayIcon()->contextMenu(), f.view->menu());
            QCOMPARE(f.view->trayIcon()->toolTip(), MenuBarView::kTitle);
        } else {
            QVERIFY(!f.view->trayIcon());
        }
    }

    // Last: it runs the application's event loop until Quit ends it.
    void quitEndsTheRun()
    {
        TrayFixture f;
        QSignalSpy quitting(qApp, &QCoreApplication::aboutToQuit);
        QTimer::singleShot(0, f.view->quitAction(), &QAction::trigger);
        QTimer::singleShot(5000, qApp, [] { QCoreApplication::exit(3); }); // guards against a hang
        QCOMPARE(QCoreApplication::exec(), 0);
        QCOMPARE(quitting.size(), 1);
    }
};

CORVEL_TEST_WIDGETS_MAIN(TestMenuBarView)
#include "tst_menubarview.moc"
