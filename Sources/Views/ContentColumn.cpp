#include "ContentColumn.h"

#include "ControlBarView.h"
#include "CorvelDesignKit/CorvelDesignKit.h"
#include "MeetingManager.h"
#include "SourceAndEngineMenus.h"
#include "TranscriptView.h"
#include "ViewParts.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace {
// Hidden on purpose, by `widget` or a parent below `top`; unlike isVisibleTo this also holds
// before the window is first shown.
bool isHiddenOnPurpose(const QWidget *widget, const QWidget *top)
{
    for (; widget && widget != top; widget = widget->parentWidget()) {
        if (widget->isHidden() && widget->testAttribute(Qt::WA_WState_ExplicitShowHide))
            return true;
    }
    return false;
}
// Holds one banner with the room around it, and hides with the banner: a layout keeps its
// margins when everything in it is hidden, so an empty holder would leave a band above
// the tab bar.
class BannerSlot final : public QWidget
{
public:
    BannerSlot(QWidget *banner, QWidget *parent)
        : QWidget(parent)
        , m_banner(banner)
    {
        auto *holder = new QHBoxLayout(this);
        holder->setContentsMargins(16, 12, 16, 0);
        holder->addWidget(banner);
        banner->installEventFilter(this);
        setVisible(!banner->isHidden());
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_banner && (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent))
            setVisible(!m_banner->isHidden());
        return QWidget::eventFilter(watched, event);
    }

private:
    QWidget *m_banner;
};

} // namespace

