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
#include <QTimer>
#include <QtMath>

#include <cmath>

#include <md4c.h>

namespace {

MarkdownView::LinkOpener &linkOpener()
{
    static MarkdownView::LinkOpener opener = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    return opener;
}

// The whitespace trimmed from both ends of a line: tab and the space separators (Zs).
bool isTrimmedSpace(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QString trimmed(const QString &s)
{
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && isTrimmedSpace(s.at(begin)))
        ++begin;
    while (end > begin && isTrimmedSpace(s.at(end - 1)))
        --end;
    return s.mid(begin, end - begin);
}

bool startsWithNumeric(const QString &s)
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
    if (s.isEmpty())
        return s;
    const QChar first = s.at(0);
    auto followedBySpaceOrEnd = [&](qsizetype at) { return at >= s.size() || s.at(at) == u' ' || s.at(at) == u'\t'; };
    auto escapedAt = [&](qsizetype at) { return s.left(at) + u'\\' + s.mid(at); };

    if (first == u'>')
        return escapedAt(0);
    // "[Owner]: Anna" is a link reference definition to the parser, which shows nothing for
    // it; the line is text here.
    if (first == u'[') {
        static const QRegularExpression definition(QStringLiteral("^\\[(?:[^\\]\\\\]|\\\\.)*\\]:"));
        if (definition.match(s).hasMatch())
            return escapedAt(0);
    }
    if (first == u'#') {
        qsizetype n = 0;
        while (n < s.size() && s.at(n) == u'#')
            ++n;
        if (n <= 6 && followedBySpaceOrEnd(n))
            return escapedAt(0);
        return s;
    }
    if (s.startsWith(QLatin1String("```")) || s.startsWith(QLatin1String("~~~")))
        return escapedAt(0);
    if (first == u'-' || first == u'*' || first == u'_' || first == u'+' || first == u'=') {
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
        if (onlyMarker && (count >= 3 || first == u'='))
            return escapedAt(0);
        return s;
    }
    if (first.isDigit()) {
        qsizetype n = 0;
        while (n < s.size() && n < 10 && s.at(n).unicode() < 128 && s.at(n).isDigit())
            ++n;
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
        return attribute.text ? QString::fromUtf8(attribute.text, qsizetype(attribute.size)) : QString();
    }
};

int enterBlock(MD_BLOCKTYPE, void *, void *)
{
    return 0;
}

int leaveBlock(MD_BLOCKTYPE, void *, void *)
{
    return 0;
}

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
        const bool openable = MarkdownView::isOpenableLink(QUrl(href, QUrl::StrictMode));
        if (openable)
            out.html += QStringLiteral("<a href=\"") + href.toHtmlEscaped() + QStringLiteral("\">");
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
        if (!out.openLinks.isEmpty() && out.openLinks.takeLast())
            out.html += QStringLiteral("</a>");
        break;
    default: break;
    }
    return 0;
}

