/*
 * Drives a markdown notes editor through real key events and through setText, and checks its text,
 * reported edits, caret, undo and the look of its characters. init builds a new editor and a spy
 * on textEdited for each case, while one manual clock serves them all. Text set from outside is
 * styled at once and reports no edit; typed text is reported at once and styled only when the
 * clock has passed the pause. Cases that look at styling after typing therefore have to advance
 * the clock first.
 */
#include "ManagerFixture.h"
#include "NelvoMarkdownEditor.h"
#include "NelvoTextView.h"
#include "TestEnvironment.h"

#include "CorvelDesignKit/CorvelDesignKit.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTextBlock>
#include <QtTest>

#include <limits>

namespace {

// What the styling should give one stretch of characters.
struct Expected
{
    // One face at a time: base means neither bold, italic nor fixed pitch, and the check holds a
    // character to that as well.
    enum Face { base, demiBold, italic, code };
    Face face = base;
    int size = 14;
    // Label is the primary text colour and accent the palette's highlight. Heading and marker are
    // told apart only by their opacity, 0.4 and 0.3.
    enum Ink { label, heading, marker, accent } ink = label;
    bool background = false;
};

// Types text as key presses carrying it; a surrogate pair goes as one key.
void type(QWidget *widget, const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A character beyond U+FFFF is two QChars, and sending the halves apart would give the
        // editor two broken keys. A high surrogate at the very end has no partner and goes alone.
        const qsizetype length = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, text.mid(i, length), Qt::NoModifier);
        // The loop itself adds one, so only the second half of a pair has to be skipped here.
        i += length - 1;
    }
}

} // namespace

// Lets the styling table keep Expected values in its QVariant-based column. The macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(Expected)

class TestMarkdownEditor : public QObject
{
    Q_OBJECT

    ManualClock m_clock;
    // Declared after the clock it is built with, so it is destroyed first even if cleanup has not
    // run. The clock is not reset between cases, so its time runs on and only differences count.
    std::unique_ptr<NelvoMarkdownEditor> m_editor;
    std::unique_ptr<QSignalSpy> m_edits;

    NelvoTextView *view() { return m_editor->textView(); }

    void setCaret(int position)
    {
        QTextCursor cursor = view()->textCursor();
        // characterCount includes the final paragraph separator, so the last caret position is one
        // less: "abc" counts 4 and ends at 3, an empty document counts 1 and ends at 0.
        cursor.setPosition(position < 0 ? view()->document()->characterCount() - 1 : position);
        view()->setTextCursor(cursor);
    }
    int caret() { return view()->textCursor().position(); }
    // The signal's first argument is the editor's whole text, not the change. Without an edit the
    // result is an empty string.
    QString lastReported() { return m_edits->isEmpty() ? QString() : m_edits->last().at(0).toString(); }

private Q_SLOTS:
    void initTestCase() { CorvelDesignKit::applyApplicationStyle(*qApp); }

    void init()
    {
        m_editor = std::make_unique<NelvoMarkdownEditor>(m_clock);
        m_editor->resize(480, 320);
        m_editor->show();
        // The spy is made after the editor is set up and shown, so only edits made by the case
        // itself are counted.
        m_edits = std::make_unique<QSignalSpy>(m_editor.get(), &NelvoMarkdownEditor::textEdited);
    }

    void cleanup()
    {
        // The spy goes before the editor it watches.
        m_edits.reset();
        m_editor.reset();
    }

    void returnKey_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("caret"); // -1: the end
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("expectedCaret"); // -1: the end

