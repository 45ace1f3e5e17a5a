/*
 * Shows Markdown as one scrolling column of rows, one row per source line, drawn directly onto the
 * viewport. setText keeps the rows whose lines are unchanged at both ends of the text and rebuilds
 * those between. A row starts with an estimated height; its real one is measured when it comes
 * into view or in short timer slices, and is stamped with layoutKey() so a new width or font makes
 * it stale. Callers take an anchor before changing the layout and hand it to relayout, which keeps
 * the same text under the reader's eye. Inline markup goes through md4c into the rich text that
 * each row's document lays out.
 */
#include "MarkdownView.h"

#include "LinkToOpen.h"

#include "CorvelDesignKit/CorvelDesignKit.h"

#include <QAbstractTextDocumentLayout>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QTextDocument>
#include <QKeyEvent>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QTimer>
#include <QtMath>

#include <algorithm>
#include <cmath>

#include <md4c.h>

namespace {

// The one opener shared by every view, handed out by reference so that setLinkOpener can replace
// it. Being a local static, it is built on first use.
MarkdownView::LinkOpener &linkOpener()
{
    static MarkdownView::LinkOpener opener = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    return opener;
}

// The whitespace trimmed from both ends of a line: tab and the space separators (Zs).
bool isTrimmedSpace(QChar c)
{
    // The no-break space is a space separator too, so it is trimmed like an ordinary one.
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

// Returns a view into the caller's characters, without copying, so the string behind it must
// outlive the result. A line of blanks only gives an empty view: the first loop reaches the end
// and the second then has nothing to do.
QStringView trimmed(QStringView s)
{
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && isTrimmedSpace(s.at(begin)))
        ++begin;
    while (end > begin && isTrimmedSpace(s.at(end - 1)))
        --end;
    return s.mid(begin, end - begin);
}

// Looks at the first code point only, joining a surrogate pair when there is one. Any Unicode
// number counts, not just 0 to 9, so a line starting with a circled digit passes as well.
bool startsWithNumeric(QStringView s)
{
    if (s.isEmpty())
        return false;
    const char32_t first = s.at(0).isHighSurrogate() && s.size() > 1 ? QChar::surrogateToUcs4(s.at(0), s.at(1))
                                                                     : char32_t(s.at(0).unicode());
    return QChar::isNumber(first);
}

// Inline text must not be read as a block by the parser: a line that would start a
// quote, heading, list, rule or fence gets its marker escaped, so it stays literal.
QString escapeBlockStart(const QString &s)
{
    // Reading s.at(0) below needs at least one character.
    if (s.isEmpty())
        return s;
    const QChar first = s.at(0);
    // The end of the line counts as a blank, since a lone "#" or "-" is already a block to the
    // parser.
    auto followedBySpaceOrEnd = [&](qsizetype at) { return at >= s.size() || s.at(at) == u' ' || s.at(at) == u'\t'; };
    auto escapedAt = [&](qsizetype at) { return s.left(at) + u'\\' + s.mid(at); };

    if (first == u'>')
        return escapedAt(0);
    // "[Owner]: Anna" is a link reference definition to the parser, which shows nothing for
    // it; the line is text here.
    if (first == u'[') {
        // A backslash takes the next character with it, so "[a\]b]: x" still matches up to the
        // real closing bracket. A bracket pair without the colon, such as "[site](address)", is
        // left alone and stays a link.
        static const QRegularExpression definition(QStringLiteral("^\\[(?:[^\\]\\\\]|\\\\.)*\\]:"));
        if (definition.match(s).hasMatch())
            return escapedAt(0);
    }
    if (first == u'#') {
        qsizetype n = 0;
        while (n < s.size() && s.at(n) == u'#')
            ++n;
        // Seven or more marks, or a mark with no blank after it as in "#tag", are no heading to
        // the parser and need no escape.
        if (n <= 6 && followedBySpaceOrEnd(n))
            return escapedAt(0);
        return s;
    }
    if (s.startsWith(QLatin1String("```")) || s.startsWith(QLatin1String("~~~")))
        return escapedAt(0);
    if (first == u'-' || first == u'*' || first == u'_' || first == u'+' || first == u'=') {
        // Underscore and equals sign never start a list item, so only the rule check below
        // concerns them.
        if (first != u'_' && first != u'=' && followedBySpaceOrEnd(1))
            return escapedAt(0);
        // A rule or a setext underline: the same character (and blanks) only.
        bool onlyMarker = true;
        int count = 0;
        for (QChar c : s) {
            if (c == first)
                ++count;
            else if (c != u' ' && c != u'\t')
                onlyMarker = false;
        }
        // "***" has three markers and nothing else, so it is escaped; "**bold**" contains letters,
        // so its emphasis survives. A line of equals signs is escaped at any length.
        if (onlyMarker && (count >= 3 || first == u'='))
            return escapedAt(0);
        return s;
    }
    if (first.isDigit()) {
        qsizetype n = 0;
        // Counts one digit past the nine a list number may have, so that a ten-digit number is
        // recognised as too long and left as it is.
        while (n < s.size() && n < 10 && s.at(n).unicode() < 128 && s.at(n).isDigit())
            ++n;
        // The backslash goes before the delimiter, not the digits: "2024. Budget" becomes "2024\.
        // Budget" with n = 4. In "3.5 million" the dot is followed by a digit, so nothing changes.
        if (n <= 9 && n < s.size() && (s.at(n) == u'.' || s.at(n) == u')') && followedBySpaceOrEnd(n + 1))
            return escapedAt(n);
    }
    return s;
}

// Collects the parser's callbacks into label rich text.
struct InlineHtml
{
    QString html;
    QList<bool> openLinks; // per open link span: whether an <a> was written for it

