// The template areas of the LLM sheet: choosing, adding, duplicating, resetting and
// deleting templates, the name field, and the raw or sectioned editor.
#include "TemplateEditorView.h"

#include "SummaryViewParts.h"
#include "ViewParts.h"

#include "CorvelDesignKit/CorvelDesignKit.h"
#include "LLMService.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStylePainter>
#include <QStackedWidget>
#include <QStyleOptionComboBox>
#include <QVBoxLayout>

using SummaryViewParts::ChipButton;
using SummaryViewParts::label;

namespace {

// A picker as wide as the name it shows (up to its maximum width): the platform's combo
// box keeps the width of the first name it showed and elides longer ones.
class CurrentNamePicker final : public QComboBox
{
public:
    // The width hint depends on the current text, so a change of it, by the user or by code, has
    // to reach the layout through nameChanged.
    CurrentNamePicker() { connect(this, &QComboBox::currentTextChanged, this, &CurrentNamePicker::nameChanged); }

    // Measures the current name and lets the style add its frame and arrow around that width. The
    // height comes from the stock hint, and expandedTo keeps the result from falling below it.
    QSize sizeHint() const override
    {
        QStyleOptionComboBox option;
        initStyleOption(&option);
        const QSize text(fontMetrics().horizontalAdvance(currentText()), QComboBox::sizeHint().height());
        return style()->sizeFromContents(QStyle::CT_ComboBox, &option, text, this).expandedTo(QSize(0, text.height()));
    }
    // Equal to the hint, so a layout doesn't squeeze the picker below its name. The maximum width
    // set in buildTemplateManagement still wins: a name that needs 300 pixels gets 220 and is
    // elided.
    QSize minimumSizeHint() const override { return sizeHint(); }

    // The shown name or its width changed (also while the picker's signals are blocked).
    void nameChanged()
    {
        // Makes the layout ask for sizeHint again; without it the picker would keep the width of
        // the earlier name. The tooltip is checked here too, for a new name that leaves the size
        // as it was and so brings no resize event.
        updateGeometry();
        refreshTooltip();
    }

protected:
    // A name wider than the picker ends in an ellipsis, as a native picker shows it,
    // instead of being cut through a letter.
    void paintEvent(QPaintEvent *) override
    {
        QStylePainter painter(this);
        QStyleOptionComboBox option;
        initStyleOption(&option);
        painter.drawComplexControl(QStyle::CC_ComboBox, option);
        // The frame and arrow are already drawn; swapping the text in the option here makes the
        // style draw the elided name as the label, while currentText() keeps the full one.
        option.currentText = shownText();
        painter.drawControl(QStyle::CE_ComboBoxLabel, option);
    }
    void resizeEvent(QResizeEvent *event) override
    {
        // A new width can cut a name that fitted before or uncut one, so the tooltip is decided
        // again after the base class has handled the resize.
        QComboBox::resizeEvent(event);
        refreshTooltip();
    }

private:
    QString shownText() const
    {
        QStyleOptionComboBox option;
        initStyleOption(&option);
        // Asks the style for the text area without the arrow, so the cut matches what is painted.
        // A field 100 pixels wide leaves 98 for the text.
        const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
        // The label is drawn a pixel inside the field on each side.
        return fontMetrics().elidedText(currentText(), Qt::ElideRight, field.width() - 2);
    }
    // The full name in the kit's tooltip, while it is cut.
    void refreshTooltip()
    {
        // The elided text differs from the full name exactly when something was cut. Once the name
        // fits again the tooltip is removed, since it would just repeat what is visible.
        if (shownText() != currentText())
            corvelTooltip(this, currentText());
        else
            delete CorvelTooltipModifier::of(this);
    }
};

// The empty caption makes ChipButton show its icon alone. The braces fill ChipStyle in declaration
// order: symbol size 11, font, colour, transparent fill, padding 2 by 2, radius 4.
ChipButton *symbolButton(const QString &symbol, const QColor &color, const QString &name)
{
    auto *button = new ChipButton(symbol, QString(), {11, corvelSystemFont(11), color, Qt::transparent, 2, 2, 4});
    button->setObjectName(name);
    return button;
}

// Replaces the text of a field only when it differs, so typing keeps cursor and focus.
void syncText(QLineEdit *field, const QString &text)
{
    if (field->text() == text)
        return;
    // setText would emit textChanged; blocking keeps a refresh from the stored templates silent
    // for listeners of the field.
    const QSignalBlocker blocker(field);
    field->setText(text);
}

void syncText(QPlainTextEdit *editor, const QString &text)
{
    if (editor->toPlainText() == text)
        return;
    // This blocker is essential: QPlainTextEdit has no signal for user edits alone, so
    // setPlainText would fire textChanged and the handlers would write the text just loaded back
    // into the templates.
    const QSignalBlocker blocker(editor);
    editor->setPlainText(text);
}

} // namespace

