/*
 * Puts Markdown styling on an editable text view through the display formats of each block's
 * layout. An edit first reaches contentsChanged(), which moves the formats already set along with
 * their characters, and then textDidChange(), which reports the text and starts the styling delay
 * anew. When the delay ends, applyMarkdownStyling() computes the runs for the whole text, clips
 * them to each block and converts them with formatFor(). setText() raises m_syncing so that its
 * own write counts as no edit, then styles directly.
 */
#include "NelvoMarkdownEditor.h"

#include "NelvoTextView.h"

#include "CorvelDesignKit/CorvelDesignKit.h"

#include <QFontDatabase>
#include <QPointer>
#include <QScopedValueRollback>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>

using NelvoMarkdownStyling::ColorRole;
using NelvoMarkdownStyling::FontRole;
using NelvoMarkdownStyling::Style;

namespace {

constexpr qreal kBaseFontSize = 14;

QFont baseFont()
{
    return corvelFont(kBaseFontSize, CorvelFontWeight::regular);
}

QColor secondaryLabel(qreal alpha)
{
    QColor color = Color::primary();
    color.setAlphaF(float(alpha));
    return color;
}

// The styling of one block, in the block's own positions, clipped to its text.
QList<QTextLayout::FormatRange> rangesForBlock(const QList<NelvoMarkdownStyling::Run> &runs, qsizetype &nextRun,
                                               qsizetype blockStart, qsizetype blockEnd,
                                               const NelvoMarkdownEditor &editor)
{
    // Blocks must come in ascending order, because nextRun is carried from one call to the next
    // and skipped runs are not looked at again. A run reaching past this block is clipped but not
    // consumed: inline code from 3 to 13 over blocks 0–5 and 6–20 gives {3, 2} in the first and
    // {0, 7} in the second.
    QList<QTextLayout::FormatRange> ranges;
    while (nextRun < runs.size() && runs[nextRun].start + runs[nextRun].length <= blockStart)
        ++nextRun;
    for (qsizetype i = nextRun; i < runs.size() && runs[i].start < blockEnd; ++i) {
        const qsizetype start = std::max(runs[i].start, blockStart);
        const qsizetype end = std::min(runs[i].start + runs[i].length, blockEnd);
        if (end > start)
            ranges.append({int(start - blockStart), int(end - start), editor.formatFor(runs[i].style)});
    }
    return ranges;
}

// The ranges of a block after `added` units were typed over `removed` ones at `at`: text
// after the edit moves, and typed text takes the style of the unit before it.
QList<QTextLayout::FormatRange> shifted(QList<QTextLayout::FormatRange> ranges, int at, int removed, int added)
{
    // The removal is applied before the insertion, as positions after `at` refer to the text
    // without the removed units. With a range covering 2 to 6, deleting 3 units at 1 leaves 1 to
    // 3, while typing one unit at 6 extends it to 7 and typing at 2 moves it to 3 to 7.
    QList<QTextLayout::FormatRange> result;
    for (QTextLayout::FormatRange range : ranges) {
        int start = range.start;
        int end = range.start + range.length;
        if (removed > 0) {
            start = start <= at ? start : std::max(at, start - removed);
            end = end <= at ? end : std::max(at, end - removed);
        }
        if (added > 0) {
            // At the start of a block there is no unit before the typed text, so a range starting
            // at 0 grows over it instead of moving. The check that end exceeds start keeps a range
            // just emptied by the removal from coming back.
            if ((start < at && at <= end) || (at == 0 && start == 0 && end > start))
                end += added;
            else if (start >= at)
                start += added, end += added;
        }
        // A range that lay wholly inside the removed text has both ends at `at` by now and is
        // dropped.
        if (end > start) {
            range.start = start;
            range.length = end - start;
            result.append(range);
        }
    }
    return result;
}

} // namespace

NelvoMarkdownEditor::NelvoMarkdownEditor(QWidget *parent)
    : NelvoMarkdownEditor(Clock::system(), parent)
{
}