    static QString attributeText(const MD_ATTRIBUTE &attribute)
    {
        // The parser's strings carry a length and no terminating zero, so the size has to go
        // along.
        return attribute.text ? QString::fromUtf8(attribute.text, qsizetype(attribute.size)) : QString();
    }
};

// Blocks add no tags, because the source is a single line that belongs inside the caller's span.
// Zero tells the parser to go on; another value would stop it.
int enterBlock(MD_BLOCKTYPE, void *, void *)
{
    return 0;
}

int leaveBlock(MD_BLOCKTYPE, void *, void *)
{
    return 0;
}

// userdata is the InlineHtml that formatInlineMarkdown passed to md_parse. Each tag written here
// is closed by the matching case in leaveSpan, so the two switches must change together.
int enterSpan(MD_SPANTYPE type, void *detail, void *userdata)
{
    auto &out = *static_cast<InlineHtml *>(userdata);
    switch (type) {
    case MD_SPAN_EM: out.html += QStringLiteral("<i>"); break;
    case MD_SPAN_STRONG: out.html += QStringLiteral("<b>"); break;
    case MD_SPAN_CODE: out.html += QStringLiteral("<code>"); break;
    case MD_SPAN_DEL: out.html += QStringLiteral("<s>"); break;
    case MD_SPAN_A: {
        const QString href = InlineHtml::attributeText(static_cast<MD_SPAN_A_DETAIL *>(detail)->href);
        // A link that may not be opened keeps its text but gets no tag, so it neither looks nor
        // acts like a link.
        const bool openable = MarkdownView::isOpenableLink(QUrl(href, QUrl::StrictMode));
        if (openable)
            out.html += QStringLiteral("<a href=\"") + href.toHtmlEscaped() + QStringLiteral("\">");
        // Recorded for refused links too: leaveSpan takes one entry for each link it closes, and a
        // skipped entry would pair it with the wrong one.
        out.openLinks.append(openable);
        break;
    }
    default:
        // Images show only their alternative text (the children); nothing is loaded.
        break;
    }
    return 0;
}

int leaveSpan(MD_SPANTYPE type, void *, void *userdata)
{
    auto &out = *static_cast<InlineHtml *>(userdata);
    switch (type) {
    case MD_SPAN_EM: out.html += QStringLiteral("</i>"); break;
    case MD_SPAN_STRONG: out.html += QStringLiteral("</b>"); break;
    case MD_SPAN_CODE: out.html += QStringLiteral("</code>"); break;
    case MD_SPAN_DEL: out.html += QStringLiteral("</s>"); break;
    case MD_SPAN_A:
        // takeLast needs a non-empty list, hence the check before it. The value tells whether an
        // opening tag was written and so needs its closing one.
        if (!out.openLinks.isEmpty() && out.openLinks.takeLast())
            out.html += QStringLiteral("</a>");
        break;
    default: break;
    }
    return 0;
}

// Text arrives in pieces and is appended in order. Whatever is not handled specially is
// HTML-escaped, so a "<" in a note appears as that character and never becomes a tag.
int textPiece(MD_TEXTTYPE type, const MD_CHAR *chars, MD_SIZE size, void *userdata)
{
    auto &out = *static_cast<InlineHtml *>(userdata);
    const QString piece = QString::fromUtf8(chars, qsizetype(size));
    switch (type) {
    case MD_TEXT_NULLCHAR: out.html += QChar(0xFFFD); break;
    case MD_TEXT_BR:
    // A row stands for one source line, so a break inside it becomes a space.
    case MD_TEXT_SOFTBR: out.html += u' '; break;
    case MD_TEXT_ENTITY:
        // The parser hands over only well-formed references (&name; &#n; &#xn;); the label
        // resolves them.
        out.html += piece;
        break;
    default: out.html += piece.toHtmlEscaped(); break;
    }
    return 0;
}
// Declared ahead because the Row constructor needs it, while its definition stands near the end
// with the other line parsing.
MarkdownView::Line classify(QStringView line, bool withText);

// Rows not yet measured are measured between the event loop's other work, a few
// milliseconds at a time, so that the GUI thread stays free.
constexpr int kMeasureChunkMs = 8;
// Rows that keep their laid-out text beyond those shown, above and below.
constexpr int kTextsKeptAround = 40;
// The gap below each row except the last. updateTops and measureShown both count it, and
// rowIndexAt gives it to the row above.
constexpr int kRowSpacing = 8;

// Where a row's parts go, by its kind: padding above and below the text, the leading
// padding and marker column of an item, and the marker's alignment in its column.
struct RowShape
{
    // All distances are in pixels, measured from the row's own top left corner.
    int top = 0;
    int bottom = 0;
    int leading = 0;
    int markerWidth = 0; // 0: no marker
    Qt::Alignment markerAlignment;
};

// The single source of these distances: measuring, painting and link lookup all read them here, so
// a change reaches all three together.
RowShape shapeOf(MarkdownView::Line::Kind kind)
{
    using Kind = MarkdownView::Line::Kind;
    switch (kind) {
    case Kind::heading1: return {12, 4, 0, 0, {}};
    case Kind::heading2: return {10, 2, 0, 0, {}};
    case Kind::heading3: return {6, 0, 0, 0, {}};
    case Kind::openTask:
    case Kind::completedTask:
    case Kind::bullet: return {0, 0, 8, 16, Qt::AlignHCenter | Qt::AlignTop};
    case Kind::numbered: return {0, 0, 4, 20, Qt::AlignRight | Qt::AlignTop};
    case Kind::rule: return {8, 8, 0, 0, {}};
    case Kind::spacer:
    case Kind::paragraph: break;
    }
    return {};
}

// Where an item's text begins: after its leading padding, its marker column and the
// stack's spacing of 8.
int textLeft(MarkdownView::Line::Kind kind)
{
    const RowShape shape = shapeOf(kind);
    // Bullets and tasks give 8 + 16 + 8 = 32 and numbered items 4 + 20 + 8 = 32, so the text of
    // every kind of item starts at the same x.
    return shape.markerWidth > 0 ? shape.leading + shape.markerWidth + 8 : 0;
}

// Spacers and rules have no document. Callers check this before laidOutText, so that none is
// created for them.
bool hasText(MarkdownView::Line::Kind kind)
{
    return kind != MarkdownView::Line::Kind::spacer && kind != MarkdownView::Line::Kind::rule;
}

QFont markerFont(MarkdownView::Line::Kind kind)
{
    return corvelSystemFont(13, kind == MarkdownView::Line::Kind::bullet ? QFont::Bold : QFont::Medium);
}

bool hasSymbolMarker(MarkdownView::Line::Kind kind)
{
    return kind == MarkdownView::Line::Kind::openTask || kind == MarkdownView::Line::Kind::completedTask;
}

QFont textFont(MarkdownView::Line::Kind kind)
{
    using Kind = MarkdownView::Line::Kind;
    switch (kind) {
    case Kind::heading1: return corvelSystemFont(18, QFont::Bold);
    case Kind::heading2: return corvelSystemFont(15, QFont::Bold);
    case Kind::heading3: return corvelSystemFont(13, QFont::DemiBold);
    default: return corvelSystemFont(13);
    }
}

// For tasks this is the name of a symbol to paint; for bullets and numbers it is the text itself.
// A row stores only its kind, so the number is read from the source again: "3. Buy milk" gives
// "3.".
QString markerOf(MarkdownView::Line::Kind kind, const QString &source)
{
    using Kind = MarkdownView::Line::Kind;
    switch (kind) {
    case Kind::openTask: return QStringLiteral("circle");
    case Kind::completedTask: return QStringLiteral("checkmark.circle.fill");
    case Kind::bullet: return QStringLiteral("\u2022");
    case Kind::numbered: return MarkdownView::classifyLine(source).number + u'.';
    default: return {};
    }
}

// A marker's box: the symbol's, or the text's as a label of it would be.
QSize markerSize(MarkdownView::Line::Kind kind, const QString &marker, const QFont &viewFont)
{
    if (hasSymbolMarker(kind))
        return CorvelSymbols::boxSize(12);
    // The 2000 by 2000 box is only room to measure in, large enough that the marker is not
    // squeezed; the size of the text's own bounds is returned.
    return QFontMetrics(markerFont(kind).resolve(viewFont))
        .boundingRect(0, 0, 2000, 2000, Qt::AlignLeft | Qt::TextExpandTabs, marker)
        .size();
}

// A marker's place in its column, its top at the text's top.
QRect alignedIn(const QRect &column, QSize size, Qt::Alignment alignment)
{
    // A marker wider than its column is cut to the column's width, so a long number cannot run
    // into the text beside it.
    size = QSize(qMin(size.width(), column.width()), size.height());
    int x = column.x();
    if (alignment & Qt::AlignRight)
        x += column.width() - size.width();
    else if (!(alignment & Qt::AlignLeft))
        x += (column.width() - size.width()) / 2;
    return QRect(QPoint(x, column.y()), size);
}

// Relative to the row's top left corner. A kind without a marker gives a null rectangle, whose
// bottom is -1, so that measure's bottom() + 1 comes out as a marker height of 0.
QRect markerBox(MarkdownView::Line::Kind kind, const QString &source, const QFont &viewFont)
{
    const RowShape shape = shapeOf(kind);
    if (shape.markerWidth == 0)
        return {};
    const QSize size = markerSize(kind, markerOf(kind, source), viewFont);
    return alignedIn(QRect(shape.leading, shape.top, shape.markerWidth, size.height()), size, shape.markerAlignment);
}

// The document a word-wrapped label would hold for a row's text; a word longer than the
// width breaks where it must rather than run past the edge.
void prepareText(QTextDocument &document)
{
    document.setUndoRedoEnabled(false);
    // Qt's default margin would shift the text from the position that textLeft and shape.top give
    // it, and would add to its height.
    document.setDocumentMargin(0);
    QTextOption option = document.defaultTextOption();
    option.setAlignment(Qt::AlignLeft);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document.setDefaultTextOption(option);
}

// Fills kept documents and the scratch one alike, so a height measured in the scratch document
// holds when the row gets a document of its own. The row's font wins where it sets something; the
// view's font supplies the rest.
void fillText(QTextDocument &document, const MarkdownView::Row &row, const QFont &viewFont)
{
    document.setDefaultFont(row.font().resolve(viewFont));
    document.setHtml(row.html());
}

} // namespace