// One section of the shown template. It knows its template and section by id only.
class TemplateEditorView::SectionRow : public QWidget
{
public:
    // Builds the fields and wires them to the sheet, leaving them blank; display fills them. The
    // handlers capture both ids by value, so a row stays bound to one template and section for
    // life and can't be reused for another. The row is the context object of the connections, so
    // they end when it is deleted.
    SectionRow(TemplateEditorView &sheet, const QUuid &templateId, const QUuid &sectionId)
        : m_sectionId(sectionId)
    {
        setObjectName(QStringLiteral("sectionRow"));
        // A custom QWidget subclass doesn't paint a style sheet background unless this attribute
        // is set.
        setAttribute(Qt::WA_StyledBackground);
        // Selecting by object name keeps the rounded background on the row itself instead of
        // passing it down to the fields and buttons inside.
        setStyleSheet(QStringLiteral("#sectionRow { background: %1; border-radius: 8px; }")
                          .arg(Color::css(Color::withOpacity(Color::primary(), 0.03))));
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(10, 10, 10, 10);
        column->setSpacing(6);

        auto *titleRow = new QHBoxLayout;
        titleRow->setSpacing(6);
        title = new QLineEdit;
        title->setObjectName(QStringLiteral("sectionTitle"));
        title->setPlaceholderText(QStringLiteral("Title"));
        title->setFont(corvelFont(12, CorvelFontWeight::medium));
        titleRow->addWidget(title, 1);
        titleRow->addStretch(0);
        up = symbolButton(QStringLiteral("chevron.up"), Color::corvelTextSecondary(), QStringLiteral("moveUp"));
        down = symbolButton(QStringLiteral("chevron.down"), Color::corvelTextSecondary(), QStringLiteral("moveDown"));
        remove = symbolButton(QStringLiteral("trash"), Color::withOpacity(Color::red(), 0.7),
                              QStringLiteral("deleteSection"));
        titleRow->addWidget(up);
        titleRow->addWidget(down);
        titleRow->addWidget(remove);
        column->addLayout(titleRow);

        format = new QLineEdit;
        format->setObjectName(QStringLiteral("sectionFormat"));
        format->setPlaceholderText(QStringLiteral("Format (e.g. Bullet List, Checkbox List, Paragraph)"));
        format->setFont(corvelFont(11, CorvelFontWeight::regular));
        column->addWidget(format);

        instruction = new QPlainTextEdit;
        instruction->setObjectName(QStringLiteral("sectionInstruction"));
        instruction->setFont(corvelSystemFont(11));
        instruction->setMinimumHeight(54);
        instruction->setMaximumHeight(90);
        instruction->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        instruction->setFrameShape(QFrame::NoFrame);
        instruction->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; border-radius: 4px; }")
                                       .arg(Color::css(Color::withOpacity(Color::primary(), 0.03))));
        column->addWidget(instruction);

        TemplateEditorView *owner = &sheet;
        const QUuid tid = templateId;
        const QUuid sid = sectionId;
        // textEdited fires for typing but not for setText, so filling the title from display
        // doesn't come back here as an edit.
        connect(title, &QLineEdit::textEdited, this, [owner, tid, sid](const QString &text) {
            owner->editSection(tid, sid, [&](TemplateSection &s) { s.title = text; });
        });
        connect(format, &QLineEdit::textEdited, this, [owner, tid, sid](const QString &text) {
            owner->editSection(tid, sid, [&](TemplateSection &s) { s.format = text; });
        });
        // textChanged also fires for changes made by code; syncText blocks it while display loads
        // the instruction, so what arrives here is the user's editing.
        connect(instruction, &QPlainTextEdit::textChanged, this, [this, owner, tid, sid] {
            const QString text = instruction->toPlainText();
            owner->editSection(tid, sid, [&](TemplateSection &s) { s.instruction = text; });
        });
        connect(up, &QToolButton::clicked, this, [owner, tid, sid] { owner->moveSection(tid, sid, -1); });
        connect(down, &QToolButton::clicked, this, [owner, tid, sid] { owner->moveSection(tid, sid, +1); });
        connect(remove, &QToolButton::clicked, this, [owner, tid, sid] { owner->removeSection(tid, sid); });
    }

    // Brings the row in line with its section and its place among count rows. With three sections,
    // position 0 can't move up and position 2 can't move down. A lone section has both arrows and
    // the delete button disabled. Unchanged fields are left alone by syncText, so it is fine to
    // call this on every refresh, even while the user types.
    void display(const TemplateSection &section, int position, int count)
    {
        syncText(title, section.title);
        syncText(format, section.format);
        syncText(instruction, section.instruction);
        up->setEnabled(position > 0);
        down->setEnabled(position < count - 1);
        remove->setEnabled(count >= 2);
    }

    QUuid m_sectionId;
    QLineEdit *title;
    QLineEdit *format;
    QPlainTextEdit *instruction;
    ChipButton *up;
    ChipButton *down;
    ChipButton *remove;
};