ContentColumn::ContentColumn(MeetingManager &manager, ParakeetService &parakeet, VadEnhancedParakeetService &vad,
                             QWidget *parent)
    : QWidget(parent)
    , m_manager(manager)
{
    setObjectName(QStringLiteral("contentColumn"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Error banner.
    m_banner = new RoundedFill(Color::withOpacity(Color::orange(), 0.12), 8, this);
    m_banner->setObjectName(QStringLiteral("transcriptionErrorBanner"));
    auto *banner = new QHBoxLayout(m_banner);
    banner->setContentsMargins(12, 8, 12, 8);
    banner->setSpacing(8);
    banner->addWidget(
        new CorvelSymbolView(QStringLiteral("exclamationmark.triangle.fill"), 13, Color::orange(), m_banner));
    m_bannerText = plainLabel(QString(), corvelFont(11, CorvelFontWeight::medium), Color::primary(), m_banner);
    m_bannerText->setWordWrap(true);
    // At most two lines; the rest is cut.
    m_bannerText->setMaximumHeight(2 * QFontMetrics(m_bannerText->font()).lineSpacing());
    m_bannerText->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    banner->addWidget(m_bannerText, 1);
    auto *dismiss = new CorvelSymbolButton(QStringLiteral("xmark.circle.fill"), 13, Color::corvelTextSecondary(),
                                           m_banner);
    dismiss->setAccessibleName(QStringLiteral("Dismiss Error"));
    m_dismiss = dismiss;
    connect(dismiss, &QAbstractButton::clicked, this, [this] { m_manager.setTranscriptionError(std::nullopt); });
    banner->addWidget(dismiss);
    column->addWidget(new BannerSlot(m_banner, this));

    // Tab bar.
    auto *tabs = m_tabs = new QHBoxLayout;
    tabs->setContentsMargins(16, 12, 16, 8);
    tabs->setSpacing(4);
    for (ContentTab tab : {ContentTab::transcript, ContentTab::summary}) {
        auto *button = new RowButton(this);
        button->setObjectName(rawValue(tab) + QStringLiteral("TabButton"));
        button->setPadding(12, 6);
        button->addToRow(plainLabel(rawValue(tab), corvelFont(12, CorvelFontWeight::medium), Color::primary(), button));
        connect(button, &QAbstractButton::clicked, this, [this, tab] {
            // The tab buttons switch inside an ease-in-out of 0.2 s: the new view fades in.
            // The summary hint and a finished summary switch without it.
            const bool switches = tab != m_selectedTab;
            setSelectedTab(tab);
            if (switches && m_tabView)
                CorvelAnimation::fadeIn(*m_tabView, CorvelAnimation::kToggleMilliseconds, QEasingCurve::InOutQuad);
        });
        m_tabButtons[int(tab)] = button;
        tabs->addWidget(button);
    }
    tabs->addStretch();

    m_hint = new QWidget(this);
    auto *hint = new QHBoxLayout(m_hint);
    hint->setContentsMargins(0, 0, 0, 0);
    hint->setSpacing(0);
    m_hintButton = new RowButton(m_hint);
    m_hintButton->setObjectName(QStringLiteral("summaryReadyButton"));
    m_hintButton->row()->setSpacing(4);
    m_hintButton->addToRow(new CorvelStatusDot(Color::green(), 6, false, m_hintButton));
    QLabel *hintLabel = plainLabel(QStringLiteral("Summary ready"), corvelFont(10, CorvelFontWeight::regular),
                                   Color::corvelTextSecondary(), m_hintButton);
    m_hintButton->addToRow(hintLabel);
    connect(m_hintButton, &QAbstractButton::clicked, this, [this] { setSelectedTab(ContentTab::summary); });
    hint->addWidget(m_hintButton);
    hint->addSpacing(8);
    hint->addWidget(new VerticalRule(20, m_hint));
    hint->addSpacing(8);
    tabs->addWidget(m_hint);

    m_statusToggle = new CorvelPanelToggleButton(
        QStringLiteral("waveform.path.ecg"), false, QStringLiteral("Status"), [this] { Q_EMIT statusToggleClicked(); },
        this);
    m_statusToggle->setObjectName(QStringLiteral("statusToggle"));
    tabs->addWidget(m_statusToggle);
    tabs->addSpacing(6);
    tabs->addWidget(new VerticalRule(20, this));
    tabs->addSpacing(6);
    m_sourceSelector = new AudioSourceSelector(m_manager, this);
    tabs->addWidget(m_sourceSelector);
    m_engineSelector = new EngineSelector(m_manager, parakeet, vad, this);
    tabs->addWidget(m_engineSelector);
    column->addLayout(tabs);
    m_compactables = {{m_engineSelector->chipLabel(), m_engineSelector->menuButton()},
                      {m_sourceSelector->chipLabel(), m_sourceSelector->menuButton()},
                      {hintLabel, m_hintButton}};

    // Tab view.
    m_tabArea = new QVBoxLayout;
    m_tabArea->setContentsMargins(0, 0, 0, 0);
    column->addLayout(m_tabArea, 1);

    // Control bar; a summary request it began switches to the Summary tab when it returns.
    auto *barHolder = new QHBoxLayout;
    barHolder->setContentsMargins(16, 0, 16, 12);
    m_controlBar = new ControlBarView(
        m_manager, [this] { setSelectedTab(ContentTab::summary); }, this);
    barHolder->addStretch();
    barHolder->addWidget(m_controlBar);
    barHolder->addStretch();
    column->addLayout(barHolder);

    connect(&m_manager, &MeetingManager::transcriptionErrorChanged, this, &ContentColumn::refreshBanner);
    connect(&m_manager, &MeetingManager::finalSummaryChanged, this, &ContentColumn::refreshTabBar);
    // A hidden name does not ask for a new layout when it changes; its tooltip must follow.
    connect(&m_manager, &MeetingManager::selectedEngineChanged, this, &ContentColumn::updateCompaction);
    connect(&m_manager, &MeetingManager::audioSourceChanged, this, &ContentColumn::updateCompaction);
    refreshBanner();
    showTabView();
    refreshTabBar();
}

void ContentColumn::setSelectedTab(ContentTab tab)
{
    if (tab == m_selectedTab)
        return;
    m_selectedTab = tab;
    showTabView();
    refreshTabBar();
    Q_EMIT selectedTabChanged();
}

void ContentColumn::setSummaryPaneFactory(SummaryPaneFactory factory)
{
    m_summaryFactory = std::move(factory);
    if (m_selectedTab == ContentTab::summary)
        showTabView();
}

void ContentColumn::setStatusActive(bool active)
{
    m_statusToggle->setActive(active);
}

TranscriptView *ContentColumn::transcriptView() const
{
    return qobject_cast<TranscriptView *>(m_tabView.data());
}

QSize ContentColumn::minimumSizeHint() const
{
    // The tab bar counts in its most compact form; every other row as it is.
    int compactTabs = m_tabs->minimumSize().width();
    for (const Compactable &part : m_compactables) {
        if (!isHiddenOnPurpose(part.label, part.anchor))
            compactTabs -= compactionExtent(part);
    }
    int width = 0;
    const QLayout *column = layout();
    for (int i = 0; i < column->count(); ++i) {
        QLayoutItem *item = column->itemAt(i);
        if (!item->isEmpty())
            width = qMax(width, item->layout() == m_tabs ? compactTabs : item->minimumSize().width());
    }
    const QMargins margins = contentsMargins();
    return QSize(width + margins.left() + margins.right(), QWidget::minimumSizeHint().height());
}

bool ContentColumn::isEngineChipCompact() const
{
    return isHiddenOnPurpose(m_compactables.at(0).label, m_compactables.at(0).anchor);
}

bool ContentColumn::isSourceChipCompact() const
{
    return isHiddenOnPurpose(m_compactables.at(1).label, m_compactables.at(1).anchor);
}

bool ContentColumn::isSummaryHintCompact() const
{
    return isHiddenOnPurpose(m_compactables.at(2).label, m_compactables.at(2).anchor);
}

void ContentColumn::addTopBanner(QWidget *banner)
{
    static_cast<QVBoxLayout *>(layout())->insertWidget(m_topBanners++, new BannerSlot(banner, this));
}

// The width a part gives back when its name leaves the chip: the name and the gap before it.
int ContentColumn::compactionExtent(const Compactable &part) const
{
    if (isHiddenOnPurpose(part.anchor, this))
        return 0;
    const auto *row = part.anchor->layout();
    return part.label->sizeHint().width() + (row ? row->spacing() : 0);
}

void ContentColumn::updateCompaction()
{
    if (m_compacting)
        return;
    m_compacting = true;
    // What the bar needs with every name shown, against the room it has.
    int need = m_tabs->sizeHint().width();
    for (const Compactable &part : m_compactables) {
        if (isHiddenOnPurpose(part.label, part.anchor))
            need += compactionExtent(part);
    }
    const int room = contentsRect().width();
    for (const Compactable &part : m_compactables) {
        const bool compact = need > room;
        if (compact)
            need -= compactionExtent(part);
        if (compact != isHiddenOnPurpose(part.label, part.anchor)) {
            part.label->setVisible(!compact);
            // The cached sizes up to the bar must count the change at once: the window's
            // minimum may be read from them before the next layout pass.
            for (QWidget *widget = part.anchor; widget && widget != this; widget = widget->parentWidget()) {
                if (QLayout *row = widget->layout())
                    row->invalidate();
                widget->updateGeometry();
            }
        }
        if (compact)
            corvelTooltip(part.anchor, part.label->text());
        else
            delete CorvelTooltipModifier::of(part.anchor);
    }
    m_compacting = false;
}

bool ContentColumn::event(QEvent *event)
{
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest)
        updateCompaction();
    return handled;
}

void ContentColumn::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    updateCompaction();
}