NelvoMarkdownEditor::NelvoMarkdownEditor(Clock &clock, QWidget *parent)
    : QWidget(parent)
    , m_clock(clock)
    , m_textView(new NelvoTextView(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_textView);

    m_textView->setReadOnly(false);
    m_textView->setUndoRedoEnabled(true);
    m_textView->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_textView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_textView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_textView->setFrameShape(QFrame::NoFrame);
    m_textView->setFont(baseFont());
    // displayFormatAt() takes its starting font from the document and its starting colour from the
    // palette's Text role, so both have to be set here.
    m_textView->document()->setDefaultFont(baseFont());
    // No background of its own: what lies beneath (the notes placeholder) shows through.
    QPalette palette = m_textView->palette();
    palette.setColor(QPalette::Text, Color::primary());
    palette.setColor(QPalette::Base, Qt::transparent);
    m_textView->setPalette(palette);
    m_textView->setBackgroundVisible(false);
    m_textView->viewport()->setAutoFillBackground(false);
    m_textView->setAutoFillBackground(false);

    QTextDocument *document = m_textView->document();
    // Qt emits contentsChange, which carries the positions, ahead of contentsChanged, so the
    // formats are already moved when textEdited() goes out.
    connect(document, &QTextDocument::contentsChange, this, &NelvoMarkdownEditor::contentsChanged);
    connect(document, &QTextDocument::contentsChanged, this, [this] {
        if (!m_syncing)
            textDidChange();
    });
}

NelvoMarkdownEditor::~NelvoMarkdownEditor() = default;

QString NelvoMarkdownEditor::text() const
{
    // m_editedSinceSync starts out true, so before the first setText() the answer comes from the
    // view as well.
    return m_editedSinceSync ? m_textView->string() : m_syncedText;
}

void NelvoMarkdownEditor::setText(const QString &text)
{
    // This return also protects the undo history and the cursor, both of which setPlainText()
    // resets.
    if (this->text() == text)
        return;
    // Anchor and position are kept apart rather than as start and end, so a selection made
    // backwards stays backwards.
    QTextCursor cursor = m_textView->textCursor();
    const int anchor = cursor.anchor();
    const int position = cursor.position();
    {
        // Both document signals arrive during setPlainText(), so the flag is needed just for this
        // scope.
        const QScopedValueRollback<bool> syncing(m_syncing, true);
        m_textView->setPlainText(text);
    }
    m_syncedText = text;
    m_editedSinceSync = false;
    m_blockCount = m_textView->document()->blockCount();
    // The text is styled right below, so a delayed pass for the old text has no purpose;
    // isStylingPending() reports false from here on.
    m_stylingTimer.reset();
    applyMarkdownStyling();
    // The old selection may lie past the end of a shorter text.
    const int last = m_textView->document()->characterCount() - 1;
    // characterCount() includes the closing paragraph separator: "abc" counts 4, which makes last
    // 3, the position after the c, and an empty text gives 0.
    cursor = m_textView->textCursor();
    cursor.setPosition(std::clamp(anchor, 0, last));
    cursor.setPosition(std::clamp(position, 0, last), QTextCursor::KeepAnchor);
    m_textView->setTextCursor(cursor);
}

void NelvoMarkdownEditor::textDidChange()
{
    // Set before the signal, so that a listener handing the same string back to setText() has it
    // compared with the view's present text and nothing is replaced.
    m_editedSinceSync = true;
    Q_EMIT textEdited(m_textView->string());
    QPointer<NelvoMarkdownEditor> self(this);
    m_stylingTimer = m_clock.schedule(kStylingDebounceInterval, [self] {
        if (!self)
            return;
        self->m_stylingTimer.reset();
        self->applyMarkdownStyling();
    });
}

void NelvoMarkdownEditor::contentsChanged(int position, int charsRemoved, int charsAdded)
{
    // The block count is recorded even while syncing, as the next edit is compared with it. When
    // blocks were split or joined, the formats wait for the restyle; when as many units were added
    // as removed, later positions have not moved.
    QTextDocument *document = m_textView->document();
    const int blockCount = document->blockCount();
    const bool withinOneBlock = blockCount == m_blockCount;
    m_blockCount = blockCount;
    if (m_syncing || !withinOneBlock || charsRemoved == charsAdded)
        return;
    // Keep the styles on the characters they belong to until the next restyle.
    const QTextBlock block = document->findBlock(position);
    if (!block.isValid() || position + charsAdded > block.position() + block.length())
        return;
    QTextLayout *layout = block.layout();
    const QList<QTextLayout::FormatRange> ranges = layout->formats();
    if (!ranges.isEmpty())
        layout->setFormats(shifted(ranges, position - block.position(), charsRemoved, charsAdded));
}