// Builds the picker, its buttons and the name field without content; refreshTemplates fills them
// and sets which are visible or enabled. The controls change the templates through the service
// instead of touching each other.
QWidget *TemplateEditorView::buildTemplateManagement()
{
    auto *area = new QWidget;
    area->setObjectName(QStringLiteral("templateManagement"));
    auto *column = new QVBoxLayout(area);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(8);

    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    m_templatePicker = new CurrentNamePicker;
    m_templatePicker->setObjectName(QStringLiteral("templatePicker"));
    m_templatePicker->setAccessibleName(QStringLiteral("Template"));
    m_templatePicker->setMaximumWidth(220);
    // activated is emitted when the user picks an item, not for setCurrentIndex, so a refresh that
    // moves the index doesn't store a selection. The item's data holds the template id as text,
    // which stays right even if two templates share a name.
    connect(m_templatePicker, &QComboBox::activated, this, [this](int index) {
        m_llm.setSelectedTemplateID(QUuid::fromString(m_templatePicker->itemData(index).toString()));
    });
    row->addWidget(m_templatePicker);
    row->addStretch(1);

    m_newButton = symbolButton(QStringLiteral("plus"), Color::primary(), QStringLiteral("newTemplateButton"));
    corvelTooltip(m_newButton, QStringLiteral("New Template"));
    connect(m_newButton, &QToolButton::clicked, this, [this] { m_llm.addTemplate(QStringLiteral("New Template")); });
    m_duplicateButton = symbolButton(QStringLiteral("doc.on.doc"), Color::primary(),
                                     QStringLiteral("duplicateTemplateButton"));
    corvelTooltip(m_duplicateButton, QStringLiteral("Duplicate"));
    connect(m_duplicateButton, &QToolButton::clicked, this, [this] {
        if (const std::optional<QUuid> id = m_llm.selectedTemplateID())
            m_llm.duplicateTemplate(*id);
    });
    m_resetButton = symbolButton(QStringLiteral("arrow.counterclockwise"), Color::primary(),
                                 QStringLiteral("resetTemplateButton"));
    corvelTooltip(m_resetButton, QStringLiteral("Reset to Default"));
    connect(m_resetButton, &QToolButton::clicked, this, [this] {
        // The id is unset while there are no templates, so the click then does nothing.
        if (m_shownTemplate)
            m_llm.resetBuiltInTemplate(*m_shownTemplate);
    });
    m_deleteButton = symbolButton(QStringLiteral("trash"), Color::withOpacity(Color::red(), 0.7),
                                  QStringLiteral("deleteTemplateButton"));
    // Deleting goes through a confirmation first. This button gets no tooltip here because its
    // text depends on the shown template and is set in refreshTemplates.
    connect(m_deleteButton, &QToolButton::clicked, this, &TemplateEditorView::confirmDelete);
    for (QWidget *button : {m_newButton, m_duplicateButton, m_resetButton, m_deleteButton})
        row->addWidget(button);
    column->addLayout(row);

    m_nameField = new QLineEdit;
    m_nameField->setObjectName(QStringLiteral("templateNameField"));
    m_nameField->setPlaceholderText(QStringLiteral("Name"));
    m_nameField->setFont(corvelFont(12, CorvelFontWeight::regular));
    // Typing is stored at once, under the id of the template on show. The refresh that follows
    // finds the field already equal to the stored name and leaves the cursor where it is.
    connect(m_nameField, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (m_shownTemplate)
            editTemplate(*m_shownTemplate, [&](SummaryTemplate &t) { t.name = text; });
    });
    column->addWidget(m_nameField);
    return area;
}

