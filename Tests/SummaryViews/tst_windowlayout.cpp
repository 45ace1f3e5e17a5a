// The main window built as the application builds it (sidebar, notes, summary pane), at its
// minimum size, at 1100 x 650 and wide: with the sidebar open and closed, on both tabs,
// recording and not, for every engine and every summary provider, with both banners showing
// long messages, nothing scrolls sideways, every control lies whole inside the window and
// the region it belongs to, and no label or button shows its text cut short.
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
#include "SourceAndEngineMenus.h"
#include "ViewParts.h"

#include "CorvelDesignKit/CorvelAnimation.h"
#include "CorvelDesignKit/CorvelDesignKit.h"
#include "CorvelDesignKit/CorvelScrollBarStyle.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QLayout>
#include <QScrollBar>
#include <QStyleOptionSlider>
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


QRect inWindow(const QWidget *widget, const QWidget *window)
{
    return QRect(widget->mapTo(window, QPoint(0, 0)), widget->size());
}

// Controls that stick out of the window or out of a parent that clips them. Inside a
// scrolling area only the sideways extent counts: scrolling up and down is the area's job.
QStringList clippedControls(QWidget *window)
{
    QStringList clipped;
    const QRect windowRect = window->rect();
    for (QWidget *widget : window->findChildren<QWidget *>()) {
        const bool control = qobject_cast<QAbstractButton *>(widget)
                             || (qobject_cast<QLabel *>(widget) && !static_cast<QLabel *>(widget)->text().isEmpty());
        if (!control || !widget->isVisibleTo(window) || widget->size().isEmpty())
            continue;
        const QRect rect = inWindow(widget, window);
        bool sideways = false;
        QString fault;
        for (QWidget *ancestor = widget->parentWidget(); ancestor && ancestor != window && fault.isEmpty();
             ancestor = ancestor->parentWidget()) {
            if (qobject_cast<QAbstractScrollArea *>(ancestor->parentWidget())
                && static_cast<QAbstractScrollArea *>(ancestor->parentWidget())->viewport() == ancestor)
                sideways = true;
            const QRect clip = inWindow(ancestor, window);
            const bool fits = sideways ? rect.left() >= clip.left() && rect.right() <= clip.right() : clip.contains(rect);
            if (!fits)
                fault = ancestor->objectName().isEmpty() ? QString::fromLatin1(ancestor->metaObject()->className())
                                                         : ancestor->objectName();
        }
        if (fault.isEmpty() && !windowRect.contains(rect))
            fault = QStringLiteral("the window");
        if (!fault.isEmpty())
            clipped << QStringLiteral("%1 \"%2\" at %3,%4 %5x%6 outside %7")
                           .arg(widget->objectName(),
                                qobject_cast<QLabel *>(widget) ? static_cast<QLabel *>(widget)->text()
                                                               : static_cast<QAbstractButton *>(widget)->text())
                           .arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height()).arg(fault);
    }
    return clipped;
}

QStringList sidewaysScrollBars(QWidget *window)
{
    QStringList shown;
    for (QScrollBar *bar : window->findChildren<QScrollBar *>()) {
        if (bar->orientation() == Qt::Horizontal && bar->isVisibleTo(window))
            shown << (bar->parentWidget() && bar->parentWidget()->parentWidget()
                          ? bar->parentWidget()->parentWidget()->objectName()
                          : bar->objectName());
    }
    return shown;
}

// Controls of `region` that lie under `cover` (a sibling region drawn over or beside it).
QStringList controlsUnder(QWidget *region, QWidget *cover, QWidget *window)
{
    QStringList under;
    if (!cover->isVisibleTo(window))
        return under;
    const QRect covered = inWindow(cover, window);
    for (QWidget *widget : region->findChildren<QWidget *>()) {
        if ((qobject_cast<QAbstractButton *>(widget) || qobject_cast<QLabel *>(widget)) && widget->isVisibleTo(window)
            && inWindow(widget, window).intersects(covered))
            under << widget->objectName() + QStringLiteral(" under ") + cover->objectName();
    }
    return under;
}

