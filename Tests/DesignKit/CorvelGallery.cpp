/*
 * Builds one window filled with sample components and hands it back unshown. Small helpers each
 * make one part, a sidebar, a row of status marks, a row of chips or a grid of surfaces, and
 * content() stacks most of them beside a column of panels. buildCorvelGallery() then puts sidebar
 * and content into a split shell and lays the window buttons on top. The parts are created without
 * a parent and get one when they are added to a layout or container. Labels, colours and sizes are
 * fixed, so repeated runs show the same contents.
 */
#include "CorvelGallery.h"

#include "CorvelDesignKit.h"

#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {

// Returns the pointer with its own type, so a widget can be created, named and passed on in one
// expression, and specific calls such as setFixedSize() still work on the result.
template<typename W>
W *named(W *widget, const char *name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

// Plain text keeps markup in a string from being interpreted. Font and colour set here are a
// starting point: content() applies a text style to its title and caption afterwards.
QLabel *text(const QString &string, qreal size = 14, CorvelFontWeight weight = CorvelFontWeight::regular)
{
    auto *label = new QLabel(string);
    label->setTextFormat(Qt::PlainText);
    corvelFont(*label, size, weight);
    corvelSetForeground(*label, Color::primary());
    return label;
}

QWidget *sidebar()
{
    auto *box = new QWidget;
    auto *column = new QVBoxLayout(box);
    // The 44 pixels on top keep the first header below the window buttons, which
    // buildCorvelGallery() places at y 16 of the shell; content() uses the same top margin.
    column->setContentsMargins(12, 44, 12, 12);
    column->setSpacing(8);
    column->addWidget(new CorvelSectionHeader(QStringLiteral("Meetings")));
    column->addWidget(text(QStringLiteral("Weekly sync"), 14, CorvelFontWeight::medium));
    column->addWidget(text(QStringLiteral("Design review"), 14, CorvelFontWeight::medium));
    column->addWidget(new CorvelDivider);
    column->addStretch(1);
    return box;
}

// A row of widgets, 8 or 12 apart, pushed to the left.
QWidget *row(int spacing, std::initializer_list<QWidget *> widgets)
{
    auto *box = new QWidget;
    auto *layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget *widget : widgets)
        layout->addWidget(widget);
    // The stretch stays last and takes up the spare width. chipRow() depends on it being there and
    // inserts its chips in front of it.
    layout->addStretch(1);
    return box;
}

QWidget *statusRow()
{
    return row(12, {
                       named(new CorvelStatusDot(Color::green(), 8, false), "dotGreen"),
                       named(new CorvelStatusDot(Color::corvelRecording(), 8, true), "dotRecording"),
                       named(new CorvelStatusDot(Color::orange(), 6, false), "dotOrange"),
                       named(new CorvelPillBadge(QStringLiteral("live"), Color::corvelRecording(),
                                                 CorvelPillBadgeStyle::solid),
                             "badgeSolid"),
                       named(new CorvelPillBadge(QStringLiteral("draft"), Color::corvelAccent(),
                                                 CorvelPillBadgeStyle::soft),
                             "badgeSoft"),
                       named(new CorvelCountBadge(12345, Color::corvelAccent()), "countBadge"),
                   });
}

QWidget *chipRow()
{
    struct Chip
    {
        const char *name;
        const char *label;
        std::optional<QString> icon;
        bool selected;
        CorvelChipStyle style;
        CorvelChipSize size;
        bool disabled;
    };
    const Chip chips[] = {
        {"chipStandardSelected", "Standard", QStringLiteral("doc.text"), true, CorvelChipStyle::standard(),
         CorvelChipSize::comfortable, false},
        {"chipStandard", "Neutral", std::nullopt, false, CorvelChipStyle::standard(), CorvelChipSize::comfortable,
         false},
        {"chipColoredSelected", "Red", std::nullopt, true, CorvelChipStyle::colored(Color::red()),
         CorvelChipSize::compact, false},
        {"chipPlain", "Plain", std::nullopt, false, CorvelChipStyle::plain(), CorvelChipSize::compact, false},
        {"chipTab", "Tab", std::nullopt, true, CorvelChipStyle::tabBare(), CorvelChipSize::compact, false},
        {"chipDisabled", "Off", std::nullopt, false, CorvelChipStyle::standard(), CorvelChipSize::compact, true},
    };
    // An empty row holds just the stretch, at index 0. The first chip goes in at 0 and pushes the
    // stretch to 1, the second at 1, and so on, so the chips keep the order of the table;
    // addWidget() would put them after the stretch.
    QWidget *box = row(8, {});
    // The cast holds because row() installs a QHBoxLayout; it has to change if row() ever does.
    auto *layout = static_cast<QHBoxLayout *>(box->layout());
    int index = 0;
    for (const Chip &chip : chips) {
        layout->insertWidget(index++, named(new CorvelChip(QLatin1String(chip.label), chip.icon, chip.selected,
                                                           Color::corvelAccent(), chip.style, chip.size,
                                                           chip.disabled),
                                            chip.name));
    }
    return box;
}