// Builds a stack whose page order is a contract with refreshTemplates, which switches by number: 0
// is the raw editor, 1 the sections in their scroll area, 2 a blank page. Adding or moving a page
// means changing those numbers as well.
QWidget *TemplateEditorView::buildTemplateEditorArea()
{
    m_editorArea = new QStackedWidget;
    m_editorArea->setObjectName(QStringLiteral("templateEditorArea"));

    auto *rawPage = new QWidget;
    rawPage->setObjectName(QStringLiteral("legacyRawEditor"));
    auto *raw = new QVBoxLayout(rawPage);
    raw->setContentsMargins(16, 12, 16, 12);
    raw->setSpacing(8);
    raw->addWidget(label(QStringLiteral("Migrated template (legacy free-text mode, {{variable}} placeholders)"),
                         corvelFont(11, CorvelFontWeight::medium), Color::corvelTextSecondary()));
    auto *tags = new QHBoxLayout;
    tags->setSpacing(12);
    for (const char *placeholder : {"{{transcript}}", "{{notes}}", "{{timestampedNotes}}"}) {
        QLabel *tag = label(QString::fromLatin1(placeholder), SummaryViewParts::monospacedSystemFont(10),
                            Color::corvelAccent());
        tag->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 4px; padding: 3px 6px; }")
                               .arg(Color::css(Color::corvelAccentBackground())));
        tags->addWidget(tag);
    }
    tags->addStretch(1);
    raw->addLayout(tags);
    m_rawEditor = new QPlainTextEdit;
    m_rawEditor->setObjectName(QStringLiteral("rawPromptEditor"));
    m_rawEditor->setFont(SummaryViewParts::monospacedSystemFont(12));
    m_rawEditor->setFrameShape(QFrame::NoFrame);
    m_rawEditor->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; padding: 4px; }")
                                   .arg(Color::css(Color::withOpacity(Color::primary(), 0.02))));
    // The raw prompt stays a raw prompt, also when emptied.
    connect(m_rawEditor, &QPlainTextEdit::textChanged, this, [this] {
        if (m_shownTemplate) {
            const QString text = m_rawEditor->toPlainText();
            // Assigning an empty string still leaves the optional holding a value, and
            // refreshTemplates tests for its presence, not its content. Clearing the text
            // therefore doesn't switch the template to the sections page.
            editTemplate(*m_shownTemplate, [&](SummaryTemplate &t) { t.rawOverride = text; });
        }
    });
    raw->addWidget(m_rawEditor, 1);
    m_editorArea->addWidget(rawPage);

    m_sectionsPage = new QWidget;
    m_sectionsPage->setObjectName(QStringLiteral("structuredSectionEditor"));
    auto *sections = new QVBoxLayout(m_sectionsPage);
    sections->setContentsMargins(16, 16, 16, 16);
    sections->setSpacing(10);
    // The rows get a layout of their own, so a row's index in it equals its section's position.
    // The add button and the stretch sit in the outer layout; inside this one they would upset the
    // index checks in refreshSections.
    m_sectionRows = new QVBoxLayout;
    m_sectionRows->setSpacing(10);
    sections->addLayout(m_sectionRows);
    m_addSectionButton = new ChipButton(
        QStringLiteral("plus.circle"), QStringLiteral("Add Section"),
        {11, corvelFont(11, CorvelFontWeight::regular), Color::corvelAccent(), Qt::transparent, 0, 2, 0});
    m_addSectionButton->setObjectName(QStringLiteral("addSectionButton"));
    connect(m_addSectionButton, &QToolButton::clicked, this, [this] {
        if (m_shownTemplate)
            addSection(*m_shownTemplate);
    });
    sections->addWidget(m_addSectionButton, 0, Qt::AlignLeft);
    sections->addStretch(1);
    auto *scroll = new QScrollArea;
    // Lets the page follow the width of the scroll area, so the fields stretch with the sheet
    // instead of staying at their own preferred size.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setWidget(m_sectionsPage);
    m_editorArea->addWidget(scroll);
    m_editorArea->addWidget(new QWidget); // no templates: an empty area
    return m_editorArea;
}

