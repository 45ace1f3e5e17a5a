// The sheet's frame, the key sections, the local-server section, the footer and Save.
#include "TemplateEditorView.h"

#include "SummaryViewParts.h"

#include "CorvelDesignKit/CorvelDesignKit.h"
#include "LLMService.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

using SummaryViewParts::ChipButton;
using SummaryViewParts::label;

namespace {

QWidget *tintedSection(const QString &name, const QColor &tint, QVBoxLayout *&content)
{
    auto *section = new QWidget;
    section->setObjectName(name);
    section->setAttribute(Qt::WA_StyledBackground);
    if (tint.isValid())
        section->setStyleSheet(
            QStringLiteral("#%1 { background: %2; }").arg(name, Color::css(Color::withOpacity(tint, 0.05))));
    content = new QVBoxLayout(section);
    content->setContentsMargins(16, 12, 16, 12);
    content->setSpacing(8);
    return section;
}

const QColor &purple()
{
    static const QColor color = QColor::fromRgbF(0.69f, 0.32f, 0.87f);
    return color;
}

} // namespace

TemplateEditorView::TemplateEditorView(LLMService &llmService, QWidget *parent)
    : QDialog(parent)
    , m_llm(llmService)
{
    setObjectName(QStringLiteral("templateEditorView"));
    setWindowTitle(QStringLiteral("LLM & Templates"));
    setModal(true);
    setFixedSize(kSheetSize);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto *header = new QWidget;
    auto *headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(16, 16, 16, 16);
    headerColumn->setSpacing(4);
    headerColumn->addWidget(
        label(QStringLiteral("LLM & Templates"), corvelFont(16, CorvelFontWeight::demiBold), Color::primary()));
    headerColumn->addWidget(label(QStringLiteral("API keys & summary templates"),
                                  corvelFont(12, CorvelFontWeight::regular), Color::corvelTextSecondary()));
    root->addWidget(header);
    root->addWidget(new CorvelDivider(1.0, 0));
    root->addWidget(buildKeySection(QStringLiteral("brain.head.profile"), purple(), QStringLiteral("Claude API Key"),
                                    m_claudeField, m_claudeCheck, QStringLiteral("sk-ant-..."),
                                    QStringLiteral("For best quality. Key is stored locally.")));
    root->addWidget(new CorvelDivider(1.0, 0));
    root->addWidget(buildKeySection(QStringLiteral("sparkle"), Color::blue(), QStringLiteral("Gemini API Key"),
                                    m_geminiField, m_geminiCheck, QStringLiteral("AIza..."),
                                    QStringLiteral("Free keys at aistudio.google.com/apikey. Key is stored locally.")));
    root->addWidget(new CorvelDivider(1.0, 0));
    root->addWidget(buildOllamaSection());
    root->addWidget(new CorvelDivider(1.0, 0));
    root->addWidget(buildTemplateManagement());
    root->addWidget(new CorvelDivider(1.0, 0));
    root->addWidget(buildTemplateEditorArea(), 1);
    root->addWidget(new CorvelDivider(1.0, 0));
    root->addWidget(buildFooter());

    m_claudeField->setObjectName(QStringLiteral("claudeKeyField"));
    m_geminiField->setObjectName(QStringLiteral("geminiKeyField"));
    m_claudeCheck->setObjectName(QStringLiteral("claudeKeyCheck"));
    m_geminiCheck->setObjectName(QStringLiteral("geminiKeyCheck"));

    // The buffers start from the stored keys; later changes of the service do not reach them.
    m_claudeField->setText(m_llm.claudeApiKey());
    m_geminiField->setText(m_llm.geminiApiKey());

    connect(&m_llm, &LLMService::isOllamaRunningChanged, this, &TemplateEditorView::refreshOllama);
    connect(&m_llm, &LLMService::availableOllamaModelsChanged, this, &TemplateEditorView::refreshOllama);
    connect(&m_llm, &LLMService::selectedOllamaModelChanged, this, &TemplateEditorView::refreshOllama);
    connect(&m_llm, &LLMService::templatesChanged, this, &TemplateEditorView::refreshTemplates);
    connect(&m_llm, &LLMService::selectedTemplateIDChanged, this, &TemplateEditorView::refreshTemplates);
    refreshOllama();
    refreshTemplates();
}

