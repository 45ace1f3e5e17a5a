#pragma once

#include "ContentColumn.h"
#include "MeetingRightPanels.h"

#include "CorvelDesignKit/CorvelFloatingPanel.h"

#include <QPointer>
#include <QHash>
#include <QSet>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class CorvelFloatingPanelColumn;
class CorvelSplitShell;
class CorvelSymbolButton;
class CorvelTrafficLights;
class MeetingManager;
class ParakeetService;
class QAction;
class QLabel;
class QMenu;
class UserDefaults;
class VadEnhancedParakeetService;

// The main window: a frameless glass split shell with the meetings sidebar in a
// collapsible card, the content column, and a trailing column of floating panels (Notes
// always, Status on request); the window's own traffic lights, the sidebar toggle and the
// app-command menu float over the top-left corner.
//
// The window only presents. Saving lives in MeetingSaveHooks for the whole run, so closing
// the window hides it and saves nothing by itself.
//
// The sidebar, the notes panel's content, the summary pane and the feedback sheet are
// supplied by their owners through the set… slots; each slot shows an empty placeholder
// until it is filled.
class MainView : public QWidget
{
    Q_OBJECT

public:
    // Stored settings of the window: "showSidebar" (written here alone) and the four
    // appearance keys (written by the settings window, read here).
    static inline const QString kShowSidebarKey = QStringLiteral("showSidebar");
    // The smallest window with the sidebar closed. While the sidebar is open the minimum
    // width grows by the sidebar's width, so the column and the Notes panel keep their room;
    // a window narrower than that widens as the sidebar opens.
    static constexpr QSize kMinimumSize{800, 550};

    // All references must outlive the window. The two services are the shared recognizer
    // services in the application.
    MainView(MeetingManager &manager, ParakeetService &parakeetService, VadEnhancedParakeetService &vadParakeetService,
             UserDefaults &defaults, QWidget *parent = nullptr);
    ~MainView() override;

    // Slots that other views fill; the window takes ownership of each widget.
    void setSidebar(QWidget *sidebar);
    void setNotesPanel(QWidget *notesContent);
    void setSummaryPaneFactory(SummaryPaneFactory factory);
    // Builds the feedback sheet (origin "Main Window") for presentFeedbackSheet. The sheet
    // is a window of its own over this one and is deleted when it closes.
    using FeedbackSheetFactory = std::function<QWidget *(QWidget *parentWindow)>;
    void setFeedbackSheetFactory(FeedbackSheetFactory factory);
    // The reaction to the app-wide "showFeedbackSheet" notification (the application
    // connects it): opens the sheet unless one is shown already.
    void presentFeedbackSheet();

    // Re-reads the four appearance keys and the sidebar flag; the settings window calls it
    // after it writes them (the window also re-reads whenever it is shown).
    void reloadAppearance();

    ContentTab selectedTab() const { return m_column->selectedTab(); }
    void setSelectedTab(ContentTab tab) { m_column->setSelectedTab(tab); }
    QSet<MeetingPanel> activePanels() const { return m_activePanels; }
    void toggleStatusPanel();
    void closeStatusPanel();

    // The store's reason when the meeting could not be saved; absent hides the banner.
    void setSaveError(const std::optional<QString> &error);
    // A note above the column while a quit waits for the recording's last words.
    void setQuitWaitShown(bool shown);
    QWidget *quitWaitBanner() const { return m_quitWaitBanner; }
    QWidget *saveErrorBanner() const { return m_saveErrorBanner; }
    QString saveErrorText() const;

    bool showSidebar() const { return m_showSidebar; }
    void toggleSidebar();
    bool isFeedbackSheetShown() const { return !m_feedbackSheet.isNull(); }
    QWidget *feedbackSheet() const { return m_feedbackSheet; }

    // For callers and tests: the pieces of the window.
    CorvelSplitShell *shell() const { return m_shell; }
    ContentColumn *contentColumn() const { return m_column; }
    CorvelFloatingPanel *notesPanel() const { return m_notesPanel; }
    CorvelFloatingPanel *statusPanel() const { return m_statusPanel; }
    MeetingStatusPanelContent *statusPanelContent() const;
    CorvelSymbolButton *sidebarToggle() const { return m_sidebarToggle; }
    CorvelTrafficLights *trafficLights() const { return m_trafficLights; }
    QMenu *commandMenu() const { return m_commandMenu; }
    // "record", "settings", "feedback", "updates", "quit".
    QAction *command(const QString &name) const;

Q_SIGNALS:
    void settingsRequested();
    void checkForUpdatesRequested();
    // The "Send Feedback…" command; the application posts the app-wide notification.
    void sendFeedbackRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildCommands();
    void refreshSidebarToggle();
    void setStatusPanelOpen(bool open);
    void placeOverlay();
    void scheduleMinimumSize();
    void updateMinimumSize();

    MeetingManager &m_manager;
    ParakeetService &m_parakeet;
    VadEnhancedParakeetService &m_vad;
    UserDefaults &m_defaults;

    bool m_showSidebar = false;
    QTimer m_minimumTimer; // restarted by every layout request, so it runs once they settle
    QSet<MeetingPanel> m_activePanels;
    FeedbackSheetFactory m_feedbackFactory;
    QPointer<QWidget> m_feedbackSheet;

    CorvelSplitShell *m_shell;
    QWidget *m_pane;
    ContentColumn *m_column;
    CorvelFloatingPanelColumn *m_panels;
    CorvelFloatingPanel *m_notesPanel = nullptr;
    QPointer<CorvelFloatingPanel> m_statusPanel;
    QWidget *m_overlay;
    QWidget *m_saveErrorBanner;
    QLabel *m_saveErrorText;
    QWidget *m_quitWaitBanner;
    CorvelTrafficLights *m_trafficLights;
    CorvelSymbolButton *m_sidebarToggle;
    CorvelSymbolButton *m_commandButton;
    QMenu *m_commandMenu;
    QHash<QString, QAction *> m_commands;
};