// Only the kind is needed at once, so classify is asked for no text copies. Text, number and HTML
// are worked out from m_source on request.
MarkdownView::Row::Row(const QString &source)
    : m_source(source)
    , m_kind(classify(source, false).kind)
{
}

MarkdownView::Row::~Row() = default;

// Parsed again on each call and not cached, so it is best called only when a document has to be
// filled. A finished task is struck through as a whole, around its own inline markup.
QString MarkdownView::Row::html() const
{
    if (!hasText(m_kind))
        return {};
    const QString html = formatInlineMarkdown(line().text);
    return m_kind == Line::Kind::completedTask ? QStringLiteral("<s>") + html + QStringLiteral("</s>") : html;
}

QFont MarkdownView::Row::font() const
{
    return hasText(m_kind) ? textFont(m_kind) : QFont();
}

QString MarkdownView::Row::marker() const
{
    return markerOf(m_kind, m_source);
}

MarkdownView::MarkdownView(const QString &text, QWidget *parent)
    : QAbstractScrollArea(parent)
    , m_continuation(new QTimer(this))
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    // The cursor turns to a hand over a link.
    viewport()->setMouseTracking(true);
    verticalScrollBar()->setSingleStep(20);
    // Fires once per start; relayout starts it again while rows remain to be measured.
    m_continuation->setSingleShot(true);
    connect(m_continuation, &QTimer::timeout, this, &MarkdownView::continueLayout);
    // Last, because it reaches relayout, which already uses the timer.
    setText(text);
}

MarkdownView::~MarkdownView() = default;

int MarkdownView::contentWidth() const
{
    // A hidden view lays its viewport out only when shown: until then, its width as it will be
    // without a scroll bar that only shows as needed.
    const int width = isVisible() ? viewport()->width() : maximumViewportSize().width();
    // A view narrower than its own padding gives 0, not a negative width.
    return qMax(0, width - 2 * m_padding);
}

// Called before heights or positions are relied on, since the width can change without this class
// being told at once. It does nothing while the width is the same.
void MarkdownView::syncWidth() const
{
    if (contentWidth() == m_laidOutWidth)
        return;
    // Every row is measured anew at the new width; until then a row keeps the height it had,
    // so that what is shown stays where it was.
    m_laidOutWidth = contentWidth();
    // Makes every stamped height and laid-out text stale in one step, without visiting the rows.
    ++m_layoutGeneration;
    m_measureCursor = 0;
    m_topsStale = true;
}

