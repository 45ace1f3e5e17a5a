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
#include "ShownTexts.h"
#include "ViewParts.h"

#include "CorvelDesignKit/CorvelAnimation.h"
#include "CorvelDesignKit/CorvelAppearancePreset.h"
#include "CorvelDesignKit/CorvelDesignKit.h"
#include "CorvelDesignKit/CorvelScrollBarStyle.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QScrollArea>
#include <QLayout>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QLabel>
#include <QtTest>

namespace {

// Delivering one layout request can resize widgets and queue further events, so the pair of calls
// is repeated. Five rounds is a fixed bound: the loop neither waits for time to pass nor checks
// that the queue has run dry. Callers run it after a change and before they read geometry.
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
    // Each finding is a readable line instead of an immediate failure, so one run can report every
    // cut text together. An empty list means nothing was found.
    QStringList cut;
    for (QLabel *label : window->findChildren<QLabel *>()) {
        // Wrapped labels are skipped because they grow downwards instead of being cut at the right
        // edge, and rich text because its markup would be measured as if it were shown. Labels
        // that carry a pixmap are left out too.
        if (!label->isVisibleTo(window) || label->text().isEmpty() || label->wordWrap()
            || label->textFormat() == Qt::RichText || !label->pixmap().isNull())
            continue;
        // Only the part before the first line break is measured, since the comparison below is for
        // a single line.
        const QString text = label->text().section(u'\n', 0, 0);
        // The margin counts on both sides and the indent once: 100 px of contents with a margin of
        // 4 and an indent of 6 leaves 86 px for the text.
        const int width = label->contentsRect().width() - 2 * label->margin() - label->indent();
        // Elision returns the string unchanged when it fits, so any difference means that the
        // label is too narrow.
        if (label->fontMetrics().elidedText(text, Qt::ElideRight, width) != text)
            cut << QStringLiteral("%1 \"%2\" in %3 px").arg(label->objectName(), text).arg(width);
    }
    for (QAbstractButton *button : window->findChildren<QAbstractButton *>()) {
        if (!button->isVisibleTo(window) || button->text().isEmpty())
            continue;
        // A button is held against its whole size hint, which also allows for icon and padding, so
        // it is reported as soon as it is narrower than its style asks for, even if the bare text
        // would still fit.
        if (button->width() < button->sizeHint().width())
            cut << QStringLiteral("button %1 \"%2\" %3 px of %4").arg(button->objectName(), button->text())
                       .arg(button->width()).arg(button->sizeHint().width());
    }
    return cut;
}


