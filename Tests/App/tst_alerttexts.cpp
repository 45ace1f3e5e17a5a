// The message boxes that quote a file name, an error's words or a server's words show them
// literally: their informative text is never read as rich text, whose links would open.
// Every folder of this run has a link in its name and the store's refusal reads as one;
// each box is raised as the program raises it, through its entry on a private X server (the
// store's box and the quit question want a display).
#include "ApplicationComponents.h"
#include "ContentColumn.h"
#include "CorvelMeetingApp.h"
#include "MainView.h"
#include "ManagerFixture.h"
#include "MarkdownExporter.h"
#include "MeetingManager.h"
#include "ModelContainer.h"
#include "StoreFixture.h"
#include "TestEnvironment.h"
#include "UserDefaults.h"
#include "XvfbDisplay.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

namespace {

const QString kLink = QStringLiteral("<a href=x>link</a>");

enum class Box { storeNotOpened, settingsNotRead, quitQuestion, exportAlert };

struct Shown
{
    bool found = false;
    Qt::TextFormat format = Qt::AutoText;
    QString text;
};

// Watches for the first shown box titled `title`: notes how it shows its informative text,
// then answers it (Quit Anyway where it offers that) and ends the run's loop.
std::unique_ptr<QTimer> answerBox(const QString &title, Shown &shown)
{
    auto poll = std::make_unique<QTimer>();
    QObject::connect(poll.get(), &QTimer::timeout, poll.get(), [timer = poll.get(), title, &shown] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(widget);
            if (!box || !box->isVisible() || box->windowTitle() != title)
                continue;
            timer->stop();
            shown.found = true;
            if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"))) {
                shown.format = label->textFormat();
                shown.text = label->text();
            }
            if (auto *quit = box->findChild<QPushButton *>(QStringLiteral("quitAnywayButton"))) {
                quit->click();
                return;
            }
            box->reject();
            QCoreApplication::quit(); // nothing while no event loop of the run is running
            return;
        }
    });
    poll->start(20);
    return poll;
}

} // namespace

Q_DECLARE_METATYPE(Box)

class TestAlertTexts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void informativeTextIsShownLiterally_data()
    {
        QTest::addColumn<Box>("box");
        QTest::addColumn<QString>("title");
        QTest::newRow("the store not opened, naming its file") << Box::storeNotOpened << "Meeting Store Not Opened";
        QTest::newRow("the settings not read, naming the kept file") << Box::settingsNotRead << "Settings Not Read";
        QTest::newRow("the quit question, with the store's words") << Box::quitQuestion << "Meeting Not Saved";
        QTest::newRow("the export alert, naming the written note") << Box::exportAlert << "Export Failed";
    }

    void informativeTextIsShownLiterally()
    {
        QFETCH(Box, box);
        QFETCH(QString, title);
        const QString store = ModelContainer::defaultStorePath();
        if (box == Box::storeNotOpened) {
            QFile junk(store);
            QVERIFY(junk.open(QIODevice::WriteOnly));
            junk.write(QByteArray("not a database at all\n").repeated(100));
        }
        auto cleanup = qScopeGuard([&] {
            if (box == Box::storeNotOpened)
                QFile::remove(store);
            if (box == Box::quitQuestion)
                runOnStore(store, {QStringLiteral("DROP TRIGGER refuse_update"),
                                   QStringLiteral("DROP TRIGGER refuse_insert")});
            MarkdownExporter::setUrlOpener({});
        });

        FakeFactory recording;
        FakeSummaryService summary;
        ApplicationSummaryComponents exporter;
        Shown shown;
        const auto watch = answerBox(title, shown);
        CorvelMeetingApp::run({recording, summary, exporter}, [box](CorvelMeetingApp &app) {
            MainView *window = app.mainWindow();
            if (box == Box::quitQuestion) {
                const QString refusal = QStringLiteral(" ON MeetingSession BEGIN SELECT RAISE(ABORT, '") + kLink
                                        + QStringLiteral(" refused the write'); END");
                QVERIFY(runOnStore(app.modelContainer().filePath(),
                                   {QStringLiteral("CREATE TRIGGER refuse_insert BEFORE INSERT") + refusal,
                                    QStringLiteral("CREATE TRIGGER refuse_update BEFORE UPDATE") + refusal}));
                app.meetingManager().setUserNotes(QStringLiteral("typed before the quit\n"));
                QTimer::singleShot(0, window->command(QStringLiteral("quit")), &QAction::trigger);
            }
            if (box == Box::exportAlert) {
                // The note is written, but no program opens it: the alert says where it is.
                MarkdownExporter::setUrlOpener([](const QUrl &) { return false; });
                window->setSelectedTab(ContentTab::summary);
                auto *exportButton = window->findChild<QAbstractButton *>(QStringLiteral("exportNotesButton"));
                QVERIFY(exportButton);
                // Once the launch has settled: it may open the meeting an earlier run left.
                QTimer::singleShot(0, exportButton, [&app, exportButton] {
                    app.meetingManager().setFinalSummary(QStringLiteral("## Decisions\n- Ship"));
                    exportButton->click();
                });
            }
        });
        QVERIFY2(shown.found, "the box was not shown");
        QVERIFY2(shown.text.contains(kLink), qPrintable(shown.text));
        QCOMPARE(shown.format, Qt::PlainText);
    }
};

int main(int argc, char *argv[])
{
    TestEnvironment environment;
    // The folders the boxes name; the runtime folder stays short, for its socket.
    const QString marked = environment.root() + u'/' + kLink;
    const std::pair<const char *, const char *> folders[] = {
        {"HOME", "/home"}, {"XDG_DATA_HOME", "/data"}, {"XDG_CONFIG_HOME", "/config"}, {"XDG_CACHE_HOME", "/cache"}};
    for (const auto &[variable, folder] : folders) {
        QDir().mkpath(marked + QLatin1String(folder));
        qputenv(variable, QFile::encodeName(marked + QLatin1String(folder)));
    }
    XvfbDisplay x;
    if (!x.startForThisProcess(QStringLiteral(CORVEL_XVFB)))
        return 1;
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    // Damaged before the run first reads it, so every run starts with the settings notice.
    QFile settings(UserDefaults::standardFilePath());
    if (!settings.open(QIODevice::WriteOnly) || settings.write("{\"currentSessionNotes\": \"half a no") < 0) {
        qWarning("the settings file could not be written");
        return 1;
    }
    settings.close();
    TestAlertTexts test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_alerttexts.moc"
