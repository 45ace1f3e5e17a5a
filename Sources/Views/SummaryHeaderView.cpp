/*
 * Lays out the summary's title and controls next to a group of actions, and moves the group below
 * the title when the width runs short. Settings and edit clicks leave as signals for the owner,
 * while regenerating, exporting and drafting go to the manager. Changes come back from the manager
 * and the LLM service into refresh, which sets captions, visibility and enabled state. Layout
 * requests and resizes lead to updateWrap, which chooses the direction. Export and draft are
 * coroutines that end in a shared alert box.
 */
#include "SummaryHeaderView.h"

#include "SummaryViewParts.h"
#include "ViewParts.h"

#include "CorvelDesignKit/CorvelDesignKit.h"
#include "LLMService.h"
#include "MarkdownExporter.h"
#include "MeetingManager.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QToolButton>
#include <QVBoxLayout>

using SummaryViewParts::ChipButton;
using SummaryViewParts::ChipStyle;

// The switch has no default, so a compiler can warn when a provider is added without a case.
// basicFormat leaves the switch and takes the document symbol below it.
QString SummaryHeaderView::symbolFor(LLMProvider provider)
{
    switch (provider) {
    case LLMProvider::claude: return QStringLiteral("brain.head.profile");
    case LLMProvider::gemini: return QStringLiteral("sparkle");
    case LLMProvider::ollama: return QStringLiteral("server.rack");
    case LLMProvider::mlx: return QStringLiteral("apple.logo");
    case LLMProvider::basicFormat: break;
    }
    return QStringLiteral("doc.text");
}