// Puts a widget's rectangle into the window's coordinates, so that widgets at different depths of
// the tree can be compared directly. The window must be an ancestor of the widget, as mapTo
// requires.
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
        // Labels count only when they have text, so spacers and labels that show just an icon are
        // not examined. Buttons count with or without text.
        const bool control = qobject_cast<QAbstractButton *>(widget)
                             || (qobject_cast<QLabel *>(widget) && !static_cast<QLabel *>(widget)->text().isEmpty());
        // Visibility is asked relative to the window, so a control on a hidden page is passed
        // over. A control with no width or no height has nothing to clip.
        if (!control || !widget->isVisibleTo(window) || widget->size().isEmpty())
            continue;
        const QRect rect = inWindow(widget, window);
        bool sideways = false;
        QString fault;
        // The walk goes from the nearest parent outwards and stops at the first region that does
        // not hold the control, so the report names the innermost one. The window itself is left
        // to the check after the loop.
        for (QWidget *ancestor = widget->parentWidget(); ancestor && ancestor != window && fault.isEmpty();
             ancestor = ancestor->parentWidget()) {
            // A scroll area's viewport is recognised by being the parent area's own viewport. The
            // flag is set before the viewport's rectangle is compared and is not cleared again, so
            // this loop compares only left and right edges for the viewport and every ancestor
            // above it. Widgets between the control and the viewport are still compared in full.
            if (qobject_cast<QAbstractScrollArea *>(ancestor->parentWidget())
                && static_cast<QAbstractScrollArea *>(ancestor->parentWidget())->viewport() == ancestor)
                sideways = true;
            const QRect clip = inWindow(ancestor, window);
            const bool fits = sideways ? rect.left() >= clip.left() && rect.right() <= clip.right() : clip.contains(rect);
            // Many containers have no object name; the class name then tells the reader of a
            // failure where to look.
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

// A scroll area owns a horizontal bar even when none is needed and keeps it hidden, so only
// visible bars are collected. The bar sits in a small container inside the area, which is why the
// area's name is read two parents up; a bar without that nesting is listed under its own name.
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
    // A hidden widget keeps its last geometry, so without this return a closed panel would still
    // seem to cover the controls at its old place.
    if (!cover->isVisibleTo(window))
        return under;
    const QRect covered = inWindow(cover, window);
    for (QWidget *widget : region->findChildren<QWidget *>()) {
        // Overlap must be at least one pixel. A label at x 0 with width 300 and a cover that
        // starts at x 300 only touch, and are not reported.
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
        // Thickness is the extent across the direction of scrolling: the width of a vertical bar,
        // the height of a horizontal one.
        const int thickness = bar->orientation() == Qt::Vertical ? bar->width() : bar->height();
        // The bar's own method for filling a style option is protected, so the fields are copied
        // by hand. The style needs the orientation and range to work out where the parts of the
        // bar lie.
        QStyleOptionSlider option;
        option.initFrom(bar);
        option.orientation = bar->orientation();
        option.minimum = bar->minimum();
        option.maximum = bar->maximum();
        option.pageStep = bar->pageStep();
        // A style without arrow buttons gives the forward arrow an empty rectangle, so asking for
        // that one part is enough to tell.
        const bool arrows = !bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarAddLine, bar).isEmpty();
        QImage image(bar->size(), QImage::Format_ARGB32);
        image.fill(Qt::black);
        // The render flags leave out the window background, so wherever the bar paints nothing the
        // black fill stays. The brightness measured next therefore comes from what the bar itself
        // draws.
        bar->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        int lightest = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                lightest = qMax(lightest, qGray(image.pixel(x, y)));
        // Any one of the three conditions marks the bar. Both limits are inclusive: a bar exactly
        // kExtent thick passes, and so does a brightest grey value of 110, while 111 is reported.
        if (thickness > CorvelScrollBarStyle::kExtent || arrows || lightest > 110)
            faults << QStringLiteral("%1 scroll bar %2 px thick, arrows %3, lightest %4")
                          .arg(bar->parentWidget() ? bar->parentWidget()->parentWidget()->objectName() : QString())
                          .arg(thickness).arg(arrows).arg(lightest);
    }
    return faults;
}

// The window as the application builds it, over the real manager with faked components.
struct LayoutWindow
{
    // Members are destroyed in reverse order of declaration, and the window refers to the manager,
    // services and defaults above it. Keep the fixture first and the window last, so that nothing
    // the window uses goes away before it.
    ViewFixture f;
    FakeSpeechEngine engine;
    std::unique_ptr<ParakeetService> parakeet;
    std::unique_ptr<VadEnhancedParakeetService> vad;
    std::unique_ptr<ModelContainer> store;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<MainView> window; // absent when the store could not be opened