void MarkdownView::setPadding(int padding)
{
    if (padding == m_padding)
        return;
    // Taken before m_padding changes, because the anchor is computed from the old padding and the
    // scroll position that goes with it.
    const Anchor kept = anchor();
    m_padding = padding;
    syncWidth();
    relayout(kept);
}

// Gives the row's document, creating it or bringing it up to date as needed. It must only be
// called for rows with text. Each row that owns a document is listed in m_withText, which is how
// dropTextsAwayFrom and changeEvent find them.
QTextDocument &MarkdownView::laidOutText(Row &row) const
{
    if (!row.m_text) {
        row.m_text = std::make_unique<QTextDocument>();
        prepareText(*row.m_text);
        fillText(*row.m_text, row, font());
        m_withText.push_back(&row);
        // -1 means never laid out, so the width is set below and the font, just set by fillText,
        // is not set again.
        row.m_textLaidOutIn = -1;
    }
    if (row.m_textLaidOutIn != layoutKey()) {
        // A document from an earlier layout keeps its contents; only font and width are renewed,
        // which saves parsing the Markdown again.
        if (row.m_textLaidOutIn >= 0)
            row.m_text->setDefaultFont(row.font().resolve(font()));
        row.m_text->setTextWidth(qMax(0, contentWidth() - textLeft(row.m_kind)));
        row.m_textLaidOutIn = layoutKey();
    }
    return *row.m_text;
}

// Sets the row's exact height for the current layout, at most once. It does not mark m_topsStale:
// the caller must do so when heights may have changed, or the rows below keep their old positions.
void MarkdownView::measure(Row &row, bool keepText) const
{
    if (row.m_measuredIn == layoutKey())
        return;
    row.m_measuredIn = layoutKey();
    if (!hasText(row.m_kind)) {
        // For spacers and rules the estimate is a fixed height and therefore exact.
        row.m_height = estimate(row);
        return;
    }
    const RowShape shape = shapeOf(row.m_kind);
    qreal textHeight = 0;
    if (keepText || row.m_text) {
        textHeight = laidOutText(row).size().height();
    } else {
        // Measured in a document of its own and let go: rows away from the viewport keep
        // only their height.
        if (!m_scratch) {
            // One scratch document serves all such rows in turn, so measuring a long text does not
            // leave a document behind for each line.
            m_scratch = std::make_unique<QTextDocument>();
            prepareText(*m_scratch);
        }
        fillText(*m_scratch, row, font());
        m_scratch->setTextWidth(qMax(0, contentWidth() - textLeft(row.m_kind)));
        textHeight = m_scratch->size().height();
    }
    const int markerHeight = markerBox(row.m_kind, row.m_source, font()).bottom() + 1;
    row.m_textHeight = qCeil(textHeight);
    // The marker can be taller than the text beside it, and the row must hold both. markerHeight
    // already includes the padding above, since the box starts at shape.top.
    row.m_height = qMax(markerHeight, shape.top + row.m_textHeight + shape.bottom);
}

// A cheap guess that lays nothing out, used for positions and the scroll range until measure
// replaces it.
int MarkdownView::estimate(const Row &row) const
{
    if (row.m_kind == Line::Kind::spacer)
        return 8;
    const RowShape shape = shapeOf(row.m_kind);
    // 8 above, the line of 1 and 8 below: 17.
    if (row.m_kind == Line::Kind::rule)
        return shape.top + 1 + shape.bottom;
    // The font's metrics once a layout for each kind: a long text has many rows.
    if (m_metricsIn != layoutKey()) {
        m_metrics.fill({0, 0});
        m_metricsIn = layoutKey();
    }
    KindMetrics &metrics = m_metrics[size_t(row.m_kind)];
    // Zero marks a kind whose metrics have not been looked up in this layout.
    if (metrics.lineSpacing == 0) {
        const QFontMetrics font(row.font().resolve(this->font()));
        metrics = {font.lineSpacing(), qMax(1, font.averageCharWidth())};
    }
    const int width = qMax(1, contentWidth() - textLeft(row.m_kind));
    const qsizetype characters = row.m_source.size();
    // Rounds up to whole lines: 100 characters of 7 pixels in a width of 300 give (700 + 299) /
    // 300 = 3. An empty result still counts as one line.
    const int lines = qMax(1, int((characters * metrics.averageCharWidth + width - 1) / width));
    return shape.top + lines * metrics.lineSpacing + shape.bottom;
}

// Rebuilds the running positions in one pass when they are marked stale. Two rows of heights 20
// and 8 get the tops 0 and 28, and a content height of 44 - 8 = 36, as no gap follows the last
// row.
void MarkdownView::updateTops() const
{
    if (!m_topsStale)
        return;
    m_tops.resize(m_rows.size());
    int top = 0;
    for (size_t i = 0; i < m_rows.size(); ++i) {
        Row &row = *m_rows[i];
        // A row that was measured in an earlier layout keeps that height for now; only a row
        // without any height gets an estimate.
        if (row.m_measuredIn != layoutKey() && row.m_height <= 0)
            row.m_height = estimate(row);
        m_tops[i] = top;
        top += row.m_height + kRowSpacing;
    }
    m_contentHeight = m_rows.empty() ? 0 : top - kRowSpacing;
    m_topsStale = false;
}

int MarkdownView::topOf(size_t index) const
{
    updateTops();
    return index < m_tops.size() ? m_tops[index] : m_contentHeight;
}

int MarkdownView::contentHeight() const
{
    updateTops();
    return m_contentHeight;
}

// Where the content's origin lies in the viewport: with a padding of 12 and a scroll value of 50
// it is y = -38. Add it to go from content to viewport coordinates, subtract it to go back.
QPoint MarkdownView::contentOffset() const
{
    return QPoint(m_padding, m_padding - verticalScrollBar()->value());
}

// Finds the last row whose top is at or above y, by binary search. With the tops 0 and 28, y = 27
// gives row 0. Above the first row the result is -1, and below the content it is the last row, so
// callers clamp or check it.
int MarkdownView::rowIndexAt(int y) const
{
    updateTops();
    const auto after = std::upper_bound(m_tops.begin(), m_tops.end(), y);
    return int(after - m_tops.begin()) - 1;
}

