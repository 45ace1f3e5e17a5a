/*
 * Assembles the main window from a collapsible sidebar, a content column with floating panels
 * beside it, and a small overlay of window controls at the top left. Commands reach it through
 * menu actions and shortcuts; some act on the column's control bar, others leave as signals for
 * the owner to handle. The stored defaults drive colours and sidebar visibility and are read again
 * at each show. Layout changes in the shell, pane or column lead through a zero-delay timer to a
 * new minimum window size. Sidebar, notes, summary and feedback sheet are supplied from outside,
 * with placeholders standing in for the first two.
 */
#include "MainView.h"

#include "ControlBarView.h"
#include "CorvelDesignKit/CorvelDesignKit.h"
#include "Log.h"
#include "MeetingManager.h"
#include "UserDefaults.h"
#include "ViewParts.h"

#include <QAction>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QtMath>
#include <QVBoxLayout>

namespace {
// Used for the placeholder as well as the real notes, so both get the same title, object name and
// sizing. The expanding vertical policy lets the panel take the height that is left over.
CorvelFloatingPanel *makeNotesPanel(QWidget *content)
{
    auto *panel = new CorvelFloatingPanel(QStringLiteral("Notes"), QStringLiteral("note.text"), {}, {}, content);
    panel->setObjectName(QStringLiteral("notesPanel"));
    panel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    return panel;
}
} // namespace