SummaryHeaderView::SummaryHeaderView(MeetingManager &meetingManager, LLMService &llmService, QWidget *parent)
    : QWidget(parent)
    , m_manager(meetingManager)
    , m_llm(llmService)
{
    // The row and the title column are kept as members because updateWrap and minimumSizeHint
    // measure them and turn the row's direction.
    auto *row = new QHBoxLayout(this);
    m_row = row;
    row->setContentsMargins(0, 0, 0, 0);

    auto *titleColumn = new QVBoxLayout;
    m_titleColumn = titleColumn;
    titleColumn->setSpacing(4);
    titleColumn->addWidget(SummaryViewParts::label(QStringLiteral("Meeting Summary"),
                                                   corvelFont(14, CorvelFontWeight::demiBold), Color::primary()));
    auto *controls = new QHBoxLayout;
    controls->setSpacing(8);

    // Provider menu: the label is a small chip of symbol, name and up-down chevron.
    m_providerButton = new QToolButton;
    m_providerButton->setObjectName(QStringLiteral("providerMenuButton"));
    // A press opens the menu directly, which is why the button has no clicked handler.
    m_providerButton->setPopupMode(QToolButton::InstantPopup);
    m_providerButton->setFocusPolicy(Qt::NoFocus);
    m_providerButton->setAutoRaise(true);
    // The built-in menu arrow is suppressed because the chip brings its own chevron.
    m_providerButton->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: none; border-radius: 4px; }"
                                                   " QToolButton::menu-indicator { image: none; width: 0; }")
                                        .arg(Color::css(Color::corvelHover())));
    // The chip's parts are child widgets in a layout on the button. QToolButton does not count
    // them in its own size hint, so refresh has to set the minimum size.
    auto *chip = new QHBoxLayout(m_providerButton);
    chip->setContentsMargins(6, 3, 6, 3);
    chip->setSpacing(4);
    m_providerSymbol = new CorvelSymbolView(symbolFor(m_llm.selectedProvider()), 9, Color::corvelTextSecondary());
    m_providerLabel = SummaryViewParts::label(QString(), corvelFont(11, CorvelFontWeight::regular),
                                              Color::corvelTextSecondary());
    auto *chevron = new CorvelSymbolView(QStringLiteral("chevron.up.chevron.down"), 8, Color::corvelTextSecondary());
    // The casts give the list a single element type. The parts ignore the mouse so that a press on
    // the symbol or the name reaches the button under them.
    for (QWidget *part : {static_cast<QWidget *>(m_providerSymbol), static_cast<QWidget *>(m_providerLabel),
                          static_cast<QWidget *>(chevron)}) {
        part->setAttribute(Qt::WA_TransparentForMouseEvents);
        chip->addWidget(part, 0, Qt::AlignVCenter);
    }
    m_providerMenu = new QMenu(m_providerButton);
    CorvelMenuStyle::apply(*m_providerMenu);
    m_providerButton->setMenu(m_providerMenu);
    // Rebuilding just before the menu opens puts the check mark on the provider selected at that
    // moment; refresh updates only the chip.
    connect(m_providerMenu, &QMenu::aboutToShow, this, &SummaryHeaderView::rebuildProviderMenu);
    controls->addWidget(m_providerButton);

    m_settingsButton = new ChipButton(QStringLiteral("gearshape.fill"), QString(),
                                      {11, corvelFont(11, CorvelFontWeight::regular),
                                       Color::withOpacity(Color::primary(), 0.7), Color::corvelChipFill(), 8, 4, 4});
    m_settingsButton->setObjectName(QStringLiteral("llmSettingsButton"));
    corvelTooltip(m_settingsButton, QStringLiteral("LLM Settings & API Key"));
    connect(m_settingsButton, &QToolButton::clicked, this, &SummaryHeaderView::promptEditorRequested);
    controls->addWidget(m_settingsButton);

    m_editSwitch = new ChipButton(
        QStringLiteral("pencil"), QStringLiteral("Edit"),
        {9, corvelFont(11, CorvelFontWeight::regular), Color::corvelTextSecondary(), Color::corvelHover(), 6, 3, 4});
    m_editSwitch->setObjectName(QStringLiteral("editSwitch"));
    corvelTooltip(m_editSwitch, QStringLiteral("Edit Markdown"));
    // The click only asks for the change. The caption and symbol stay as they are until the owner
    // calls setEditMode.
    connect(m_editSwitch, &QToolButton::clicked, this, &SummaryHeaderView::editModeToggleRequested);
    controls->addWidget(m_editSwitch);
    controls->addStretch(1);
    titleColumn->addLayout(controls);
    row->addLayout(titleColumn);
    row->addStretch(1);

    // One widget holds the three actions, so they are hidden together and measured as a single
    // block when the row wraps.
    m_actions = new QWidget;
    m_actions->setObjectName(QStringLiteral("summaryActions"));
    auto *actions = new QHBoxLayout(m_actions);
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(8);
    const QFont actionFont = corvelFont(10, CorvelFontWeight::regular);
    m_regenerate = new ChipButton(QStringLiteral("arrow.clockwise"), QStringLiteral("Regenerate"),
                                  {10, actionFont, Color::corvelTextSecondary(), Color::corvelChipFill(), 8, 4, 4});
    m_exportNotes = new ChipButton(QStringLiteral("square.and.arrow.up"), QStringLiteral("Export to Notes"),
                                   {10, actionFont, Color::corvelAccent(), Color::corvelAccentBackground(), 8, 4, 4});
    m_draftEmail = new ChipButton(QStringLiteral("envelope.fill"), QStringLiteral("Draft Follow-up Email"),
                                  {10, actionFont, Color::corvelAccent(), Color::corvelAccentBackground(), 8, 4, 4});
    m_regenerate->setObjectName(QStringLiteral("regenerateButton"));
    m_exportNotes->setObjectName(QStringLiteral("exportNotesButton"));
    m_draftEmail->setObjectName(QStringLiteral("draftEmailButton"));
    actions->addWidget(m_regenerate);
    actions->addWidget(m_exportNotes);
    actions->addWidget(m_draftEmail);
    row->addWidget(m_actions, 0, Qt::AlignLeft);

    connect(m_regenerate, &QToolButton::clicked, this, [this] { m_manager.generateSummary(); });
    // Dropping the task does not cancel it: the coroutine runs on until it has shown its alert.
    // The email button works the same way.
    connect(m_exportNotes, &QToolButton::clicked, this, [this] { exportToNotes(); });
    connect(m_draftEmail, &QToolButton::clicked, this, [this] { draftEmail(); });

    connect(&m_manager, &MeetingManager::finalSummaryChanged, this, &SummaryHeaderView::refresh);
    connect(&m_manager, &MeetingManager::isGeneratingSummaryChanged, this, &SummaryHeaderView::refresh);
    connect(&m_llm, &LLMService::selectedProviderChanged, this, &SummaryHeaderView::refresh);
    rebuildProviderMenu();
    refresh();
}