int textPiece(MD_TEXTTYPE type, const MD_CHAR *chars, MD_SIZE size, void *userdata)
{
    auto &out = *static_cast<InlineHtml *>(userdata);
    const QString piece = QString::fromUtf8(chars, qsizetype(size));
    switch (type) {
    case MD_TEXT_NULLCHAR: out.html += QChar(0xFFFD); break;
    case MD_TEXT_BR:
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

// A long new text is laid out a part at a time, so that the GUI thread stays free: the
// first part at once, the rest between the event loop's other work.
constexpr int kFirstChunkMs = 30;
constexpr int kLaterChunkMs = 8;

// How a label lays out and aligns its text; rows draw their text the same way.
constexpr int kLabelAlignment = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextExpandTabs;

// Where a row's parts go, by its kind: padding above and below the text, the leading
// padding and marker column of an item, and the marker's alignment in its column.
struct RowShape
{
    int top = 0;
    int bottom = 0;
    int leading = 0;
    int markerWidth = 0; // 0: no marker
    Qt::Alignment markerAlignment;
};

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

QFont markerFont(MarkdownView::Line::Kind kind)
{
    return corvelSystemFont(13, kind == MarkdownView::Line::Kind::bullet ? QFont::Bold : QFont::Medium);
}

bool hasSymbolMarker(MarkdownView::Line::Kind kind)
{
    return kind == MarkdownView::Line::Kind::openTask || kind == MarkdownView::Line::Kind::completedTask;
}

// A marker's place in its column, as a layout aligns a widget of that size in it.
QRect alignedIn(const QRect &column, QSize size, Qt::Alignment alignment)
{
    size = size.boundedTo(column.size());
    int x = column.x();
    if (alignment & Qt::AlignRight)
        x += column.width() - size.width();
    else if (!(alignment & Qt::AlignLeft))
        x += (column.width() - size.width()) / 2;
    return QRect(QPoint(x, column.y()), size);
}

unsigned integerSquareRoot(unsigned n)
{
    auto root = unsigned(std::sqrt(double(n)));
    while (quint64(root) * root > n)
        --root;
    while (quint64(root + 1) * (root + 1) <= n)
        ++root;
    return root;
}

// The size QTextDocument::adjustSize gives a text, the preferred size of a word-wrapped
// label: a golden-ratio shape of at most 80 x-widths. Its last step, a layout at the ideal
// width, is left out, and the text is shaped one time fewer: the widest line fits there and
// the next word never did, so the text breaks where it broke.
QSizeF preferredSize(QTextDocument &document)
{
    const int most = QFontMetrics(document.defaultFont()).horizontalAdvance(u'x') * 80;
    int width = most;
    document.setTextWidth(width);
    QSizeF size = document.size();
    if (size.width() != 0) {
        width = int(integerSquareRoot(unsigned(5 * size.height() * size.width() / 3)));
        document.setTextWidth(qMin(width, most));
        size = document.size();
        if (width * 3 < 5 * size.height()) {
            width = int(integerSquareRoot(unsigned(2 * size.height() * size.width())));
            document.setTextWidth(qMin(width, most));
            size = document.size();
        }
    }
    return QSizeF(document.idealWidth(), size.height());
}

} // namespace

MarkdownView::Row::Row(const QString &source)
    : m_source(source)
    , m_line(classifyLine(source))
{
    using Kind = Line::Kind;
    switch (m_line.kind) {
    case Kind::spacer:
    case Kind::rule: return;
    case Kind::heading1: m_font = corvelSystemFont(18, QFont::Bold); break;
    case Kind::heading2: m_font = corvelSystemFont(15, QFont::Bold); break;
    case Kind::heading3: m_font = corvelSystemFont(13, QFont::DemiBold); break;
    case Kind::openTask: m_marker = QStringLiteral("circle"); break;
    case Kind::completedTask: m_marker = QStringLiteral("checkmark.circle.fill"); break;
    case Kind::bullet: m_marker = QStringLiteral("\u2022"); break;
    case Kind::numbered: m_marker = m_line.number + u'.'; break;
    case Kind::paragraph: break;
    }
    if (m_font == QFont())
        m_font = corvelSystemFont(13);
}

void MarkdownView::Row::buildText()
{
    m_html = formatInlineMarkdown(m_line.text);
    if (m_line.kind == Line::Kind::completedTask)
        m_html = QStringLiteral("<s>") + m_html + QStringLiteral("</s>");
    // The document a word-wrapped label would hold for the text.
    m_text = std::make_unique<QTextDocument>();
    m_text->setUndoRedoEnabled(false);
    m_text->setDocumentMargin(0);
    QTextOption option = m_text->defaultTextOption();
    option.setAlignment(Qt::Alignment(QFlag(kLabelAlignment | Qt::TextWordWrap)));
    option.setWrapMode(QTextOption::WordWrap);
    m_text->setDefaultTextOption(option);
    m_text->setHtml(m_html);
}

MarkdownView::Row::~Row() = default;

void MarkdownView::Row::layout(const QFont &viewFont)
{
    using Kind = Line::Kind;
    m_laidOut = true;
    m_textRect = {};
    m_markerRect = {};
    m_hintWidth = 0;
    const RowShape shape = shapeOf(m_line.kind);
    if (m_line.kind == Kind::spacer) {
        m_height = 8;
        return;
    }
    if (m_line.kind == Kind::rule) {
        m_markerRect = QRect(0, shape.top, 0, 1);
        m_height = shape.top + 1 + shape.bottom;
        return;
    }
    if (!m_text)
        buildText();
    const QFont font = m_font.resolve(viewFont);
    if (!(font == m_appliedFont)) {
        m_text->setDefaultFont(font);
        m_appliedFont = font;
    }
    int textX = 0;
    int markerHeight = 0;
    if (shape.markerWidth > 0) {
        const QRect column(shape.leading, 0, shape.markerWidth, 0);
        const QSize size = hasSymbolMarker(m_line.kind)
                               ? CorvelSymbols::boxSize(12)
                               : QFontMetrics(markerFont(m_line.kind).resolve(viewFont))
                                     .boundingRect(0, 0, 2000, 2000, Qt::AlignLeft | Qt::TextExpandTabs, m_marker)
                                     .size();
        markerHeight = size.height();
        m_markerRect = alignedIn(column.adjusted(0, 0, 0, markerHeight), size, shape.markerAlignment);
        textX = shape.leading + shape.markerWidth + 8;
    }
    // The row is as tall as a word-wrapped label's preferred size, whatever the width: the
    // text's golden-ratio shape.
    const QSizeF golden = preferredSize(*m_text);
    const QSize preferred(qCeil(golden.width()), qCeil(golden.height()));
    m_textRect = QRect(textX, shape.top, 0, preferred.height());
    m_textWidth = -1;
    m_hintWidth = textX + preferred.width();
    m_height = qMax(markerHeight, shape.top + preferred.height() + shape.bottom);
}

void MarkdownView::Row::paint(QPainter &painter, int width, const QPalette &palette, QPalette::ColorRole foreground,
                              const QFont &viewFont)
{
    using Kind = Line::Kind;
    if (m_line.kind == Kind::spacer)
        return;
    if (m_line.kind == Kind::rule) {
        painter.fillRect(QRectF(0, m_markerRect.y(), width, 1), Color::withOpacity(Color::corvelDivider(), 1.0));
        return;
    }
    if (hasSymbolMarker(m_line.kind)) {
        CorvelSymbols::paint(painter, QRectF(m_markerRect), m_marker, 12,
                             m_line.kind == Kind::openTask ? Color::corvelTextSecondary() : Color::green());
    } else if (!m_markerRect.isEmpty()) {
        // Drawn as a plain-text label draws: its palette's foreground, clipped to its box.
        const QColor color = m_line.kind == Kind::numbered ? Color::corvelTextSecondary() : palette.color(foreground);
        painter.save();
        painter.setClipRect(m_markerRect);
        painter.setFont(markerFont(m_line.kind).resolve(viewFont));
        painter.setPen(QPen(QBrush(color), painter.pen().widthF()));
        painter.drawText(m_markerRect, kLabelAlignment | Qt::TextForceLeftToRight, m_marker);
        painter.restore();
    }
    // Drawn as a rich-text label draws its document: wrapped at the label's width, centred
    // in its box when it is shorter, from the top when it is taller.
    const QRect box(m_textRect.x(), m_textRect.y(), qMax(0, width - m_textRect.x()), m_textRect.height());
    if (m_textWidth != box.width()) {
        m_text->setTextWidth(box.width());
        m_textWidth = box.width();
    }
    // A label draws from its centred text box rounded out to whole pixels.
    const qreal centred = qMax<qreal>((box.height() - m_text->size().height()) / 2, 0);
    const QRect drawn = QRectF(box.x(), box.y() + centred, box.width(), box.height()).toAlignedRect();
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette = palette;
    if (foreground != QPalette::Text)
        context.palette.setColor(QPalette::Text, palette.color(foreground));
    painter.save();
    painter.setClipRect(box);
    painter.translate(drawn.topLeft());
    painter.setClipRect(QRect(QPoint(0, 0), drawn.size()), Qt::IntersectClip);
    m_text->documentLayout()->draw(&painter, context);
    painter.restore();
}

QString MarkdownView::Row::anchorAt(QPoint point, int width)
{
    const QRect box(m_textRect.x(), m_top + m_textRect.y(), qMax(0, width - m_textRect.x()), m_textRect.height());
    if (!m_text || !box.contains(point))
        return {};
    if (m_textWidth != box.width()) {
        m_text->setTextWidth(box.width());
        m_textWidth = box.width();
    }
    const qreal centred = qMax<qreal>((box.height() - m_text->size().height()) / 2, 0);
    return m_text->documentLayout()->anchorAt(QPointF(point - box.topLeft()) - QPointF(0, qFloor(centred)));
}

MarkdownView::MarkdownView(const QString &text, QWidget *parent)
    : QWidget(parent)
    , m_continuation(new QTimer(this))
{
    m_continuation->setSingleShot(true);
    connect(m_continuation, &QTimer::timeout, this, [this] { continueLayout(kLaterChunkMs); });
    // The cursor turns to a hand over a link.
    setMouseTracking(true);
    setText(text);
}

MarkdownView::~MarkdownView() = default;

void MarkdownView::setText(const QString &text)
{
    if (text == m_text && !m_rows.empty())
        return;
    m_text = text;
    const QList<QStringView> lines = QStringView(m_text).split(u'\n');
    const size_t oldCount = m_rows.size();
    const size_t newCount = size_t(lines.size());
    size_t kept = 0;
    while (kept < oldCount && kept < newCount && QStringView(m_rows[kept]->source()) == lines.at(qsizetype(kept)))
        ++kept;
    size_t keptAtEnd = 0;
    while (keptAtEnd < oldCount - kept && keptAtEnd < newCount - kept
           && QStringView(m_rows[oldCount - 1 - keptAtEnd]->source()) == lines.at(qsizetype(newCount - 1 - keptAtEnd)))
        ++keptAtEnd;

    std::vector<std::unique_ptr<Row>> built;
    built.reserve(newCount - kept - keptAtEnd);
    for (size_t i = kept; i < newCount - keptAtEnd; ++i)
        built.push_back(renderLine(lines.at(qsizetype(i)).toString()));
    const auto first = m_rows.begin() + std::ptrdiff_t(kept);
    m_rows.erase(first, m_rows.begin() + std::ptrdiff_t(oldCount - keptAtEnd));
    m_rows.insert(m_rows.begin() + std::ptrdiff_t(kept), std::make_move_iterator(built.begin()),
                  std::make_move_iterator(built.end()));
    m_firstStale = std::min(m_firstStale, kept);
    continueLayout(kFirstChunkMs);
}

const MarkdownView::Row *MarkdownView::row(int index) const
{
    if (index < 0 || index >= rowCount())
        return nullptr;
    layoutRows(-1);
    return m_rows[size_t(index)].get();
}

QRect MarkdownView::rowRect(int index) const
{
    const Row *shown = row(index);
    return shown ? QRect(0, shown->m_top, width(), shown->m_height) : QRect();
}

QRect MarkdownView::textRect(int index) const
{
    const Row *shown = row(index);
    if (!shown || !shown->m_text)
        return {};
    return QRect(shown->m_textRect.x(), shown->m_top + shown->m_textRect.y(), qMax(0, width() - shown->m_textRect.x()),
                 shown->m_textRect.height());
}

QRect MarkdownView::markerRect(int index) const
{
    const Row *shown = row(index);
    if (!shown)
        return {};
    if (shown->line().kind == Line::Kind::rule)
        return QRect(0, shown->m_top + shown->m_markerRect.y(), width(), 1);
    return shown->m_markerRect.translated(0, shown->m_top);
}

void MarkdownView::layoutRows(int budgetMs) const
{
    if (m_firstStale >= m_rows.size())
        return;
    QElapsedTimer spent;
    spent.start();
    const QFont viewFont = font();
    size_t next = m_firstStale;
    int top = next == 0 ? 0 : m_rows[next - 1]->m_top + m_rows[next - 1]->m_height + 8;
    bool sized = false; // at least one row each time, so a changed line always shows at once
    for (; next < m_rows.size(); ++next) {
        Row &row = *m_rows[next];
        if (!row.m_laidOut) {
            if (sized && budgetMs >= 0 && spent.elapsed() >= budgetMs)
                break;
            row.layout(viewFont);
            sized = true;
        }
        row.m_top = top;
        top += row.m_height + 8;
    }
    m_firstStale = next;
    m_height = next == 0 ? 0 : top - 8;
    m_hintWidth = 0;
    for (size_t i = 0; i < next; ++i)
        m_hintWidth = std::max(m_hintWidth, m_rows[i]->m_hintWidth);
}

void MarkdownView::continueLayout(int budgetMs)
{
    layoutRows(budgetMs);
    updateGeometry();
    update();
    if (isLaidOut())
        m_continuation->stop();
    else
        m_continuation->start();
}

int MarkdownView::rowIndexAt(int y) const
{
    const auto shown = m_rows.begin() + std::ptrdiff_t(m_firstStale);
    const auto after = std::upper_bound(m_rows.begin(), shown, y,
                                        [](int at, const std::unique_ptr<Row> &row) { return at < row->m_top; });
    return int(after - m_rows.begin()) - 1;
}

QSize MarkdownView::sizeHint() const
{
    return QSize(m_hintWidth, m_height);
}

QSize MarkdownView::minimumSizeHint() const
{
    return QSize(0, m_height);
}

void MarkdownView::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    const QRect exposed = event->rect();
    const QPalette shown = palette();
    const QPalette::ColorRole foreground = foregroundRole();
    const QFont viewFont = font();
    for (int i = qMax(0, rowIndexAt(exposed.top())); i < int(m_firstStale); ++i) {
        Row &row = *m_rows[size_t(i)];
        if (row.m_top > exposed.bottom())
            break;
        painter.save();
        painter.translate(0, row.m_top);
        row.paint(painter, width(), shown, foreground, viewFont);
        painter.restore();
    }
}