// The order matters: the shell and column exist before the event filters are installed on them,
// m_commandMenu before buildCommands() adds to it, and the sidebar toggle before
// reloadAppearance() restyles it. The overlay comes after the shell, as a sibling on top of it and
// outside the window's layout.
MainView::MainView(MeetingManager &manager, ParakeetService &parakeetService,
                   VadEnhancedParakeetService &vadParakeetService, UserDefaults &defaults, QWidget *parent)
    : QWidget(parent)
    , m_manager(manager)
    , m_parakeet(parakeetService)
    , m_vad(vadParakeetService)
    , m_defaults(defaults)
{
    setObjectName(QStringLiteral("mainView"));
    setWindowTitle(QStringLiteral("Corvel Meeting Notes"));
    // Frameless and, over a compositor, translucent; the overlay's lights replace the
    // platform's window buttons.
    corvelTransparentWindow(*this);
    setMinimumSize(kMinimumSize);
    // Qt holds back the resize event of a hidden widget until it is shown, so resizeEvent() does
    // not run here, where the overlay it places is not yet built.
    resize(1100, 650);

    m_shell = new CorvelSplitShell(180, 220, 320, this);
    auto *fill = new QVBoxLayout(this);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(m_shell);
    m_shell->setSidebar(emptySlot(QStringLiteral("sidebarPlaceholder"), QStringLiteral("Meetings")));

    // Content pane: the column and the floating panels beside it.
    auto *pane = m_pane = new QWidget;
    pane->setObjectName(QStringLiteral("contentPane"));
    auto *row = new QHBoxLayout(pane);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_column = new ContentColumn(m_manager, m_parakeet, m_vad, pane);
    // Room for the traffic-light overlay.
    m_column->setContentsMargins(0, 28, 0, 0);
    // The window's own banners sit in the column, below the chrome, so they never cover
    // the lights, the sidebar toggle or the menu button.
    // Shown while the store refuses the meeting; the meeting stays open and is retried.
    m_saveErrorBanner = new RoundedFill(Color::withOpacity(Color::red(), 0.14), 8);
    m_saveErrorBanner->setObjectName(QStringLiteral("saveErrorBanner"));
    auto *bannerRow = new QHBoxLayout(m_saveErrorBanner);
    bannerRow->setContentsMargins(12, 8, 12, 8);
    bannerRow->setSpacing(8);
    bannerRow->addWidget(
        new CorvelSymbolView(QStringLiteral("exclamationmark.triangle.fill"), 13, Color::red(), m_saveErrorBanner));
    m_saveErrorText = plainLabel(QString(), corvelFont(11, CorvelFontWeight::medium), Color::primary(),
                                 m_saveErrorBanner);
    m_saveErrorText->setWordWrap(true);
    m_saveErrorText->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    bannerRow->addWidget(m_saveErrorText, 1);
    // Starts hidden; setSaveError() sets the text and the visibility together.
    m_saveErrorBanner->hide();
    m_column->addTopBanner(m_saveErrorBanner);
    m_quitWaitBanner = new RoundedFill(Color::corvelAccentBackground(), 8);
    m_quitWaitBanner->setObjectName(QStringLiteral("quitWaitBanner"));
    auto *waitRow = new QHBoxLayout(m_quitWaitBanner);
    waitRow->setContentsMargins(12, 8, 12, 8);
    auto *waitText = plainLabel(QStringLiteral("Transcribing the last words of the recording before quitting…"),
                                corvelFont(11, CorvelFontWeight::medium), Color::primary(), m_quitWaitBanner);
    waitText->setWordWrap(true);
    waitRow->addWidget(waitText, 1);
    m_quitWaitBanner->hide();
    m_column->addTopBanner(m_quitWaitBanner);
    row->addWidget(m_column, 1);
    m_panels = new CorvelFloatingPanelColumn(320, CorvelFloatingPanelColumn::Edge::trailing, pane);
    m_notesPanel = makeNotesPanel(emptySlot(QStringLiteral("notesPlaceholder"), QStringLiteral("Notes")));
    m_panels->addPanel(m_notesPanel);
    row->addWidget(m_panels);
    m_shell->setContent(pane);
    // The window never gets narrower than the open sidebar and the pane's minimum.
    pane->installEventFilter(this);
    m_shell->installEventFilter(this);
    m_column->installEventFilter(this);
    // A single shot at interval 0 fires when control is back in the event loop. Starting it again
    // while it is pending merely restarts it, so a burst of layout requests ends in one
    // recalculation.
    m_minimumTimer.setSingleShot(true);
    m_minimumTimer.setInterval(0);
    connect(&m_minimumTimer, &QTimer::timeout, this, &MainView::updateMinimumSize);
    connect(m_shell, &CorvelSplitShell::sidebarWidthChanged, this, &MainView::scheduleMinimumSize);

    connect(m_column, &ContentColumn::statusToggleClicked, this, &MainView::toggleStatusPanel);

    // Overlay over the top-left corner: lights, sidebar toggle, command menu.
    m_overlay = new QWidget(this);
    m_overlay->setObjectName(QStringLiteral("windowChrome"));
    auto *chrome = new QHBoxLayout(m_overlay);
    chrome->setContentsMargins(0, 0, 0, 0);
    chrome->setSpacing(12);
    m_trafficLights = new CorvelTrafficLights(m_overlay);
    chrome->addWidget(m_trafficLights, 0, Qt::AlignVCenter);
    m_sidebarToggle = new CorvelSymbolButton(QStringLiteral("sidebar.leading"), 13, Color::corvelTextSecondary(),
                                             m_overlay);
    m_sidebarToggle->setObjectName(QStringLiteral("sidebarToggle"));
    connect(m_sidebarToggle, &QAbstractButton::clicked, this, &MainView::toggleSidebar);
    chrome->addWidget(m_sidebarToggle, 0, Qt::AlignVCenter);
    m_commandButton = new CorvelSymbolButton(QStringLiteral("gearshape.fill"), 13, Color::corvelTextSecondary(),
                                             m_overlay);
    m_commandButton->setObjectName(QStringLiteral("commandMenuButton"));
    chrome->addWidget(m_commandButton, 0, Qt::AlignVCenter);
    m_commandMenu = new QMenu(this);
    buildCommands();
    // popup() returns at once, unlike exec(), and the position is the button's lower left corner
    // in screen coordinates, so the menu drops from the button.
    connect(m_commandButton, &QAbstractButton::clicked, this,
            [this] { m_commandMenu->popup(m_commandButton->mapToGlobal(QPoint(0, m_commandButton->height()))); });
    corvelTooltip(m_commandButton, QStringLiteral("Menu"));

    reloadAppearance();
    placeOverlay();
}

