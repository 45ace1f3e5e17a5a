// The main window's banner over a store that refuses writes: shown with the store's reason
// while the meeting stays open, gone once a retry has stored it.
#include "MainWindowFixture.h"
#include "MeetingSaveHooks.h"
#include "StoreFixture.h"
#include "TestEnvironment.h"

#include <QMessageBox>
#include <QPushButton>

namespace {
// Clicks the named button of the quit dialog once it is shown, from the dialog's own loop.
void answerQuitDialog(const QStringList &buttons, QStringList *seenTexts)
{
    auto remaining = std::make_shared<QStringList>(buttons);
    auto *poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, remaining, seenTexts] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || box->objectName() != QStringLiteral("unsavedAtQuitDialog") || !box->isVisible())
            return;
        seenTexts->append(box->informativeText());
        auto *button = box->findChild<QPushButton *>(remaining->takeFirst());
        if (button)
            button->click();
        if (remaining->isEmpty())
            poll->deleteLater();
    });
    poll->start(20);
}
} // namespace

class TestSaveErrorBanner : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bannerShowsTheReasonUntilTheStoreWorksAgain()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("banner.store"));
        auto store = openMeetingStore(path);
        QVERIFY(store);
        ModelContext &context = *store->mainContext();
        MainWindowFixture w;
        MeetingSaveHooks hooks(w.manager(), context, w.core.clock);
        // As the application wires them.
        connect(&hooks, &MeetingSaveHooks::saveErrorChanged, w.window.get(),
                [&] { w.window->setSaveError(hooks.saveError()); });

        auto *meeting = new MeetingSession(QStringLiteral("Weekly"), QStringLiteral("spoken"), QStringLiteral("notes"),
                                           std::nullopt, 12.0);
        context.insert(meeting);
        QVERIFY(context.save());
        w.manager().loadMeeting(meeting);
        w.core.clock.advance(MeetingSaveHooks::kWriteMaxWait);
        QVERIFY(w.window->saveErrorBanner()->isHidden());

        QVERIFY(refuseWrites(path));
        w.manager().setUserNotes(QStringLiteral("typed while the store refuses"));
        w.core.clock.advance(MeetingSaveHooks::kWriteMaxWait);
        QTRY_VERIFY_WITH_TIMEOUT(w.window->saveErrorBanner()->isVisible(), 10000);
        QVERIFY2(w.window->saveErrorText().contains(QStringLiteral("refused by test")),
                 qPrintable(w.window->saveErrorText()));
        // The meeting is kept, open and with what was typed.
        QCOMPARE(w.manager().currentMeeting(), meeting);
        QCOMPARE(w.manager().userNotes(), QStringLiteral("typed while the store refuses"));
        QVERIFY(context.hasChanges());

        QVERIFY(allowWrites(path));
        w.core.clock.advance(MeetingSaveHooks::kRetryInterval);
        QTRY_VERIFY_WITH_TIMEOUT(w.window->saveErrorBanner()->isHidden(), 10000);
        auto reader = openMeetingStore(path);
        QVERIFY(reader);
        const auto rows = reader->mainContext()->fetch<MeetingSession>();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0]->userNotes(), QStringLiteral("typed while the store refuses"));
    }

    // The dialog at quit: Try Again while the store still refuses asks again; Save as
    // Markdown writes the meeting to the chosen file and lets the quit go on.
    void quitDialogOffersRetryMarkdownAndQuit()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("quit.store"));
        auto store = openMeetingStore(path);
        QVERIFY(store);
        MainWindowFixture w;
        MeetingSaveHooks hooks(w.manager(), *store->mainContext(), w.core.clock);
        const QString markdown = dir.filePath(QStringLiteral("kept.md"));
        hooks.setMarkdownFileChooser([&] { return markdown; });
        QVERIFY(refuseWrites(path));
        w.manager().setUserNotes(QStringLiteral("decisions of the day\n"));

        QStringList shownReasons;
        answerQuitDialog({QStringLiteral("retryButton"), QStringLiteral("saveAsMarkdownButton")}, &shownReasons);
        hooks.setQuitAskedByPerson(); // the dialog is for a person's quit
        hooks.saveAtQuit();
        QCOMPARE(shownReasons.size(), 2);
        QVERIFY2(shownReasons.first().contains(QStringLiteral("refused by test")), qPrintable(shownReasons.first()));
        QFile file(markdown);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(file.readAll()).contains(QStringLiteral("decisions of the day")));
    }
};

CORVEL_TEST_WIDGETS_MAIN(TestSaveErrorBanner)
#include "tst_saveerrorbanner.moc"
