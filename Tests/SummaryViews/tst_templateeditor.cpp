/*
 * Drives the template editor sheet through its own widgets: clicks, keystrokes and picker choices
 * go in, and the outcome is read back from the LLMService, from what the widgets show and from the
 * stored defaults. Each test function builds its own SheetFixture, which makes the service, waits
 * for its provider choice and then shows a sheet on it. Several tests also edit the template list
 * directly through the service while the sheet is open, to check that the sheet follows changes it
 * did not make itself. Checks that read widths call layOut() beforehand, so that they measure
 * settled geometry.
 */
#include "AlertChecks.h"
#include "ShownTexts.h"
#include "SummaryViewParts.h"
#include "TemplateEditorView.h"
#include "TestEnvironment.h"
#include "ViewFixture.h"

#include "CorvelDesignKit/CorvelDesignKit.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QLayout>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyleOptionComboBox>
#include <QtTest>

namespace {

// Member order matters: the service fixture must exist before make() is called on it, and the
// sheet is built on *llm. Destruction runs in reverse, so the sheet goes first, then the service
// object, then the fixture behind it.
struct SheetFixture
{
    ServiceFixture service;
    std::unique_ptr<LLMService> llm = service.make();
    std::unique_ptr<TemplateEditorView> sheet;

    SheetFixture()
    {
        // Runs the event loop until the provider choice is made, so the sheet opens on a service
        // that has settled and the tests don't race its start-up.
        QTRY_VERIFY(llm->isProviderChoiceMade());
        open();
    }
    void open()
    {
        sheet = std::make_unique<TemplateEditorView>(*llm);
        sheet->show();
    }
    QAbstractButton *button(const QString &name) const { return child<QAbstractButton>(sheet.get(), name); }
    // Dereferences the modifier directly, so it is for buttons that have a tooltip; of() gives
    // null for a widget without one, as pickerElidesALongName checks.
    QString tooltip(const QString &name) const { return CorvelTooltipModifier::of(button(name))->text(); }
    // Returns a copy of the selected template, looked up afresh on each call. Call it again after
    // a change rather than keeping the result, and only while something is selected, because the
    // index is dereferenced unchecked.
    SummaryTemplate selected() const { return llm->templates().at(*sheet->selectedIndex()); }
    // The section rows on screen, top to bottom.
    QList<QWidget *> rows() const
    {
        // findChildren also returns hidden rows and follows the object tree, not the screen, hence
        // the filter and the sort. y() is relative to the parent, so the order relies on the rows
        // sharing one and on their layout having run; call layOut() first when new rows have just
        // been added.
        QList<QWidget *> shown;
        for (QWidget *row : sheet->findChildren<QWidget *>(QStringLiteral("sectionRow"))) {
            if (isShown(row))
                shown.append(row);
        }
        std::sort(shown.begin(), shown.end(), [](QWidget *a, QWidget *b) { return a->y() < b->y(); });
        return shown;
    }
    // Names the page in front in the editor area. A page wrapped in a scroll area is reported by
    // the object name of the widget inside it, so callers compare against the editor's own name
    // whether or not it scrolls.
    QString editorPage() const
    {
        auto *area = child<QStackedWidget>(sheet.get(), QStringLiteral("templateEditorArea"));
        QWidget *page = area->currentWidget();
        if (auto *scroll = qobject_cast<QScrollArea *>(page))
            page = scroll->widget();
        return page->objectName();
    }
    void layOut() const
    {
        // Layouts normally run when a posted event is delivered. Activating the sheet's layout and
        // then those of its descendants applies pending geometry at once, and processEvents()
        // delivers what that posted, so widths and positions can be read straight afterwards.
        sheet->layout()->activate();
        for (QWidget *w : sheet->findChildren<QWidget *>())
            if (w->layout())
                w->layout()->activate();
        QCoreApplication::processEvents();
    }
    void confirmDelete()
    {
        button(QStringLiteral("deleteTemplateButton"))->click();
        QVERIFY(sheet->deleteConfirmation());
        child<QPushButton>(sheet->deleteConfirmation(), QStringLiteral("confirmDelete"))->click();
    }
};

} // namespace