void SummaryHeaderView::setEditMode(bool isEditMode)
{
    m_isEditMode = isEditMode;
    refresh();
}

void SummaryHeaderView::refresh()
{
    const LLMProvider selected = m_llm.selectedProvider();
    m_providerSymbol->setSymbol(symbolFor(selected));
    m_providerLabel->setText(rawValue(selected));
    // Comes after the new name is set, because the layout's size hint depends on it; a longer
    // provider name would otherwise be cut off.
    m_providerButton->setMinimumSize(m_providerButton->layout()->sizeHint());

    // With an empty summary there is nothing to edit or export, so the edit switch and the whole
    // action group disappear. The row may then need a different direction, which the resulting
    // layout request takes care of.
    const bool hasSummary = !m_manager.finalSummary().isEmpty();
    m_editSwitch->setVisible(hasSummary);
    m_actions->setVisible(hasSummary);
    m_editSwitch->setSymbol(m_isEditMode ? QStringLiteral("eye") : QStringLiteral("pencil"));
    m_editSwitch->setText(m_isEditMode ? QStringLiteral("View") : QStringLiteral("Edit"));
    corvelTooltip(m_editSwitch, m_isEditMode ? QStringLiteral("Formatted View") : QStringLiteral("Edit Markdown"));
    // During generation the actions stay visible but disabled, so the header does not jump. The
    // provider menu and the settings button remain usable.
    const bool idle = !m_manager.isGeneratingSummary();
    m_regenerate->setEnabled(idle);
    m_exportNotes->setEnabled(idle);
    m_draftEmail->setEnabled(idle);
}

void SummaryHeaderView::rebuildProviderMenu()
{
    m_providerMenu->clear();
    const LLMProvider selected = m_llm.selectedProvider();
    for (LLMProvider provider : allCases<LLMProvider>()) {
        QAction *item = m_providerMenu->addAction(CorvelSymbols::icon(symbolFor(provider), 12, Color::primary()),
                                                  rawValue(provider));
        item->setCheckable(true);
        item->setChecked(provider == selected);
        // Nothing is updated here directly: the service's selectedProviderChanged signal leads to
        // refresh, which renames the chip.
        connect(item, &QAction::triggered, this, [this, provider] { m_llm.setSelectedProvider(provider); });
    }
}

bool SummaryHeaderView::areActionsBelowTitle() const
{
    return m_row->direction() == QBoxLayout::TopToBottom;
}

QSize SummaryHeaderView::minimumSizeHint() const
{
    // As narrow as the title column over the actions; as tall as the way they stand now, so
    // that beside each other the title column is not stretched apart.
    const QSize title = m_titleColumn->minimumSize();
    // Hidden actions must not reserve any room, neither width nor height.
    if (m_actions->isHidden())
        return title;
    const QSize actions = m_actions->minimumSizeHint();
    // With a title column of 200 by 50, actions of 300 by 24 and a spacing of 6, the height is 50
    // side by side and 50 + 6 + 24 = 80 when stacked. The width is 300 both ways, the larger and
    // not the sum, so that a parent may make the header narrow enough to wrap at all.
    const int height = areActionsBelowTitle() ? title.height() + m_row->spacing() + actions.height()
                                              : qMax(title.height(), actions.height());
    return QSize(qMax(title.width(), actions.width()), height);
}

// Compares the preferred widths with the current one. For 200 and 300 with a spacing of 6 the row
// needs 506: at 506 the actions still fit beside the title, at 505 they go below it.
void SummaryHeaderView::updateWrap()
{
    int need = m_titleColumn->sizeHint().width();
    if (!m_actions->isHidden())
        need += m_row->spacing() + m_actions->sizeHint().width();
    const auto direction = need > width() ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight;
    // Changing the direction invalidates the layout, which brings another layout request back to
    // this method; the comparison ends that circle. updateGeometry tells the parent that the
    // minimum height is now a different one.
    if (m_row->direction() != direction) {
        m_row->setDirection(direction);
        updateGeometry();
    }
}