// Remembers the view by row and distance instead of by scroll value, because heights above the
// viewport may still change and the value would then point at other text.
MarkdownView::Anchor MarkdownView::anchor() const
{
    const QScrollBar *bar = verticalScrollBar();
    Anchor kept;
    // The end is only held when m_followsEnd is set and the bar was at its end already, so a
    // reader who scrolled up is not pulled down.
    kept.atEnd = m_followsEnd && bar->value() >= bar->maximum();
    if (m_rows.empty())
        return kept;
    const int y = bar->value() - m_padding;
    const int index = qMax(0, rowIndexAt(y));
    kept.row = size_t(index);
    // Negative while the viewport's top lies within the upper padding.
    kept.offset = y - topOf(size_t(index));
    return kept;
}

void MarkdownView::updateScrollRange()
{
    QScrollBar *bar = verticalScrollBar();
    const int page = viewport()->height();
    bar->setPageStep(qMax(1, page));
    // Content of 1000 with a padding of 12 in a viewport of 600 gives a maximum of 1024 - 600 =
    // 424. Content that fits gives 0.
    bar->setRange(0, qMax(0, contentHeight() + 2 * m_padding - page));
}

void MarkdownView::restore(const Anchor &kept)
{
    // The range comes first: setValue clamps to it, so an old, shorter range would stop the view
    // early.
    updateScrollRange();
    QScrollBar *bar = verticalScrollBar();
    if (kept.atEnd) {
        bar->setValue(bar->maximum());
        return;
    }
    if (m_rows.empty()) {
        bar->setValue(0);
        return;
    }
    // The text may have become shorter than the anchor's row, so the row is limited to the last
    // one.
    const size_t row = qMin(kept.row, m_rows.size() - 1);
    const int at = topOf(row) + kept.offset + m_padding;
    bar->setValue(kept.row == 0 && kept.offset <= -m_padding ? 0 : at);
}

// Measures the rows in view (they may grow or shrink; what is above them stays), then keeps
// the laid-out texts of those and their neighbours only.
void MarkdownView::measureShown(const Anchor &kept)
{
    syncWidth();
    // restore moves the scroll bar, which calls scrollContentsBy and through it this method again.
    // The inner call only updates the range and leaves the measuring to the outer one.
    if (m_rows.empty() || m_measuringShown) {
        updateScrollRange();
        return;
    }
    const QScopedValueRollback<bool> once(m_measuringShown, true);
    // A pass can show or hide the scroll bar and so change the width, which makes the heights
    // stale again. It repeats until no height changes, at most four times so that it cannot go on
    // forever.
    for (int pass = 0; pass < 4; ++pass) {
        bool changed = false;
        // Measures one row; how much of the viewport it takes.
        const auto measured = [&](Row &row) {
            const int before = row.m_height;
            const bool wasMeasured = row.m_measuredIn == layoutKey();
            measure(row, true);
            // Only a first measurement in this layout counts as a change, so a row measured
            // already cannot cause another pass.
            changed |= !wasMeasured && row.m_height != before;
            return row.m_height + kRowSpacing;
        };
        if (kept.atEnd) {
            // From the end upwards, as far as the viewport reaches.
            int reach = viewport()->height();
            for (size_t i = m_rows.size(); i > 0 && reach > 0; --i)
                reach -= measured(*m_rows[i - 1]);
        } else {
            // The offset is the part of the anchor's row hidden above the viewport: at 30 pixels
            // into a row, a viewport of 600 needs 630 counted from that row's top.
            int reach = viewport()->height() + kept.offset;
            for (size_t i = kept.row; i < m_rows.size() && reach > 0; ++i)
                reach -= measured(*m_rows[i]);
        }
        if (changed)
            m_topsStale = true;
        restore(kept);
        if (!changed)
            break;
    }
    const QScrollBar *bar = verticalScrollBar();
    const int bottom = bar->value() - m_padding + viewport()->height();
    const size_t last = size_t(qMax(0, rowIndexAt(bottom)));
    const size_t first = size_t(qMax(0, rowIndexAt(bar->value() - m_padding)));
    // The rows really in view are only known after the last restore. Some of them may have been
    // measured in the scratch document, and they get their own text here.
    for (size_t i = first; i <= last && i < m_rows.size(); ++i)
        if (hasText(m_rows[i]->m_kind))
            laidOutText(*m_rows[i]);
    dropTextsAwayFrom(first, last);
}

void MarkdownView::dropTextsAwayFrom(size_t first, size_t last) const
{
    // The indexes are unsigned, so near the start the subtraction would wrap round. Rows 100 to
    // 120 in view keep the texts of rows 60 to 160.
    const size_t from = first > size_t(kTextsKeptAround) ? first - kTextsKeptAround : 0;
    const size_t to = qMin(last + kTextsKeptAround + 1, m_rows.size());
    std::vector<const Row *> near;
    near.reserve(to - from);
    for (size_t i = from; i < to; ++i)
        near.push_back(m_rows[i].get());
    // Sorted by address for the binary search below. m_withText is in the order the texts were
    // created, which says nothing about a row's place.
    std::sort(near.begin(), near.end());
    auto away = [&](Row *row) {
        if (std::binary_search(near.begin(), near.end(), row))
            return false;
        row->m_text.reset();
        row->m_textLaidOutIn = -1;
        return true;
    };
    m_withText.erase(std::remove_if(m_withText.begin(), m_withText.end(), away), m_withText.end());
}

// The common end of every layout change. Pass repaint as false only when nothing in view has
// changed; the measuring goes on either way.
void MarkdownView::relayout(const Anchor &kept, bool repaint)
{
    m_topsStale = true;
    measureShown(kept);
    if (repaint)
        viewport()->update();
    if (isLaidOut())
        m_continuation->stop();
    else if (!m_continuation->isActive())
        m_continuation->start(0);
}

