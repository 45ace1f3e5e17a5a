/*
 * Shows one of three pages, loading, empty or summary, chosen from the manager's generating flag
 * and its current summary text. Signals from the manager and the LLM service lead to refresh(),
 * which picks the page, updates its labels and passes the text on to showText(), at once or
 * throttled while an answer streams in. Typing in the raw editor goes the other way, into the
 * manager's summary, and two remembered copies of the text keep that loop from feeding itself. The
 * edit flag lives here and is pushed to the header on each refresh. The widgets, connections and
 * frame timer have to be in place before the first refresh.
 */
#include "SummaryView.h"

#include "MarkdownView.h"
#include "SummaryHeaderView.h"
#include "SummaryViewParts.h"
#include "TemplateEditorView.h"
#include "ViewParts.h"

#include "CorvelDesignKit/CorvelDesignKit.h"
#include "LLMService.h"
#include "MeetingManager.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

using SummaryViewParts::ChipButton;
using SummaryViewParts::label;

// The manager and the service are QObjects held by reference and not owned, so both must outlive
// the view. Widgets created without a parent get one when they are added to a layout or a stack.
SummaryView::SummaryView(MeetingManager &meetingManager, LLMService &llmService, QWidget *parent)
    : QWidget(parent)
    , m_manager(meetingManager)
    , m_llm(llmService)
{
    setObjectName(QStringLiteral("summaryView"));
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    m_header = new SummaryHeaderView(m_manager, m_llm);
    auto *headerFrame = new QWidget;
    auto *headerLayout = new QVBoxLayout(headerFrame);
    headerLayout->setContentsMargins(16, 12, 16, 12);
    headerLayout->addWidget(m_header);
    stack->addWidget(headerFrame);
    stack->addWidget(new CorvelDivider(0.3, 0));

    // The order of insertion fixes the indexes that refresh() passes to setCurrentIndex: 0 is
    // loading, 1 is empty, 2 is summary.
    m_states = new QStackedWidget;
    m_states->addWidget(buildLoading());
    m_states->addWidget(buildEmpty());
    m_states->addWidget(buildSummary());
    stack->addWidget(m_states, 1);
    // Only the shown state counts towards the pane's minimum size, so a small window is not
    // held open by the tallest page it is not showing.
    const auto sizeByShownState = [this](int shown) {
        for (int i = 0; i < m_states->count(); ++i)
            m_states->widget(i)->setSizePolicy(i == shown ? QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred)
                                                          : QSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored));
    };
    connect(m_states, &QStackedWidget::currentChanged, this, sizeByShownState);
    // The stack made its first page current while the pages were being added, before the
    // connection above existed, so the sizes are set once by hand.
    sizeByShownState(m_states->currentIndex());

    connect(m_header, &SummaryHeaderView::editModeToggleRequested, this, [this] { setEditMode(!m_isEditMode); });
    connect(m_header, &SummaryHeaderView::promptEditorRequested, this, [this] { setShowPromptEditor(true); });

    // The loop variable takes one type for the whole list, so only signals with the same class and
    // argument types can be listed together. A signal with other arguments needs its own connect.
    for (auto signal : {&MeetingManager::isGeneratingSummaryChanged, &MeetingManager::finalSummaryChanged,
                        &MeetingManager::currentTranscriptChanged, &MeetingManager::userNotesChanged})
        connect(&m_manager, signal, this, &SummaryView::refresh);
    for (auto signal :
         {&LLMService::selectedProviderChanged, &LLMService::claudeApiKeyChanged, &LLMService::geminiApiKeyChanged,
          &LLMService::isModelLoadedChanged, &LLMService::errorMessageChanged, &LLMService::actualProviderUsedChanged})
        connect(&m_llm, signal, this, &SummaryView::refresh);

    // Limits how often streamed text is redrawn. If more text came in while the timer ran, the
    // timeout shows it and starts the next wait; otherwise the timer stays stopped until
    // showTextSoon() is called again.
    m_textFrame = new QTimer(this);
    m_textFrame->setSingleShot(true);
    connect(m_textFrame, &QTimer::timeout, this, [this] {
        if (m_textPending)
            showTextSoon();
    });

    // The service's signals are already connected, so a change during this call can run refresh()
    // at once. The pages and the timer it uses must therefore exist by this point.
    m_llm.prepareSelectedModel();
    refresh();
}

