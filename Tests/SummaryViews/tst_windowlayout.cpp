// The main window at its minimum size, built as the application builds it (sidebar, notes,
// summary pane): with the sidebar open and closed, on both tabs, for every engine and every
// summary provider, no label or button shows its text cut short.
#include "FakeSpeechEngine.h"
#include "MainView.h"
#include "MeetingSidebarView.h"
#include "NotesView.h"
#include "ParakeetService.h"
#include "StoreFixture.h"
#include "SummaryView.h"
#include "TestEnvironment.h"
#include "VadEnhancedParakeetService.h"
#include "ViewFixture.h"
#include "EngineStatus.h"

#include "CorvelDesignKit/CorvelAnimation.h"
#include "CorvelDesignKit/CorvelDesignKit.h"

#include <QAbstractButton>
#include <QLabel>
#include <QtTest>

namespace {

void settle()
{
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
}

// Texts that are cut short where they are shown: each widget's text against what fits in
// its width.
QStringList elidedTexts(QWidget *window)
{
    QStringList cut;
    for (QLabel *label : window->findChildren<QLabel *>()) {
        if (!label->isVisibleTo(window) || label->text().isEmpty() || label->wordWrap()
            || label->textFormat() == Qt::RichText || !label->pixmap().isNull())
            continue;
        const QString text = label->text().section(u'\n', 0, 0);
        const int width = label->contentsRect().width() - 2 * label->margin() - label->indent();
        if (label->fontMetrics().elidedText(text, Qt::ElideRight, width) != text)
            cut << QStringLiteral("%1 \"%2\" in %3 px").arg(label->objectName(), text).arg(width);
    }
    for (QAbstractButton *button : window->findChildren<QAbstractButton *>()) {
        if (!button->isVisibleTo(window) || button->text().isEmpty())
            continue;
        if (button->width() < button->sizeHint().width())
            cut << QStringLiteral("button %1 \"%2\" %3 px of %4").arg(button->objectName(), button->text())
                       .arg(button->width()).arg(button->sizeHint().width());
    }
    return cut;
}

} // namespace

class TestWindowLayout : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        CorvelDesignKit::applyApplicationStyle(*qApp);
        CorvelAnimation::setEnabled(false);
    }

    void nothingIsCutShortAtTheMinimumSize_data()
    {
        QTest::addColumn<bool>("sidebar");
        QTest::addColumn<ContentTab>("tab");
        for (bool sidebar : {true, false})
            for (ContentTab tab : {ContentTab::transcript, ContentTab::summary})
                QTest::addRow("sidebar %s, %s", sidebar ? "open" : "closed",
                              tab == ContentTab::transcript ? "transcript" : "summary")
                    << sidebar << tab;
    }

    void nothingIsCutShortAtTheMinimumSize()
    {
        QFETCH(bool, sidebar);
        QFETCH(ContentTab, tab);
        ViewFixture f;
        const QString home = qEnvironmentVariable("HOME");
        FakeSpeechEngine engine;
        ParakeetService parakeet(engine, QDir(home).filePath(QStringLiteral("models")));
        VadEnhancedParakeetService vad(engine, QDir(home).filePath(QStringLiteral("models")),
                                       QDir(home).filePath(QStringLiteral("vad")));
        const QString storePath = QDir(home).filePath(QStringLiteral("layout.store"));
        QFile::remove(storePath);
        std::unique_ptr<ModelContainer> store = openMeetingStore(storePath);
        QVERIFY(store);
        UserDefaults windowDefaults(QDir(home).filePath(QStringLiteral("layout-defaults.json")));
        windowDefaults.setBool(QStringLiteral("showSidebar"), sidebar);

        MainView window(*f.manager, parakeet, vad, windowDefaults);
        window.setSidebar(new MeetingSidebarView(*f.manager, *store->mainContext()));
        window.setNotesPanel(new NotesView(*f.manager));
        LLMService *llm = f.llm.get();
        MeetingManager *manager = f.manager.get();
        window.setSummaryPaneFactory([manager, llm](QWidget *parent) { return new SummaryView(*manager, *llm, parent); });
        f.manager->setFinalSummary(QStringLiteral("## Decisions\n- Ship"));
        window.resize(window.minimumSize());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.showSidebar(), sidebar);
        window.contentColumn()->setSelectedTab(tab);

        for (TranscriptionEngine chosen : EnumTraits<TranscriptionEngine>::allCases) {
            f.manager->setSelectedEngine(chosen);
            for (LLMProvider provider : EnumTraits<LLMProvider>::allCases) {
                f.llm->setSelectedProvider(provider);
                settle();
                QCOMPARE(window.size(), window.minimumSize());
                const QStringList cut = elidedTexts(&window);
                QVERIFY2(cut.isEmpty(), qPrintable(QStringLiteral("%1, %2: %3")
                                                       .arg(EngineLabels::itemText(chosen), rawValue(provider),
                                                            cut.join(QStringLiteral("; ")))));
            }
        }
    }
};

CORVEL_TEST_WIDGETS_MAIN(TestWindowLayout)
#include "tst_windowlayout.moc"