QWidget *surfaces()
{
    auto *grid = new QWidget;
    auto *layout = new QGridLayout(grid);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto *glass = named(new CorvelGlassBackground(CorvelDesign::CornerRadius::panel, 0.5), "glassTint");
    // The backgrounds have no contents here that could give them a size, so each gets a fixed one.
    glass->setFixedSize(140, 60);
    auto *compact = named(new CorvelGlassBackgroundCompact(CorvelDesign::CornerRadius::card, 0.2), "glassCompact");
    compact->setFixedSize(140, 60);
    auto *hud = named(new CorvelHudBackground(Color::corvelAccent(), 0.3), "hud");
    hud->setFixedSize(140, 60);
    layout->addWidget(glass, 0, 0);
    layout->addWidget(compact, 0, 1);
    layout->addWidget(hud, 0, 2);
    layout->addWidget(named(new CorvelButton(QStringLiteral("Summarize")), "button"), 1, 0);
    layout->addWidget(named(new CorvelButton(QStringLiteral("Active"), true), "buttonActive"), 1, 1);
    layout->addWidget(named(new CorvelIconButton(QStringLiteral("gearshape.fill")), "iconButton"), 1, 2);
    return grid;
}

QWidget *content()
{
    auto *pane = new QWidget;
    // This local hides the function row() for the rest of the body, so ready-made rows come from
    // statusRow() and chipRow().
    auto *row = new QHBoxLayout(pane);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto *column = new QWidget;
    auto *stack = new QVBoxLayout(column);
    stack->setContentsMargins(16, 44, 16, 16);
    stack->setSpacing(16);
    auto *title = text(QStringLiteral("Design kit"));
    corvelLargeTitle().applyTo(*title);
    stack->addWidget(title);
    auto *caption = text(QStringLiteral("Every component of the kit"));
    corvelCaption().applyTo(*caption);
    stack->addWidget(caption);
    stack->addWidget(statusRow());
    stack->addWidget(chipRow());
    stack->addWidget(surfaces());
    auto *toggle = named(new CorvelPanelToggleButton(QStringLiteral("waveform.path.ecg"), true, QStringLiteral("Status")),
                         "panelToggle");
    // Aligned left, the button keeps its own width instead of being stretched across the column.
    stack->addWidget(toggle, 0, Qt::AlignLeft);
    stack->addStretch(1);
    // The stretch factor gives this column the width that the panels leave over.
    row->addWidget(column, 1);

    auto *panels = named(new CorvelFloatingPanelColumn(260, CorvelFloatingPanelColumn::Edge::trailing), "panels");
    // Empty functions give a panel without Expand and Close buttons. The second panel passes
    // lambdas that do nothing, so its buttons are shown but have no effect.
    panels->addPanel(named(new CorvelFloatingPanel(QStringLiteral("Notes"), QStringLiteral("note.text"), {}, {},
                                                   text(QStringLiteral("Action items go here."))),
                           "notesPanel"));
    panels->addPanel(named(new CorvelFloatingPanel(
                               QStringLiteral("Status"), QStringLiteral("waveform.path.ecg"), [] {}, [] {},
                               text(QStringLiteral("Recording"))),
                           "statusPanel"));
    row->addWidget(panels);
    return pane;
}

} // namespace

// The shell has no parent, so it belongs to the caller, who also shows it.
QWidget *buildCorvelGallery()
{
    auto *shell = new CorvelSplitShell(180, 220, 320);
    shell->setObjectName(QStringLiteral("shell"));
    const CorvelAppearance appearance;
    shell->setBase(appearance.baseColor(), appearance.glassDarkness);
    shell->setSidebarCard(appearance.sidebarCardColor(), appearance.sidebarCardOpacity());
    shell->setSidebar(sidebar());
    shell->setContent(content());
    // The buttons are a child of the shell and sit in no layout: position and size are set by
    // hand, in shell coordinates, and raise() puts them above the sidebar and content added
    // before.
    auto *lights = named(new CorvelTrafficLights(shell), "trafficLights");
    lights->move(24, 16);
    lights->resize(lights->sizeHint());
    lights->raise();
    shell->resize(1040, 600);
    return shell;
}
