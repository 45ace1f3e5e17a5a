#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class QAbstractButton;
class AudioSourceSelector;
class ControlBarView;
class CorvelPanelToggleButton;
class EngineSelector;
class MeetingManager;
class ParakeetService;
class QHBoxLayout;
class QLabel;
class QVBoxLayout;
class RowButton;
class TranscriptView;
class VadEnhancedParakeetService;

// The tabs of the content column; Transcript at every start, never stored.
enum class ContentTab { transcript, summary };

inline QString rawValue(ContentTab tab)
{
    return tab == ContentTab::transcript ? QStringLiteral("Transcript") : QStringLiteral("Summary");
}

// Builds a fresh summary pane each time the Summary tab is shown, so that its own view
// state starts anew. The pane is owned by the column and deleted when the tab is left.
using SummaryPaneFactory = std::function<QWidget *(QWidget *parent)>;

// The left column of the main window's content: the transcription error banner (while an
// error is pending), the tab bar with the Status toggle, the source menu and the engine
// controls, the selected tab's view, and the control bar.
class ContentColumn : public QWidget
{
    Q_OBJECT

public:
    ContentColumn(MeetingManager &manager, ParakeetService &parakeet, VadEnhancedParakeetService &vad,
                  QWidget *parent = nullptr);

    // As narrow as its rows allow with the tab bar compacted: where the bar has no room for
    // every name, the engine chip, then the source chip, then the summary hint show their
    // icons alone and name themselves in their tooltips, so nothing is cut or scrolls.
    QSize minimumSizeHint() const override;
    // Whether the chip or hint shows its icon alone.
    bool isEngineChipCompact() const;
    bool isSourceChipCompact() const;
    bool isSummaryHintCompact() const;

    // A banner of the window's own, above the column's error banner and below the chrome;
    // the column takes ownership.
    void addTopBanner(QWidget *banner);

    ContentTab selectedTab() const { return m_selectedTab; }
    void setSelectedTab(ContentTab tab);
    // The pane the Summary tab shows; without one it shows an empty placeholder.
    void setSummaryPaneFactory(SummaryPaneFactory factory);

    // Whether the Status toggle shows active; the window decides what it opens.
    void setStatusActive(bool active);

    // The view of the selected tab (a TranscriptView or the summary pane); only it exists.
    QWidget *tabView() const { return m_tabView; }
    TranscriptView *transcriptView() const;
    ControlBarView *controlBar() const { return m_controlBar; }
    AudioSourceSelector *audioSourceSelector() const { return m_sourceSelector; }
    EngineSelector *engineSelector() const { return m_engineSelector; }
    CorvelPanelToggleButton *statusToggle() const { return m_statusToggle; }
    QAbstractButton *tabButton(ContentTab tab) const;
    QAbstractButton *summaryHintButton() const;
    bool isBannerShown() const;
    QLabel *bannerLabel() const { return m_bannerText; }
    QAbstractButton *dismissErrorButton() const;

Q_SIGNALS:
    void selectedTabChanged();
    void statusToggleClicked();

protected:
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Compactable
    {
        QLabel *label;
        QWidget *anchor;
    };
    void updateCompaction();
    int compactionExtent(const Compactable &part) const;
    void refreshBanner();
    void refreshTabBar();
    void showTabView();

    MeetingManager &m_manager;
    ContentTab m_selectedTab = ContentTab::transcript;
    SummaryPaneFactory m_summaryFactory;

    QWidget *m_banner;
    QLabel *m_bannerText;
    QAbstractButton *m_dismiss;
    RowButton *m_tabButtons[2];
    QWidget *m_hint;
    RowButton *m_hintButton;
    CorvelPanelToggleButton *m_statusToggle;
    AudioSourceSelector *m_sourceSelector;
    EngineSelector *m_engineSelector;
    QHBoxLayout *m_tabs;
    QList<Compactable> m_compactables; // in the order they compact
    int m_topBanners = 0;
    bool m_compacting = false;
    QVBoxLayout *m_tabArea;
    QPointer<QWidget> m_tabView;
    ControlBarView *m_controlBar;
};