MainView::~MainView()
{
    // The factory decides the sheet's parent, so the sheet need not be a child of this window.
    // Deleting it here covers both cases and happens while this object's members still exist; a
    // child would otherwise go later, in the base class destructor. Deleting null does nothing.
    delete m_feedbackSheet.data();
}

// Each command is one QAction used in three ways: added to the window so that its shortcut works
// with the menu closed, added to the menu for the mouse, and stored under its name for command().
// "record" thus becomes an action with the object name "recordCommand".
void MainView::buildCommands()
{
    auto add = [this](const QString &name, const QString &text, const QKeySequence &shortcut, auto slot) {
        auto *action = new QAction(text, this);
        action->setObjectName(name + QStringLiteral("Command"));
        if (!shortcut.isEmpty())
            action->setShortcut(shortcut);
        action->setShortcutContext(Qt::WindowShortcut);
        connect(action, &QAction::triggered, this, slot);
        addAction(action);
        m_commandMenu->addAction(action);
        m_commands.insert(name, action);
        return action;
    };
    // Goes through the control bar's own toggle instead of the manager, so the shortcut, the menu
    // item and the button follow one path.
    add(QStringLiteral("record"), QStringLiteral("Record"), QKeySequence(Qt::CTRL | Qt::Key_R),
        [this] { m_column->controlBar()->toggleRecording(); });
    m_commandMenu->addSeparator();
    add(QStringLiteral("settings"), QStringLiteral("Settings…"), QKeySequence(Qt::CTRL | Qt::Key_Comma),
        [this] { Q_EMIT settingsRequested(); });
    add(QStringLiteral("updates"), QStringLiteral("Check for Updates…"), QKeySequence(),
        [this] { Q_EMIT checkForUpdatesRequested(); });
    add(QStringLiteral("feedback"), QStringLiteral("Send Feedback…"), QKeySequence(Qt::CTRL | Qt::Key_Question),
        [this] { Q_EMIT sendFeedbackRequested(); });
    m_commandMenu->addSeparator();
    add(QStringLiteral("quit"), QStringLiteral("Quit"), QKeySequence(Qt::CTRL | Qt::Key_Q),
        [] { QCoreApplication::quit(); });

    // The record command names what the button would do.
    auto relabel = [this] {
        // Looks the action up by name, so the key has to stay the same as in the add() call for
        // recording.
        m_commands.value(QStringLiteral("record"))->setText(m_column->controlBar()->recordButtonLabel());
    };
    connect(&m_manager, &MeetingManager::isRecordingChanged, this, relabel);
    connect(&m_manager, &MeetingManager::isPausedChanged, this, relabel);
}

// An unknown name yields null, so check the result unless the name is one that buildCommands()
// registers.
QAction *MainView::command(const QString &name) const
{
    return m_commands.value(name);
}

// Null puts the placeholder back, so the shell is not left without a sidebar widget.
void MainView::setSidebar(QWidget *sidebar)
{
    m_shell->setSidebar(sidebar ? sidebar
                                : emptySlot(QStringLiteral("sidebarPlaceholder"), QStringLiteral("Meetings")));
}

// The old panel must be taken out before m_notesPanel is overwritten, as that pointer is what
// identifies it to the column. Inserting at index 0 keeps the notes ahead of an open status panel.
void MainView::setNotesPanel(QWidget *notesContent)
{
    if (!notesContent)
        notesContent = emptySlot(QStringLiteral("notesPlaceholder"), QStringLiteral("Notes"));
    m_panels->removePanel(m_notesPanel);
    m_notesPanel = makeNotesPanel(notesContent);
    m_panels->insertPanel(0, m_notesPanel);
}

void MainView::setSummaryPaneFactory(SummaryPaneFactory factory)
{
    m_column->setSummaryPaneFactory(std::move(factory));
}

void MainView::setFeedbackSheetFactory(FeedbackSheetFactory factory)
{
    m_feedbackFactory = std::move(factory);
}