// The sheet is created with the top-level window as its parent, not this view, so an open one is
// deleted here instead of being left behind.
SummaryView::~SummaryView()
{
    if (m_promptEditor)
        delete m_promptEditor.data();
}

// Builds page 0. The provider line starts blank and the streamed text starts unset; refresh() and
// showText() fill them.
QWidget *SummaryView::buildLoading()
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("loadingState"));
    auto *layout = new QVBoxLayout(page);
    layout->setSpacing(16);
    layout->addStretch(1);
    auto *indicator = new QProgressBar;
    // A range of 0 to 0 makes the bar a busy indicator with no percentage.
    indicator->setRange(0, 0);
    indicator->setTextVisible(false);
    // The casts cut off the fraction: 120 * 1.2 gives 144 and 6 * 1.2 = 7.2 gives 7, so the bar is
    // 144 by 7 pixels.
    indicator->setFixedSize(int(120 * 1.2), int(6 * 1.2));
    layout->addWidget(indicator, 0, Qt::AlignHCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(
        label(QStringLiteral("Generating Summary..."), corvelFont(14, CorvelFontWeight::medium), Color::primary()), 0,
        Qt::AlignHCenter);
    m_providerLine = label(QString(), corvelFont(12, CorvelFontWeight::regular), Color::corvelTextSecondary());
    m_providerLine->setObjectName(QStringLiteral("providerLine"));
    texts->addWidget(m_providerLine, 0, Qt::AlignHCenter);
    layout->addLayout(texts);
    // Text the local server streams shows as it arrives, under the indicator, its end kept in
    // view as it grows unless scrolled up.
    m_streamed = new MarkdownView;
    m_streamed->setObjectName(QStringLiteral("streamedSummary"));
    m_streamed->setPadding(16);
    m_streamed->setFollowsEnd(true);
    // While the streamed view is hidden it takes no room, and the equal stretches above and below
    // centre the indicator. Once shown, it gets three parts of the spare height against one for
    // each stretch.
    layout->addWidget(m_streamed, 3);
    layout->addStretch(1);
    return page;
}

