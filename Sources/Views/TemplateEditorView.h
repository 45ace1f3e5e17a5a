#pragma once

#include "SummaryTemplate.h"

#include <QDialog>
#include <QHash>
#include <QMessageBox>
#include <QPointer>
#include <QUuid>

#include <functional>
#include <optional>

class LLMService;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace SummaryViewParts {
class ChipButton;
class StatusRow;
} // namespace SummaryViewParts

// The "LLM & Templates" sheet: the two cloud API keys (typed into buffers of the sheet and
// stored only by Save), the local server's model list and choice, and the template editor.
// Everything but the keys writes through to the service at once, so Cancel undoes only the
// key buffers.
//
// The template editor never keeps a copy of a template: every control changes the
// service's list, found by template and section id at the moment it acts (an id that no
// longer exists is ignored), and redraws from the service by matching rows to ids, so the
// field being typed in is never rebuilt.
class TemplateEditorView : public QDialog
{
    Q_OBJECT

public:
    static constexpr QSize kSheetSize{640, 820};

    explicit TemplateEditorView(LLMService &llmService, QWidget *parent = nullptr);
    ~TemplateEditorView() override;

    QString editedApiKey() const;
    QString editedGeminiApiKey() const;
    // The position of the chosen template: the one named by the stored selection, else 0,
    // or none for an empty list.
    std::optional<int> selectedIndex() const;
    // The message of the last refused key save, empty when none.
    QString keyFailureText() const;
    // The delete confirmation on screen, if any.
    QMessageBox *deleteConfirmation() const { return m_deleteConfirm; }

    // Stores each key that changed; closes the sheet only when the keychain took them all,
    // otherwise says which it refused and stays open with the typed keys.
    void save();

private:
    class SectionRow;

    QWidget *buildKeySection(const QString &symbol, const QColor &tint, const QString &title, QLineEdit *&field,
                             QWidget *&check, const QString &placeholder, const QString &hint);
    QWidget *buildOllamaSection();
    QWidget *buildTemplateManagement();
    QWidget *buildTemplateEditorArea();
    QWidget *buildFooter();

    void refreshOllama();
    void refreshTemplates();
    void refreshSections(const SummaryTemplate &shown);
    void confirmDelete();

    // Edits of the list, by id; each does nothing when the id is gone.
    void editTemplate(const QUuid &templateId, const std::function<void(SummaryTemplate &)> &edit);
    void editSection(const QUuid &templateId, const QUuid &sectionId,
                     const std::function<void(TemplateSection &)> &edit);
    void moveSection(const QUuid &templateId, const QUuid &sectionId, int by);
    void removeSection(const QUuid &templateId, const QUuid &sectionId);
    void addSection(const QUuid &templateId);

    LLMService &m_llm;

    QLineEdit *m_claudeField = nullptr;
    QLineEdit *m_geminiField = nullptr;
    QWidget *m_claudeCheck = nullptr;
    QWidget *m_geminiCheck = nullptr;
    QLabel *m_keyFailure = nullptr;

    SummaryViewParts::StatusRow *m_ollamaBadge = nullptr;
    QComboBox *m_modelPicker = nullptr;
    QLabel *m_modelRecommendation = nullptr;
    QLabel *m_startHint = nullptr;

    QComboBox *m_templatePicker = nullptr;
    SummaryViewParts::ChipButton *m_newButton = nullptr;
    SummaryViewParts::ChipButton *m_duplicateButton = nullptr;
    SummaryViewParts::ChipButton *m_resetButton = nullptr;
    SummaryViewParts::ChipButton *m_deleteButton = nullptr;
    QLineEdit *m_nameField = nullptr;

    QStackedWidget *m_editorArea = nullptr;
    QPlainTextEdit *m_rawEditor = nullptr;
    QWidget *m_sectionsPage = nullptr;
    QVBoxLayout *m_sectionRows = nullptr;
    SummaryViewParts::ChipButton *m_addSectionButton = nullptr;
    // The template the rows belong to, and its rows by section id.
    std::optional<QUuid> m_shownTemplate;
    QHash<QUuid, SectionRow *> m_rows;

    QPointer<QMessageBox> m_deleteConfirm;
};