// A missing factory is logged and a factory that returns null is accepted silently; in both cases
// m_feedbackSheet stays empty and the next request tries again.
void MainView::presentFeedbackSheet()
{
    if (m_feedbackSheet)
        return; // one sheet at a time
    if (!m_feedbackFactory) {
        Log::debug(QStringLiteral("Feedback requested, but no feedback sheet is available"));
        return;
    }
    QWidget *sheet = m_feedbackFactory(this);
    if (!sheet)
        return;
    // Deletion on close is what clears the way for the next request: a sheet that was merely
    // hidden would keep failing the check at the top.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // Modality applies to top-level windows, and Qt wants it set before the window is shown.
    if (sheet->isWindow())
        sheet->setWindowModality(Qt::WindowModal);
    m_feedbackSheet = sheet;
    sheet->show();
    sheet->raise();
}

// Begins with a default appearance and overwrites just the values that are stored, so a key
// removed from the defaults falls back to its built-in value. Without a stored choice the sidebar
// is hidden.
void MainView::reloadAppearance()
{
    CorvelAppearance appearance;
    namespace Keys = CorvelAppearanceKeys;
    if (auto value = m_defaults.doubleValue(QString::fromLatin1(Keys::windowGlassDarkness)))
        appearance.glassDarkness = *value;
    if (auto value = m_defaults.stringValue(QString::fromLatin1(Keys::baseColorHex)))
        appearance.baseColorHex = *value;
    if (auto value = m_defaults.stringValue(QString::fromLatin1(Keys::sidebarColorHex)))
        appearance.sidebarColorHex = *value;
    if (auto value = m_defaults.doubleValue(QString::fromLatin1(Keys::sidebarDarknessDelta)))
        appearance.sidebarDarknessDelta = *value;
    m_shell->setBase(appearance.baseColor(), appearance.glassDarkness);
    m_shell->setSidebarCard(appearance.sidebarCardColor(), appearance.sidebarCardOpacity());

    m_showSidebar = m_defaults.boolValue(kShowSidebarKey).value_or(false);
    m_shell->setSidebarCollapsed(!m_showSidebar);
    refreshSidebarToggle();
    scheduleMinimumSize();
}

// Takes the larger of the fixed minimum and what the contents need, for each side separately. With
// a sidebar of 220 and a card padding of 8, for example, the sidebar's share would be 220 + 16 + 1
// = 237, added to the pane's own minimum width. Rounding up avoids losing a fraction of a pixel.
void MainView::updateMinimumSize()
{
    // The sidebar's room counts as soon as it is asked to open, so the pane is never
    // squeezed while the card slides in; a closing sidebar leaves the window as wide as it is.
    const int sidebar = m_showSidebar ? qCeil(m_shell->sidebarWidth() + 2 * CorvelSplitShell::kCardPadding + 1) : 0;
    const QSize pane = m_pane->minimumSizeHint();
    setMinimumSize(qMax(kMinimumSize.width(), sidebar + pane.width()), qMax(kMinimumSize.height(), pane.height()));
}

// Once the layout pass under way is over: a half-done pass (fonts not yet polished, the tab
// bar not yet compacted) would otherwise widen the window for good.
void MainView::scheduleMinimumSize()
{
    m_minimumTimer.start();
}

// A layout request is posted when a child's size needs change. It is merely noted here and handed
// on to the base class, so the watched widgets still process it.
bool MainView::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::LayoutRequest && (watched == m_pane || watched == m_shell || watched == m_column))
        scheduleMinimumSize();
    return QWidget::eventFilter(watched, event);
}

// The new minimum is applied directly, not through the timer, because the window must have its
// extra width before the card begins to move. Saving the choice matters beyond a restart: the next
// show reads it back in reloadAppearance() and would undo an unsaved one.
void MainView::toggleSidebar()
{
    m_showSidebar = !m_showSidebar;
    m_defaults.setBool(kShowSidebarKey, m_showSidebar);
    updateMinimumSize();
    m_shell->setSidebarCollapsed(!m_showSidebar, true);
    refreshSidebarToggle();
}