// Builds page 1. What depends on the provider or on the available input, such as the readiness
// row, the button's text and fill, and which hints show, is left for refresh() to set.
QWidget *SummaryView::buildEmpty()
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("emptyState"));
    auto *layout = new QVBoxLayout(page);
    layout->setSpacing(16);
    layout->addStretch(1);
    layout->addWidget(new CorvelSymbolView(QStringLiteral("doc.text.magnifyingglass"), 48,
                                           Color::withOpacity(Color::corvelTextSecondary(), 0.4)),
                      0, Qt::AlignHCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(8);
    texts->addWidget(
        label(QStringLiteral("No Summary Yet"), corvelFont(16, CorvelFontWeight::demiBold), Color::primary()), 0,
        Qt::AlignHCenter);
    QLabel *hint = label(QStringLiteral("Record a meeting and click 'Summarize'\nto generate a summary."),
                         corvelFont(13, CorvelFontWeight::regular), Color::corvelTextSecondary());
    hint->setAlignment(Qt::AlignHCenter);
    texts->addWidget(hint, 0, Qt::AlignHCenter);
    m_readiness = new SummaryViewParts::StatusRow(6, 6, corvelFont(11, CorvelFontWeight::regular));
    m_readiness->setObjectName(QStringLiteral("providerReadiness"));
    m_readiness->setContentsMargins(0, 4, 0, 0);
    texts->addWidget(m_readiness, 0, Qt::AlignHCenter);
    layout->addLayout(texts);

    // Holds the notes-only hint and the button together, so refresh() can hide both with one call
    // when there is neither a transcript nor notes.
    m_actionGroup = new QWidget;
    m_actionGroup->setObjectName(QStringLiteral("generateGroup"));
    auto *actions = new QVBoxLayout(m_actionGroup);
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(0);
    m_notesOnlyHint = new QWidget;
    m_notesOnlyHint->setObjectName(QStringLiteral("notesOnlyHint"));
    auto *hintRow = new QHBoxLayout(m_notesOnlyHint);
    hintRow->setContentsMargins(0, 8, 0, 0);
    hintRow->setSpacing(6);
    hintRow->addWidget(new CorvelSymbolView(QStringLiteral("info.circle"), 11, Color::orange()));
    hintRow->addWidget(label(QStringLiteral("Notes only — no audio transcript"),
                             corvelFont(11, CorvelFontWeight::regular), Color::orange()));
    actions->addWidget(m_notesOnlyHint, 0, Qt::AlignHCenter);
    actions->addSpacing(8);
    m_generateButton = new ChipButton(
        QStringLiteral("sparkles"), QString(),
        {12, corvelFont(12, CorvelFontWeight::medium), Qt::white, Color::orange(), 16, 10, 8});
    m_generateButton->setObjectName(QStringLiteral("generateButton"));
    // The click does not switch pages itself; the page follows from the manager's state when its
    // signals reach refresh().
    connect(m_generateButton, &QToolButton::clicked, this, [this] { m_manager.generateSummary(); });
    actions->addWidget(m_generateButton, 0, Qt::AlignHCenter);
    layout->addWidget(m_actionGroup, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    return page;
}

// Builds page 2: a banner, a stack with the rendered text at index 0 and the editor at index 1,
// and a footer. refreshSummaryBody() relies on those two indexes.
QWidget *SummaryView::buildSummary()
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("summaryState"));
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_banner = new QWidget;
    m_banner->setObjectName(QStringLiteral("statusBanner"));
    m_banner->setAttribute(Qt::WA_StyledBackground);
    auto *bannerRow = new QHBoxLayout(m_banner);
    bannerRow->setContentsMargins(16, 8, 16, 8);
    bannerRow->setSpacing(8);
    m_bannerSymbol = new CorvelSymbolView(QStringLiteral("exclamationmark.triangle.fill"), 11, Color::orange());
    bannerRow->addWidget(m_bannerSymbol, 0, Qt::AlignVCenter);
    m_bannerText = label(QString(), corvelFont(11, CorvelFontWeight::medium), Color::corvelTextSecondary());
    m_bannerText->setObjectName(QStringLiteral("bannerText"));
    m_bannerText->setWordWrap(true);
    // Caps the wrapped text at two lines, so a long error message cannot push the summary down.
    // With a line spacing of 14 pixels the limit is 28.
    m_bannerText->setMaximumHeight(QFontMetrics(m_bannerText->font()).lineSpacing() * 2);
    bannerRow->addWidget(m_bannerText, 1);
    layout->addWidget(m_banner);

    m_body = new QStackedWidget;
    m_rendered = new MarkdownView;
    m_rendered->setObjectName(QStringLiteral("renderedSummary"));
    m_rendered->setPadding(16);
    // A bar that is always present keeps the text width the same whether or not the summary
    // overflows.
    m_rendered->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_body->addWidget(m_rendered);
    auto *editorFrame = new QWidget;
    auto *editorLayout = new QVBoxLayout(editorFrame);
    editorLayout->setContentsMargins(16, 16, 16, 16);
    m_editor = new QPlainTextEdit;
    m_editor->setObjectName(QStringLiteral("summaryEditor"));
    m_editor->setFont(corvelFont(14, CorvelFontWeight::regular));
    m_editor->setFrameShape(QFrame::NoFrame);
    m_editor->viewport()->setAutoFillBackground(false);
    // Sends the editor's focus changes to eventFilter(), which drives the footer's mode text.
    m_editor->installEventFilter(this);
    editorLayout->addWidget(m_editor);
    m_body->addWidget(editorFrame);
    layout->addWidget(m_body, 1);
    // Two-way: typing writes the manager's summary; a change from elsewhere replaces the
    // editor's text only when it differs, so the cursor stays while typing. The editor's
    // plain text is not the summary it was given (no-break spaces become spaces, line
    // separators line breaks, carriage returns go), so loading writes nothing back, and
    // neither does an edit that leaves the text as it was loaded.
    connect(m_editor, &QPlainTextEdit::textChanged, this, [this] {
        // Set while showText() fills the editor, because setPlainText and insertText emit
        // textChanged before they return.
        if (m_loadingEditor)
            return;
        const QString text = m_editor->toPlainText();
        if (text == m_editorLoadedText)
            return;
        // Both copies are updated before the manager is told. Its change signal can run showText()
        // inside this call, and that must find m_editorSummary equal to the new summary, or it
        // would load the text again under the cursor.
        m_editorLoadedText = text;
        m_editorSummary = text;
        m_manager.setFinalSummary(text);
    });

    layout->addWidget(new CorvelDivider(0.3, 0));
    auto *footer = new QWidget;
    footer->setObjectName(QStringLiteral("summaryFooter"));
    footer->setAttribute(Qt::WA_StyledBackground);
    // The id selector limits the background to the footer itself, leaving its labels alone. It
    // matches the object name set above, so the two must change together.
    footer->setStyleSheet(QStringLiteral("#summaryFooter { background: %1; }")
                              .arg(Color::css(Color::withOpacity(Color::corvelSurface(), 0.6))));
    auto *footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(16, 10, 16, 10);
    m_count = label(QString(), corvelFont(11, CorvelFontWeight::medium),
                    Color::withOpacity(Color::corvelTextSecondary(), 0.7));
    m_count->setObjectName(QStringLiteral("characterCount"));
    m_modeText = label(QString(), corvelFont(11, CorvelFontWeight::medium), Color::corvelTextSecondary());
    m_modeText->setObjectName(QStringLiteral("modeText"));
    footerRow->addWidget(m_count);
    footerRow->addStretch(1);
    footerRow->addWidget(m_modeText);
    layout->addWidget(footer);
    return page;
}