TemplateEditorView::~TemplateEditorView() = default;

QWidget *TemplateEditorView::buildKeySection(const QString &symbol, const QColor &tint, const QString &title,
                                             QLineEdit *&field, QWidget *&check, const QString &placeholder,
                                             const QString &hint)
{
    QVBoxLayout *content = nullptr;
    QWidget *section = tintedSection(title == QStringLiteral("Claude API Key") ? QStringLiteral("claudeSection")
                                                                               : QStringLiteral("geminiSection"),
                                     tint, content);
    auto *titleRow = new QHBoxLayout;
    titleRow->addWidget(new CorvelSymbolView(symbol, 13, tint));
    titleRow->addWidget(label(title, corvelFont(13, CorvelFontWeight::medium), Color::primary()));
    titleRow->addStretch(1);
    check = new CorvelSymbolView(QStringLiteral("checkmark.circle.fill"), 12, Color::green());
    titleRow->addWidget(check);
    content->addLayout(titleRow);

    field = new QLineEdit;
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(placeholder);
    field->setFont(SummaryViewParts::monospacedSystemFont(12));
    // The check mark follows the buffer, not the stored key.
    QWidget *mark = check;
    connect(field, &QLineEdit::textChanged, mark, [mark](const QString &text) { mark->setVisible(!text.isEmpty()); });
    mark->setVisible(false);
    content->addWidget(field);
    content->addWidget(
        label(hint, corvelFont(11, CorvelFontWeight::regular), Color::withOpacity(Color::corvelTextSecondary(), 0.7)));
    return section;
}

QWidget *TemplateEditorView::buildOllamaSection()
{
    QVBoxLayout *content = nullptr;
    QWidget *section = tintedSection(QStringLiteral("ollamaSection"), Color::blue(), content);
    auto *titleRow = new QHBoxLayout;
    titleRow->addWidget(new CorvelSymbolView(QStringLiteral("server.rack"), 13, Color::blue()));
    titleRow->addWidget(
        label(QStringLiteral("Ollama Model"), corvelFont(13, CorvelFontWeight::medium), Color::primary()));
    titleRow->addStretch(1);
    m_ollamaBadge = new SummaryViewParts::StatusRow(6, 4, corvelFont(11, CorvelFontWeight::regular));
    m_ollamaBadge->setObjectName(QStringLiteral("ollamaBadge"));
    titleRow->addWidget(m_ollamaBadge);
    content->addLayout(titleRow);

    m_modelPicker = new QComboBox;
    m_modelPicker->setObjectName(QStringLiteral("ollamaModelPicker"));
    m_modelPicker->setAccessibleName(QStringLiteral("Model"));
    connect(m_modelPicker, &QComboBox::activated, this,
            [this](int index) { m_llm.setSelectedOllamaModel(m_modelPicker->itemText(index)); });
    content->addWidget(m_modelPicker);
    m_modelRecommendation = label(QStringLiteral("Recommended: qwen2.5:7b, llama3.1:8b, mistral:7b"),
                                  corvelFont(11, CorvelFontWeight::regular),
                                  Color::withOpacity(Color::corvelTextSecondary(), 0.7));
    content->addWidget(m_modelRecommendation);
    m_startHint = label(QStringLiteral("Start Ollama: curl -fsSL https://ollama.com/install.sh | sh && ollama serve"),
                        SummaryViewParts::monospacedSystemFont(11), Color::corvelTextSecondary());
    m_startHint->setObjectName(QStringLiteral("ollamaStartHint"));
    m_startHint->setContentsMargins(0, 4, 0, 4);
    content->addWidget(m_startHint);

    auto *refresh = new ChipButton(
        QStringLiteral("arrow.clockwise"), QStringLiteral("Refresh Models"),
        {10, corvelFont(11, CorvelFontWeight::regular), Color::corvelAccent(), Qt::transparent, 0, 0, 0});
    refresh->setObjectName(QStringLiteral("refreshModelsButton"));
    // Every press starts its own refresh; the section redraws from the service.
    connect(refresh, &QToolButton::clicked, this, [this] { m_llm.refreshOllamaModels(); });
    content->addWidget(refresh, 0, Qt::AlignLeft);
    return section;
}