void MarkdownView::setText(const QString &text)
{
    // An empty text still makes one row, a spacer, so the first call has to go through even though
    // both texts are empty.
    if (text == m_text && !m_rows.empty())
        return;
    // The anchor and lastShown describe the old rows, so both are taken before any row is
    // replaced.
    Anchor kept = anchor();
    // Lines changed below what is shown leave the picture as it is (a stream's end, scrolled
    // up from it).
    const int lastShown = rowIndexAt(verticalScrollBar()->value() - m_padding + viewport()->height());
    const QList<QStringView> lines = QStringView(text).split(u'\n');
    const size_t oldCount = m_rows.size();
    const size_t newCount = size_t(lines.size());
    size_t same = 0;
    while (same < oldCount && same < newCount && QStringView(m_rows[same]->source()) == lines.at(qsizetype(same)))
        ++same;
    size_t sameAtEnd = 0;
    // The match from the end stops where the match from the start ended, so no line counts twice:
    // going from "a", "a" to "a" gives same = 1 and sameAtEnd = 0.
    while (sameAtEnd < oldCount - same && sameAtEnd < newCount - same
           && QStringView(m_rows[oldCount - 1 - sameAtEnd]->source()) == lines.at(qsizetype(newCount - 1 - sameAtEnd)))
        ++sameAtEnd;

    std::vector<std::unique_ptr<Row>> built;
    built.reserve(newCount - same - sameAtEnd);
    for (size_t i = same; i < newCount - sameAtEnd; ++i)
        built.push_back(renderLine(lines.at(qsizetype(i)).toString()));
    const auto first = m_rows.begin() + std::ptrdiff_t(same);
    const auto last = m_rows.begin() + std::ptrdiff_t(oldCount - sameAtEnd);
    // m_withText holds plain pointers to rows, so those about to be destroyed must leave it before
    // the erase below.
    if (!m_withText.empty()) {
        std::vector<const Row *> gone;
        for (auto it = first; it != last; ++it)
            if ((*it)->m_text)
                gone.push_back(it->get());
        std::sort(gone.begin(), gone.end());
        std::erase_if(m_withText, [&](Row *row) { return std::binary_search(gone.begin(), gone.end(), row); });
    }
    m_rows.erase(first, last);
    m_rows.insert(m_rows.begin() + std::ptrdiff_t(same), std::make_move_iterator(built.begin()),
                  std::make_move_iterator(built.end()));
    m_text = text;
    // The new lines are measured at once, as far as a short budget goes: a stream's growing
    // line is never left to an estimate.
    syncWidth();
    QElapsedTimer spent;
    spent.start();
    for (size_t i = same; i < same + built.size() && spent.elapsed() < kMeasureChunkMs; ++i)
        measure(*m_rows[i], false);
    // Rows before the cursor are all measured. New rows break that from index same on, so the
    // cursor goes back there and then skips what the loop above has measured.
    m_measureCursor = std::min(m_measureCursor, same);
    while (m_measureCursor < m_rows.size() && m_rows[m_measureCursor]->m_measuredIn == layoutKey())
        ++m_measureCursor;
    // What was shown stays: a row after the changed lines moved with them. A text that shares
    // no line with the one shown (another meeting's) opens at its top.
    if (same == 0 && sameAtEnd == 0 && !kept.atEnd)
        kept = Anchor{0, -m_padding, false};
    else if (kept.row >= oldCount - sameAtEnd && oldCount > 0)
        kept.row = kept.row + newCount - oldCount;
    relayout(kept, kept.atEnd || int(same) <= lastShown || !isVisible());
}

// Measures the whole text first, so the rectangles built on it are final, at a cost that grows
// with the text. The pointer is null for an index out of range and dies when a later setText
// replaces that line.
const MarkdownView::Row *MarkdownView::row(int index) const
{
    if (index < 0 || index >= rowCount())
        return nullptr;
    measureAll();
    return m_rows[size_t(index)].get();
}

void MarkdownView::measureAll() const
{
    syncWidth();
    if (isLaidOut())
        return;
    // The rows before the cursor are measured already, so it starts there.
    for (size_t i = m_measureCursor; i < m_rows.size(); ++i)
        measure(*m_rows[i], false);
    m_measureCursor = m_rows.size();
    m_topsStale = true;
    // The scroll range follows on the next turn of the event loop.
    m_continuation->start(0);
}

// In content coordinates, as are textRect and markerRect; add contentOffset() for a place in the
// viewport. row() has to come before topOf, because measuring may move the rows.
QRect MarkdownView::rowRect(int index) const
{
    const Row *shown = row(index);
    return shown ? QRect(0, topOf(size_t(index)), contentWidth(), shown->m_height) : QRect();
}

QRect MarkdownView::textRect(int index) const
{
    const Row *shown = row(index);
    if (!shown || !hasText(shown->m_kind))
        return {};
    const int left = textLeft(shown->m_kind);
    return QRect(left, topOf(size_t(index)) + shapeOf(shown->m_kind).top, qMax(0, contentWidth() - left),
                 shown->m_textHeight);
}

QRect MarkdownView::markerRect(int index) const
{
    const Row *shown = row(index);
    if (!shown)
        return {};
    const int top = topOf(size_t(index));
    // A rule's marker is the line itself, one pixel high across the full content width.
    if (shown->m_kind == Line::Kind::rule)
        return QRect(0, top + shapeOf(shown->m_kind).top, contentWidth(), 1);
    return markerBox(shown->m_kind, shown->m_source, font()).translated(0, top);
}

void MarkdownView::continueLayout()
{
    const Anchor kept = anchor();
    QElapsedTimer spent;
    spent.start();
    bool measured = false;
    while (m_measureCursor < m_rows.size()) {
        Row &row = *m_rows[m_measureCursor];
        if (row.m_measuredIn != layoutKey()) {
            // At least one row is measured in each call, even if it alone takes longer than the
            // budget; otherwise a slow row could hold up the layout for good.
            if (measured && spent.elapsed() >= kMeasureChunkMs)
                break;
            measure(row, false);
            measured = true;
        }
        ++m_measureCursor;
    }
    // Puts the view back on the anchor after heights above it have changed, and starts the timer
    // again if rows are left.
    relayout(kept);
}

void MarkdownView::viewportResized()
{
    const Anchor kept = anchor();
    syncWidth();
    relayout(kept);
}

bool MarkdownView::viewportEvent(QEvent *event)
{
    const bool handled = QAbstractScrollArea::viewportEvent(event);
    if (event->type() == QEvent::Resize)
        viewportResized();
    return handled;
}

// The distances are ignored and the whole viewport is repainted, because rows coming into view may
// get a new height and move their neighbours.
void MarkdownView::scrollContentsBy(int, int)
{
    measureShown(anchor());
    viewport()->update();
}