        QTest::newRow("dash item continues") << "- milk" << -1 << "- milk\n- " << -1;
        QTest::newRow("star item keeps its indent") << "x\n  * eggs" << -1 << "x\n  * eggs\n  * " << -1;
        QTest::newRow("tab-indented dash") << "x\n\t- a" << -1 << "x\n\t- a\n\t- " << -1;
        // The new marker is the old number plus one with the same indent; text further down is not
        // looked at.
        QTest::newRow("numbered item counts on") << "1. one" << -1 << "1. one\n2. " << -1;
        QTest::newRow("indented numbered item") << "x\n   3. three" << -1 << "x\n   3. three\n   4. " << -1;
        QTest::newRow("nine is followed by ten") << "x\n9. nine" << -1 << "x\n9. nine\n10. " << -1;
        // The caret ends after the new marker: three characters of "- a", the line break and "- "
        // make 6.
        QTest::newRow("return inside an item splits it") << "- ab" << 3 << "- a\n- b" << 6;
        // Return on an item without text replaces its marker by a line break, which is how a user
        // leaves a list.
        QTest::newRow("empty dash item ends the list") << "- a\n- " << -1 << "- a\n\n" << -1;
        QTest::newRow("empty star item ends the list") << "- a\n  * " << -1 << "- a\n\n" << -1;
        QTest::newRow("empty numbered item ends the list") << "1. a\n2. " << -1 << "1. a\n\n" << -1;
        // The marker and the line break behind it give way to a single break, so the caret moves
        // to the start of "next" and no extra line appears.
        QTest::newRow("empty item above other text") << "- \nnext" << 2 << "\nnext" << 1;
        QTest::newRow("lone dash before a line break is an empty item") << "-\nnext" << 1 << "\nnext" << 1;
        // A marker needs whitespace after it. In the row above the line break serves as that, but
        // here nothing follows, so the dash is plain text and gets a bullet below it.
        QTest::newRow("lone dash as the last line is text") << "a\n-" << -1 << "a\n-\n- " << -1;
        QTest::newRow("empty editor") << "" << 0 << "\n- " << -1;
        QTest::newRow("first line starts a bullet") << "Agenda" << -1 << "Agenda\n- " << -1;
        QTest::newRow("first-line heading starts a bullet") << "# Title" << -1 << "# Title\n- " << -1;
        // A heading only breaks when it is below the first line; on the first line, as in the row
        // above, it starts a list.
        QTest::newRow("heading below the first line") << "a\n## Part" << -1 << "a\n## Part\n" << -1;
        QTest::newRow("blank line only breaks") << "a\n\n" << -1 << "a\n\n\n" << -1;
        QTest::newRow("plain line below the first") << "a\nb\nsentence" << -1 << "a\nb\nsentence\n- " << -1;
        // This is the largest signed 64-bit number. Adding one would overflow, so the line is
        // treated as plain text and a dash follows.
        QTest::newRow("largest number has no successor")
            << "a\n9223372036854775807. x" << -1 << "a\n9223372036854775807. x\n- " << -1;
        QTest::newRow("one below the largest number") << "a\n9223372036854775806. x" << -1
                                                       << "a\n9223372036854775806. x\n9223372036854775807. " << -1;
        QTest::newRow("number too long for 64 bits")
            << "a\n99999999999999999999. x" << -1 << "a\n99999999999999999999. x\n- " << -1;
        // U+0663 is a digit in Unicode but not one of 0 to 9, so a check that accepts any digit
        // character would wrongly continue this as a numbered list.
        QTest::newRow("digits other than 0 to 9") << QStringLiteral("a\n\u0663. x") << -1
                                                   << QStringLiteral("a\n\u0663. x\n- ") << -1;
    }

    void returnKey()
    {
        QFETCH(QString, text);
        QFETCH(int, caret);
        QFETCH(QString, expected);
        QFETCH(int, expectedCaret);
        m_editor->setText(text);
        setCaret(caret);
        // setText and the caret move are preparation; clearing here makes the count below stand
        // for the Return alone.
        m_edits->clear();

        QTest::keyClick(view(), Qt::Key_Return);

        QCOMPARE(m_editor->text(), expected);
        // Every Return is one reported edit carrying the whole text.
        QCOMPARE(m_edits->count(), 1);
        QCOMPARE(lastReported(), expected);
        // The fetched column named caret hides the method, hence this->.
        QCOMPARE(this->caret(), expectedCaret < 0 ? int(expected.size()) : expectedCaret);
        // And one undo step takes it back.
        view()->undo();
        // The break and the new marker have to be one edit block, or a single undo would leave
        // half of them behind. The undo itself is reported as an edit as well.
        QCOMPARE(m_editor->text(), text);
        QCOMPARE(lastReported(), text);
    }

    void enterKeyAndTypingAfterAContinuation()
    {
        m_editor->setText(QStringLiteral("x"));
        setCaret(-1);
        // Keypad Enter has to act like Return. It gives "x\n- ", then "two" and Return give a
        // second item, and Return on that empty item ends the list before "end" is typed.
        QTest::keyClick(view(), Qt::Key_Enter, Qt::KeypadModifier);
        QTest::keyClicks(view(), QStringLiteral("two"));
        QTest::keyClick(view(), Qt::Key_Return);
        QTest::keyClick(view(), Qt::Key_Return);
        QTest::keyClicks(view(), QStringLiteral("end"));
        QCOMPARE(m_editor->text(), QStringLiteral("x\n- two\n\nend"));
        QCOMPARE(lastReported(), m_editor->text());
    }

    void textKeptAsTyped_data()
    {
        QTest::addColumn<QString>("typed");
        // QTextDocument::toPlainText turns non-breaking spaces into ordinary ones, so the editor
        // cannot simply return its result.
        QTest::newRow("non-breaking spaces") << QStringLiteral("a\u00A0b\u00A0\u00A0c");
        QTest::newRow("narrow and thin spaces") << QStringLiteral("10\u202Fkm \u2009x");
        QTest::newRow("tabs and trailing spaces") << QStringLiteral("\tcol\t  ");
        QTest::newRow("markdown punctuation") << QStringLiteral("**b** _i_ `c` # not a heading");
        QTest::newRow("accents and umlauts") << QStringLiteral("Grüße, café");
        // The thumb and its skin tone are two surrogate pairs and arrive as two keys. The accent
        // must stay a separate combining mark and not be composed with its letter.
        QTest::newRow("emoji and combining marks") << QStringLiteral("ok 👍🏽 e\u0301");
    }

    void textKeptAsTyped()
    {
        QFETCH(QString, typed);
        type(view(), typed);
        m_clock.advance(std::chrono::seconds(1)); // styling never touches characters
        QCOMPARE(m_editor->text(), typed);
        QCOMPARE(lastReported(), typed);
        QCOMPARE(m_editor->text().toUtf8(), typed.toUtf8());
    }

    void textSetFromOutsideKeptByteForByte_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("non-breaking spaces and lines") << QStringLiteral("# T\u00A0itle\n- a\u00A0b\n\n1. x ");
        QTest::newRow("line separator and emoji") << QStringLiteral("one\u2028two 👍🏽 e\u0301");
        // Both kinds of line end survive only as long as the text is not edited, so the editor has
        // to keep the given string and not just the document made from it.
        QTest::newRow("windows line ends") << QStringLiteral("a\r\nb\rc");
        QTest::newRow("trailing line breaks") << QStringLiteral("end\n\n");
    }

    void textSetFromOutsideKeptByteForByte()
    {
        QFETCH(QString, text);
        m_editor->setText(text);
        QCOMPARE(m_editor->text().toUtf8(), text.toUtf8());
        QCOMPARE(m_edits->count(), 0); // a string from the binding is not an edit
        // Typing at the start leaves every other character as it was (line ends fold
        // into "\n" once edited).
        setCaret(0);
        QTest::keyClicks(view(), QStringLiteral("z"));
        QString expected = QStringLiteral("z") + text;
        // The pairs have to be replaced first; starting with the single "\r" would turn "\r\n"
        // into two line breaks. Here "a\r\nb\rc" becomes "za\nb\nc".
        expected.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
        QCOMPARE(lastReported().toUtf8(), expected.toUtf8());
    }

    void setTextOfTheSameStringDoesNothing()
    {
        QTest::keyClicks(view(), QStringLiteral("abc"));
        // Typing, undoing and typing again leaves text with a history behind it. Setting the same
        // string must return early and keep that history.
        view()->undo(); // an undo history proves the document was not replaced
        QTest::keyClicks(view(), QStringLiteral("abc"));
        const QString text = m_editor->text();
        m_editor->setText(text);
        QVERIFY(view()->document()->isUndoAvailable());
    }

    void styling_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("length");
        QTest::addColumn<Expected>("expected");
        using E = Expected;

        QTest::newRow("h1 marker") << "# Title" << 0 << 1 << E{E::base, 14, E::heading};
        QTest::newRow("h1 text") << "# Title" << 2 << 5 << E{E::demiBold, 22};
        QTest::newRow("h2 text") << "x\n## Sub" << 5 << 3 << E{E::demiBold, 18};
        QTest::newRow("h3 text") << "### Deep" << 4 << 4 << E{E::demiBold, 16};
        // The fifth level takes the third level's 16 pixels instead of shrinking further.
        QTest::newRow("h5 counts as h3") << "##### Deeper" << 6 << 6 << E{E::demiBold, 16};
        QTest::newRow("hash without space is text") << "#tag" << 0 << 4 << E{};
        // The line break counts as the whitespace after the hash, so the heading's text is the
        // following line, "Word" from position 2.
        QTest::newRow("lone hash styles the next line") << "#\nWord" << 2 << 4 << E{E::demiBold, 22};
        QTest::newRow("bold markers") << "a **b** c" << 2 << 2 << E{E::base, 14, E::marker};
        QTest::newRow("bold text") << "a **b** c" << 4 << 1 << E{E::demiBold, 14};
        QTest::newRow("text after bold") << "a **b** c" << 7 << 2 << E{};
        QTest::newRow("italic text") << "x *i* y" << 3 << 1 << E{E::italic, 14};
        QTest::newRow("italic marker") << "x _i_ y" << 2 << 1 << E{E::base, 14, E::marker};
        // Bold brings its own 14 pixel font and so replaces the heading's 22, while its markers,
        // in the next row, change only their colour and keep 22.
        QTest::newRow("bold inside a heading") << "# A **b**" << 6 << 1 << E{E::demiBold, 14};
        QTest::newRow("bold markers keep the heading font") << "# A **b**" << 4 << 2 << E{E::demiBold, 22, E::marker};
        QTest::newRow("bold does not span lines") << "**a\nb**" << 0 << 7 << E{};
        QTest::newRow("code text") << "run `ls -l` now" << 5 << 5 << E{E::code, 13, E::label, true};
        QTest::newRow("code backticks") << "run `ls` now" << 4 << 1 << E{E::base, 14, E::marker};
        // Unlike bold, code is matched across line breaks; position 3 is the "b" on the second
        // line.
        QTest::newRow("code may span lines") << "`a\nb`" << 3 << 1 << E{E::code, 13, E::label, true};
        QTest::newRow("dash marker") << "- item" << 0 << 1 << E{E::base, 14, E::accent};
        QTest::newRow("dash item text") << "- item" << 2 << 4 << E{};
        QTest::newRow("indented star marker") << "x\n  * item" << 4 << 1 << E{E::base, 14, E::accent};
        // The three characters are "12.", so the dot takes the accent colour along with the
        // digits.
        QTest::newRow("number marker") << "x\n  12. item" << 4 << 3 << E{E::base, 14, E::accent};
        QTest::newRow("number item text") << "12. item" << 4 << 4 << E{};
        QTest::newRow("plain prose") << "Just words here." << 0 << 16 << E{};
    }

    void styling()
    {
        QFETCH(QString, text);
        QFETCH(int, from);
        QFETCH(int, length);
        QFETCH(Expected, expected);
        // Once from outside (styled at once), once typed (styled after the pause).
        for (bool typed : {false, true}) {
            if (typed) {
                // Emptying the editor drops the text and styles of the first round. The characters
                // are then inserted singly, so the document goes through half-written markup
                // before the final styling.
                m_editor->setText(QString());
                for (QChar c : text)
                    view()->insertPlainText(QString(c));
                QCOMPARE(m_editor->text(), text);
                m_clock.advance(NelvoMarkdownEditor::kStylingDebounceInterval);
            } else {
                m_editor->setText(text);
            }
            // Read from the view, so the comparison follows whatever highlight colour the palette
            // has.
            const QColor accent = view()->palette().color(QPalette::Highlight);
            // Each position is checked by itself, so a style that begins or ends one character off
            // is caught.
            for (int position = from; position < from + length; ++position) {
                const QTextCharFormat format = m_editor->displayFormatAt(position);
                const QFont font = format.font();
                const QString where = QStringLiteral("%1 at %2").arg(typed ? "typed" : "set").arg(position);
                QVERIFY2(font.pixelSize() == expected.size, qPrintable(where + " size " + QString::number(font.pixelSize())));
                // Compared in both directions: a bold character has to be at least demi-bold, and
                // any other has to be lighter.
                QVERIFY2((font.weight() >= QFont::DemiBold) == (expected.face == Expected::demiBold), qPrintable(where));
                QVERIFY2(font.italic() == (expected.face == Expected::italic), qPrintable(where));
                QVERIFY2(font.fixedPitch() == (expected.face == Expected::code), qPrintable(where));
                const QColor ink = format.foreground().color();
                switch (expected.ink) {
                case Expected::label:
                    QVERIFY2(ink == Color::primary(), qPrintable(where));
                    break;
                case Expected::heading:
                    // A colour stores its opacity rounded to an integer, so an exact comparison
                    // with 0.4 could fail.
                    QVERIFY2(qAbs(ink.alphaF() - 0.4) < 0.01, qPrintable(where));
                    break;
                case Expected::marker:
                    QVERIFY2(qAbs(ink.alphaF() - 0.3) < 0.01, qPrintable(where));
                    break;
                case Expected::accent:
                    QVERIFY2(ink == accent, qPrintable(where));
                    break;
                }
                // Asks whether a background is set at all, so text outside code may not carry even
                // a transparent one.
                QVERIFY2(format.hasProperty(QTextFormat::BackgroundBrush) == expected.background, qPrintable(where));
            }
        }
    }

    void stylingWaitsForAPauseInTyping()
    {
        QTest::keyClicks(view(), QStringLiteral("# Ti"));
        QVERIFY(m_editor->isStylingPending());
        QCOMPARE(m_editor->displayFormatAt(2).font().pixelSize(), 14);
        m_clock.advance(std::chrono::milliseconds(200));
        QTest::keyClicks(view(), QStringLiteral("tle")); // each edit restarts the wait
        m_clock.advance(std::chrono::milliseconds(299));
        // This is 499 ms after the first typing but only 299 ms after the last. A wait that was
        // not restarted would have ended at 300 ms, so the size of 14 proves the restart; one more
        // millisecond completes the pause.
        QCOMPARE(m_editor->displayFormatAt(2).font().pixelSize(), 14);
        m_clock.advance(std::chrono::milliseconds(1));
        QVERIFY(!m_editor->isStylingPending());
        QCOMPARE(m_editor->displayFormatAt(2).font().pixelSize(), 22);
        QCOMPARE(m_editor->displayFormatAt(6).font().pixelSize(), 22);
    }

    void typedTextTakesTheStyleBeforeItUntilRestyled()
    {
        m_editor->setText(QStringLiteral("**bold** x"));
        // The text becomes "**bZZold** x", with the new letters at 3 and 4.
        setCaret(3); // inside the bold word
        QTest::keyClicks(view(), QStringLiteral("ZZ"));
        QVERIFY(m_editor->isStylingPending());
        QVERIFY(m_editor->displayFormatAt(3).font().weight() >= QFont::DemiBold);
        QVERIFY(m_editor->displayFormatAt(4).font().weight() >= QFont::DemiBold);
        // The styles after the insertion moved with their characters.
        QCOMPARE(m_editor->displayFormatAt(11).font().weight() >= QFont::DemiBold, false);
        // Position 8 is the first closing asterisk, which stood at 6 before the insertion, and 11
        // is the "x". If the styles had stayed in place, bold would have slipped onto the wrong
        // characters.
        QVERIFY(qAbs(m_editor->displayFormatAt(8).foreground().color().alphaF() - 0.3) < 0.01);
    }

    void brokenCodeSpanLosesItsBackground()
    {
        m_editor->setText(QStringLiteral("see `code` here"));
        QVERIFY(m_editor->displayFormatAt(6).hasProperty(QTextFormat::BackgroundBrush));
        setCaret(10); // after the closing backtick
        QTest::keyClick(view(), Qt::Key_Backspace);
        m_clock.advance(NelvoMarkdownEditor::kStylingDebounceInterval);
        QCOMPARE(m_editor->text(), QStringLiteral("see `code here"));
        // Styling has to remove formats as well as add them. The opening backtick has lost its
        // partner, so no position may keep the code look.
        for (int position = 0; position < m_editor->text().size(); ++position) {
            const QTextCharFormat format = m_editor->displayFormatAt(position);
            QVERIFY2(!format.hasProperty(QTextFormat::BackgroundBrush), qPrintable(QString::number(position)));
            QVERIFY(!format.font().fixedPitch());
        }
    }

    void headingFontLeavesAFormerHeading()
    {
        m_editor->setText(QStringLiteral("x\n# Big"));
        QCOMPARE(m_editor->displayFormatAt(4).font().pixelSize(), 22);
        // No clock step is needed, since text from outside is styled at once. The remaining "Big"
        // must not inherit the 22 pixels it had as a heading.
        m_editor->setText(QStringLiteral("x\nBig"));
        QCOMPARE(m_editor->displayFormatAt(3).font().pixelSize(), 14);
    }

    void selectionKeptWithinTheNewText()
    {
        m_editor->setText(QStringLiteral("hello world"));
        setCaret(5);
        m_editor->setText(QStringLiteral("hello there world"));
        QCOMPARE(caret(), 5);

        QTextCursor cursor = view()->textCursor();
        cursor.setPosition(6);
        // 17 is the length of the text, so the selection runs from "there" to the end. Both ends
        // lie beyond the new "ab" and are pulled back to 2; an empty text then pulls them to 0.
        cursor.setPosition(17, QTextCursor::KeepAnchor);
        view()->setTextCursor(cursor);
        m_editor->setText(QStringLiteral("ab"));
        QCOMPARE(view()->textCursor().anchor(), 2);
        QCOMPARE(view()->textCursor().position(), 2);
        m_editor->setText(QString());
        QCOMPARE(caret(), 0);
        QTest::keyClicks(view(), QStringLiteral("ok"));
        QCOMPARE(m_editor->text(), QStringLiteral("ok"));
    }

    void editorGoneBeforeTheStylingFires()
    {
        QTest::keyClicks(view(), QStringLiteral("# a"));
        // Three keys share one pending timer, as each edit restarts it. The case before this one
        // ends with unstyled typing, so its timer has to be gone together with its editor for the
        // count to be 1.
        QCOMPARE(m_clock.pendingTimers(), 1);
        m_edits.reset();
        // The editor goes while its styling is still due. The clock lives on, so a callback left
        // in it would reach a destroyed object when the time advances.
        m_editor.reset();
        m_clock.advance(std::chrono::seconds(1)); // nothing left to style, nothing crashes
        QCOMPARE(m_clock.pendingTimers(), 0);
    }
};

CORVEL_TEST_WIDGETS_MAIN(TestMarkdownEditor)
#include "tst_markdowneditor.moc"