// Gives the position of the template the editor works on, or nothing when the list is empty. If no
// selection is stored, or its id is no longer in the list, the first template stands in. A stored
// id that matches the third entry gives 2, and one of a deleted template gives 0.
std::optional<int> TemplateEditorView::selectedIndex() const
{
    const QList<SummaryTemplate> templates = m_llm.templates();
    if (templates.isEmpty())
        return std::nullopt;
    if (const std::optional<QUuid> id = m_llm.selectedTemplateID()) {
        for (int i = 0; i < templates.size(); ++i) {
            if (templates.at(i).id == *id)
                return i;
        }
    }
    return 0;
}

// Brings the whole template area in line with the service: picker first, then buttons and name
// field, then the editor page. It works from one copy of the list and writes just what differs, so
// it can run after every keystroke without disturbing the field being typed in.
void TemplateEditorView::refreshTemplates()
{
    const QList<SummaryTemplate> templates = m_llm.templates();
    const std::optional<int> index = selectedIndex();

    // Picker: items are rebuilt only when the ids change; a rename updates its text.
    QList<QUuid> shownIds;
    // The ids are read back from the picker's own items, so no separate list of what it shows has
    // to be kept in step.
    for (int i = 0; i < m_templatePicker->count(); ++i)
        shownIds.append(QUuid::fromString(m_templatePicker->itemData(i).toString()));
    QList<QUuid> ids;
    for (const SummaryTemplate &entry : templates)
        ids.append(entry.id);
    {
        // clear, addItem and setCurrentIndex would each announce passing names; blocking them
        // leaves a single update, made by the nameChanged call after this block.
        const QSignalBlocker blocker(m_templatePicker);
        // The lists are compared in order, so a reordering rebuilds the items as well as an added
        // or removed template. Going from A, B to A, B, C rebuilds; renaming B keeps the items and
        // sets one text.
        if (shownIds != ids) {
            m_templatePicker->clear();
            for (const SummaryTemplate &entry : templates)
                m_templatePicker->addItem(entry.name, entry.id.toString());
        } else {
            for (int i = 0; i < templates.size(); ++i) {
                if (m_templatePicker->itemText(i) != templates.at(i).name)
                    m_templatePicker->setItemText(i, templates.at(i).name);
            }
        }
        // The picker shows the stored selection, else the first template.
        const std::optional<QUuid> stored = m_llm.selectedTemplateID();
        const QUuid shownSelection = stored ? *stored : (templates.isEmpty() ? QUuid() : templates.first().id);
        // indexOf gives -1 for an id that isn't in the list, which leaves the picker without a
        // current item. That is the result when there are no templates.
        m_templatePicker->setCurrentIndex(int(ids.indexOf(shownSelection)));
    }
    // Its signals were held back above; a rename of the shown name changes its width too.
    static_cast<CurrentNamePicker *>(m_templatePicker)->nameChanged();

    // The index is tested first, so the list isn't accessed when there is no template, and the
    // buttons then follow the rules for one that isn't built in.
    const bool builtIn = index && templates.at(*index).isBuiltIn;
    m_resetButton->setVisible(builtIn);
    corvelTooltip(m_deleteButton, builtIn ? QStringLiteral("The default template can't be deleted")
                                          : QStringLiteral("Delete Template"));
    // Deletion needs a second template to fall back on and a shown one that isn't built in. A
    // single custom template can't be deleted, nor can the built-in one among five.
    m_deleteButton->setEnabled(templates.size() >= 2 && !builtIn);
    m_nameField->setVisible(index.has_value());

    if (!index) {
        // Forgetting the id turns the name, raw text and add-section handlers into no-ops, since
        // they check it before editing.
        m_shownTemplate.reset();
        qDeleteAll(m_rows);
        m_rows.clear();
        m_editorArea->setCurrentIndex(2);
        return;
    }
    const SummaryTemplate &shown = templates.at(*index);
    // Rows captured their template id when they were built. Reusing them for a duplicate with the
    // same section ids would send the user's edits to the original template, so a change of
    // template drops them before refreshSections looks for matches.
    if (m_shownTemplate != shown.id) {
        // Another template: its rows start afresh (a copy shares its sections' ids).
        qDeleteAll(m_rows);
        m_rows.clear();
        m_shownTemplate = shown.id;
    }
    syncText(m_nameField, shown.name);
    if (shown.rawOverride) {
        m_editorArea->setCurrentIndex(0);
        syncText(m_rawEditor, *shown.rawOverride);
    } else {
        m_editorArea->setCurrentIndex(1);
        refreshSections(shown);
    }
}