QAbstractButton *ContentColumn::tabButton(ContentTab tab) const
{
    return m_tabButtons[int(tab)];
}

QAbstractButton *ContentColumn::summaryHintButton() const
{
    return m_hint->isHidden() ? nullptr : m_hintButton;
}

bool ContentColumn::isBannerShown() const
{
    return !m_banner->isHidden();
}

QAbstractButton *ContentColumn::dismissErrorButton() const
{
    return m_dismiss;
}

void ContentColumn::refreshBanner()
{
    const std::optional<QString> error = m_manager.transcriptionError();
    m_banner->setVisible(error.has_value());
    m_bannerText->setText(error.value_or(QString()));
}

void ContentColumn::refreshTabBar()
{
    for (ContentTab tab : {ContentTab::transcript, ContentTab::summary}) {
        RowButton *button = m_tabButtons[int(tab)];
        const bool selected = tab == m_selectedTab;
        button->setBackground(selected ? Color::corvelSelection() : QColor(Qt::transparent), 6);
        if (auto *label = button->findChild<QLabel *>())
            corvelSetForeground(*label, selected ? Color::primary() : Color::corvelTextSecondary());
    }
    m_hint->setVisible(!m_manager.finalSummary().isEmpty() && m_selectedTab == ContentTab::transcript);
    updateCompaction();
}

void ContentColumn::showTabView()
{
    // Only the selected tab's view exists; each return builds it anew.
    delete m_tabView.data();
    if (m_selectedTab == ContentTab::transcript)
        m_tabView = new TranscriptView(m_manager, this);
    else
        m_tabView = m_summaryFactory
                        ? m_summaryFactory(this)
                        : emptySlot(QStringLiteral("summaryPlaceholder"),
                                    QStringLiteral("The summary view is not part of this build yet."), this);
    m_tabArea->addWidget(m_tabView);
}