bool SummaryHeaderView::event(QEvent *event)
{
    const bool handled = QWidget::event(event);
    // Showing the actions or changing a caption alters the needed width without any resize, so the
    // row is measured again here as well.
    if (event->type() == QEvent::LayoutRequest)
        updateWrap();
    return handled;
}

// width() already returns the new value at this point, which is what updateWrap compares with.
void SummaryHeaderView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    updateWrap();
}

QCoro::Task<> SummaryHeaderView::exportToNotes()
{
    // The header can be destroyed while the export is pending. The guarded pointer turns null
    // then, and it must be checked after the co_await before any member is used; without it the
    // alert would be opened through a dangling this.
    QPointer<SummaryHeaderView> self(this);
    const bool exported = co_await m_manager.exportToAppleNotes();
    if (!self)
        co_return;
    if (exported)
        showExportAlert(QStringLiteral("Exported to Notes"), QStringLiteral("The summary was saved as a new note."));
    else {
        QString message = QStringLiteral(
            "The note could not be created — please check that a program for HTML files is "
            "set in your desktop's settings.");
        // The note is a file: when it was written but no program opened it, say where it is.
        const QString written = MarkdownExporter::lastNoteFile();
        // The path is mentioned only if one is recorded and the file is really there; otherwise
        // the general hint stands alone.
        if (!written.isEmpty() && QFileInfo::exists(written))
            message += QStringLiteral("\n\nThe note was saved as %1").arg(QDir::toNativeSeparators(written));
        showExportAlert(QStringLiteral("Export Failed"), message);
    }
}

QCoro::Task<> SummaryHeaderView::draftEmail()
{
    // Guards against a header destroyed during the wait, as in exportToNotes.
    QPointer<SummaryHeaderView> self(this);
    const bool drafted = co_await m_manager.draftFollowUpEmail();
    if (!self)
        co_return;
    if (drafted) {
        // The message grows in up to three parts: the draft was opened, then that it was
        // shortened, then where the full summary lies. The last part needs a path, so a shortened
        // draft without a saved file is still reported, just without a location.
        QString message = QStringLiteral(
            "The draft was opened in Mail — please add a recipient and review before sending.");
        // A summary too long for a draft is cut there; say so, and where the whole one is.
        if (const MarkdownExporter::DraftShortening cut = MarkdownExporter::lastDraftShortening(); cut.shortened) {
            message += QStringLiteral(
                "\n\nThe summary is too long for an email draft, so the draft holds its beginning.");
            if (!cut.fullSummaryFile.isEmpty())
                message += QStringLiteral(" The full summary was saved as %1")
                               .arg(QDir::toNativeSeparators(cut.fullSummaryFile));
        }
        showExportAlert(QStringLiteral("Email Draft Created"), message);
    } else
        showExportAlert(QStringLiteral("Draft Failed"),
                        QStringLiteral("The email draft could not be created — please check that a default mail "
                                       "program is set in your desktop's settings."));
}

// Shows the result of an export or a draft, at most one box at a time, and records it in
// m_exportAlert for as long as the box is open.
void SummaryHeaderView::showExportAlert(const QString &title, const QString &message)
{
    // A newer result replaces the alert on screen.
    if (m_alertBox) {
        // Disconnected before it is closed, so that the old box's finished signal no longer
        // reaches this header while the new alert is being set up.
        m_alertBox->disconnect(this);
        m_alertBox->close();
        m_alertBox->deleteLater();
    }
    // The id ties the record to its box. If alert A is replaced by B, a handler holding A's id
    // finds B's in m_exportAlert, does not match and leaves the new record alone.
    const QUuid id = QUuid::createUuid();
    m_exportAlert = ExportAlert{id, title, message};
    // The title serves as both the window title and the main text. The parent is the whole window,
    // so the box blocks that and not just the header.
    auto *box = new QMessageBox(QMessageBox::NoIcon, title, title, QMessageBox::Ok, window());
    box->setTextFormat(Qt::PlainText);
    setPlainInformativeText(*box, message);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this, id] {
        if (m_exportAlert && m_exportAlert->id == id)
            m_exportAlert.reset();
    });
    m_alertBox = box;
    // open returns immediately, so the calling coroutine finishes while the box is still up;
    // closing it is handled by the finished connection.
    box->open();
}