void MarkdownView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // Every row's text is laid out again in the new font.
        for (const std::unique_ptr<Row> &row : m_rows)
            row->m_laidOut = false;
        m_firstStale = 0;
        continueLayout(kFirstChunkMs);
    }
}

QString MarkdownView::anchorAt(const QPoint &point) const
{
    const int index = rowIndexAt(point.y());
    return index < 0 ? QString() : m_rows[size_t(index)]->anchorAt(point, width());
}

void MarkdownView::mouseMoveEvent(QMouseEvent *event)
{
    if (anchorAt(event->position().toPoint()).isEmpty())
        unsetCursor();
    else
        setCursor(Qt::PointingHandCursor);
    QWidget::mouseMoveEvent(event);
}

void MarkdownView::mousePressEvent(QMouseEvent *event)
{
    m_pressedAnchor = event->button() == Qt::LeftButton ? anchorAt(event->position().toPoint()) : QString();
    QWidget::mousePressEvent(event);
}

void MarkdownView::mouseReleaseEvent(QMouseEvent *event)
{
    // Followed by our own handler, which opens only safe schemes, as a label's link is: let
    // go over the link it was pressed on.
    const QString link = std::exchange(m_pressedAnchor, QString());
    if (event->button() == Qt::LeftButton && !link.isEmpty() && anchorAt(event->position().toPoint()) == link)
        MarkdownView::openLink(QUrl(link, QUrl::StrictMode));
    QWidget::mouseReleaseEvent(event);
}