    explicit LayoutWindow(bool sidebar)
    {
        const QDir home(qEnvironmentVariable("HOME"));
        parakeet = std::make_unique<ParakeetService>(engine, home.filePath(QStringLiteral("models")));
        vad = std::make_unique<VadEnhancedParakeetService>(engine, home.filePath(QStringLiteral("models")),
                                                           home.filePath(QStringLiteral("vad")));
        // The same file name is used for every window that is built, so the store of the previous
        // test row is removed before a new one is opened. Otherwise its meetings could carry over
        // and change the list.
        QFile::remove(home.filePath(QStringLiteral("layout.store")));
        store = openMeetingStore(home.filePath(QStringLiteral("layout.store")));
        // The old preferences have to be deleted before UserDefaults is given the path, or
        // settings from an earlier row could be read back.
        QFile::remove(home.filePath(QStringLiteral("layout-defaults.json")));
        defaults = std::make_unique<UserDefaults>(home.filePath(QStringLiteral("layout-defaults.json")));
        // The sidebar choice is written before MainView is constructed, so that the window can
        // start with it instead of being toggled afterwards.
        defaults->setBool(QStringLiteral("showSidebar"), sidebar);
        // A constructor has no result to return, so failure shows as a null window. Each test
        // checks for that before it uses the window.
        if (!store)
            return;
        window = std::make_unique<MainView>(*f.manager, *parakeet, *vad, *defaults);
        window->setSidebar(new MeetingSidebarView(*f.manager, *store->mainContext()));
        window->setNotesPanel(new NotesView(*f.manager));
        // The factory captures plain pointers to objects owned by the fixture. They stay valid for
        // as long as the window can call it, because the fixture outlives the window.
        LLMService *llm = f.llm.get();
        MeetingManager *manager = f.manager.get();
        window->setSummaryPaneFactory([manager, llm](QWidget *parent) { return new SummaryView(*manager, *llm, parent); });
    }
    // States the required order outright: the window goes while everything it refers to is still
    // alive, even if a member is later added below it.
    ~LayoutWindow() { window.reset(); }
};

// Everything that must hold at any size: nothing scrolls sideways, every control lies whole
// inside the window and its region, no text is cut short.
QStringList layoutFaults(MainView &window)
{
    // The chrome is found by object name, and controlsUnder uses it without a null test, so this
    // name must stay the same as the one set on the widget.
    QWidget *chrome = window.findChild<QWidget *>(QStringLiteral("windowChrome"));
    // The findings of all the checks are joined, so a failing size reports everything wrong with
    // it at once. The geometry is read as it stands, so call settle first.
    QStringList faults = sidewaysScrollBars(&window);
    faults += clippedControls(&window);
    faults += elidedTexts(&window);
    faults += controlsUnder(window.contentColumn(), window.notesPanel(), &window);
    faults += controlsUnder(window.contentColumn(), chrome, &window);
    faults += controlsUnder(window.saveErrorBanner(), chrome, &window);
    return faults;
}

} // namespace

