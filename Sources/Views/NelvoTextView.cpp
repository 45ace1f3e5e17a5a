/*
 * A plain-text view that continues lists when Return is pressed. keyPressEvent() passes the key to
 * insertNewline(), which reads the text through string(), finds the affected line with lineRange()
 * and decides from that line what follows the break. An item gets a successor, an empty item ends
 * the list, and other lines get a plain break or a new bullet. Positions in string() equal cursor
 * positions, and the line arithmetic depends on that.
 */
#include "NelvoTextView.h"

#include <QKeyEvent>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <limits>

namespace {

bool isLineTerminator(QChar c)
{
    switch (c.unicode()) {
    case 0x000A:
    case 0x000D:
    case 0x0085:
    case 0x2028:
    case 0x2029: return true;
    default: return false;
    }
}

const QRegularExpression &bulletItem()
{
    // The line is matched with its terminator, so the final \s may be the line break itself: "-\n"
    // counts as an empty item, but a lone "-" at the end of the text does not match.
    static const QRegularExpression expression(QStringLiteral(R"(^\s*[\-\*]\s)"),
                                               QRegularExpression::UseUnicodePropertiesOption);
    return expression;
}

const QRegularExpression &numberedItem()
{
    static const QRegularExpression expression(QStringLiteral(R"(^\s*(\d+)\.\s)"),
                                               QRegularExpression::UseUnicodePropertiesOption);
    return expression;
}

// The number of an item when it has a successor: ASCII digits that fit a signed 64-bit
// integer below its largest value, so n + 1 never overflows.
std::optional<qint64> itemNumber(QStringView digits)
{
    // \d in the pattern also accepts digits of other scripts; for those the empty result makes
    // insertNewline() treat the line as ordinary text.
    for (QChar c : digits) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    bool ok = false;
    const qint64 n = digits.toLongLong(&ok);
    if (!ok || n == std::numeric_limits<qint64>::max())
        return std::nullopt;
    return n;
}

// The part of `prefix` after its last line break: the indentation on the item's own line.
QString indentationOnLine(const QString &prefix)
{
    // With a selection over several lines, the leading \s* can run across blank ones: the prefix
    // "\n  " of "\n  3. x" gives just the two spaces.
    qsizetype start = prefix.size();
    while (start > 0 && !isLineTerminator(prefix.at(start - 1)))
        --start;
    return prefix.mid(start);
}

} // namespace

NelvoTextView::NelvoTextView(QWidget *parent)
    : QPlainTextEdit(parent)
{
}

QString NelvoTextView::string() const
{
    // Each separator is replaced by a single unit, so no position shifts.
    QString text = document()->toRawText();
    for (QChar &c : text) {
        if (c == QChar::ParagraphSeparator)
            c = u'\n';
    }
    return text;
}

std::pair<qsizetype, qsizetype> NelvoTextView::lineRange(const QString &text, qsizetype selectionStart,
                                                         qsizetype selectionEnd)
{
    // The start is clamped first because it is the lower bound for the end.
    selectionStart = std::clamp<qsizetype>(selectionStart, 0, text.size());
    selectionEnd = std::clamp<qsizetype>(selectionEnd, selectionStart, text.size());
    qsizetype start = selectionStart;
    while (start > 0 && !isLineTerminator(text.at(start - 1)))
        --start;
    // A "\r\n" pair is one break: a start between its halves belongs to the line before.
    if (start > 0 && start < text.size() && text.at(start - 1) == u'\r' && text.at(start) == u'\n') {
        --start;
        while (start > 0 && !isLineTerminator(text.at(start - 1)))
            --start;
    }
    // A selection ending right after a break does not pull in the next line: in "ab\ncd",
    // selecting 0 to 3 yields 0 to 3, while a bare cursor at 3 yields 3 to 5.
    qsizetype end = selectionEnd > selectionStart ? selectionEnd - 1 : selectionEnd;
    while (end < text.size() && !isLineTerminator(text.at(end)))
        ++end;
    if (end < text.size()) {
        if (text.at(end) == u'\r' && end + 1 < text.size() && text.at(end + 1) == u'\n')
            ++end;
        ++end;
    }
    return {start, std::max(end, selectionEnd)};
}

void NelvoTextView::insertNewline()
{
    QTextCursor cursor = textCursor();
    const QString all = string();
    const qsizetype selectionStart = cursor.selectionStart();
    const auto [lineStart, lineEnd] = lineRange(all, selectionStart, cursor.selectionEnd());
    const QString line = all.mid(lineStart, lineEnd - lineStart);
    const qsizetype firstBreak = all.indexOf(u'\n');
    const bool firstLine = firstBreak < 0 || firstBreak >= selectionStart;

    // The break and the marker typed after it form one undo step.
    cursor.beginEditBlock();
    auto standardNewline = [&cursor] { cursor.insertBlock(); };
    // Replaces the whole line, terminator included, by one break: "a\n- " becomes "a\n\n" with the
    // cursor at the end.
    auto endList = [&] {
        cursor.setPosition(int(lineStart));
        cursor.setPosition(int(lineEnd), QTextCursor::KeepAnchor);
        cursor.insertText(QStringLiteral("\n"));
    };
    // The choice sits in a lambda called on the spot, so each early return still reaches
    // endEditBlock() below.
    [&] {
        if (const QRegularExpressionMatch bullet = bulletItem().match(line); bullet.hasMatch()) {
            if (line.mid(bullet.capturedEnd()).trimmed().isEmpty()) {
                endList();
                return;
            }
            // The captured text repeats indentation, marker and spacing, and what stood after the
            // cursor moves into the new item: "- ab" split after the a becomes "- a" and "- b".
            standardNewline();
            cursor.insertText(bullet.captured(0));
            return;
        }
        if (const QRegularExpressionMatch numbered = numberedItem().match(line); numbered.hasMatch()) {
            if (line.mid(numbered.capturedEnd()).trimmed().isEmpty()) {
                endList();
                return;
            }
            // Return at the end of "  9. x" starts the next line with "  10. ". A number without a
            // successor falls through to the rules below.
            if (const std::optional<qint64> n = itemNumber(numbered.capturedView(1))) {
                standardNewline();
                cursor.insertText(indentationOnLine(line.left(numbered.capturedStart(1))) + QString::number(*n + 1)
                                  + QStringLiteral(". "));
                return;
            }
        }
        // A heading further down gets a bare break, but the first line starts a list even when it
        // is a heading: "# Title" is followed by "- ".
        if (firstLine || line.startsWith(u'#')) {
            standardNewline();
            if (firstLine && !document()->isEmpty())
                cursor.insertText(QStringLiteral("- "));
            return;
        }
        standardNewline();
        if (!line.trimmed().isEmpty())
            cursor.insertText(QStringLiteral("- "));
    }();
    cursor.endEditBlock();
    // textCursor() returned a copy, so the view's own cursor moves only when this one is handed
    // back.
    setTextCursor(cursor);
    ensureCursorVisible();
}

void NelvoTextView::keyPressEvent(QKeyEvent *event)
{
    // Shift+Return is a different standard key, the line separator, and goes to the base class, as
    // does every key in a read-only view.
    if (!isReadOnly() && event->matches(QKeySequence::InsertParagraphSeparator)) {
        insertNewline();
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}