void MarkdownView::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // Every row's text is laid out again in the new font.
        const Anchor kept = anchor();
        // Drops the documents so that they are filled anew in the new font. The rows keep their
        // old heights until they are measured again, which limits the jump.
        for (Row *row : m_withText) {
            row->m_text.reset();
            row->m_textLaidOutIn = -1;
        }
        m_withText.clear();
        ++m_layoutGeneration;
        m_measureCursor = 0;
        relayout(kept);
    }
}

void MarkdownView::keyPressEvent(QKeyEvent *event)
{
    QScrollBar *bar = verticalScrollBar();
    // Any modifier other than keypad, Shift and Control, such as Alt, leaves the key to the base
    // class.
    const bool plain = !(event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier | Qt::ControlModifier));
    if (plain) {
        switch (event->key()) {
        case Qt::Key_Home: bar->triggerAction(QAbstractSlider::SliderToMinimum); return;
        case Qt::Key_End: bar->triggerAction(QAbstractSlider::SliderToMaximum); return;
        case Qt::Key_Space:
            // Space pages down and Shift with Space pages up; with Control it goes on to the base
            // class.
            if (!(event->modifiers() & Qt::ControlModifier)) {
                bar->triggerAction(event->modifiers() & Qt::ShiftModifier ? QAbstractSlider::SliderPageStepSub
                                                                          : QAbstractSlider::SliderPageStepAdd);
                return;
            }
            break;
        default: break;
        }
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void MarkdownView::paintEvent(QPaintEvent *event)
{
    if (m_rows.empty())
        return;
    {
        // A row about to be drawn is measured first.
        const int top = verticalScrollBar()->value() - m_padding;
        // Checks the whole viewport and not just the exposed part, because measuring a row can
        // shift everything below it.
        const int first = qMax(0, rowIndexAt(top));
        const int last = qMax(0, rowIndexAt(top + viewport()->height()));
        for (int i = first; i <= last && i < rowCount(); ++i) {
            const Row &row = *m_rows[size_t(i)];
            if (row.m_measuredIn != layoutKey() || (hasText(row.m_kind) && !row.m_text)) {
                measureShown(anchor());
                break;
            }
        }
    }
    QPainter painter(viewport());
    const QPoint origin = contentOffset();
    const QRect exposed = event->rect().translated(-origin);
    const QPalette shown = palette();
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette = shown;
    // Rich text takes its colour from the palette's Text role, so this view's foreground is put
    // there when the viewport uses another role.
    if (viewport()->foregroundRole() != QPalette::Text)
        context.palette.setColor(QPalette::Text, shown.color(foregroundRole()));
    const int width = contentWidth();
    for (int i = qMax(0, rowIndexAt(exposed.top())); i < rowCount(); ++i) {
        Row &row = *m_rows[size_t(i)];
        const int top = topOf(size_t(i));
        // The tops only increase, so no later row can be in the exposed part.
        if (top > exposed.bottom())
            break;
        if (row.m_kind == Line::Kind::spacer)
            continue;
        const RowShape shape = shapeOf(row.m_kind);
        painter.save();
        painter.translate(origin + QPoint(0, top));
        if (row.m_kind == Line::Kind::rule) {
            painter.fillRect(QRectF(0, shape.top, width, 1), Color::withOpacity(Color::corvelDivider(), 1.0));
            painter.restore();
            continue;
        }
        const QRect marker = markerBox(row.m_kind, row.m_source, font());
        if (hasSymbolMarker(row.m_kind)) {
            CorvelSymbols::paint(painter, QRectF(marker), row.marker(), 12,
                                 row.m_kind == Line::Kind::openTask ? Color::corvelTextSecondary() : Color::green());
        } else if (!marker.isEmpty()) {
            // Drawn as a plain-text label draws: its palette's foreground, clipped to its box.
            const QColor color = row.m_kind == Line::Kind::numbered ? Color::corvelTextSecondary()
                                                                    : shown.color(foregroundRole());
            // A second save, so that the marker's clip is gone before the text is drawn; otherwise
            // the text would be cut to the marker's box.
            painter.save();
            painter.setClipRect(marker);
            painter.setFont(markerFont(row.m_kind).resolve(font()));
            painter.setPen(QPen(QBrush(color), painter.pen().widthF()));
            painter.drawText(marker, Qt::AlignLeft | Qt::AlignTop | Qt::TextForceLeftToRight, row.marker());
            painter.restore();
        }
        QTextDocument &text = laidOutText(row);
        // Moves the origin to the text's corner, because the document draws itself from 0, 0.
        painter.translate(textLeft(row.m_kind), shape.top);
        text.documentLayout()->draw(&painter, context);
        painter.restore();
    }
}

// Takes a point in viewport coordinates and gives the link target there, or an empty string. It
// lays out the row's text if needed, so it does not depend on a paint having come first.
QString MarkdownView::anchorAt(const QPoint &point) const
{
    syncWidth();
    const QPoint at = point - contentOffset();
    const int index = rowIndexAt(at.y());
    if (index < 0 || index >= rowCount())
        return {};
    Row &row = *m_rows[size_t(index)];
    if (!hasText(row.m_kind))
        return {};
    const int left = textLeft(row.m_kind);
    QTextDocument &text = laidOutText(row);
    const QRect box(left, topOf(size_t(index)) + shapeOf(row.m_kind).top, qMax(0, contentWidth() - left),
                    qCeil(text.size().height()));
    // The gap below a row belongs to that row in rowIndexAt, so a point there is turned away here.
    if (!box.contains(at))
        return {};
    return text.documentLayout()->anchorAt(QPointF(at - box.topLeft()));
}

void MarkdownView::mouseMoveEvent(QMouseEvent *event)
{
    if (anchorAt(event->position().toPoint()).isEmpty())
        viewport()->unsetCursor();
    else
        viewport()->setCursor(Qt::PointingHandCursor);
    QAbstractScrollArea::mouseMoveEvent(event);
}

void MarkdownView::mousePressEvent(QMouseEvent *event)
{
    // Pressing any other button forgets the earlier link, so its release opens nothing.
    m_pressedAnchor = event->button() == Qt::LeftButton ? anchorAt(event->position().toPoint()) : QString();
    QAbstractScrollArea::mousePressEvent(event);
}

void MarkdownView::mouseReleaseEvent(QMouseEvent *event)
{
    // Followed by our own handler, which opens only safe schemes, as a label's link is: let
    // go over the link it was pressed on.
    const QString link = std::exchange(m_pressedAnchor, QString());
    if (event->button() == Qt::LeftButton && !link.isEmpty() && anchorAt(event->position().toPoint()) == link)
        MarkdownView::openLink(QUrl(link, QUrl::StrictMode));
    QAbstractScrollArea::mouseReleaseEvent(event);
}

QSize MarkdownView::sizeHint() const
{
    const int frame = 2 * frameWidth();
    // The height includes estimates for rows not yet measured, so it can still change while the
    // layout goes on.
    return QSize(QAbstractScrollArea::sizeHint().width(), contentHeight() + 2 * m_padding + frame);
}

QSize MarkdownView::minimumSizeHint() const
{
    return QAbstractScrollArea::minimumSizeHint();
}

namespace {

// The line's kind and, when asked for, its text and number.
MarkdownView::Line classify(QStringView line, bool withText)
{
    using Kind = MarkdownView::Line::Kind;
    // Blanks at both ends do not count, so an indented item is classified like one at the margin.
    const QStringView t = trimmed(line);
    auto startsWithAny = [&](std::initializer_list<const char *> prefixes) {
        for (const char *prefix : prefixes) {
            if (t.startsWith(QLatin1String(prefix)))
                return true;
        }
        return false;
    };
    auto made = [&](Kind kind, QStringView text = {}, QStringView number = {}) {
        // Without text only the kind is filled in, which spares the Row constructor the string
        // copies.
        return withText ? MarkdownView::Line{kind, text.toString(), number.toString()}
                        : MarkdownView::Line{kind, {}, {}};
    };

    if (t.isEmpty())
        return made(Kind::spacer);
    if (t.startsWith(QLatin1String("# ")))
        return made(Kind::heading1, t.mid(2));
    if (t.startsWith(QLatin1String("## ")))
        return made(Kind::heading2, t.mid(3));
    if (t.startsWith(QLatin1String("### ")))
        return made(Kind::heading3, t.mid(4));
    // Tasks are tested before bullets, because "- [ ] Call" also starts with "- ". The text begins
    // at 6 when a blank follows the bracket and at 5 when none does.
    if (startsWithAny({"- [ ]", "* [ ]"}))
        return made(Kind::openTask, t.mid(startsWithAny({"- [ ] ", "* [ ] "}) ? 6 : 5));
    if (startsWithAny({"- [x]", "- [X]", "* [x]", "* [X]"}))
        return made(Kind::completedTask, t.mid(startsWithAny({"- [x] ", "- [X] ", "* [x] ", "* [X] "}) ? 6 : 5));
    if (startsWithAny({"- ", "* "}))
        return made(Kind::bullet, t.mid(2));
    const qsizetype dot = t.indexOf(u'.');
    // Everything before the first dot is the number: "3. Buy milk" gives "3" and "Buy milk". A
    // line whose first dot is its last character, such as "7.", stays a paragraph.
    if (startsWithNumeric(t) && dot >= 0 && dot != t.size() - 1)
        return made(Kind::numbered, trimmed(t.mid(dot + 1)), t.left(dot));
    // Only exactly three characters make a rule; "----" is a paragraph.
    if (t == QLatin1String("---") || t == QLatin1String("***") || t == QLatin1String("___"))
        return made(Kind::rule);
    return made(Kind::paragraph, t);
}

} // namespace

MarkdownView::Line MarkdownView::classifyLine(const QString &line)
{
    return classify(line, true);
}

std::unique_ptr<MarkdownView::Row> MarkdownView::renderLine(const QString &line)
{
    return std::make_unique<Row>(line);
}

// Turns one line's inline markup into rich text. The block markers are escaped first and the
// parser takes those backslashes away again, so the reader does not see them.
QString MarkdownView::formatInlineMarkdown(const QString &markdown)
{
    // Leading blanks stay as text: the parser would otherwise drop them or read them as code.
    qsizetype lead = 0;
    while (lead < markdown.size() && (markdown.at(lead) == u' ' || markdown.at(lead) == u'\t'))
        ++lead;
    const QByteArray source = escapeBlockStart(markdown.mid(lead)).toUtf8();

    InlineHtml out;
    MD_PARSER parser{};
    parser.abi_version = 0;
    // Raw HTML in the source is treated as text and then escaped by textPiece, struck-through text
    // is recognised, and indentation does not turn the line into code.
    parser.flags = MD_FLAG_NOHTML | MD_FLAG_STRIKETHROUGH | MD_FLAG_NOINDENTEDCODEBLOCKS;
    parser.enter_block = enterBlock;
    parser.leave_block = leaveBlock;
    parser.enter_span = enterSpan;
    parser.leave_span = leaveSpan;
    parser.text = textPiece;
    const bool parsed = md_parse(source.constData(), MD_SIZE(source.size()), &parser, &out) == 0;
    // If parsing fails, the partial output is thrown away and the line is shown as written,
    // without the added backslash.
    const QString body = parsed ? out.html : markdown.mid(lead).toHtmlEscaped();
    // Without pre-wrap, rich text would fold the leading blanks and runs of spaces into one.
    return QStringLiteral("<span style=\"white-space: pre-wrap\">") + markdown.left(lead).toHtmlEscaped() + body
           + QStringLiteral("</span>");
}

// An allow list: a relative address has an empty scheme and is refused, as is "file". enterSpan
// uses it to decide on the tag, openLink to decide on opening.
bool MarkdownView::isOpenableLink(const QUrl &url)
{
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto");
}

// False means either that the link was refused, in which case the opener is not called, or that
// the opener itself reported failure.
bool MarkdownView::openLink(const QUrl &url)
{
    if (!isOpenableLink(url))
        return false;
    return linkOpener()(linkToOpen(url));
}

// Applies to every view at once. An empty function brings back the desktop's handler, since
// calling an empty one would throw.
void MarkdownView::setLinkOpener(LinkOpener opener)
{
    linkOpener() = opener ? std::move(opener) : [](const QUrl &url) { return QDesktopServices::openUrl(url); };
}
