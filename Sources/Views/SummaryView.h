#pragma once

#include "TemplateEditorView.h"

#include <QPointer>
#include <QWidget>

class CorvelSymbolView;
class LLMService;
class MarkdownView;
class MeetingManager;
class QLabel;
class QPlainTextEdit;
class QStackedWidget;
class QTimer;
class QToolButton;
class SummaryHeaderView;

namespace SummaryViewParts {
class ChipButton;
class StatusRow;
} // namespace SummaryViewParts

// The content of the main window's Summary tab: the header row above one of three states,
// decided afresh on every change of the manager: loading while a summary is generated
// (the text streamed so far shows below the indicator), empty with the provider's
// readiness and a button that starts a summary, or the summary rendered as Markdown or
// opened in a raw editor, with a status banner above and a character count below.
// Holds only its view flags; meeting state lives in the manager and the service.
class SummaryView : public QWidget
{
    Q_OBJECT

public:
    enum class State { loading, empty, summary };

    // Both must outlive the pane. Building the pane tells the service that its on-device
    // model is wanted.
    SummaryView(MeetingManager &meetingManager, LLMService &llmService, QWidget *parent = nullptr);
    ~SummaryView() override;

    State state() const { return m_state; }
    bool isEditMode() const { return m_isEditMode; }
    void setEditMode(bool isEditMode);
    bool showPromptEditor() const { return m_showPromptEditor; }
    void setShowPromptEditor(bool show);
    // The open LLM sheet, if any.
    TemplateEditorView *promptEditor() const { return m_promptEditor; }
    SummaryHeaderView *header() const { return m_header; }

    // Readiness of the selected provider, as the empty state shows it.
    QString providerConnectionStatus() const;
    QColor providerStatusColor() const;
    // The loading state's provider line.
    QString providerLine() const;
    // The count under the summary: user-perceived characters.
    static QString characterCountText(const QString &summary);

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *buildLoading();
    QWidget *buildEmpty();
    QWidget *buildSummary();
    void refresh();
    void refreshSummaryBody();
    // The summary's text into the shown view, the editor and the count.
    void showText();
    void showTextSoon();
    void refreshModeText();
    void emptyStateAppeared();

    MeetingManager &m_manager;
    LLMService &m_llm;
    State m_state = State::empty;
    bool m_stateShownOnce = false;
    bool m_isEditMode = false;
    bool m_showPromptEditor = false;
    bool m_isSummaryFocused = false;
    QPointer<TemplateEditorView> m_promptEditor;

    SummaryHeaderView *m_header;
    QStackedWidget *m_states;
    // Loading.
    QLabel *m_providerLine;
    MarkdownView *m_streamed;
    // Empty.
    SummaryViewParts::StatusRow *m_readiness;
    QWidget *m_actionGroup;
    QWidget *m_notesOnlyHint;
    SummaryViewParts::ChipButton *m_generateButton;
    // Summary.
    QWidget *m_banner;
    CorvelSymbolView *m_bannerSymbol;
    QLabel *m_bannerText;
    QStackedWidget *m_body;
    QPlainTextEdit *m_editor;
    // The summary the editor shows (as given, or as last typed) and its text as the editor
    // reads it back.
    QString m_editorSummary;
    QString m_editorLoadedText;
    bool m_loadingEditor = false;
    MarkdownView *m_rendered;
    QLabel *m_count;
    QLabel *m_modeText;
    // Runs for a frame after the text was shown while an answer streams; a change within it
    // is shown when it ends.
    QTimer *m_textFrame = nullptr;
    bool m_textPending = false;
};
