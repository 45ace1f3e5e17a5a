// The main window shell: stored appearance and sidebar flag, the content column's banner,
// tabs and Status toggle, the Status panel, the slots other views fill, the feedback hook
// and the rule that every label shows its text literally.
#include "CorvelDesignKit/CorvelDesignKit.h"
#include "MainWindowFixture.h"
#include "TestEnvironment.h"

#include "NotesView.h"
#include "NelvoMarkdownEditor.h"
#include "NelvoTextView.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMenu>

// Drives a main window through clicks, stored settings and manager setters, then checks what its
// parts show. Each test builds its own MainWindowFixture, which supplies the window, the manager,
// the stored defaults and fake engine input; the class itself holds no state. The window's slots
// and factories are filled with plain widgets, so replacement, rebuilding and deletion can be
// observed. Where a change finishes in the event loop, a test settles or polls before it checks.
class TestMainWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void firstLaunchAppearance()
    {
        MainWindowFixture f;
        CorvelSplitShell *shell = f.window->shell();
        QVERIFY(shell->isSidebarCollapsed());
        QCOMPARE(shell->baseColor(), QColor(0x0D, 0x0D, 0x0D));
        QCOMPARE(shell->baseOpacity(), 0.95);
        QCOMPARE(shell->sidebarCardColor(), QColor(0x12, 0x12, 0x12));
        QCOMPARE(shell->sidebarCardOpacity(), 0.95);
        QVERIFY(f.window->minimumSize() == QSize(800, 550));
        QVERIFY(f.window->windowFlags() & Qt::FramelessWindowHint);
        QCOMPARE(f.window->selectedTab(), ContentTab::transcript);
        QVERIFY(f.window->activePanels().isEmpty());
    }

    // The delta lowers the sidebar card's opacity below the darkness, with zero as the floor: 0.9
    // - 0.2 gives 0.7, and 0.5 - 0.7 gives 0.0, not -0.2.
    void storedAppearance_data()
    {
        QTest::addColumn<double>("darkness");
        QTest::addColumn<QString>("baseHex");
        QTest::addColumn<QString>("sidebarHex");
        QTest::addColumn<double>("delta");
        QTest::addColumn<QColor>("card");
        QTest::addColumn<double>("cardOpacity");
        QTest::newRow("no sidebar colour, delta beyond the darkness")
            << 0.5 << "#202020" << "" << 0.7 << QColor(0x20, 0x20, 0x20) << 0.0;
        QTest::newRow("no sidebar colour, delta applied")
            << 0.9 << "#202020" << "" << 0.2 << QColor(0x20, 0x20, 0x20) << 0.7;
        // A stored sidebar colour that fails to parse behaves differently from an empty one: the
        // card still takes the base colour, but the delta of 0.5 is not subtracted, so the opacity
        // stays at 0.8.
        QTest::newRow("sidebar colour that does not parse")
            << 0.8 << "#112233" << "nonsense" << 0.5 << QColor(0x11, 0x22, 0x33) << 0.8;
        // With both colours unreadable the card falls to plain black, not to the 0x12 grey of a
        // first launch.
        QTest::newRow("nothing parses") << 0.8 << "bad" << "worse" << 0.5 << QColor(Qt::black) << 0.8;
    }

    void storedAppearance()
    {
        QFETCH(double, darkness);
        QFETCH(QString, baseHex);
        QFETCH(QString, sidebarHex);
        QFETCH(double, delta);
        QFETCH(QColor, card);
        QFETCH(double, cardOpacity);
        MainWindowFixture f;
        f.windowDefaults->setDouble(QStringLiteral("windowGlassDarkness"), darkness);
        f.windowDefaults->setString(QStringLiteral("corvelBaseColorHex"), baseHex);
        f.windowDefaults->setString(QStringLiteral("corvelSidebarColorHex"), sidebarHex);
        f.windowDefaults->setDouble(QStringLiteral("corvelSidebarDarknessDelta"), delta);
        // The fixture's window already exists when the values are written, so it has to be told to
        // read them again.
        f.window->reloadAppearance();
        QCOMPARE(f.window->shell()->baseOpacity(), darkness);
        QCOMPARE(f.window->shell()->sidebarCardColor(), card);
        // QCOMPARE on doubles allows for rounding, but only relative to the values' size. Where
        // 0.0 is expected the result must be exactly zero, so the floor has to be a real clamp.
        QCOMPARE(f.window->shell()->sidebarCardOpacity(), cardOpacity);
    }

    void sidebarToggleIsStored()
    {
        MainWindowFixture f;
        CorvelSymbolButton *toggle = f.window->sidebarToggle();
        QCOMPARE(toggle->symbol(), QStringLiteral("sidebar.leading"));
        // The tooltip names what a click will do, not the current state, so it swaps to "Hide
        // Meetings" once the sidebar is open.
        QCOMPARE(CorvelTooltipModifier::of(toggle)->text(), QStringLiteral("Show Meetings"));
        f.click(toggle);
        QVERIFY(!f.window->shell()->isSidebarCollapsed());
        QCOMPARE(toggle->symbol(), QStringLiteral("sidebar.left"));
        QCOMPARE(toggle->color(), Color::corvelAccent());
        QCOMPARE(CorvelTooltipModifier::of(toggle)->text(), QStringLiteral("Hide Meetings"));
        QCOMPARE(f.windowDefaults->boolValue(QStringLiteral("showSidebar")), std::optional(true));

        // A new window (the next launch) opens the sidebar as it was left, and the
        // Status panel closed on the Transcript tab.
        f.window->toggleStatusPanel();
        f.window->setSelectedTab(ContentTab::summary);
        // The first window is left with the panel open and Summary selected, so these checks prove
        // that neither carries over. Everything is read through f.window again, since the toggle
        // pointer belongs to the earlier window.
        f.makeWindow();
        QVERIFY(!f.window->shell()->isSidebarCollapsed());
        QVERIFY(f.window->activePanels().isEmpty());
        QCOMPARE(f.window->selectedTab(), ContentTab::transcript);
    }

    void bannerShowsTheErrorLiterally()
    {
        MainWindowFixture f;
        ContentColumn &column = f.column();
        QVERIFY(!column.isBannerShown());
        // The text mixes tags, an entity and a link, which a QLabel left on automatic format
        // detection would render as rich text instead of showing the characters.
        const QString error = QStringLiteral("Parakeet v3: <b>failed</b> &amp; <img src=x> <a href='y'>here</a>");
        f.manager().setTranscriptionError(error);
        QVERIFY(column.isBannerShown());
        QCOMPARE(column.bannerLabel()->textFormat(), Qt::PlainText);
        QCOMPARE(column.bannerLabel()->text(), error);
        QCOMPARE(column.dismissErrorButton()->accessibleName(), QStringLiteral("Dismiss Error"));
        f.click(column.dismissErrorButton());
        // Dismissing clears the manager's error itself; the banner goes away because its source is
        // empty, not because it was merely hidden.
        QCOMPARE(f.manager().transcriptionError(), std::nullopt);
        QVERIFY(!column.isBannerShown());
    }

    // The tab bar sits 12 below the band the column leaves for the window's chrome, or 12
    // below the lowest banner shown; a hidden banner takes no room.
    void tabBarStandsUnderTheShownBanners_data()
    {
        QTest::addColumn<bool>("saveError");
        QTest::addColumn<bool>("quitWait");
        QTest::addColumn<bool>("transcriptionError");
        QTest::newRow("no banner") << false << false << false;
        QTest::newRow("save error") << true << false << false;
        QTest::newRow("waiting to quit") << false << true << false;
        QTest::newRow("transcription error") << false << false << true;
        QTest::newRow("all three") << true << true << true;
    }

    void tabBarStandsUnderTheShownBanners()
    {
        QFETCH(bool, saveError);
        QFETCH(bool, quitWait);
        QFETCH(bool, transcriptionError);
        MainWindowFixture f;
        MainView &window = *f.window;
        // A fixed size above the 800 by 550 minimum keeps the geometry the same for all rows.
        window.resize(1100, 650);
        if (saveError)
            window.setSaveError(QStringLiteral("database or disk is full"));
        window.setQuitWaitShown(quitWait);
        if (transcriptionError)
            f.manager().setTranscriptionError(QStringLiteral("The microphone went away."));
        // Handling one layout request can post another for a parent or child, so a few rounds let
        // nested layouts come to rest before positions are read.
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QCoreApplication::processEvents();
        }
        ContentColumn &column = f.column();
        // The banners and the tab button may have different parents, so their tops are compared in
        // window coordinates.
        const auto top = [&](const QWidget *widget) { return widget->mapTo(&window, QPoint(0, 0)).y(); };
        int expected = top(&column) + column.contentsRect().top() + 12;
        // The order matters: it is the order from top to bottom in which the banners must stack,
        // and it matches the flags in shown.
        QWidget *banners[] = {window.saveErrorBanner(), window.quitWaitBanner(),
                              window.findChild<QWidget *>(QStringLiteral("transcriptionErrorBanner"))};
        const bool shown[] = {saveError, quitWait, transcriptionError};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(banners[i]->isVisible(), shown[i]);
            if (!shown[i])
                continue;
            QCOMPARE(top(banners[i]), expected);
            // The next item starts 12 below this banner's bottom edge. A banner at 48 that is 40
            // high puts the next one at 48 + 40 + 12 = 100. A hidden banner skips this step and
            // leaves the expected position unchanged.
            expected = top(banners[i]) + banners[i]->height() + 12;
        }
        QCOMPARE(top(column.tabButton(ContentTab::transcript)), expected);
        // The loop takes its start from the column's own margin, so a margin that grew too large
        // would still agree with itself. This absolute limit catches that: the band above may be
        // at most 36, as 36 + 12 = 48.
        if (!saveError && !quitWait && !transcriptionError)
            QVERIFY2(expected <= 48, qPrintable(QString::number(expected)));
    }

    void tabsAndSummaryHint()
    {
        MainWindowFixture f;
        ContentColumn &column = f.column();
        QVERIFY(!column.summaryHintButton());
        // The hint exists only while there is a summary and another tab is showing, so it is
        // absent before this line and appears right after it.
        f.manager().setFinalSummary(QStringLiteral("# Done"));
        QVERIFY(column.summaryHintButton());
        f.click(column.summaryHintButton());
        QCOMPARE(column.selectedTab(), ContentTab::summary);
        // On the Summary tab the hint is gone; the placeholder stands in for the pane.
        QVERIFY(!column.summaryHintButton());
        QCOMPARE(column.tabView()->objectName(), QStringLiteral("summaryPlaceholder"));
        f.click(column.tabButton(ContentTab::transcript));
        QCOMPARE(column.selectedTab(), ContentTab::transcript);
        QVERIFY(column.transcriptView());
    }

    // The window's buttons are for the pointer: clicking one leaves the keyboard focus in
    // the notes, so typing goes on there and Space never presses the button again.
    void buttonsLeaveTheFocusInTheNotes()
    {
        MainWindowFixture f;
        // A real notes view, an opened sidebar and a finished summary bring more buttons into the
        // window before they are collected below.
        f.window->setNotesPanel(new NotesView(f.manager()));
        f.click(f.window->sidebarToggle());
        f.manager().setFinalSummary(QStringLiteral("# Done"));
        // A widget gets the keyboard focus only in an active window, so the test waits for
        // activation before it relies on hasFocus.
        QApplication::setActiveWindow(f.window.get());
        QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
        const QList<QAbstractButton *> buttons = f.window->findChildren<QAbstractButton *>();
        // Guards the loop: with an empty or very short list it would pass while proving little.
        QVERIFY(buttons.size() > 10);
        for (QAbstractButton *button : buttons)
            QVERIFY2(button->focusPolicy() == Qt::NoFocus,
                     qPrintable(button->metaObject()->className() + QStringLiteral(" ") + button->objectName()
                                + QStringLiteral(" ") + button->text()));

        auto *notes = f.window->findChild<NotesView *>();
        QVERIFY(notes);
        // Focus belongs to the inner text view, which receives the keys, not to the NotesView
        // around it.
        QWidget *typing = notes->editor()->textView();
        typing->setFocus();
        QTRY_VERIFY(typing->hasFocus());
        f.click(f.bar().recordButton());
        QVERIFY(f.manager().isRecording());
        f.click(f.column().tabButton(ContentTab::summary));
        f.click(f.column().tabButton(ContentTab::transcript));
        QVERIFY(typing->hasFocus());
        // The key goes to whichever widget holds the focus. Had a clicked button kept it, Space
        // would press that button; the checks for recording and not paused would expose a press of
        // the record button, and the notes would lack the leading space.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("ab"));
        QVERIFY(f.manager().isRecording());
        QVERIFY(!f.manager().isPaused());
        // Polls, as the typed text may reach the manager some event loop turns after the key
        // presses.
        QTRY_COMPARE(f.manager().userNotes(), QStringLiteral(" ab"));
    }

    void summaryPaneIsBuiltAnewEachTime()
    {
        MainWindowFixture f;
        int built = 0;
        // The factory receives the parent for the new pane. Setting it builds nothing yet; the
        // count stays at 0 until the Summary tab is first selected.
        f.window->setSummaryPaneFactory([&built](QWidget *parent) {
            ++built;
            auto *pane = new QWidget(parent);
            pane->setObjectName(QStringLiteral("summaryPane"));
            return pane;
        });
        QCOMPARE(built, 0);
        f.window->setSelectedTab(ContentTab::summary);
        QCOMPARE(built, 1);
        QPointer<QWidget> first = f.column().tabView();
        QCOMPARE(first->objectName(), QStringLiteral("summaryPane"));
        f.window->setSelectedTab(ContentTab::transcript);
        // The QPointer turns null when the widget is destroyed. No events are run in between, so
        // the pane must already be deleted when setSelectedTab returns.
        QVERIFY(!first);
        f.window->setSelectedTab(ContentTab::summary);
        QCOMPARE(built, 2);
    }

    void slotsReplaceTheirPlaceholders()
    {
        MainWindowFixture f;
        QVERIFY(f.window->findChild<QWidget *>(QStringLiteral("sidebarPlaceholder")));
        QVERIFY(f.window->findChild<QWidget *>(QStringLiteral("notesPlaceholder")));
        // Both widgets start without a parent; the setters place them in the window, and the
        // placeholders must have left its object tree by the time the setters return.
        auto *sidebar = new QWidget;
        auto *notes = new QWidget;
        f.window->setSidebar(sidebar);
        f.window->setNotesPanel(notes);
        QCOMPARE(f.window->shell()->sidebar(), sidebar);
        QCOMPARE(f.window->notesPanel()->content(), notes);
        QCOMPARE(f.window->notesPanel()->title(), QStringLiteral("Notes"));
        // The notes panel is a fixed part of the window, so it offers no close button, unlike the
        // Status panel.
        QVERIFY(!f.window->notesPanel()->closeButton());
        QVERIFY(!f.window->findChild<QWidget *>(QStringLiteral("sidebarPlaceholder")));
        QVERIFY(!f.window->findChild<QWidget *>(QStringLiteral("notesPlaceholder")));
    }

    void statusPanelOpensAndCloses()
    {
        MainWindowFixture f;
        CorvelPanelToggleButton *toggle = f.column().statusToggle();
        QVERIFY(!toggle->isActive());
        QCOMPARE(toggle->helpText(), QStringLiteral("Status"));
        f.click(toggle);
        QVERIFY(f.window->activePanels().contains(MeetingPanel::status));
        QVERIFY(toggle->isActive());
        QVERIFY(f.window->statusPanel());
        QCOMPARE(f.window->statusPanel()->title(), QStringLiteral("Status"));
        // The content pointer is taken once and read again after recording starts, so the panel
        // has to update in place rather than be rebuilt.
        MeetingStatusPanelContent *content = f.window->statusPanelContent();
        QVERIFY(content);
        QCOMPARE(content->recordingText(), QStringLiteral("Ready"));
        QVERIFY(!content->recordingDotGlows());
        QCOMPARE(content->sourceText(), QStringLiteral("Mic + System"));
        QCOMPARE(content->engineText(), QStringLiteral("Parakeet+VAD"));
        QCOMPARE(content->modelText(), QStringLiteral("Not Loaded"));
        QVERIFY(!content->isMessageShown());

        // Starting this recording switches source and engine too, so the rows must change from
        // "Mic + System" and "Parakeet+VAD" to the values of the running session.
        f.core.startParakeet();
        QCOMPARE(content->recordingText(), QStringLiteral("00:00"));
        QVERIFY(content->recordingDotGlows());
        QCOMPARE(content->recordingDotColor(), Color::corvelRecording());
        QCOMPARE(content->sourceText(), QStringLiteral("Microphone"));
        QCOMPARE(content->engineText(), QStringLiteral("Parakeet v3"));

        // The panel's own close button empties the set; the toggle shows inactive again.
        f.click(f.window->statusPanel()->closeButton());
        // The panel is closed from a click on its own child button; pending events are run so that
        // its removal is complete before statusPanel() is expected to be null.
        settleEvents();
        QVERIFY(f.window->activePanels().isEmpty());
        QVERIFY(!toggle->isActive());
        QVERIFY(!f.window->statusPanel());
    }

    void statusPanelShowsTheGatedEnginesFailure()
    {
        MainWindowFixture f;
        // The error is set before the models load, so the load fails, and the panel is opened
        // first, so the failure has to reach a panel already on screen. The outcome is the
        // "Failed: " message with a red dot beside "Not Loaded".
        f.engine.detectorError = QStringLiteral("no VAD model");
        f.window->toggleStatusPanel();
        (void)QCoro::waitFor(f.vad->loadModels());
        settleEvents();
        MeetingStatusPanelContent *content = f.window->statusPanelContent();
        QCOMPARE(content->modelText(), QStringLiteral("Not Loaded"));
        QCOMPARE(content->modelDotColor(), Color::red());
        QVERIFY(content->isMessageShown());
        QCOMPARE(content->messageText(), QStringLiteral("Failed: no VAD model"));
    }

    void feedbackOpensOneSheet()
    {
        MainWindowFixture f;
        // Without a sheet supplied nothing opens.
        f.window->presentFeedbackSheet();
        QVERIFY(!f.window->isFeedbackSheetShown());

        int built = 0;
        f.window->setFeedbackSheetFactory([&built](QWidget *parent) {
            ++built;
            auto *sheet = new QWidget(parent, Qt::Dialog);
            sheet->setObjectName(QStringLiteral("feedbackSheet"));
            return sheet;
        });
        // Triggering the command emits the request signal; the sheet itself is opened by the
        // explicit presentFeedbackSheet calls that follow.
        QSignalSpy asked(f.window.get(), &MainView::sendFeedbackRequested);
        QAction *feedback = f.window->command(QStringLiteral("feedback"));
        QCOMPARE(feedback->text(), QStringLiteral("Send Feedback…"));
        QCOMPARE(feedback->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Question));
        feedback->trigger();
        QCOMPARE(asked.size(), 1);

        f.window->presentFeedbackSheet();
        // A second call while the sheet is open must not build another, so the count stays at 1.
        f.window->presentFeedbackSheet();
        QCOMPARE(built, 1);
        QVERIFY(f.window->isFeedbackSheetShown());
        f.window->feedbackSheet()->close();
        settleEvents();
        // The sheet counts as shown until its closing has been processed, hence the polling.
        // Presenting again then calls the factory a second time, as a closed sheet is not reused.
        QTRY_VERIFY(!f.window->isFeedbackSheetShown());
        f.window->presentFeedbackSheet();
        QCOMPARE(built, 2);
    }

    void commandMenu()
    {
        MainWindowFixture f;
        QStringList texts;
        for (QAction *action : f.window->commandMenu()->actions())
            if (!action->isSeparator())
                texts.append(action->text());
        // The extra parentheses keep the commas of the braced list from being read as further
        // macro arguments. Separators were skipped above, so only the entries and their order are
        // fixed here.
        QCOMPARE(texts, (QStringList{"Record", "Settings…", "Check for Updates…", "Send Feedback…", "Quit"}));
        QSignalSpy settings(f.window.get(), &MainView::settingsRequested);
        QSignalSpy updates(f.window.get(), &MainView::checkForUpdatesRequested);
        f.window->command(QStringLiteral("settings"))->trigger();
        f.window->command(QStringLiteral("updates"))->trigger();
        QCOMPARE(settings.size(), 1);
        QCOMPARE(updates.size(), 1);
        QCOMPARE(f.window->command(QStringLiteral("quit"))->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    }

    void closingHidesTheWindow()
    {
        MainWindowFixture f;
        // The QPointer tells hiding from deletion: after the close and a run of pending events the
        // window object must still exist, merely invisible.
        QPointer<MainView> window = f.window.get();
        window->close();
        settleEvents();
        QVERIFY(window);
        QVERIFY(!window->isVisible());
    }

    // Every label of the window, in every state built here, shows its text literally.
    void everyLabelIsPlainText()
    {
        MainWindowFixture f;
        // These steps bring up labels missing from an idle window: the panel, the error banner,
        // the summary hint and a delivered transcript line. Two of the texts carry tags, so they
        // would be affected by automatic format detection.
        f.window->toggleStatusPanel();
        f.manager().setTranscriptionError(QStringLiteral("<i>x</i>"));
        f.manager().setFinalSummary(QStringLiteral("# S"));
        f.core.startParakeet();
        f.core.deliver(QStringLiteral("<b>words</b>"), true);
        const auto labels = f.window->findChildren<QLabel *>();
        // The loop proves something only if the labels were found, so a minimum count is required
        // first. A failing label is then reported by its text.
        QVERIFY(labels.size() > 20);
        for (QLabel *label : labels)
            QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(label->text()));
    }
};

CORVEL_TEST_WIDGETS_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