// Scroll bars that are not the kit's thin dark ones: too thick, with arrow buttons, or
// drawn with light pixels (drawn here over black, as the glass shows them).
QStringList unstyledScrollBars(QWidget *window)
{
    QStringList faults;
    for (QScrollBar *bar : window->findChildren<QScrollBar *>()) {
        if (!bar->isVisibleTo(window))
            continue;
        const int thickness = bar->orientation() == Qt::Vertical ? bar->width() : bar->height();
        QStyleOptionSlider option;
        option.initFrom(bar);
        option.orientation = bar->orientation();
        option.minimum = bar->minimum();
        option.maximum = bar->maximum();
        option.pageStep = bar->pageStep();
        const bool arrows = !bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarAddLine, bar).isEmpty();
        QImage image(bar->size(), QImage::Format_ARGB32);
        image.fill(Qt::black);
        bar->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        int lightest = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                lightest = qMax(lightest, qGray(image.pixel(x, y)));
        if (thickness > CorvelScrollBarStyle::kExtent || arrows || lightest > 110)
            faults << QStringLiteral("%1 scroll bar %2 px thick, arrows %3, lightest %4")
                          .arg(bar->parentWidget() ? bar->parentWidget()->parentWidget()->objectName() : QString())
                          .arg(thickness).arg(arrows).arg(lightest);
    }
    return faults;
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

    void everythingFitsAtEverySize_data()
    {
        QTest::addColumn<QSize>("size"); // empty: the window's minimum
        QTest::addColumn<bool>("sidebar");
        QTest::addColumn<ContentTab>("tab");
        QTest::addColumn<bool>("recording");
        const QList<std::pair<const char *, QSize>> sizes{
            {"minimum", QSize()}, {"1100x650", QSize(1100, 650)}, {"1600x1000", QSize(1600, 1000)}};
        for (const auto &[name, size] : sizes)
            for (bool sidebar : {true, false})
                for (ContentTab tab : {ContentTab::transcript, ContentTab::summary})
                    for (bool recording : {false, true})
                        QTest::addRow("%s, sidebar %s, %s, %s", name, sidebar ? "open" : "closed",
                                      tab == ContentTab::transcript ? "transcript" : "summary",
                                      recording ? "recording" : "idle")
                            << size << sidebar << tab << recording;
    }

    void everythingFitsAtEverySize()
    {
        QFETCH(QSize, size);
        QFETCH(bool, sidebar);
        QFETCH(ContentTab, tab);
        QFETCH(bool, recording);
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
        const QString defaultsPath = QDir(home).filePath(QStringLiteral("layout-defaults.json"));
        QFile::remove(defaultsPath);
        UserDefaults windowDefaults(defaultsPath);
        windowDefaults.setBool(QStringLiteral("showSidebar"), sidebar);

        MainView window(*f.manager, parakeet, vad, windowDefaults);
        window.setSidebar(new MeetingSidebarView(*f.manager, *store->mainContext()));
        window.setNotesPanel(new NotesView(*f.manager));
        LLMService *llm = f.llm.get();
        MeetingManager *manager = f.manager.get();
        window.setSummaryPaneFactory([manager, llm](QWidget *parent) { return new SummaryView(*manager, *llm, parent); });
        f.manager->setFinalSummary(QStringLiteral("## Decisions\n- Ship"));
        window.resize(size.isEmpty() ? window.minimumSize() : size);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.showSidebar(), sidebar);
        window.contentColumn()->setSelectedTab(tab);
        if (recording) {
            f.manager->setAudioSource(AudioSource::both);
            f.manager->startRecording();
            settle();
            QVERIFY(f.manager->isRecording());
        }
        const QString longError = QStringLiteral("The system audio could not be captured because the sound server "
                                                 "closed the stream; check that the monitor source of the output "
                                                 "device still exists and try again.");
        f.manager->setTranscriptionError(longError);
        window.setSaveError(QStringLiteral("database or disk is full (the disk holding the meeting store has no "
                                           "free space left)."));

        if (tab == ContentTab::summary) // the summary pane keeps its scroll bar shown
            QVERIFY(!window.findChildren<QScrollBar *>().isEmpty());
        const QStringList unstyled = unstyledScrollBars(&window);
        QVERIFY2(unstyled.isEmpty(), qPrintable(unstyled.join(QStringLiteral("; "))));

        for (TranscriptionEngine chosen : EnumTraits<TranscriptionEngine>::allCases) {
            f.manager->setSelectedEngine(chosen);
            for (LLMProvider provider : EnumTraits<LLMProvider>::allCases) {
                f.llm->setSelectedProvider(provider);
                settle();
                // The minimum follows what the window shows (the open sidebar among it).
                if (size.isEmpty()) {
                    window.resize(window.minimumSize());
                    settle();
                }
                const QString where = QStringLiteral("%1, %2, %3x%4: ").arg(EngineLabels::itemText(chosen), rawValue(provider))
                                          .arg(window.width()).arg(window.height());
                QVERIFY2(window.size() == (size.isEmpty() ? window.minimumSize() : size),
                         qPrintable(where + QStringLiteral("minimum %1x%2").arg(window.minimumWidth()).arg(window.minimumHeight())));
                QStringList faults = sidewaysScrollBars(&window);
                faults += clippedControls(&window);
                faults += elidedTexts(&window);
                faults += controlsUnder(window.contentColumn(), window.notesPanel(), &window);
                faults += controlsUnder(window.contentColumn(), window.findChild<QWidget *>(QStringLiteral("windowChrome")), &window);
                faults += controlsUnder(window.saveErrorBanner(), window.findChild<QWidget *>(QStringLiteral("windowChrome")), &window);
                QVERIFY2(faults.isEmpty(), qPrintable(where + faults.join(QStringLiteral("; "))));
                // A chip without room for its name shows its icon and names itself in its
                // tooltip; with room to spare nothing is compacted.
                ContentColumn *column = window.contentColumn();
                const std::pair<QWidget *, QLabel *> chips[] = {
                    {column->engineSelector()->menuButton(), column->engineSelector()->chipLabel()},
                    {column->audioSourceSelector()->menuButton(), column->audioSourceSelector()->chipLabel()}};
                for (const auto &[chip, name] : chips) {
                    CorvelTooltipModifier *tip = CorvelTooltipModifier::of(chip);
                    if (name->isVisibleTo(&window))
                        QVERIFY2(!tip, qPrintable(where + name->text()));
                    else
                        QVERIFY2(tip && tip->text() == name->text() && !name->text().isEmpty(),
                                 qPrintable(where + name->text()));
                }
                if (size.isEmpty() && !sidebar)
                    QVERIFY2(column->isEngineChipCompact(), qPrintable(where)); // the bar is too narrow at 800
                if (size.width() >= 1600)
                    QVERIFY(!column->isEngineChipCompact() && !column->isSourceChipCompact()
                            && !column->isSummaryHintCompact());
                // The error banner's message is cut at two lines by design; it gets those two.
                QLabel *banner = window.contentColumn()->bannerLabel();
                QVERIFY(banner->isVisibleTo(&window));
                QVERIFY2(banner->height() >= qMin(banner->heightForWidth(banner->width()),
                                                  2 * banner->fontMetrics().lineSpacing()),
                         qPrintable(where + QStringLiteral("error banner squeezed")));
                QLabel *saveError = window.saveErrorBanner()->findChild<QLabel *>();
                QVERIFY2(saveError->height() >= saveError->heightForWidth(saveError->width()),
                         qPrintable(where + QStringLiteral("save error cut")));
            }
        }
    }
};

CORVEL_TEST_WIDGETS_MAIN(TestWindowLayout)
#include "tst_windowlayout.moc"