// For Claude and Gemini, ready means only that a key has been entered; for Ollama it follows the
// service's model-loaded flag. MLX and basic formatting have fixed texts that depend on no state.
QString SummaryView::providerConnectionStatus() const
{
    switch (m_llm.selectedProvider()) {
    case LLMProvider::claude:
        return m_llm.claudeApiKey().isEmpty() ? QStringLiteral("API Key Required") : QStringLiteral("Claude API Ready");
    case LLMProvider::gemini:
        return m_llm.geminiApiKey().isEmpty() ? QStringLiteral("API Key Required") : QStringLiteral("Gemini Ready");
    case LLMProvider::ollama:
        return m_llm.isModelLoaded() ? QStringLiteral("Ollama Connected") : QStringLiteral("Ollama Unavailable");
    case LLMProvider::mlx: return QStringLiteral("MLX Qwen2.5 (on-device)");
    case LLMProvider::basicFormat: break;
    }
    return QStringLiteral("Basic Formatting");
}

// Tests the same conditions as providerConnectionStatus(), and the two must stay in step because
// the readiness row shows both. With Claude selected and no key, for example, the row reads "API
// Key Required" in orange.
QColor SummaryView::providerStatusColor() const
{
    bool ready = true;
    switch (m_llm.selectedProvider()) {
    case LLMProvider::claude: ready = !m_llm.claudeApiKey().isEmpty(); break;
    case LLMProvider::gemini: ready = !m_llm.geminiApiKey().isEmpty(); break;
    case LLMProvider::ollama: ready = m_llm.isModelLoaded(); break;
    case LLMProvider::mlx:
    case LLMProvider::basicFormat: break;
    }
    return ready ? Color::green() : Color::orange();
}

// Names the selected provider while generation runs. If another one ends up doing the work, the
// banner on the summary page tells so afterwards.
QString SummaryView::providerLine() const
{
    switch (m_llm.selectedProvider()) {
    case LLMProvider::claude: return QStringLiteral("Using Claude API");
    case LLMProvider::gemini: return QStringLiteral("Using Gemini");
    case LLMProvider::ollama: return QStringLiteral("Using Ollama");
    case LLMProvider::mlx: return QStringLiteral("Using MLX (Qwen2.5)");
    case LLMProvider::basicFormat: break;
    }
    return QStringLiteral("Formatting...");
}

// Counts grapheme clusters, not UTF-16 units, so an "e" followed by a combining accent has a
// QString size of 2 but counts as 1. The finder returns -1 past the last boundary, which ends the
// loop and gives 0 for empty text.
QString SummaryView::characterCountText(const QString &summary)
{
    int count = 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, summary);
    while (finder.toNextBoundary() > 0)
        ++count;
    return QString::number(count) + QStringLiteral(" characters");
}

// The refresh passes the new flag to the header, switches the body and fills the view that comes
// into sight. The view going out of sight is not kept up to date; it is brought up to date when
// the mode switches back.
void SummaryView::setEditMode(bool isEditMode)
{
    if (m_isEditMode == isEditMode)
        return;
    m_isEditMode = isEditMode;
    refresh();
}

