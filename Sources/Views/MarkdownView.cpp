#include "MarkdownView.h"

#include "LinkToOpen.h"

#include "CorvelDesignKit/CorvelDesignKit.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QRegularExpression>
#include <QVBoxLayout>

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

QLabel *inlineLabel(const QString &markdown, const QFont &font, bool struckThrough = false)
{
    auto *label = new QLabel;
    label->setObjectName(QStringLiteral("markdownText"));
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    QString html = MarkdownView::formatInlineMarkdown(markdown);
    if (struckThrough)
        html = QStringLiteral("<s>") + html + QStringLiteral("</s>");
    label->setText(html);
    label->setFont(font);
    // Links are followed by our own handler, which opens only safe schemes; no selection.
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    label->setOpenExternalLinks(false);
    QObject::connect(label, &QLabel::linkActivated, label,
                     [](const QString &link) { MarkdownView::openLink(QUrl(link, QUrl::StrictMode)); });
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return label;
}

QWidget *markerRow(const QString &kind, QWidget *marker, int markerWidth, Qt::Alignment markerAlignment, QLabel *text,
                   int leading)
{
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("markdownRow.") + kind);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(leading, 0, 0, 0);
    layout->setSpacing(8);
    marker->setObjectName(QStringLiteral("markdownMarker"));
    auto *frame = new QWidget;
    frame->setFixedWidth(markerWidth);
    auto *frameLayout = new QHBoxLayout(frame);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    frameLayout->addWidget(marker, 0, markerAlignment);
    layout->addWidget(frame, 0, Qt::AlignTop);
    layout->addWidget(text, 1, Qt::AlignTop);
    return row;
}

QWidget *paddedRow(const QString &kind, QWidget *content, int top, int bottom)
{
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("markdownRow.") + kind);
    auto *layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, top, 0, bottom);
    layout->setSpacing(0);
    layout->addWidget(content);
    return row;
}

} // namespace

MarkdownView::MarkdownView(const QString &text, QWidget *parent)
    : QWidget(parent)
    , m_rows(new QVBoxLayout(this))
{
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(8);
    m_rows->setAlignment(Qt::AlignTop);
    setText(text);
}

void MarkdownView::setText(const QString &text)
{
    m_text = text;
    while (QLayoutItem *item = m_rows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const QStringList lines = text.split(u'\n');
    for (const QString &line : lines)
        m_rows->addWidget(renderLine(line));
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

QWidget *MarkdownView::renderLine(const QString &line)
{
    using Kind = Line::Kind;
    const Line parsed = classifyLine(line);
    const QFont body = corvelSystemFont(13);
    switch (parsed.kind) {
    case Kind::spacer: {
        auto *spacer = new QWidget;
        spacer->setObjectName(QStringLiteral("markdownRow.spacer"));
        spacer->setFixedHeight(8);
        return spacer;
    }
    case Kind::heading1:
        return paddedRow(QStringLiteral("heading1"), inlineLabel(parsed.text, corvelSystemFont(18, QFont::Bold)), 12,
                         4);
    case Kind::heading2:
        return paddedRow(QStringLiteral("heading2"), inlineLabel(parsed.text, corvelSystemFont(15, QFont::Bold)), 10,
                         2);
    case Kind::heading3:
        return paddedRow(QStringLiteral("heading3"), inlineLabel(parsed.text, corvelSystemFont(13, QFont::DemiBold)), 6,
                         0);
    case Kind::openTask:
        return markerRow(QStringLiteral("openTask"),
                         new CorvelSymbolView(QStringLiteral("circle"), 12, Color::corvelTextSecondary()), 16,
                         Qt::AlignHCenter | Qt::AlignTop, inlineLabel(parsed.text, body), 8);
    case Kind::completedTask:
        return markerRow(QStringLiteral("completedTask"),
                         new CorvelSymbolView(QStringLiteral("checkmark.circle.fill"), 12, Color::green()), 16,
                         Qt::AlignHCenter | Qt::AlignTop, inlineLabel(parsed.text, body, true), 8);
    case Kind::bullet: {
        auto *dot = new QLabel(QStringLiteral("\u2022"));
        dot->setTextFormat(Qt::PlainText);
        dot->setFont(corvelSystemFont(13, QFont::Bold));
        return markerRow(QStringLiteral("bullet"), dot, 16, Qt::AlignHCenter | Qt::AlignTop,
                         inlineLabel(parsed.text, body), 8);
    }
    case Kind::numbered: {
        auto *number = new QLabel(parsed.number + u'.');
        number->setTextFormat(Qt::PlainText);
        number->setFont(corvelSystemFont(13, QFont::Medium));
        corvelSetForeground(*number, Color::corvelTextSecondary());
        return markerRow(QStringLiteral("numbered"), number, 20, Qt::AlignRight | Qt::AlignTop,
                         inlineLabel(parsed.text, body), 4);
    }
    case Kind::rule: {
        return paddedRow(QStringLiteral("rule"), new CorvelDivider(1.0, 0), 8, 8);
    }
    case Kind::paragraph: break;
    }
    return paddedRow(QStringLiteral("paragraph"), inlineLabel(parsed.text, body), 0, 0);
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