MarkdownView::Line MarkdownView::classifyLine(const QString &line)
{
    using Kind = Line::Kind;
    const QString t = trimmed(line);
    auto startsWithAny = [&](std::initializer_list<const char *> prefixes) {
        for (const char *prefix : prefixes) {
            if (t.startsWith(QLatin1String(prefix)))
                return true;
        }
        return false;
    };

    if (t.isEmpty())
        return {Kind::spacer, {}, {}};
    if (t.startsWith(QLatin1String("# ")))
        return {Kind::heading1, t.mid(2), {}};
    if (t.startsWith(QLatin1String("## ")))
        return {Kind::heading2, t.mid(3), {}};
    if (t.startsWith(QLatin1String("### ")))
        return {Kind::heading3, t.mid(4), {}};
    if (startsWithAny({"- [ ]", "* [ ]"}))
        return {Kind::openTask, t.mid(startsWithAny({"- [ ] ", "* [ ] "}) ? 6 : 5), {}};
    if (startsWithAny({"- [x]", "- [X]", "* [x]", "* [X]"}))
        return {Kind::completedTask, t.mid(startsWithAny({"- [x] ", "- [X] ", "* [x] ", "* [X] "}) ? 6 : 5), {}};
    if (startsWithAny({"- ", "* "}))
        return {Kind::bullet, t.mid(2), {}};
    const qsizetype dot = t.indexOf(u'.');
    if (startsWithNumeric(t) && dot >= 0 && dot != t.size() - 1)
        return {Kind::numbered, trimmed(t.mid(dot + 1)), t.left(dot)};
    if (t == QLatin1String("---") || t == QLatin1String("***") || t == QLatin1String("___"))
        return {Kind::rule, {}, {}};
    return {Kind::paragraph, t, {}};
}