// The flag allows one sheet at a time: a second request while one is open returns early. It drops
// back when the sheet finishes, so the next request can open a new one.
void SummaryView::setShowPromptEditor(bool show)
{
    if (m_showPromptEditor == show)
        return;
    m_showPromptEditor = show;
    if (show) {
        auto *sheet = new TemplateEditorView(m_llm, window());
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        // Dismissing the sheet only lowers the flag; the sheet deletes itself.
        connect(sheet, &QDialog::finished, this, [this] {
            m_promptEditor = nullptr;
            m_showPromptEditor = false;
        });
        m_promptEditor = sheet;
        // open() shows the sheet modal to its window and returns at once, so the closing is
        // handled in the finished connection above.
        sheet->open();
    } else if (m_promptEditor) {
        m_promptEditor->close();
        m_promptEditor = nullptr;
    }
}

// Recomputes the whole view from the manager and the service, so it can be called after any change
// and in any order. Generating outranks the text: a summary that is already partly there still
// shows on the loading page.
void SummaryView::refresh()
{
    const QString summary = m_manager.finalSummary();
    const State state = m_manager.isGeneratingSummary() ? State::loading
                        : summary.isEmpty()             ? State::empty
                                                        : State::summary;
    // True for the first refresh and for each change of page. It is worked out before m_state is
    // overwritten, and the later steps use it to tell arriving on a page from an update within it.
    const bool entered = state != m_state || !m_stateShownOnce;
    m_state = state;
    m_stateShownOnce = true;
    m_header->setEditMode(m_isEditMode);

    switch (state) {
    case State::loading:
        m_states->setCurrentIndex(0);
        m_providerLine->setText(providerLine());
        m_streamed->setVisible(!summary.isEmpty());
        break;
    case State::empty: {
        m_states->setCurrentIndex(1);
        m_readiness->set(providerConnectionStatus(), providerStatusColor(), Color::corvelTextSecondary());
        const bool hasTranscript = !m_manager.currentTranscript().isEmpty();
        const bool hasNotes = !m_manager.userNotes().isEmpty();
        // With a transcript the button reads "Generate Summary" in the highlight colour, whether
        // or not there are notes. With notes alone it reads "Structure Notes" in orange under the
        // hint. With neither, the whole group is hidden.
        m_actionGroup->setVisible(hasTranscript || hasNotes);
        m_notesOnlyHint->setVisible(!hasTranscript && hasNotes);
        m_generateButton->setText(hasTranscript ? QStringLiteral("Generate Summary")
                                                : QStringLiteral("Structure Notes"));
        m_generateButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        m_generateButton->setFill(hasTranscript ? QApplication::palette().color(QPalette::Highlight) : Color::orange());
        // Only on arrival: the check may change the model-loaded flag, which triggers another
        // refresh, and without this condition each such refresh would start a further check.
        if (entered)
            emptyStateAppeared();
        break;
    }
    case State::summary:
        m_states->setCurrentIndex(2);
        refreshSummaryBody();
        break;
    }
    // While an answer streams in, its text is shown at most once a frame; anything else
    // shows at once.
    if (m_manager.isGeneratingSummary() && !entered)
        showTextSoon();
    else
        showText();
    // Comes after showText(), so the scroll position is reset on the new text and not the old.
    // Updates within the summary page, such as a mode switch, do not get here and leave the scroll
    // position alone.
    if (entered && state != State::loading) {
        // The stream's rows go with it; a new summary opens at its top.
        m_streamed->setText(QString());
        if (state == State::summary)
            m_rendered->verticalScrollBar()->setValue(0);
    }
}

// The first piece shows at once and starts the timer; pieces arriving while it runs only set the
// pending flag. No text is lost, since showText() reads the manager's full summary each time.
void SummaryView::showTextSoon()
{
    if (m_textFrame->isActive()) {
        m_textPending = true;
        return;
    }
    showText();
    // The screen's frame, so that pieces arriving faster are taken together.
    const qreal rate = screen() && screen()->refreshRate() > 1 ? screen()->refreshRate() : 60.0;
    // At 60 Hz this is int(16.67) = 16 ms. The minimum of 1 keeps the interval from becoming 0 at
    // rates above 1000, and a reported rate of 1 or less has already been replaced by 60.
    m_textFrame->start(qMax(1, int(1000.0 / rate)));
}

