#include "SummaryHeaderView.h"
#include "SummaryView.h"
#include "SummaryViewParts.h"
#include "TemplateEditorView.h"
#include "TestEnvironment.h"
#include "ViewFixture.h"
#include "StandInOpener.h"

#include "CorvelDesignKit/CorvelDesignKit.h"
#include "MarkdownView.h"

#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QToolButton>
#include <QtTest>

namespace {

QString streamedText(const SummaryView &pane)
{
    return child<MarkdownView>(&pane, QStringLiteral("streamedSummary"))->text();
}

void click(QWidget *pane, const QString &button)
{
    auto *target = child<QAbstractButton>(pane, button);
    QVERIFY(target);
    QVERIFY(target->isEnabled());
    target->click();
}

} // namespace

class TestSummaryView : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void emptyStateActions_data()
    {
        QTest::addColumn<QString>("transcript");
        QTest::addColumn<QString>("notes");
        QTest::addColumn<bool>("button");
        QTest::addColumn<bool>("hint");
        QTest::addColumn<QString>("caption");
        QTest::newRow("nothing") << "" << "" << false << false << "";
        QTest::newRow("notes only") << "" << "Budget line" << true << true << "Structure Notes";
        QTest::newRow("transcript") << "We agreed." << "" << true << false << "Generate Summary";
        QTest::newRow("both") << "We agreed." << "Budget line" << true << false << "Generate Summary";
    }

    void emptyStateActions()
    {
        QFETCH(QString, transcript);
        QFETCH(QString, notes);
        QFETCH(bool, button);
        QFETCH(bool, hint);
        QFETCH(QString, caption);
        ViewFixture f;
        if (!transcript.isEmpty())
            f.recordTranscript(transcript);
        f.manager->setUserNotes(notes);
        SummaryView pane(*f.manager, *f.llm);
        pane.show();
        QCOMPARE(pane.state(), SummaryView::State::empty);
        QCOMPARE(isShown(child(&pane, QStringLiteral("generateButton"))), button);
        QCOMPARE(isShown(child(&pane, QStringLiteral("notesOnlyHint"))), hint);
        if (button)
            QCOMPARE(child<QToolButton>(&pane, QStringLiteral("generateButton"))->text(), caption);
        // The header offers no summary actions yet.
        QVERIFY(!isShown(child(&pane, QStringLiteral("summaryActions"))));
        QVERIFY(!isShown(child(&pane, QStringLiteral("editSwitch"))));
    }

    void readinessFollowsProvider_data()
    {
        QTest::addColumn<LLMProvider>("provider");
        QTest::addColumn<QString>("claudeKey");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ready");
        QTest::newRow("claude without key") << LLMProvider::claude << "" << "API Key Required" << false;
        QTest::newRow("claude with key") << LLMProvider::claude << "sk-ant-1" << "Claude API Ready" << true;
        QTest::newRow("gemini without key") << LLMProvider::gemini << "sk-ant-1" << "API Key Required" << false;
        QTest::newRow("ollama not loaded") << LLMProvider::ollama << "" << "Ollama Unavailable" << false;
        QTest::newRow("mlx") << LLMProvider::mlx << "" << "MLX Qwen2.5 (on-device)" << true;
        QTest::newRow("basic") << LLMProvider::basicFormat << "" << "Basic Formatting" << true;
    }

    void readinessFollowsProvider()
    {
        QFETCH(LLMProvider, provider);
        QFETCH(QString, claudeKey);
        QFETCH(QString, text);
        QFETCH(bool, ready);
        ViewFixture f;
        SummaryView pane(*f.manager, *f.llm);
        pane.show();
        f.llm->setSelectedProvider(provider);
        if (!claudeKey.isEmpty())
            QVERIFY(f.llm->storeApiKey(LLMProvider::claude, claudeKey));
        const auto *row = child<SummaryViewParts::StatusRow>(&pane, QStringLiteral("providerReadiness"));
        QCOMPARE(row->text(), text);
        QCOMPARE(row->dotColor(), ready ? Color::green() : Color::orange());
    }

    void ollamaReadinessFollowsLoadedFlagAndIsRefreshedOnShow()
    {
        ViewFixture f;
        f.llm->setSelectedProvider(LLMProvider::ollama);
        SummaryView pane(*f.manager, *f.llm);
        const int checksBefore = f.service.ollama->listCalls;
        f.service.setOllamaRunning({QStringLiteral("llama3.1:8b")});
        pane.show();
        // Coming on screen in the empty state asks the local server again.
        QTRY_VERIFY(f.service.ollama->listCalls > checksBefore);
        const auto *row = child<SummaryViewParts::StatusRow>(&pane, QStringLiteral("providerReadiness"));
        QTRY_COMPARE(row->text(), QStringLiteral("Ollama Connected"));
        QCOMPARE(row->dotColor(), Color::green());
    }

    void streamedPiecesShowInOrderDuringLoading()
    {
        auto stepped = std::make_shared<SteppedOllamaClient>();
        ViewFixture f(stepped);
        QTRY_COMPARE(f.llm->selectedProvider(), LLMProvider::ollama);
        f.recordTranscript(QStringLiteral("Anna presents the plan."));
        SummaryView pane(*f.manager, *f.llm);
        pane.show();
        stepped->prepare({QStringLiteral("## Summary\n"), QStringLiteral("- Plan "), QStringLiteral("approved")});

        click(&pane, QStringLiteral("generateButton"));
        QTRY_COMPARE(pane.state(), SummaryView::State::loading);
        QCOMPARE(labelText(&pane, QStringLiteral("providerLine")), QStringLiteral("Using Ollama"));
        QCOMPARE(streamedText(pane), QString());
        QString expected;
        const qsizetype last = stepped->pieces.size() - 1;
        const auto *streamed = child<MarkdownView>(&pane, QStringLiteral("streamedSummary"));
        const MarkdownView::Row *heading = nullptr;
        for (qsizetype i = 0; i < last; ++i) {
            stepped->steps.at(i)->open();
            expected += stepped->pieces.at(i);
            QTRY_COMPARE(streamedText(pane), expected);
            // The finished heading keeps its row while the next line streams.
            if (!heading)
                heading = streamed->row(0);
            QCOMPARE(streamed->row(0), heading);
            // Still loading while the text streams; the header shows the actions, disabled.
            QCOMPARE(pane.state(), SummaryView::State::loading);
            QVERIFY(isShown(child(&pane, QStringLiteral("summaryActions"))));
            QVERIFY(!child(&pane, QStringLiteral("regenerateButton"))->isEnabled());
        }
        stepped->steps.at(last)->open();
        QTRY_COMPARE(pane.state(), SummaryView::State::summary);
        QVERIFY(f.manager->finalSummary().contains(QStringLiteral("- Plan approved")));
        QCOMPARE(child<MarkdownView>(&pane, QStringLiteral("renderedSummary"))->text(), f.manager->finalSummary());
        QVERIFY(child(&pane, QStringLiteral("regenerateButton"))->isEnabled());
        QVERIFY(!isShown(child(&pane, QStringLiteral("statusBanner"))));
        QCOMPARE(labelText(&pane, QStringLiteral("modeText")), QStringLiteral("Formatted view"));
    }

    // Text arriving faster than the screen's frames while an answer streams is shown at most
    // once a frame: a change after a quiet frame at once, the ones after it together when
    // the frame ends.
    void streamedTextIsShownOncePerFrame()
    {
        auto stepped = std::make_shared<SteppedOllamaClient>();
        ViewFixture f(stepped);
        QTRY_COMPARE(f.llm->selectedProvider(), LLMProvider::ollama);
        f.recordTranscript(QStringLiteral("Anna presents the plan."));
        SummaryView pane(*f.manager, *f.llm);
        pane.show();
        stepped->prepare({QStringLiteral("## Summary\n")});
        click(&pane, QStringLiteral("generateButton"));
        QTRY_COMPARE(pane.state(), SummaryView::State::loading);

        // Three pieces within one turn of the event loop: at most the first is shown before
        // the frame ends.
        const QString before = streamedText(pane);
        f.manager->setFinalSummary(QStringLiteral("## Sum"));
        f.manager->setFinalSummary(QStringLiteral("## Summary\n- Plan"));
        f.manager->setFinalSummary(QStringLiteral("## Summary\n- Plan approved"));
        QVERIFY2((QStringList{before, QStringLiteral("## Sum")}).contains(streamedText(pane)),
                 qPrintable(streamedText(pane)));
        QTRY_COMPARE(streamedText(pane), QStringLiteral("## Summary\n- Plan approved"));

        stepped->steps.at(0)->open();
        QTRY_COMPARE(pane.state(), SummaryView::State::summary);
        // The finished answer shows at once, whole.
        QCOMPARE(child<MarkdownView>(&pane, QStringLiteral("renderedSummary"))->text(), f.manager->finalSummary());
    }

    void switchingProviderAndRegenerating()
    {
        ViewFixture f;
        f.recordTranscript(QStringLiteral("We ship on Friday."));
        SummaryView pane(*f.manager, *f.llm);
        pane.show();
        SummaryHeaderView *header = pane.header();

        // The menu lists the five providers in order, the selected one checked.
        header->providerMenu()->aboutToShow();
        QStringList names;
        QStringList checked;
        for (QAction *item : header->providerMenu()->actions()) {
            names.append(item->text());
            if (item->isChecked())
                checked.append(item->text());
        }
        QCOMPARE(names, (QStringList{"Claude (Cloud)", "Gemini (Cloud)", "Ollama", "MLX (On-Device)", "Basic Format"}));
        QCOMPARE(checked, QStringList{rawValue(f.llm->selectedProvider())});

        header->providerMenu()->actions().at(4)->trigger();
        QCOMPARE(f.llm->selectedProvider(), LLMProvider::basicFormat);
        QCOMPARE(child<SummaryViewParts::StatusRow>(&pane, QStringLiteral("providerReadiness"))->text(),
                 QStringLiteral("Basic Formatting"));
        click(&pane, QStringLiteral("generateButton"));
        QTRY_COMPARE(pane.state(), SummaryView::State::summary);
        const QString first = f.manager->finalSummary();
        QVERIFY(first.contains(QStringLiteral("We ship on Friday.")));
        QVERIFY(!isShown(child(&pane, QStringLiteral("statusBanner"))));

        // Another provider now: the earlier result shows as a fallback of the new choice.
        header->providerMenu()->actions().at(3)->trigger();
        QVERIFY(isShown(child(&pane, QStringLiteral("statusBanner"))));
        QCOMPARE(labelText(&pane, QStringLiteral("bannerText")),
                 QStringLiteral("Generated with Basic Format (MLX (On-Device) was unavailable)"));

        // Regenerate goes through the loading state and uses the on-device model.
        QSignalSpy generating(f.manager.get(), &MeetingManager::isGeneratingSummaryChanged);
        click(&pane, QStringLiteral("regenerateButton"));
        QTRY_COMPARE(generating.count(), 2);
        QCOMPARE(pane.state(), SummaryView::State::summary);
        QVERIFY(f.manager->finalSummary().contains(QStringLiteral("MLX ANSWER")));
        QCOMPARE(f.service.onDevice->prompts.size(), 1);
        QVERIFY(!isShown(child(&pane, QStringLiteral("statusBanner"))));
    }

    void errorsShowAsPlainTextAndWinOverFallback()
    {
        ViewFixture f;
        f.recordTranscript(QStringLiteral("Budget review."));
        f.llm->setSelectedProvider(LLMProvider::claude);
        f.service.claude->reply = {CloudReply::Status::httpError, {}, {}, 401, QStringLiteral("<b>invalid</b> x-api-key")};
        QVERIFY(f.llm->storeApiKey(LLMProvider::claude, QStringLiteral("sk-ant-bad")));
        SummaryView pane(*f.manager, *f.llm);
        pane.show();
        click(&pane, QStringLiteral("generateButton"));
        QTRY_COMPARE(pane.state(), SummaryView::State::summary);
        QVERIFY(f.llm->errorMessage().has_value());
        QVERIFY(f.llm->actualProviderUsed() != f.llm->selectedProvider());
        auto *banner = child<QLabel>(&pane, QStringLiteral("bannerText"));
        QCOMPARE(banner->text(), *f.llm->errorMessage());
        QVERIFY(banner->text().contains(QStringLiteral("<b>invalid</b>")));
        QCOMPARE(banner->textFormat(), Qt::PlainText);
    }

    void exportsHandTheSummaryToTheExporter()
    {
        ViewFixture f;
        f.recordTranscript(QStringLiteral("Transcript line."));
        SummaryView pane(*f.manager, *f.llm);
        pane.show();
        f.manager->setFinalSummary(QStringLiteral("## Decisions\n- Ship **Friday**"));
        QCOMPARE(pane.state(), SummaryView::State::summary);

        click(&pane, QStringLiteral("draftEmailButton"));
        QTRY_VERIFY(pane.header()->exportAlert().has_value());
        QCOMPARE(pane.header()->exportAlert()->title, QStringLiteral("Email Draft Created"));
        QCOMPARE(f.opened.size(), 1);
        QCOMPARE(f.opened.first().scheme(), QStringLiteral("mailto"));
        QVERIFY(QUrl::fromPercentEncoding(f.opened.first().toEncoded()).contains(QStringLiteral("Ship Friday")));
        pane.header()->exportAlertBox()->accept();
        QTRY_VERIFY(!pane.header()->exportAlert().has_value());

        click(&pane, QStringLiteral("exportNotesButton"));
        QTRY_COMPARE(f.opened.size(), 2);
        QTRY_VERIFY(pane.header()->exportAlert().has_value());
        QCOMPARE(pane.header()->exportAlert()->title, QStringLiteral("Exported to Notes"));
        QCOMPARE(pane.header()->exportAlert()->message, QStringLiteral("The summary was saved as a new note."));
        QFile note(f.opened.last().toLocalFile());
        QVERIFY(note.open(QIODevice::ReadOnly));
        const QString html = QString::fromUtf8(note.readAll());
        QVERIFY(html.contains(QStringLiteral("Friday")));
        QVERIFY(html.contains(QStringLiteral("Transcript line.")));

        // The desktop refuses to open the note: the failure alert.
        f.openerWorks = false;
        click(&pane, QStringLiteral("exportNotesButton"));
        QTRY_COMPARE(pane.header()->exportAlert()->title, QStringLiteral("Export Failed"));
        QVERIFY(pane.header()->exportAlert()->message.startsWith(
            QStringLiteral("The note could not be created — please check that a program for HTML files is set in "
                           "your desktop's settings.")));
    }

    // xdg-open answers "no method available": neither export claims success, and the
    // Notes alert says where the written note is.
    void exportsWithNoProgramToOpenThemFail()
    {
        ViewFixture f;
        MarkdownExporter::setUrlOpener({});
        StandInOpener standIn(3);
        SummaryView pane(*f.manager, *f.llm);
        pane.show();
        f.manager->setFinalSummary(QStringLiteral("## Decisions\n- Ship"));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^xdg-open exited with status 3")));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^Mail draft failed: ")));
        click(&pane, QStringLiteral("draftEmailButton"));
        QTRY_VERIFY_WITH_TIMEOUT(pane.header()->exportAlert().has_value(), 20000);
        QCOMPARE(pane.header()->exportAlert()->title, QStringLiteral("Draft Failed"));
        QCOMPARE(pane.header()->exportAlert()->message, QStringLiteral("The email draft could not be created — please check that a default mail program is set "
                                "in your desktop's settings."));
        pane.header()->exportAlertBox()->accept();
        QTRY_VERIFY(!pane.header()->exportAlert().has_value());

        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^xdg-open exited with status 3")));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^Apple Notes export failed: ")));
        click(&pane, QStringLiteral("exportNotesButton"));
        QTRY_VERIFY_WITH_TIMEOUT(pane.header()->exportAlert().has_value(), 20000);
        QCOMPARE(pane.header()->exportAlert()->title, QStringLiteral("Export Failed"));
        const QString message = pane.header()->exportAlert()->message;
        QVERIFY(message.startsWith(QStringLiteral("The note could not be created — please check that a program for HTML files is set in "
                                           "your desktop's settings.")));
        QCOMPARE(standIn.calls().size(), 2);
        const QString note = QUrl(standIn.calls().last().value(0)).toLocalFile();
        QVERIFY(QFileInfo(note).isFile());
        QVERIFY2(message.contains(note), qPrintable(message));
    }

    // A summary too long for a mail draft: the draft opens shortened, and the alert says
    // so and where the whole summary was saved.
    void longSummaryDraftAlertNamesTheFullSummary()
    {
        ViewFixture f;
        SummaryView pane(*f.manager, *f.llm);
        pane.show();
        // Few characters, each many bytes in the URL: the view renders it quickly.
        f.manager->setFinalSummary(QStringLiteral("## Transcript\n") + QStringLiteral("äöüßäöüßäöüß\n").repeated(1200));
        click(&pane, QStringLiteral("draftEmailButton"));
        QTRY_VERIFY(pane.header()->exportAlert().has_value());
        QCOMPARE(pane.header()->exportAlert()->title, QStringLiteral("Email Draft Created"));
        QCOMPARE(f.opened.size(), 1);
        const QString file = MarkdownExporter::lastDraftShortening().fullSummaryFile;
        QVERIFY(QFileInfo(file).isFile());
        const QString message = pane.header()->exportAlert()->message;
        QVERIFY2(message.contains(QStringLiteral("too long for an email draft")), qPrintable(message));
        QVERIFY2(message.contains(file), qPrintable(message));
    }

    // Characters the editor reads back differently stay as stored until the user types.
    void enteringEditKeepsTheStoredSummary_data()
    {
        QTest::addColumn<QString>("summary");
        QTest::newRow("no-break space") << QStringLiteral("## Owner\n- Anna\u00A0Berg");
        QTest::newRow("line separator") << QStringLiteral("## Owner\n- Anna\u2028Berg");
        QTest::newRow("carriage returns") << QStringLiteral("## Owner\r\n- Anna\r\n");
    }
    void enteringEditKeepsTheStoredSummary()
    {
        QFETCH(QString, summary);
        ViewFixture f;
        SummaryView pane(*f.manager, *f.llm);
        pane.show();
        f.manager->setFinalSummary(summary);
        QSignalSpy written(f.manager.get(), &MeetingManager::finalSummaryChanged);
        click(&pane, QStringLiteral("editSwitch"));
        QVERIFY(pane.isEditMode());
        click(&pane, QStringLiteral("editSwitch"));
        click(&pane, QStringLiteral("editSwitch"));
        QCoreApplication::processEvents();
        QCOMPARE(written.size(), 0);
        QCOMPARE(f.manager->finalSummary(), summary);

        auto *editor = child<QPlainTextEdit>(&pane, QStringLiteral("summaryEditor"));
        editor->moveCursor(QTextCursor::End);
        QTest::keyClicks(editor, QStringLiteral("x"));
        QTRY_COMPARE(written.size(), 1);
        QCOMPARE(f.manager->finalSummary(), editor->toPlainText());
        QVERIFY(f.manager->finalSummary().endsWith(u'x'));
    }

    void rawEditorWritesTheSummary()
    {
        ViewFixture f;
        f.manager->setUserNotes(QStringLiteral("n"));
        SummaryView pane(*f.manager, *f.llm);
        pane.show();
        f.manager->setFinalSummary(QStringLiteral("# A"));
        QCOMPARE(labelText(&pane, QStringLiteral("characterCount")), QStringLiteral("3 characters"));
        click(&pane, QStringLiteral("editSwitch"));
        QVERIFY(pane.isEditMode());
        QCOMPARE(child<QToolButton>(&pane, QStringLiteral("editSwitch"))->text(), QStringLiteral("View"));
        QCOMPARE(CorvelTooltipModifier::of(child(&pane, QStringLiteral("editSwitch")))->text(),
                 QStringLiteral("Formatted View"));
        auto *editor = child<QPlainTextEdit>(&pane, QStringLiteral("summaryEditor"));
        QVERIFY(isShown(editor));
        QCOMPARE(editor->toPlainText(), QStringLiteral("# A"));
        QCOMPARE(labelText(&pane, QStringLiteral("modeText")), QStringLiteral("Click to edit"));
        editor->setFocus();
        QApplication::setActiveWindow(&pane);
        QTRY_COMPARE(labelText(&pane, QStringLiteral("modeText")), QStringLiteral("Editing..."));
        editor->moveCursor(QTextCursor::End);
        QTest::keyClicks(editor, QStringLiteral("b "));
        editor->insertPlainText(QStringLiteral("👍🏽"));
        QCOMPARE(f.manager->finalSummary(), QStringLiteral("# Ab 👍🏽"));
        QCOMPARE(editor->textCursor().position(), int(f.manager->finalSummary().size()));
        // One user-perceived character for the emoji with its skin tone.
        QCOMPARE(labelText(&pane, QStringLiteral("characterCount")), QStringLiteral("6 characters"));
        editor->selectAll();
        QTest::keyClick(editor, Qt::Key_Delete);
        QCOMPARE(f.manager->finalSummary(), QString());
        QCOMPARE(pane.state(), SummaryView::State::empty);
        // The edit flag survives: the next summary opens in the editor.
        f.manager->setFinalSummary(QStringLiteral("x"));
        QVERIFY(isShown(editor));
        QCOMPARE(labelText(&pane, QStringLiteral("characterCount")), QStringLiteral("1 characters"));
    }

    // A summary that grows at its end from elsewhere, as a stream does, reaches the open
    // editor as the added part alone: what the user has there (the cursor) stays.
    void editorTakesWhatAGrowingSummaryAdds()
    {
        ViewFixture f;
        f.manager->setUserNotes(QStringLiteral("n"));
        SummaryView pane(*f.manager, *f.llm);
        pane.show();
        f.manager->setFinalSummary(QStringLiteral("## Owner\n- Anna"));
        click(&pane, QStringLiteral("editSwitch"));
        auto *editor = child<QPlainTextEdit>(&pane, QStringLiteral("summaryEditor"));
        QTextCursor cursor = editor->textCursor();
        cursor.setPosition(3);
        editor->setTextCursor(cursor);
        QSignalSpy written(f.manager.get(), &MeetingManager::finalSummaryChanged);

        f.manager->setFinalSummary(QStringLiteral("## Owner\n- Anna Berg\n- Ben"));
        QCOMPARE(editor->toPlainText(), QStringLiteral("## Owner\n- Anna Berg\n- Ben"));
        QCOMPARE(editor->textCursor().position(), 3);
        QCOMPARE(labelText(&pane, QStringLiteral("characterCount")), QStringLiteral("26 characters"));
        // Loading it wrote nothing back.
        QCOMPARE(written.size(), 1);
        QCOMPARE(f.manager->finalSummary(), QStringLiteral("## Owner\n- Anna Berg\n- Ben"));
    }

    // A streamed answer keeps its end in view while the view is at its end; scrolled up, it
    // stays where the person put it, until they go to the end again. When the stream ends,
    // the loading view lets its rows go and the summary opens at its top.
    void streamedAnswerKeepsItsEndInView()
    {
        auto stepped = std::make_shared<SteppedOllamaClient>();
        ViewFixture f(stepped);
        QTRY_COMPARE(f.llm->selectedProvider(), LLMProvider::ollama);
        f.recordTranscript(QStringLiteral("Anna presents the plan."));
        SummaryView pane(*f.manager, *f.llm);
        pane.resize(900, 600);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        QStringList pieces;
        for (int i = 0; i < 90; ++i)
            pieces.append(QStringLiteral("- Point %1 of the plan, with the **owner** named\n").arg(i));
        stepped->prepare(pieces);
        click(&pane, QStringLiteral("generateButton"));
        QTRY_COMPARE(pane.state(), SummaryView::State::loading);
        auto *streamed = child<MarkdownView>(&pane, QStringLiteral("streamedSummary"));
        QScrollBar *bar = streamed->verticalScrollBar();
        QString expected;
        const auto step = [&](int i) {
            stepped->steps.at(i)->open();
            expected += pieces.at(i);
            QTRY_COMPARE(streamedText(pane), expected);
        };
        for (int i = 0; i < 40; ++i)
            step(i);
        QVERIFY2(bar->maximum() > 0, "the answer should be taller than the view by now");
        QCOMPARE(bar->value(), bar->maximum());
        // Scrolled up: more text leaves the view where it is.
        QTest::keyClick(streamed, Qt::Key_Home);
        QCOMPARE(bar->value(), 0);
        const int maximumBefore = bar->maximum();
        for (int i = 40; i < 60; ++i)
            step(i);
        QVERIFY(bar->maximum() > maximumBefore);
        QCOMPARE(bar->value(), 0);
        // At the end again: it follows again.
        QTest::keyClick(streamed, Qt::Key_End);
        for (int i = 60; i < 89; ++i)
            step(i);
        QCOMPARE(bar->value(), bar->maximum());
        QVERIFY(streamed->laidOutTextCount() > 0);

        stepped->steps.at(89)->open();
        QTRY_COMPARE(pane.state(), SummaryView::State::summary);
        QVERIFY(streamed->rowCount() <= 1);
        QCOMPARE(streamed->laidOutTextCount(), 0);
        auto *rendered = child<MarkdownView>(&pane, QStringLiteral("renderedSummary"));
        QVERIFY(rendered->verticalScrollBar()->maximum() > 0);
        QCOMPARE(rendered->verticalScrollBar()->value(), 0);
    }

    // Regenerated while scrolled to the end of the old one, the new summary opens at its top.
    void regeneratedSummaryOpensAtItsTop()
    {
        auto stepped = std::make_shared<SteppedOllamaClient>();
        ViewFixture f(stepped);
        QTRY_COMPARE(f.llm->selectedProvider(), LLMProvider::ollama);
        f.recordTranscript(QStringLiteral("Anna presents the plan."));
        SummaryView pane(*f.manager, *f.llm);
        pane.resize(900, 600);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        const auto answer = [](const QString &word) {
            QString text;
            for (int i = 0; i < 60; ++i)
                text += QStringLiteral("- %1 %2\n").arg(word).arg(i);
            return text;
        };
        stepped->prepare({answer(QStringLiteral("First"))});
        stepped->steps.at(0)->open();
        click(&pane, QStringLiteral("generateButton"));
        QTRY_COMPARE(pane.state(), SummaryView::State::summary);
        auto *rendered = child<MarkdownView>(&pane, QStringLiteral("renderedSummary"));
        QScrollBar *bar = rendered->verticalScrollBar();
        QTest::keyClick(rendered, Qt::Key_End);
        QVERIFY(bar->value() > 0);

        stepped->prepare({answer(QStringLiteral("Second"))});
        stepped->steps.at(0)->open();
        click(&pane, QStringLiteral("regenerateButton"));
        QTRY_VERIFY(rendered->text().contains(QStringLiteral("Second")));
        QCOMPARE(pane.state(), SummaryView::State::summary);
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), 0);
    }

    void keysScrollTheSummary_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("expected"); // "top", "end", "page down", "page up", "line down"
        QTest::newRow("Home") << int(Qt::Key_Home) << int(Qt::NoModifier) << "top";
        QTest::newRow("End") << int(Qt::Key_End) << int(Qt::NoModifier) << "end";
        QTest::newRow("Ctrl+Home") << int(Qt::Key_Home) << int(Qt::ControlModifier) << "top";
        QTest::newRow("Ctrl+End") << int(Qt::Key_End) << int(Qt::ControlModifier) << "end";
        QTest::newRow("Space") << int(Qt::Key_Space) << int(Qt::NoModifier) << "page down";
        QTest::newRow("Shift+Space") << int(Qt::Key_Space) << int(Qt::ShiftModifier) << "page up";
        QTest::newRow("PageDown") << int(Qt::Key_PageDown) << int(Qt::NoModifier) << "page down";
        QTest::newRow("PageUp") << int(Qt::Key_PageUp) << int(Qt::NoModifier) << "page up";
        QTest::newRow("Down") << int(Qt::Key_Down) << int(Qt::NoModifier) << "line down";
    }

    void keysScrollTheSummary()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, expected);
        ViewFixture f;
        QString summary;
        for (int i = 0; i < 200; ++i)
            summary += QStringLiteral("- Point %1\n").arg(i);
        f.manager->setFinalSummary(summary);
        SummaryView pane(*f.manager, *f.llm);
        pane.resize(900, 600);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        auto *rendered = child<MarkdownView>(&pane, QStringLiteral("renderedSummary"));
        QScrollBar *bar = rendered->verticalScrollBar();
        QTRY_VERIFY(rendered->isLaidOut());
        const int middle = bar->maximum() / 2;
        QVERIFY(middle > bar->pageStep());
        bar->setValue(middle);
        QTest::keyClick(rendered, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        const QMap<QString, int> values{{"top", 0},
                                        {"end", bar->maximum()},
                                        {"page down", middle + bar->pageStep()},
                                        {"page up", middle - bar->pageStep()},
                                        {"line down", middle + bar->singleStep()}};
        QCOMPARE(bar->value(), values.value(expected));
        QVERIFY(rendered->focusPolicy() & Qt::ClickFocus);
    }

    // The title and the control row below it stand 4 apart, whether the actions fit beside
    // them or wrap below.
    void headerTitleStandsFourAboveItsControls_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("actionsBelow");
        QTest::newRow("actions beside, 1100") << 1100 << false;
        QTest::newRow("actions beside, 1920") << 1920 << false;
        QTest::newRow("actions below, 420") << 420 << true;
    }

    void headerTitleStandsFourAboveItsControls()
    {
        QFETCH(int, width);
        QFETCH(bool, actionsBelow);
        ViewFixture f;
        f.manager->setFinalSummary(QStringLiteral("## Decisions\n- Ship on Monday"));
        SummaryView pane(*f.manager, *f.llm);
        pane.resize(width, 650);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
        SummaryHeaderView *header = pane.header();
        QCOMPARE(header->areActionsBelowTitle(), actionsBelow);
        QLabel *title = nullptr;
        for (QLabel *label : header->findChildren<QLabel *>())
            if (label->text() == QStringLiteral("Meeting Summary"))
                title = label;
        QVERIFY(title);
        int controlsTop = INT_MAX;
        for (const char *name : {"providerMenuButton", "llmSettingsButton", "editSwitch"})
            controlsTop = qMin(controlsTop, child(header, QString::fromLatin1(name))->mapTo(header, QPoint(0, 0)).y());
        const int titleBottom = title->mapTo(header, QPoint(0, title->height())).y();
        // The title's box is its text's (a taller one would centre the text away from the row).
        QCOMPARE(title->height(), title->sizeHint().height());
        QCOMPARE(controlsTop - titleBottom, 4);
    }

    void settingsButtonOpensTheSheet()
    {
        ViewFixture f;
        f.llm->setSelectedProvider(LLMProvider::claude);
        SummaryView pane(*f.manager, *f.llm);
        pane.show();
        const auto *readiness = child<SummaryViewParts::StatusRow>(&pane, QStringLiteral("providerReadiness"));
        QCOMPARE(readiness->text(), QStringLiteral("API Key Required"));
        QVERIFY(!pane.promptEditor());
        QCOMPARE(CorvelTooltipModifier::of(child(&pane, QStringLiteral("llmSettingsButton")))->text(),
                 QStringLiteral("LLM Settings & API Key"));
        click(&pane, QStringLiteral("llmSettingsButton"));
        QVERIFY(pane.showPromptEditor());
        QPointer<TemplateEditorView> sheet = pane.promptEditor();
        QVERIFY(sheet && sheet->isVisible());
        QCOMPARE(sheet->size(), TemplateEditorView::kSheetSize);
        // A key saved in the sheet readies the pane without reopening it.
        QTest::keyClicks(child<QLineEdit>(sheet, QStringLiteral("claudeKeyField")), QStringLiteral("sk-ant-k"));
        child<QAbstractButton>(sheet, QStringLiteral("saveButton"))->click();
        QTRY_VERIFY(!sheet);
        QVERIFY(!pane.showPromptEditor());
        QCOMPARE(readiness->text(), QStringLiteral("Claude API Ready"));
        QCOMPARE(readiness->dotColor(), Color::green());
        QCOMPARE(f.service.secrets->items.value(QStringLiteral("claudeApiKey")), QStringLiteral("sk-ant-k"));

        // Opened again and cancelled: the flag drops, a new sheet comes next time.
        click(&pane, QStringLiteral("llmSettingsButton"));
        sheet = pane.promptEditor();
        sheet->reject();
        QTRY_VERIFY(!sheet);
        QVERIFY(!pane.showPromptEditor());
    }
};

CORVEL_TEST_WIDGETS_MAIN(TestSummaryView)
#include "tst_summaryview.moc"