// Each test function builds its own LayoutWindow for each data row, so engine choice, errors and
// appearance do not pass from one row to the next.
class TestWindowLayout : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The style is applied once, before any window exists, because size hints and scroll bar
        // parts depend on it. Animations are off so that geometry is not read halfway through a
        // transition, as settle does not wait for one to end.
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
        // Three sizes, two sidebar states, two tabs and two recording states give 24 rows. The
        // first is named "minimum, sidebar open, transcript, idle".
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
        LayoutWindow built(sidebar);
        QVERIFY(built.window);
        ViewFixture &f = built.f;
        MainView &window = *built.window;
        // A default QSize is -1 by -1, which counts as empty, so it can stand for the minimum.
        // That minimum is known only once the window is built, and so cannot be written in the
        // data table.
        window.resize(size.isEmpty() ? window.minimumSize() : size);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.showSidebar(), sidebar);
        window.contentColumn()->setSelectedTab(tab);
        if (recording) {
            f.manager->setAudioSource(AudioSource::both);
            f.manager->startRecording();
            settle();
            // Without this check a recording that failed to start would leave the row measuring
            // the idle layout and passing under the wrong name.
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

        // Engines and providers are switched inside one open window, so every combination is also
        // reached by a live change from the one before it, as a user would reach it.
        for (TranscriptionEngine chosen : EnumTraits<TranscriptionEngine>::allCases) {
            f.manager->setSelectedEngine(chosen);
            for (LLMProvider provider : EnumTraits<LLMProvider>::allCases) {
                f.llm->setSelectedProvider(provider);
                settle();
                // The minimum follows what the window shows (the open sidebar among it).
                if (size.isEmpty()) {
                    // Qt enlarges a window when its minimum grows but does not shrink it when the
                    // minimum falls, so the size is set again for each combination. The first
                    // settle brings the minimum up to date, and the second lays out the contents
                    // at the new size.
                    window.resize(window.minimumSize());
                    settle();
                }
                // The row name does not say which engine and provider are selected, so every
                // failure message in the loop starts with them and the actual size.
                const QString where = QStringLiteral("%1, %2, %3x%4: ").arg(EngineLabels::itemText(chosen), rawValue(provider))
                                          .arg(window.width()).arg(window.height());
                // For a fixed size this catches contents that force the window wider: if the
                // minimum rose to 1120, a window of 1100 would be pushed out to 1120 and no longer
                // match.
                QVERIFY2(window.size() == (size.isEmpty() ? window.minimumSize() : size),
                         qPrintable(where + QStringLiteral("minimum %1x%2").arg(window.minimumWidth()).arg(window.minimumHeight())));
                const QStringList faults = layoutFaults(window);
                QVERIFY2(faults.isEmpty(), qPrintable(where + faults.join(QStringLiteral("; "))));
                // A chip without room for its name shows its icon and names itself in its
                // tooltip; with room to spare nothing is compacted.
                ContentColumn *column = window.contentColumn();
                const std::pair<QWidget *, QLabel *> chips[] = {
                    {column->engineSelector()->menuButton(), column->engineSelector()->chipLabel()},
                    {column->audioSourceSelector()->menuButton(), column->audioSourceSelector()->chipLabel()}};
                for (const auto &[chip, name] : chips) {
                    CorvelTooltipModifier *tip = CorvelTooltipModifier::of(chip);
                    // The two forms exclude each other: a visible name must have no tooltip, and a
                    // hidden one must have a tooltip with exactly the same, non-empty text.
                    if (name->isVisibleTo(&window))
                        QVERIFY2(!tip, qPrintable(where + name->text()));
                    else
                        QVERIFY2(tip && tip->text() == name->text() && !name->text().isEmpty(),
                                 qPrintable(where + name->text()));
                }
                if (size.isEmpty() && !sidebar)
                    QVERIFY2(column->isEngineChipCompact(), qPrintable(where)); // the bar is too narrow at 800
                // The width of the empty size is -1, so rows at the minimum do not enter here, and
                // of the sizes listed only 1600 does.
                if (size.width() >= 1600)
                    QVERIFY(!column->isEngineChipCompact() && !column->isSourceChipCompact()
                            && !column->isSummaryHintCompact());
                // The error banner's message is cut at two lines by design; it gets those two.
                QLabel *banner = window.contentColumn()->bannerLabel();
                QVERIFY(banner->isVisibleTo(&window));
                // The smaller of two heights is required, so a short message need not fill two
                // lines. With a line spacing of 16, a text that wraps to 48 px must get at least
                // 32, and one that needs 16 must get 16.
                QVERIFY2(banner->height() >= qMin(banner->heightForWidth(banner->width()),
                                                  2 * banner->fontMetrics().lineSpacing()),
                         qPrintable(where + QStringLiteral("error banner squeezed")));
                QLabel *saveError = window.saveErrorBanner()->findChild<QLabel *>();
                // Unlike the error banner, this message has no two-line limit: the label must be
                // as tall as its whole wrapped text at the current width.
                QVERIFY2(saveError->height() >= saveError->heightForWidth(saveError->width()),
                         qPrintable(where + QStringLiteral("save error cut")));
            }
        }
    }

    // The window as built, on both tabs, with its menus: no text speaks of another platform.
    void noTextSpeaksOfAnotherPlatform()
    {
        LayoutWindow built(true);
        QVERIFY(built.window);
        MainView &window = *built.window;
        // The summary is set before the texts are gathered, so that the summary tab is read with a
        // finished summary in it.
        built.f.manager->setFinalSummary(QStringLiteral("# Done"));
        window.resize(1100, 650);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Texts are collected once per tab, before and after the switch, and joined into one list.
        QStringList texts = shownTexts(&window);
        window.contentColumn()->setSelectedTab(ContentTab::summary);
        settle();
        texts += shownTexts(&window);
        // A text known to belong to the window proves that the collection found something. An
        // empty list would otherwise pass the next check without testing anything.
        QVERIFY(texts.contains(QStringLiteral("Send Feedback…")));
        const QStringList foreign = textsForAnotherPlatform(texts);
        QVERIFY2(foreign.isEmpty(), qPrintable(foreign.join(QStringLiteral(" | "))));
    }

    // The meeting list and the summary body paint nothing of their own: their empty parts
    // show the same glass as the card or pane just above them, whatever the preset.
    void listAndSummaryShowTheGlass_data()
    {
        QTest::addColumn<QString>("preset");
        QTest::newRow("Deep Black") << CorvelAppearancePreset::deepBlack().id;
        QTest::newRow("Claude Colors") << CorvelAppearancePreset::claudeColors().id;
    }

    void listAndSummaryShowTheGlass()
    {
        QFETCH(QString, preset);
        LayoutWindow built(true);
        QVERIFY(built.window);
        MainView &window = *built.window;
        // The result of the lookup is dereferenced at once, so the data rows must hold ids of
        // built-in presets; they take them from the presets themselves.
        const CorvelAppearance appearance = CorvelAppearance::fromPreset(*CorvelAppearancePreset::builtInWithID(preset));
        built.defaults->setDouble(QString::fromLatin1(CorvelAppearanceKeys::windowGlassDarkness), appearance.glassDarkness);
        built.defaults->setString(QString::fromLatin1(CorvelAppearanceKeys::baseColorHex), appearance.baseColorHex);
        built.defaults->setString(QString::fromLatin1(CorvelAppearanceKeys::sidebarColorHex), appearance.sidebarColorHex);
        built.defaults->setDouble(QString::fromLatin1(CorvelAppearanceKeys::sidebarDarknessDelta),
                                  appearance.sidebarDarknessDelta);
        // The colours were written to the defaults after the window had been built, so it has to
        // be told to read them again.
        window.reloadAppearance();
        // The summary is kept short on purpose of the sampling below, which needs bare space near
        // the bottom of the summary body.
        built.f.manager->setFinalSummary(QStringLiteral("## Decisions\n\n- Ship on Monday"));
        window.resize(1100, 650);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.contentColumn()->setSelectedTab(ContentTab::summary);
        settle();

        const QImage shown = window.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        const QString folder = qEnvironmentVariable("CORVEL_LAYOUT_SHOTS");
        // The picture is saved before any colour is compared, so it is also there to look at when
        // the comparison fails.
        if (!folder.isEmpty()) {
            QDir().mkpath(folder);
            QVERIFY(shown.save(QStringLiteral("%1/summary-%2.png").arg(folder, preset)));
        }
        const qreal ratio = shown.devicePixelRatio();
        const auto pixel = [&](QWidget *widget, QPoint at) {
            // Widget positions are in logical pixels and the grabbed image in device pixels. At a
            // ratio of 2, the point 100, 50 in the window is read at 200, 100 in the image.
            const QPoint inWindow = widget->mapTo(&window, at) * ratio;
            return shown.pixelColor(inWindow);
        };
        QWidget *sidebar = window.findChild<MeetingSidebarView *>();
        QVERIFY(sidebar);
        QScrollArea *list = sidebar->findChild<QScrollArea *>();
        QWidget *summary = window.contentColumn()->tabView();
        QAbstractScrollArea *body = nullptr;
        // The search starts at the rendered text and climbs to the nearest scroll area around it.
        // If the named widget is missing the loop does not run, body stays null and the check
        // below fails.
        for (QWidget *up = summary->findChild<QWidget *>(QStringLiteral("renderedSummary")); up && !body;
             up = up->parentWidget())
            body = qobject_cast<QAbstractScrollArea *>(up);
        QVERIFY(list && body && body->isVisibleTo(&window));
        for (QAbstractScrollArea *area : {static_cast<QAbstractScrollArea *>(list), body}) {
            const int x = area->width() / 2;
            // A negative y lies outside the area, 4 px above its top edge, where the surrounding
            // card or pane is painted. For an area of 300 by 400 the two samples are at 150, -4
            // and 150, 388, in the same column.
            const QColor above = pixel(area, QPoint(x, -4));
            const QColor empty = pixel(area, QPoint(x, area->height() - 12));
            const QString where = QStringLiteral("%1: %2 over glass %3").arg(area == list ? "list" : "summary",
                                                                           empty.name(QColor::HexArgb),
                                                                           above.name(QColor::HexArgb));
            // Each channel, alpha included, may differ by 1, which leaves room for rounding when
            // translucent layers are blended; a difference of 2 fails.
            QVERIFY2(qAbs(empty.red() - above.red()) <= 1 && qAbs(empty.green() - above.green()) <= 1
                         && qAbs(empty.blue() - above.blue()) <= 1 && qAbs(empty.alpha() - above.alpha()) <= 1,
                     qPrintable(where));
        }
    }

    // A recording with final rows and a live partial, at the minimum and at 1100 x 650; with
    // CORVEL_LAYOUT_SHOTS naming a folder, the window is also saved there as a picture.
    void liveRowsFitWhileRecording_data()
    {
        QTest::addColumn<QSize>("size"); // empty: the window's minimum
        QTest::addColumn<bool>("sidebar");
        for (bool sidebar : {false, true}) {
            QTest::addRow("minimum, sidebar %s", sidebar ? "open" : "closed") << QSize() << sidebar;
            QTest::addRow("1100x650, sidebar %s", sidebar ? "open" : "closed") << QSize(1100, 650) << sidebar;
        }
    }

    void liveRowsFitWhileRecording()
    {
        QFETCH(QSize, size);
        QFETCH(bool, sidebar);
        LayoutWindow built(sidebar);
        QVERIFY(built.window);
        MainView &window = *built.window;
        MeetingManager &manager = *built.f.manager;
        // The engine is chosen before recording starts and must match the fake that delivers the
        // segments further down.
        manager.setSelectedEngine(TranscriptionEngine::parakeetV3);
        manager.setAudioSource(AudioSource::both);
        manager.setUserNotes(QStringLiteral("- agree on the launch date\n- who writes the release notes?"));
        window.resize(size.isEmpty() ? window.minimumSize() : size);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        manager.startRecording();
        settle();
        QVERIFY(manager.isRecording());
        for (const char *line : {"Good morning everyone, let's start with the launch plan.",
                                 "The beta went out on Monday and the first reports look good.",
                                 "We still need a date for the public release and someone for the notes."})
            built.f.factory.parakeet.deliver(TranscriptSegment::make(QString::fromUtf8(line), true));
        built.f.factory.parakeet.deliver(TranscriptSegment::make(QStringLiteral("I can take the release notes if"), false));
        // The fixture's clock is moved by hand, so the recording is 42 seconds further on without
        // the test having to wait.
        built.f.clock.advance(std::chrono::seconds(42));
        settle();
        if (size.isEmpty()) {
            // The minimum may have changed since the window was first sized, before the recording
            // and its rows, so it is applied again before measuring.
            window.resize(window.minimumSize());
            settle();
        }
        const QStringList faults = layoutFaults(window);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
        const QString folder = qEnvironmentVariable("CORVEL_LAYOUT_SHOTS");
        if (!folder.isEmpty()) {
            QDir().mkpath(folder);
            const QString name = QStringLiteral("%1/window-%2x%3-sidebar-%4.png")
                                     .arg(folder).arg(window.width()).arg(window.height())
                                     .arg(sidebar ? QStringLiteral("open") : QStringLiteral("closed"));
            // A picture that cannot be written fails the test, so a wrong folder does not go
            // unnoticed. The name holds the actual size and sidebar state, which keeps the rows
            // from overwriting each other.
            QVERIFY(window.grab().save(name));
            qInfo("screenshot: %s", qPrintable(name));
        }
        // The recording is ended, and its events are handled, while the window and the fixture are
        // both still alive.
        manager.stopRecording();
        settle();
    }
};

CORVEL_TEST_WIDGETS_MAIN(TestWindowLayout)
#include "tst_windowlayout.moc"