// Writes the current summary into the one view that is in sight. Clearing the pending flag first
// means a direct call during a running wait also settles the text that wait was holding back.
void SummaryView::showText()
{
    m_textPending = false;
    const QString summary = m_manager.finalSummary();
    if (m_state == State::loading) {
        m_streamed->setText(summary);
        return;
    }
    if (m_state != State::summary)
        return;
    if (m_isEditMode) {
        // Compares with the summary as it was given, not with the editor's plain text. The two can
        // differ for good, and comparing the plain text would reload the editor on each refresh.
        if (m_editorSummary != summary) {
            m_loadingEditor = true;
            // Every string starts with the empty string, so the first test sends an initial load
            // to setPlainText. If "abc" was loaded and "abcdef" arrives, mid(3) adds just "def",
            // through a separate cursor so the editor's own is not reset.
            if (!m_editorSummary.isEmpty() && summary.startsWith(m_editorSummary)) {
                // A text that grows at its end (a stream) adds only the new part.
                QTextCursor end(m_editor->document());
                end.movePosition(QTextCursor::End);
                end.insertText(summary.mid(m_editorSummary.size()));
            } else {
                m_editor->setPlainText(summary);
            }
            m_loadingEditor = false;
            m_editorSummary = summary;
            // Read back after loading, because the document may have altered the text. A summary
            // with a no-break space is kept unchanged in m_editorSummary, while this copy holds
            // the ordinary space that the textChanged handler will see.
            m_editorLoadedText = m_editor->toPlainText();
        }
    } else {
        m_rendered->setText(summary);
    }
    m_count->setText(characterCountText(summary));
}

// Sets the banner and picks the rendered or raw view; the text itself is left to showText(). An
// error outranks the note about a different provider, so at most one of them shows.
void SummaryView::refreshSummaryBody()
{
    const std::optional<QString> error = m_llm.errorMessage();
    const std::optional<LLMProvider> used = m_llm.actualProviderUsed();
    const LLMProvider selected = m_llm.selectedProvider();
    QColor bannerColor;
    if (error) {
        bannerColor = Color::orange();
        m_bannerSymbol->setSymbol(QStringLiteral("exclamationmark.triangle.fill"));
        m_bannerText->setText(*error);
    } else if (used && *used != selected) {
        bannerColor = Color::corvelTextSecondary();
        m_bannerSymbol->setSymbol(QStringLiteral("arrow.triangle.2.circlepath"));
        m_bannerText->setText(QStringLiteral("Generated with ") + rawValue(*used) + QStringLiteral(" (")
                              + rawValue(selected) + QStringLiteral(" was unavailable)"));
    }
    // A default-constructed QColor is invalid, so the colour also serves as the sign that one of
    // the cases above applied. With neither an error nor a different provider, the banner is
    // hidden and its old text does not matter.
    m_banner->setVisible(bannerColor.isValid());
    if (bannerColor.isValid()) {
        m_bannerSymbol->setColor(bannerColor);
        m_banner->setStyleSheet(
            QStringLiteral("#statusBanner { background: %1; }").arg(Color::css(Color::withOpacity(bannerColor, 0.1))));
    }

    m_body->setCurrentIndex(m_isEditMode ? 1 : 0);
    refreshModeText();
}

// "Editing..." needs both edit mode and keyboard focus in the editor. It is called from
// refreshSummaryBody() for the mode and from eventFilter() for the focus.
void SummaryView::refreshModeText()
{
    if (m_isEditMode && m_isSummaryFocused) {
        m_modeText->setText(QStringLiteral("Editing..."));
        corvelSetForeground(*m_modeText, Color::withOpacity(Color::corvelAccent(), 0.8));
    } else {
        m_modeText->setText(m_isEditMode ? QStringLiteral("Click to edit") : QStringLiteral("Formatted view"));
        corvelSetForeground(*m_modeText, Color::withOpacity(Color::corvelTextSecondary(), 0.5));
    }
}

// Skips the check while the view is not on screen, as during construction; showEvent() makes it
// once the view appears with the empty page current.
void SummaryView::emptyStateAppeared()
{
    if (isVisible())
        m_llm.checkOllamaAvailability();
}

void SummaryView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_state == State::empty)
        m_llm.checkOllamaAvailability();
}

// Only takes note of the focus change. The event is passed on to the base class and not swallowed
// here, so the editor still handles its own focus.
bool SummaryView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_editor && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        m_isSummaryFocused = event->type() == QEvent::FocusIn;
        refreshModeText();
    }
    return QWidget::eventFilter(watched, event);
}