QTextCharFormat NelvoMarkdownEditor::formatFor(Style style) const
{
    // The index gives each combination its own slot: code font (6), base colour (0) and a
    // background make (6 * 4 + 0) * 2 + 1 = 49, and the highest is 55 of 56. A new role needs a
    // larger array and, for colours, a larger factor.
    std::optional<QTextCharFormat> &cached =
        m_formats[(size_t(style.font) * 4 + size_t(style.color)) * 2 + (style.codeBackground ? 1 : 0)];
    if (cached)
        return *cached;
    QTextCharFormat format;
    switch (style.font) {
    case FontRole::base: break;
    case FontRole::heading1: format.setFont(corvelFont(22, CorvelFontWeight::demiBold)); break;
    case FontRole::heading2: format.setFont(corvelFont(18, CorvelFontWeight::demiBold)); break;
    case FontRole::heading3: format.setFont(corvelFont(16, CorvelFontWeight::demiBold)); break;
    case FontRole::bold: format.setFont(corvelFont(kBaseFontSize, CorvelFontWeight::demiBold)); break;
    case FontRole::italic: {
        QFont font = baseFont();
        font.setItalic(true);
        format.setFont(font);
        break;
    }
    case FontRole::code: {
        QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPixelSize(13);
        font.setWeight(QFont::Normal);
        font.setFixedPitch(true);
        format.setFont(font);
        break;
    }
    }
    // The base roles leave their property unset, so the view's own font and text colour show
    // through and a merge does not override them.
    switch (style.color) {
    case ColorRole::base: break;
    case ColorRole::headingMarker: format.setForeground(secondaryLabel(0.4)); break;
    case ColorRole::emphasisMarker: format.setForeground(secondaryLabel(0.3)); break;
    case ColorRole::listMarker: format.setForeground(m_textView->palette().color(QPalette::Highlight)); break;
    }
    if (style.codeBackground)
        format.setBackground(QColor::fromRgbF(152 / 255.0f, 152 / 255.0f, 157 / 255.0f, 0.15f));
    cached = format;
    return format;
}

void NelvoMarkdownEditor::applyMarkdownStyling()
{
    QTextDocument *document = m_textView->document();
    // string() has exactly one unit per document position, with "\n" for a block separator, so run
    // positions and block positions can be compared directly.
    const QList<NelvoMarkdownStyling::Run> runs = NelvoMarkdownStyling::styleRuns(m_textView->string());
    qsizetype nextRun = 0;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        const qsizetype start = block.position();
        QList<QTextLayout::FormatRange> ranges = rangesForBlock(runs, nextRun, start, start + block.length() - 1,
                                                                *this);
        QTextLayout *layout = block.layout();
        // Every block gets its whole styling anew, so nothing of an earlier pass stays;
        // only blocks whose styling changed are laid out again.
        if (layout->formats() != ranges) {
            // Setting formats does not make the document lay the block out again; marking it dirty
            // does.
            layout->setFormats(ranges);
            document->markContentsDirty(int(start), block.length());
        }
    }
}

QTextCharFormat NelvoMarkdownEditor::displayFormatAt(int position) const
{
    QTextCharFormat format;
    format.setFont(m_textView->document()->defaultFont());
    format.setForeground(m_textView->palette().color(QPalette::Text));
    const QTextBlock block = m_textView->document()->findBlock(position);
    if (!block.isValid())
        return format;
    // Range ends are exclusive, so a position on the block's separator, or one outside the
    // document, gets the plain base format.
    const int offset = position - block.position();
    for (const QTextLayout::FormatRange &range : block.layout()->formats()) {
        if (offset >= range.start && offset < range.start + range.length)
            format.merge(range.format);
    }
    return format;
}