// Reconciles the row widgets with the sections in three steps: collect or create a row per
// section, delete the leftovers, then put the rows in order and fill them. If A, B, C becomes A,
// C, the rows of A and C survive and that of B is deleted.
void TemplateEditorView::refreshSections(const SummaryTemplate &shown)
{
    // Rows are matched to sections by id: kept rows keep their fields (and the focus and
    // cursor of the one being typed in); only gone sections lose their rows.
    QHash<QUuid, SectionRow *> kept;
    for (const TemplateSection &section : shown.sections) {
        // take removes the row from the old map as it hands it over, and gives null if the id has
        // none yet. Whatever stays in m_rows after the loop belongs to a section that is gone.
        SectionRow *row = m_rows.take(section.id);
        if (!row)
            row = new SectionRow(*this, shown.id, section.id);
        kept.insert(section.id, row);
    }
    // Must come before the ordering below: a deleted row leaves its layout, so the positions
    // checked there count the kept rows alone.
    qDeleteAll(m_rows);
    m_rows = kept;
    const int count = int(shown.sections.size());
    for (int position = 0; position < count; ++position) {
        SectionRow *row = m_rows.value(shown.sections.at(position).id);
        // Rows already in place aren't touched. If the layout holds A, B, C and the sections are
        // now B, A, C, B is found at 1, taken out and inserted at 0, after which A and C already
        // match. A new row is found at -1 and is inserted, which also gives it its parent.
        if (m_sectionRows->indexOf(row) != position) {
            m_sectionRows->removeWidget(row);
            m_sectionRows->insertWidget(position, row);
        }
        row->display(shown.sections.at(position), position, count);
        // Adding a widget to a parent that is already on screen doesn't show it right away, so a
        // new row is shown here.
        row->setVisible(true);
    }
}