std::unique_ptr<MarkdownView::Row> MarkdownView::renderLine(const QString &line)
{
    return std::make_unique<Row>(line);
}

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
    parser.flags = MD_FLAG_NOHTML | MD_FLAG_STRIKETHROUGH | MD_FLAG_NOINDENTEDCODEBLOCKS;
    parser.enter_block = enterBlock;
    parser.leave_block = leaveBlock;
    parser.enter_span = enterSpan;
    parser.leave_span = leaveSpan;
    parser.text = textPiece;
    const bool parsed = md_parse(source.constData(), MD_SIZE(source.size()), &parser, &out) == 0;
    const QString body = parsed ? out.html : markdown.mid(lead).toHtmlEscaped();
    return QStringLiteral("<span style=\"white-space: pre-wrap\">") + markdown.left(lead).toHtmlEscaped() + body
           + QStringLiteral("</span>");
}

bool MarkdownView::isOpenableLink(const QUrl &url)
{
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto");
}

bool MarkdownView::openLink(const QUrl &url)
{
    if (!isOpenableLink(url))
        return false;
    return linkOpener()(linkToOpen(url));
}

void MarkdownView::setLinkOpener(LinkOpener opener)
{
    linkOpener() = opener ? std::move(opener) : [](const QUrl &url) { return QDesktopServices::openUrl(url); };
}