// Derives symbol, colour and tooltip from m_showSidebar alone, so call it after each change of
// that flag.
void MainView::refreshSidebarToggle()
{
    m_sidebarToggle->setSymbol(m_showSidebar ? QStringLiteral("sidebar.left") : QStringLiteral("sidebar.leading"));
    m_sidebarToggle->setColor(m_showSidebar ? Color::corvelAccent() : Color::corvelTextSecondary());
    corvelTooltip(m_sidebarToggle, m_showSidebar ? QStringLiteral("Hide Meetings") : QStringLiteral("Show Meetings"));
}

void MainView::toggleStatusPanel()
{
    setStatusPanelOpen(!m_activePanels.contains(MeetingPanel::status));
}

void MainView::closeStatusPanel()
{
    setStatusPanelOpen(false);
}

// m_activePanels holds the wanted state and m_statusPanel the live widget. Asking for the state
// already in force returns at once, so repeated calls neither build a second panel nor start a
// second fade.
void MainView::setStatusPanelOpen(bool open)
{
    if (open == m_activePanels.contains(MeetingPanel::status))
        return;
    if (open) {
        m_activePanels.insert(MeetingPanel::status);
        // Built anew each time it opens.
        auto *content = new MeetingStatusPanelContent(m_manager, m_parakeet, m_vad);
        auto *panel = new CorvelFloatingPanel(
            QStringLiteral("Status"), QStringLiteral("waveform.path.ecg"), {}, [this] { closeStatusPanel(); }, content);
        panel->setObjectName(QStringLiteral("statusPanel"));
        m_statusPanel = panel;
        m_panels->addPanel(panel);
        // It opens and closes inside an ease-in-out of 0.2 s.
        CorvelAnimation::fadeIn(*panel, CorvelAnimation::kToggleMilliseconds, QEasingCurve::InOutQuad);
    } else {
        m_activePanels.remove(MeetingPanel::status);
        if (m_statusPanel) {
            QPointer<CorvelFloatingPanel> panel = m_statusPanel.data();
            // Cleared before the fade starts, so reopening during the fade builds a new panel and
            // leaves the old one to finish. The guarded copy in the lambda covers the window being
            // destroyed before the fade ends.
            m_statusPanel = nullptr;
            CorvelAnimation::fadeOut(*panel, CorvelAnimation::kToggleMilliseconds, QEasingCurve::InOutQuad, [panel] {
                if (!panel)
                    return;
                // The close button that asked may still be on the stack.
                panel->hide();
                // Detaching takes the panel out of the column immediately instead of at the
                // deferred deletion. It is hidden first, since a widget without a parent counts as
                // a window of its own.
                panel->setParent(nullptr);
                panel->deleteLater();
            });
        }
    }
    // Runs for both directions, so the column's status button agrees with the panel even when the
    // panel was closed by its own button.
    m_column->setStatusActive(open);
}

// The message goes in the middle of the sentence pair and should bring its own full stop: "Disk
// full." reads "The meeting could not be saved: Disk full. It stays open and is saved again
// shortly." An empty optional clears the text and hides the banner.
void MainView::setSaveError(const std::optional<QString> &error)
{
    m_saveErrorText->setText(error ? QStringLiteral("The meeting could not be saved: ") + *error
                                         + QStringLiteral(" It stays open and is saved again shortly.")
                                   : QString());
    m_saveErrorBanner->setVisible(error.has_value());
}

void MainView::setQuitWaitShown(bool shown)
{
    m_quitWaitBanner->setVisible(shown);
}

QString MainView::saveErrorText() const
{
    return m_saveErrorText->text();
}

// Null while the panel is closed, and also during its closing fade, because the pointer is dropped
// before that begins.
MeetingStatusPanelContent *MainView::statusPanelContent() const
{
    return m_statusPanel ? qobject_cast<MeetingStatusPanelContent *>(m_statusPanel->content()) : nullptr;
}

// Reading the defaults again here picks up changes made while the window was hidden.
void MainView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    reloadAppearance();
    placeOverlay();
}

void MainView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeOverlay();
}

// Resizes the overlay to its current contents first, then raises it, because a sibling widget
// added or raised since would otherwise cover the buttons and take their clicks.
void MainView::placeOverlay()
{
    m_overlay->adjustSize();
    m_overlay->move(24, 16);
    m_overlay->raise();
}