// Asks before deleting the shown template. The dialog is opened without waiting for an answer, so
// the deletion happens later, in the handler of its confirm button.
void TemplateEditorView::confirmDelete()
{
    // The dialog names and deletes the template shown when the button was pressed.
    const std::optional<int> index = selectedIndex();
    // The id is copied now and captured by value below, so a selection that changes while the
    // dialog is open doesn't redirect the deletion to another template.
    const std::optional<QUuid> target = index ? std::optional(m_llm.templates().at(*index).id) : std::nullopt;
    const QString message = index ? QStringLiteral("The template \"") + m_llm.templates().at(*index).name
                                        + QStringLiteral("\" will be permanently deleted.")
                                  : QString();
    QMessageBox *dialog = makeConfirmation(this, QStringLiteral("Delete Template?"), message);
    dialog->setObjectName(QStringLiteral("deleteTemplateConfirmation"));
    QAbstractButton *remove = addCancelAndConfirm(*dialog, QStringLiteral("Delete"));
    remove->setObjectName(QStringLiteral("confirmDelete"));
    dialog->escapeButton()->setObjectName(QStringLiteral("cancelDelete"));
    connect(remove, &QAbstractButton::clicked, this, [this, target] {
        if (target)
            m_llm.deleteTemplate(*target);
    });
    m_deleteConfirm = dialog;
    dialog->open();
}

// The common path for edits to a template's name, raw text and sections. It looks the template up
// by id and hands the stored entry to the callback, which changes it in place.
void TemplateEditorView::editTemplate(const QUuid &templateId, const std::function<void(SummaryTemplate &)> &edit)
{
    const QList<SummaryTemplate> templates = m_llm.templates();
    // An id that has vanished, for instance from a row whose template was just deleted, ends here,
    // before the service is asked to edit anything.
    if (std::none_of(templates.cbegin(), templates.cend(), [&](const auto &t) { return t.id == templateId; }))
        return;
    m_llm.editTemplates([&](QList<SummaryTemplate> &list) {
        for (SummaryTemplate &entry : list) {
            if (entry.id == templateId) {
                edit(entry);
                return;
            }
        }
    });
}

// Needs both ids because a duplicated template shares its section ids with the original; the
// section id alone could hit the wrong copy. If the section is gone, the callback isn't run.
void TemplateEditorView::editSection(const QUuid &templateId, const QUuid &sectionId,
                                     const std::function<void(TemplateSection &)> &edit)
{
    editTemplate(templateId, [&](SummaryTemplate &entry) {
        for (TemplateSection &section : entry.sections) {
            if (section.id == sectionId) {
                edit(section);
                return;
            }
        }
    });
}

// Swaps a section with the one by places away; the arrow buttons pass -1 or +1. With three
// sections, moving index 2 by -1 swaps 2 and 1, giving A, C, B from A, B, C.
void TemplateEditorView::moveSection(const QUuid &templateId, const QUuid &sectionId, int by)
{
    editTemplate(templateId, [&](SummaryTemplate &entry) {
        const auto at = std::find_if(entry.sections.cbegin(), entry.sections.cend(),
                                     [&](const TemplateSection &s) { return s.id == sectionId; });
        if (at == entry.sections.cend())
            return;
        const qsizetype from = at - entry.sections.cbegin();
        const qsizetype to = from + by;
        // A step past either end leaves the order as it is: index 0 moved by -1 would give -1. The
        // arrows are disabled there too, but this check doesn't rely on them.
        if (to < 0 || to >= entry.sections.size())
            return;
        entry.sections.swapItemsAt(from, to);
    });
}

// An id that isn't found removes nothing. Keeping at least one section is up to display, which
// disables the delete button of a lone row; this method doesn't check the count.
void TemplateEditorView::removeSection(const QUuid &templateId, const QUuid &sectionId)
{
    editTemplate(templateId, [&](SummaryTemplate &entry) {
        entry.sections.removeIf([&](const TemplateSection &s) { return s.id == sectionId; });
    });
}

// Appends a section with starter values at the end. Its fresh id matches no existing row, so
// refreshSections builds a new one for it and keeps the others.
void TemplateEditorView::addSection(const QUuid &templateId)
{
    editTemplate(templateId, [](SummaryTemplate &entry) {
        entry.sections.append(
            {QUuid::createUuid(), QStringLiteral("New Section"), QString(), QStringLiteral("Bullet List")});
    });
}