QWidget *TemplateEditorView::buildFooter()
{
    auto *footer = new QWidget;
    auto *row = new QHBoxLayout(footer);
    row->setContentsMargins(16, 16, 16, 16);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(label(QStringLiteral("Templates save automatically."), corvelFont(10, CorvelFontWeight::regular),
                           Color::withOpacity(Color::corvelTextSecondary(), 0.6)));
    m_keyFailure = label(QString(), corvelFont(11, CorvelFontWeight::medium), Color::red());
    m_keyFailure->setObjectName(QStringLiteral("keyFailure"));
    m_keyFailure->setWordWrap(true);
    m_keyFailure->setVisible(false);
    texts->addWidget(m_keyFailure);
    row->addLayout(texts, 1);

    auto *cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    auto *saveButton = new QPushButton(QStringLiteral("Save"));
    saveButton->setObjectName(QStringLiteral("saveButton"));
    // Return in a key field does nothing: no button is the dialog's default.
    for (QPushButton *button : {cancel, saveButton}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    saveButton->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border-radius: 5px;"
                                             " padding: 4px 14px; }")
                                  .arg(Color::css(Color::corvelAccent())));
    row->addWidget(cancel);
    row->addWidget(saveButton);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(saveButton, &QPushButton::clicked, this, &TemplateEditorView::save);
    for (const QKeySequence &keys : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)})
        connect(new QShortcut(keys, this), &QShortcut::activated, this, &TemplateEditorView::save);
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Escape), this), &QShortcut::activated, this,
            &QDialog::reject);
    return footer;
}

QString TemplateEditorView::editedApiKey() const
{
    return m_claudeField->text();
}

QString TemplateEditorView::editedGeminiApiKey() const
{
    return m_geminiField->text();
}

QString TemplateEditorView::keyFailureText() const
{
    return m_keyFailure->isVisibleTo(this) ? m_keyFailure->text() : QString();
}

void TemplateEditorView::save()
{
    // Keys go exactly as typed. Each is written only when it changed, so a failing write
    // can never touch a key the user left alone.
    QStringList refused;
    if (!m_llm.storeApiKey(LLMProvider::claude, editedApiKey()))
        refused.append(QStringLiteral("Claude"));
    if (!m_llm.storeApiKey(LLMProvider::gemini, editedGeminiApiKey()))
        refused.append(QStringLiteral("Gemini"));
    if (refused.isEmpty()) {
        accept();
        return;
    }
    m_keyFailure->setText(QStringLiteral("The keychain refused to store the ")
                          + refused.join(QStringLiteral(" and the "))
                          + (refused.size() == 1 ? QStringLiteral(" API key") : QStringLiteral(" API keys"))
                          + QStringLiteral("; the previous key is kept. Check that the keyring is unlocked, then "
                                           "press Save again."));
    m_keyFailure->setVisible(true);
}

void TemplateEditorView::refreshOllama()
{
    const bool running = m_llm.isOllamaRunning();
    m_ollamaBadge->set(running ? QStringLiteral("Connected") : QStringLiteral("Unavailable"),
                       running ? Color::green() : Color::orange(), running ? Color::green() : Color::orange());
    const QStringList models = m_llm.availableOllamaModels();
    const bool showPicker = running && !models.isEmpty();
    m_modelPicker->setVisible(showPicker);
    m_modelRecommendation->setVisible(showPicker);
    m_startHint->setVisible(!showPicker);
    QStringList shown;
    for (int i = 0; i < m_modelPicker->count(); ++i)
        shown.append(m_modelPicker->itemText(i));
    if (shown != models) {
        const QSignalBlocker blocker(m_modelPicker);
        m_modelPicker->clear();
        m_modelPicker->addItems(models);
    }
    const QSignalBlocker blocker(m_modelPicker);
    m_modelPicker->setCurrentIndex(int(models.indexOf(m_llm.selectedOllamaModel())));
}