// Qt Test runs each private slot as a test of its own. The class has no members, so what one test
// does to its templates is not handed to the next through this object.
class TestTemplateEditor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A fresh service holds just the built-in template. Delete is disabled for it with a tooltip
    // that gives the reason, while Reset is offered in its place.
    void builtInIsProtected()
    {
        SheetFixture f;
        QCOMPARE(f.llm->templates().size(), 1);
        QVERIFY(f.selected().isBuiltIn);
        QVERIFY(isShown(f.button(QStringLiteral("resetTemplateButton"))));
        QVERIFY(!f.button(QStringLiteral("deleteTemplateButton"))->isEnabled());
        QCOMPARE(f.tooltip(QStringLiteral("deleteTemplateButton")), QStringLiteral("The default template can't be deleted"));
        QCOMPARE(f.tooltip(QStringLiteral("newTemplateButton")), QStringLiteral("New Template"));
        QCOMPARE(f.tooltip(QStringLiteral("duplicateTemplateButton")), QStringLiteral("Duplicate"));
        QCOMPARE(f.editorPage(), QStringLiteral("structuredSectionEditor"));
        QCOMPARE(f.rows().size(), 5);
        QCOMPARE(child<QLineEdit>(f.sheet.get(), QStringLiteral("templateNameField"))->text(), QStringLiteral("Standard"));
    }

    // One long sequence on a single fixture: the picker indices used further down depend on the
    // templates created by the earlier steps, so the steps can't be reordered on their own.
    void newDuplicateResetDelete()
    {
        // The id is kept because the built-in is renamed later on; comparing names would no longer
        // identify it.
        SheetFixture f;
        const QUuid builtIn = f.selected().id;

        // New: named, selected, no sections; Add Section appends the default section.
        f.button(QStringLiteral("newTemplateButton"))->click();
        QCOMPARE(f.llm->templates().size(), 2);
        QCOMPARE(f.selected().name, QStringLiteral("New Template"));
        QVERIFY(!isShown(f.button(QStringLiteral("resetTemplateButton"))));
        QVERIFY(f.button(QStringLiteral("deleteTemplateButton"))->isEnabled());
        QCOMPARE(f.tooltip(QStringLiteral("deleteTemplateButton")), QStringLiteral("Delete Template"));
        QCOMPARE(f.rows().size(), 0);
        f.button(QStringLiteral("addSectionButton"))->click();
        QCOMPARE(f.selected().sections.size(), 1);
        const TemplateSection added = f.selected().sections.first();
        QCOMPARE(added.title, QStringLiteral("New Section"));
        QCOMPARE(added.format, QStringLiteral("Bullet List"));
        QCOMPARE(added.instruction, QString());
        QCOMPARE(child<QLineEdit>(f.rows().first(), QStringLiteral("sectionTitle"))->text(), QStringLiteral("New Section"));

        // Duplicate the built-in: a user copy, deletable, without reset.
        auto *picker = child<QComboBox>(f.sheet.get(), QStringLiteral("templatePicker"));
        QCOMPARE(picker->count(), 2);
        // Emits the signal a user's choice would emit. That alone does not move the combo box's
        // current index, so the checks that follow pass through the sheet's own handling of the
        // signal.
        picker->activated(0);
        QCOMPARE(f.llm->selectedTemplateID(), std::optional(builtIn));
        f.button(QStringLiteral("duplicateTemplateButton"))->click();
        QCOMPARE(f.selected().name, QStringLiteral("Standard Copy"));
        QVERIFY(!f.selected().isBuiltIn);
        QVERIFY(!isShown(f.button(QStringLiteral("resetTemplateButton"))));
        QVERIFY(f.button(QStringLiteral("deleteTemplateButton"))->isEnabled());
        QCOMPARE(picker->currentText(), QStringLiteral("Standard Copy"));

        // Reset restores the sections of the built-in and keeps its name.
        picker->activated(0);
        // Index 0 is the built-in. It gets a new name, loses its last section (5 - 1 = 4 rows) and
        // has its first title changed, so Reset has both a missing and an altered section to
        // repair and a name it must leave alone.
        f.llm->editTemplates([](QList<SummaryTemplate> &list) {
            list[0].name = QStringLiteral("Mine");
            list[0].sections.removeLast();
            list[0].sections[0].title = QStringLiteral("Changed");
        });
        QCOMPARE(f.rows().size(), 4);
        f.button(QStringLiteral("resetTemplateButton"))->click();
        QCOMPARE(f.selected().name, QStringLiteral("Mine"));
        QCOMPARE(f.selected().sections.size(), SummaryTemplate::builtInDefault().sections.size());
        QCOMPARE(f.selected().sections.first().title, QStringLiteral("Summary"));
        QCOMPARE(f.rows().size(), 5);

        // Delete the copy (the selected template): the first template is selected after.
        picker->activated(2);
        // The list now reads Mine, New Template, Standard Copy, so index 2 is the copy. Checking
        // the name guards the deletion below against hitting another template.
        QCOMPARE(f.selected().name, QStringLiteral("Standard Copy"));
        f.button(QStringLiteral("deleteTemplateButton"))->click();
        QVERIFY(f.sheet->deleteConfirmation());
        QCOMPARE(f.sheet->deleteConfirmation()->informativeText(),
                 QStringLiteral("The template \"Standard Copy\" will be permanently deleted."));
        // The name is the user's text: shown literally, never read as markup.
        QCOMPARE(f.sheet->deleteConfirmation()->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"))
                     ->textFormat(),
                 Qt::PlainText);
        child<QPushButton>(f.sheet->deleteConfirmation(), QStringLiteral("confirmDelete"))->click();
        // Three templates less the copy leaves two, and the selection falls back to the first one,
        // the built-in now called Mine.
        QCOMPARE(f.llm->templates().size(), 2);
        QCOMPARE(f.llm->selectedTemplateID(), std::optional(builtIn));
        QCOMPARE(picker->count(), 2);
        QCOMPARE(picker->currentText(), QStringLiteral("Mine"));

        // Cancel of the sheet keeps all of it; the list was stored on every change.
        f.sheet->reject();
        // Compares decoded templates rather than stored bytes, so the check covers the content and
        // not the way it happens to be encoded.
        const auto stored = SummaryTemplate::decodeList(*f.service.defaults->dataValue(QStringLiteral("summaryTemplates")));
        QCOMPARE(*stored, f.llm->templates());
    }

    // A user template that is the only one left can't be deleted either. It differs from the
    // built-in case in two ways: the tooltip stays the ordinary one, and there is no Reset button.
    void lastTemplateIsProtected()
    {
        SheetFixture f;
        const SummaryTemplate only{QUuid::createUuid(), QStringLiteral("Only"), {}, std::nullopt, false};
        // Replaces the whole list, built-in included. The selection is set afterwards, when the id
        // is already in the list.
        f.llm->setTemplates({only});
        f.llm->setSelectedTemplateID(only.id);
        QVERIFY(!f.button(QStringLiteral("deleteTemplateButton"))->isEnabled());
        QCOMPARE(f.tooltip(QStringLiteral("deleteTemplateButton")), QStringLiteral("Delete Template"));
        QVERIFY(!isShown(f.button(QStringLiteral("resetTemplateButton"))));
    }

    // Checks which row buttons are enabled at the top, at the bottom and for a lone section, and
    // that a move changes both the stored order and the rows.
    void sectionButtonsFollowPositions()
    {
        SheetFixture f;
        f.button(QStringLiteral("newTemplateButton"))->click();
        f.button(QStringLiteral("addSectionButton"))->click();
        f.layOut();
        QList<QWidget *> rows = f.rows();
        QCOMPARE(rows.size(), 1);
        // A single section can be moved nowhere, and it can't be deleted either, although a new
        // template starts with none. The button's name is the failure message, so a failing pass
        // of the loop tells which one it was.
        for (const char *name : {"moveUp", "moveDown", "deleteSection"})
            QVERIFY2(!child(rows.first(), QString::fromLatin1(name))->isEnabled(), name);

        f.button(QStringLiteral("addSectionButton"))->click();
        f.button(QStringLiteral("addSectionButton"))->click();
        // All three sections were added with the same default title; distinct titles make the
        // order visible. The template is matched by id, since its place in the list is of no
        // concern here.
        f.llm->editTemplates([id = f.selected().id](QList<SummaryTemplate> &list) {
            for (SummaryTemplate &t : list) {
                if (t.id == id) {
                    t.sections[0].title = QStringLiteral("A");
                    t.sections[1].title = QStringLiteral("B");
                    t.sections[2].title = QStringLiteral("C");
                }
            }
        });
        f.layOut();
        rows = f.rows();
        QCOMPARE(rows.size(), 3);
        QVERIFY(!child(rows.at(0), QStringLiteral("moveUp"))->isEnabled());
        QVERIFY(child(rows.at(0), QStringLiteral("moveDown"))->isEnabled());
        QVERIFY(!child(rows.at(2), QStringLiteral("moveDown"))->isEnabled());
        QVERIFY(child(rows.at(2), QStringLiteral("deleteSection"))->isEnabled());

        // Moving the middle row up swaps it with the one above: A, B, C becomes B, A, C.
        child<QAbstractButton>(rows.at(1), QStringLiteral("moveUp"))->click();
        // Reads the selected template again on each call, so it reports the order after the move
        // and not a copy taken before it.
        auto titles = [&] {
            QStringList t;
            for (const TemplateSection &s : f.selected().sections)
                t.append(s.title);
            return t;
        };
        QCOMPARE(titles(), (QStringList{"B", "A", "C"}));
        f.layOut();
        // The rows are fetched again because the earlier list reflects the order before the move.
        rows = f.rows();
        QCOMPARE(child<QLineEdit>(rows.at(0), QStringLiteral("sectionTitle"))->text(), QStringLiteral("B"));
        QVERIFY(!child(rows.at(0), QStringLiteral("moveUp"))->isEnabled());
    }

    // Buttons and dialogs must act on the section or template they were made for, found by id, and
    // not on whatever now sits at the same index.
    void actionsFollowIdsAfterTheListChanged()
    {
        SheetFixture f;
        f.layOut();
        QList<QWidget *> rows = f.rows();
        const QUuid second = f.selected().sections.at(1).id;
        // This row pointer is deliberately kept across the edit below. Its section moves from
        // index 1 to index 2, so a delete by the old index would remove the former first section
        // instead.
        QWidget *secondRow = rows.at(1);
        // The list changes under the row: a section is put in front of it.
        const QUuid tid = f.selected().id;
        f.llm->editTemplates([tid](QList<SummaryTemplate> &list) {
            for (SummaryTemplate &t : list) {
                if (t.id == tid)
                    t.sections.prepend({QUuid::createUuid(), QStringLiteral("Front"), QString(), QStringLiteral("Paragraph")});
            }
        });
        child<QAbstractButton>(secondRow, QStringLiteral("deleteSection"))->click();
        QList<QUuid> ids;
        for (const TemplateSection &s : f.selected().sections)
            ids.append(s.id);
        QVERIFY(!ids.contains(second));
        // Five sections plus Front make six, and one deletion leaves five. Together with the
        // missing id this shows that exactly the second section went.
        QCOMPARE(ids.size(), 5);
        QCOMPARE(f.selected().sections.first().title, QStringLiteral("Front"));

        // A row whose section is gone does nothing.
        QWidget *frontRow = f.rows().first();
        // A QPointer turns null when its widget is destroyed, whereas a plain pointer would be
        // left dangling. No events are processed between the edit and the check, so the row has to
        // be destroyed during the edit itself.
        QPointer<QAbstractButton> remove = child<QAbstractButton>(frontRow, QStringLiteral("deleteSection"));
        f.llm->editTemplates([tid](QList<SummaryTemplate> &list) {
            for (SummaryTemplate &t : list) {
                if (t.id == tid)
                    t.sections.removeFirst();
            }
        });
        QVERIFY(!remove); // its row went with it
        // Front was the section removed, which leaves four of the original five.
        QCOMPARE(f.selected().sections.size(), 4);

        // The delete dialog deletes the template it named, even if the selection moved on.
        f.button(QStringLiteral("newTemplateButton"))->click();
        const QUuid named = f.selected().id;
        f.button(QStringLiteral("deleteTemplateButton"))->click();
        // The dialog is still open for the new template while the selection moves to a copy of the
        // built-in. Deleting the current selection on confirm would therefore remove the wrong
        // template, which the two checks on the remaining ids would catch.
        f.llm->duplicateTemplate(tid); // the selection moves to a new copy meanwhile
        const QUuid copy = *f.llm->selectedTemplateID();
        child<QPushButton>(f.sheet->deleteConfirmation(), QStringLiteral("confirmDelete"))->click();
        QList<QUuid> remaining;
        for (const SummaryTemplate &t : f.llm->templates())
            remaining.append(t.id);
        QVERIFY(!remaining.contains(named));
        QVERIFY(remaining.contains(copy));
    }

    // A template with a rawOverride is edited as one block of text in place of section rows.
    // Whether the override is present decides the page, not whether it holds any text.
    void rawTemplateStaysRaw()
    {
        SheetFixture f;
        const SummaryTemplate migrated{QUuid::createUuid(), QStringLiteral("My Old Template"), {},
                                       QStringLiteral("Summarise {{transcript}}"), false};
        f.llm->setTemplates({f.llm->templates().first(), migrated});
        f.llm->setSelectedTemplateID(migrated.id);
        QCOMPARE(f.editorPage(), QStringLiteral("legacyRawEditor"));
        auto *raw = child<QPlainTextEdit>(f.sheet.get(), QStringLiteral("rawPromptEditor"));
        QCOMPARE(raw->toPlainText(), QStringLiteral("Summarise {{transcript}}"));
        raw->selectAll();
        QTest::keyClick(raw, Qt::Key_Delete);
        // Clearing the text leaves an override that is present but empty, not nullopt. Were it
        // dropped, the sheet would switch to the section editor in the middle of the user's
        // typing.
        QCOMPARE(f.selected().rawOverride, std::optional(QString()));
        QCOMPARE(f.editorPage(), QStringLiteral("legacyRawEditor"));
    }

    // Each keystroke changes the template list, which in turn updates the sheet. The update must
    // leave the field being typed in alone: same widget, same focus, same cursor.
    void typingKeepsFocusAndCursor()
    {
        SheetFixture f;
        // A widget gets keyboard focus only in the active window, so hasFocus() below would stay
        // false without this.
        QApplication::setActiveWindow(f.sheet.get());
        f.layOut();
        QWidget *row = f.rows().at(2);
        auto *instruction = child<QPlainTextEdit>(row, QStringLiteral("sectionInstruction"));
        const QString before = instruction->toPlainText();
        instruction->setFocus();
        QTRY_VERIFY(instruction->hasFocus());
        // textCursor() returns a copy; the new position takes effect only once the cursor is set
        // back on the editor.
        QTextCursor cursor = instruction->textCursor();
        cursor.setPosition(0);
        instruction->setTextCursor(cursor);
        QTest::keyClicks(instruction, QStringLiteral("Only "));
        QCOMPARE(f.selected().sections.at(2).instruction, QStringLiteral("Only ") + before);
        // Compares widget addresses: the row must be the same object as before the typing, not a
        // rebuilt one with the same content.
        QVERIFY(f.rows().at(2) == row);
        QVERIFY(instruction->hasFocus());
        // Five characters, the space included, typed from position 0 put the cursor at 5. A reset
        // of the text on update would have moved it.
        QCOMPARE(instruction->textCursor().position(), 5);

        auto *title = child<QLineEdit>(row, QStringLiteral("sectionTitle"));
        title->setFocus();
        QTRY_VERIFY(title->hasFocus());
        title->setCursorPosition(1);
        QTest::keyClicks(title, QStringLiteral("xy"));
        // The title was Topics. With the cursor after the T, typing xy gives T + xy + opics and
        // leaves the cursor at 1 + 2 = 3.
        QCOMPARE(f.selected().sections.at(2).title, QStringLiteral("Txyopics"));
        QVERIFY(title->hasFocus());
        QCOMPARE(title->cursorPosition(), 3);

        auto *name = child<QLineEdit>(f.sheet.get(), QStringLiteral("templateNameField"));
        name->setFocus();
        // Moves to the end without selecting, so the typing appends: Standard has 8 characters and
        // the two new ones put the cursor at 10.
        name->end(false);
        QTest::keyClicks(name, QStringLiteral(" 2"));
        QCOMPARE(f.selected().name, QStringLiteral("Standard 2"));
        QCOMPARE(child<QComboBox>(f.sheet.get(), QStringLiteral("templatePicker"))->currentText(),
                 QStringLiteral("Standard 2"));
        QVERIFY(name->hasFocus());
        QCOMPARE(name->cursorPosition(), 10);
        // Every keystroke was stored.
        const auto stored = SummaryTemplate::decodeList(*f.service.defaults->dataValue(QStringLiteral("summaryTemplates")));
        QCOMPARE(stored->first().name, QStringLiteral("Standard 2"));
    }

    // The picker is as wide as the name it shows, whichever it showed first; a name wider
    // than its maximum width is the only one it elides.
    void pickerFitsTheCurrentName()
    {
        SheetFixture f;
        auto *picker = child<QComboBox>(f.sheet.get(), QStringLiteral("templatePicker"));
        // Asks the style for the part of the combo box left for text, without frame and arrow, and
        // compares it with the width of the current name in the picker's font. It lays the sheet
        // out first, as the picker's width may still be that of the previous name.
        const auto fits = [&] {
            f.layOut();
            QStyleOptionComboBox option;
            option.initFrom(picker);
            option.rect = picker->rect();
            const QRect field = picker->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                                QStyle::SC_ComboBoxEditField, picker);
            return field.width() >= picker->fontMetrics().horizontalAdvance(picker->currentText());
        };
        QCOMPARE(picker->currentText(), QStringLiteral("Standard"));
        QVERIFY(fits());
        // Kept for the last check, where returning to the short name must bring back exactly this
        // width: the picker has to shrink again, not just grow.
        const int standard = picker->width();

        f.button(QStringLiteral("newTemplateButton"))->click();
        QCOMPARE(picker->currentText(), QStringLiteral("New Template"));
        QVERIFY(fits());
        QVERIFY(picker->width() > standard);

        auto *name = child<QLineEdit>(f.sheet.get(), QStringLiteral("templateNameField"));
        name->setFocus();
        name->end(false);
        QTest::keyClicks(name, QStringLiteral(" weekly"));
        QCOMPARE(picker->currentText(), QStringLiteral("New Template weekly"));
        QVERIFY(fits());
        // This name still fits within the 220 px maximum, so here fits() holds at the same time as
        // the limit; pickerElidesALongName covers a name that goes beyond it.
        QVERIFY(picker->width() <= 220);

        picker->activated(0);
        QCOMPARE(picker->currentText(), QStringLiteral("Standard"));
        f.layOut();
        QCOMPARE(picker->width(), standard);
    }

    // The delete alert is drawn as the sidebar's are, and Return in it keeps the template.
    void deleteAlertKeepsTheTemplateOnReturn()
    {
        // Applied before the sheet and its alert exist, so both are created under the kit's style.
        CorvelDesignKit::applyApplicationStyle(*qApp);
        SheetFixture f;
        f.button(QStringLiteral("newTemplateButton"))->click();
        QCOMPARE(f.llm->templates().size(), 2);
        f.button(QStringLiteral("deleteTemplateButton"))->click();
        QMessageBox *box = f.sheet->deleteConfirmation();
        QVERIFY(box);
        // The alert has to be on screen before its look is examined and before a key is sent to
        // it.
        QVERIFY(QTest::qWaitForWindowExposed(box));
        const QStringList faults = AlertChecks::faults(box, QStringLiteral("Delete"));
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
        // The alert may be hidden or destroyed when it closes. The QPointer lets the check accept
        // either without touching a deleted box.
        QPointer<QMessageBox> alive(box);
        // The key goes where a real one would, to the focused widget, or to the box itself if none
        // has focus. The alert must close and both templates must still be there, so Return can't
        // be what confirms the deletion.
        QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, Qt::Key_Return);
        QVERIFY(!alive || !alive->isVisible());
        QCOMPARE(f.llm->templates().size(), 2);
    }

    // A name wider than the picker's 220 px ends in an ellipsis where it is cut, drawn as a
    // plain picker draws that shortened text, and the kit's tooltip names it in full; a name
    // that fits has no tooltip.
    void pickerElidesALongName()
    {
        SheetFixture f;
        auto *picker = child<QComboBox>(f.sheet.get(), QStringLiteral("templatePicker"));
        f.button(QStringLiteral("newTemplateButton"))->click();
        auto *name = child<QLineEdit>(f.sheet.get(), QStringLiteral("templateNameField"));
        name->setFocus();
        name->selectAll();
        const QString longName = QStringLiteral("Weekly Engineering Sync with Product and Design");
        QTest::keyClicks(name, longName);
        f.layOut();
        QCOMPARE(picker->currentText(), longName);
        // The name needs more than the maximum, so the picker stops at exactly 220 px.
        QCOMPARE(picker->width(), 220);

        QStyleOptionComboBox option;
        option.initFrom(picker);
        option.rect = picker->rect();
        const QRect field = picker->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                            QStyle::SC_ComboBoxEditField, picker);
        const QString shortened = picker->fontMetrics().elidedText(longName, Qt::ElideRight, field.width() - 2);
        // U+2026 is the ellipsis. This confirms that the name really was too wide for the field;
        // otherwise the picture comparison would pass without showing any shortening.
        QVERIFY(shortened.endsWith(QChar(0x2026)));
        // The same picker showing the shortened name is the picture expected.
        QComboBox expected;
        // Font, palette and size are copied so that the two pictures can differ only in how the
        // text is drawn.
        expected.setFont(picker->font());
        expected.setPalette(picker->palette());
        expected.addItem(shortened);
        expected.resize(picker->size());
        // Renders onto an opaque black image and leaves out the window background, so both widgets
        // are drawn over the same pixels and can be compared exactly.
        const auto picture = [](QWidget *widget) {
            QImage image(widget->size(), QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::black);
            widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
            return image;
        };
        QCOMPARE(picture(picker), picture(&expected));
        // An optional screenshot for looking at by hand: nothing is written unless the variable
        // names a folder, but when it does, a failed save fails the test.
        const QString folder = qEnvironmentVariable("CORVEL_LAYOUT_SHOTS");
        if (!folder.isEmpty())
            QVERIFY(f.sheet->grab().save(folder + QStringLiteral("/keys-sheet.png")));
        CorvelTooltipModifier *tip = CorvelTooltipModifier::of(picker);
        QVERIFY(tip);
        QCOMPARE(tip->text(), longName);

        picker->activated(0);
        f.layOut();
        QCOMPARE(picker->currentText(), QStringLiteral("Standard"));
        // The tooltip has to be taken away again once the shown name fits, not merely left with
        // the old text.
        QVERIFY(!CorvelTooltipModifier::of(picker));
    }

    // Without a running server the sheet says how to get one on this system: one line, in
    // monospaced type, whole; and no text of the sheet speaks of another platform.
    void startHintIsTheLinuxCommand()
    {
        SheetFixture f;
        f.layOut();
        auto *hint = child<QLabel>(f.sheet.get(), QStringLiteral("ollamaStartHint"));
        QVERIFY(isShown(hint));
        QCOMPARE(hint->text(), QStringLiteral("Start Ollama: curl -fsSL https://ollama.com/install.sh | sh && ollama serve"));
        // Monospaced as drawn: fontconfig does not call every monospace face fixed-pitch (Noto
        // Sans Mono, which Debian's desktops often resolve "monospace" to, is one).
        const QFontMetrics metrics(hint->font());
        // Equal advances for a narrow and a wide character show that the font in use is
        // monospaced; the second pair repeats this with other shapes.
        QCOMPARE(metrics.horizontalAdvance(QLatin1Char('i')), metrics.horizontalAdvance(QLatin1Char('M')));
        QCOMPARE(metrics.horizontalAdvance(QLatin1Char('|')), metrics.horizontalAdvance(QLatin1Char('w')));
        QVERIFY(!hint->wordWrap());
        // Less than two line spacings high means the hint stands on a single line, and the width
        // check after it means that line isn't cut off.
        QVERIFY(hint->contentsRect().height() < 2 * hint->fontMetrics().lineSpacing());
        QVERIFY2(hint->contentsRect().width() >= hint->fontMetrics().horizontalAdvance(hint->text()),
                 qPrintable(QStringLiteral("%1 px for the hint").arg(hint->contentsRect().width())));
        const QStringList foreign = textsForAnotherPlatform(shownTexts(f.sheet.get()));
        QVERIFY2(foreign.isEmpty(), qPrintable(foreign.join(QStringLiteral(" | "))));
    }

    // Follows the section through three server states: not running, running without models, and
    // running with two. The hint gives way to the picker only in the last one.
    void ollamaSectionFollowsTheServer()
    {
        SheetFixture f;
        auto *picker = child<QComboBox>(f.sheet.get(), QStringLiteral("ollamaModelPicker"));
        const auto *badge = child<SummaryViewParts::StatusRow>(f.sheet.get(), QStringLiteral("ollamaBadge"));
        QCOMPARE(badge->text(), QStringLiteral("Unavailable"));
        QCOMPARE(badge->dotColor(), Color::orange());
        QVERIFY(isShown(child(f.sheet.get(), QStringLiteral("ollamaStartHint"))));
        QVERIFY(!isShown(picker));

        // Running with no models: green, still the hint.
        f.service.ollama->list = {OllamaModelList::Status::models, {}};
        f.button(QStringLiteral("refreshModelsButton"))->click();
        // The answer to a refresh may arrive through the event loop, so the first check after the
        // click waits for it; the ones after that can read the state directly.
        QTRY_COMPARE(badge->text(), QStringLiteral("Connected"));
        QCOMPARE(badge->dotColor(), Color::green());
        QVERIFY(!isShown(picker));

        f.service.setOllamaRunning({QStringLiteral("llama3.1:8b"), QStringLiteral("mistral:7b")});
        f.button(QStringLiteral("refreshModelsButton"))->click();
        QTRY_VERIFY(isShown(picker));
        QVERIFY(!isShown(child(f.sheet.get(), QStringLiteral("ollamaStartHint"))));
        QCOMPARE(picker->count(), 2);
        QCOMPARE(picker->currentText(), QStringLiteral("llama3.1:8b"));
        picker->activated(1);
        QCOMPARE(f.llm->selectedOllamaModel(), QStringLiteral("mistral:7b"));
        f.sheet->reject();
        // The model choice is stored when it is made, so closing the sheet by reject() does not
        // undo it.
        QCOMPARE(f.service.defaults->stringValue(QStringLiteral("selectedOllamaModel")), std::optional(QStringLiteral("mistral:7b")));
    }
};

// The moc output is included at the end because the Q_OBJECT class is defined in this .cpp rather
// than in a header, and the generated code needs the full class definition above it.
CORVEL_TEST_WIDGETS_MAIN(TestTemplateEditor)
#include "tst_templateeditor.moc"
