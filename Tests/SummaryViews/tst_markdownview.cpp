#include "MarkdownView.h"
#include "TestEnvironment.h"

#include "CorvelDesignKit/CorvelApplicationStyle.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QtTest>

using Kind = MarkdownView::Line::Kind;

namespace {

// The view as the summary pane holds it: padded, over the window colour, at one width, as
// tall as its rows.
QImage drawn(const QString &text, int width)
{
    QWidget host;
    host.setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(&host);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *view = new MarkdownView(text);
    view->setPadding(16);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(view);
    host.resize(width, 100);
    layout->activate();
    view->row(0);
    host.resize(width, view->contentHeight() + 2 * 16);
    layout->activate();
    return host.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

QString referenceFolder()
{
    return qEnvironmentVariable("CORVEL_TEST_DATA") + QStringLiteral("/markdown");
}

} // namespace

// Records every resource (image, style sheet) the text asks for.
class RecordingDocument : public QTextDocument
{
public:
    QList<QUrl> requests;

protected:
    QVariant loadResource(int type, const QUrl &name) override
    {
        requests.append(name);
        return QTextDocument::loadResource(type, name);
    }
};
Q_DECLARE_METATYPE(Kind)

// The first point of the first row that lies on a link, or (-1, -1).
QPoint firstLinkPoint(const MarkdownView &view)
{
    const QRect text = view.textRect(0);
    for (int x = text.left(); x < text.right(); ++x)
        for (int y = text.top(); y < text.bottom(); ++y)
            if (!view.anchorAt(QPoint(x, y)).isEmpty())
                return QPoint(x, y);
    return QPoint(-1, -1);
}

// Activated links go to `opened` instead of the desktop.
void captureOpenedLinks(QList<QUrl> &opened)
{
    MarkdownView::setLinkOpener([&opened](const QUrl &url) {
        opened.append(url);
        return true;
    });
}

class TestMarkdownView : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Drawn as the program draws: its fonts, palette and style.
    void initTestCase() { CorvelDesignKit::applyApplicationStyle(*qApp); }
    void cleanup() { MarkdownView::setLinkOpener({}); }

    void classifiesLines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("number");

        QTest::newRow("empty") << "" << Kind::spacer << "" << "";
        QTest::newRow("blanks only") << " \t " << Kind::spacer << "" << "";
        QTest::newRow("heading 1") << "# Title" << Kind::heading1 << "Title" << "";
        QTest::newRow("heading 2") << "## Decisions" << Kind::heading2 << "Decisions" << "";
        QTest::newRow("heading 3") << "### Detail" << Kind::heading3 << "Detail" << "";
        QTest::newRow("four hashes") << "#### Deep" << Kind::paragraph << "#### Deep" << "";
        QTest::newRow("hash glued to text") << "#Tag" << Kind::paragraph << "#Tag" << "";
        QTest::newRow("heading marker alone") << "# " << Kind::paragraph << "#" << "";
        QTest::newRow("open task") << "- [ ] Send notes" << Kind::openTask << "Send notes" << "";
        QTest::newRow("open task star") << "* [ ] Call" << Kind::openTask << "Call" << "";
        QTest::newRow("open task alone") << "- [ ]" << Kind::openTask << "" << "";
        QTest::newRow("open task trailing space") << "- [ ] " << Kind::openTask << "" << "";
        QTest::newRow("open task glued") << "- [ ]Word" << Kind::openTask << "Word" << "";
        QTest::newRow("done lower") << "- [x] Booked" << Kind::completedTask << "Booked" << "";
        QTest::newRow("done upper glued") << "* [X]Booked" << Kind::completedTask << "Booked" << "";
        QTest::newRow("bullet") << "- Point" << Kind::bullet << "Point" << "";
        QTest::newRow("indented bullet") << "    * Point" << Kind::bullet << "Point" << "";
        QTest::newRow("bullet marker alone") << "- " << Kind::paragraph << "-" << "";
        QTest::newRow("bold is no bullet") << "**Bold** start" << Kind::paragraph << "**Bold** start" << "";
        QTest::newRow("spaced hyphens") << "- - -" << Kind::bullet << "- -" << "";
        QTest::newRow("numbered") << "1. Word" << Kind::numbered << "Word" << "1";
        QTest::newRow("numbered trims") << "12.   Word  " << Kind::numbered << "Word" << "12";
        QTest::newRow("digit and dot only") << "1." << Kind::paragraph << "1." << "";
        QTest::newRow("parenthesis") << "1) Word" << Kind::paragraph << "1) Word" << "";
        QTest::newRow("date") << "05.03.2025 Kickoff" << Kind::numbered << "03.2025 Kickoff" << "05";
        QTest::newRow("vulgar fraction") << QString::fromUtf8("½. half") << Kind::numbered << "half"
                                         << QString::fromUtf8("½");
        QTest::newRow("text before dot") << "3 items. Done" << Kind::numbered << "Done" << "3 items";
        QTest::newRow("rule hyphens") << "---" << Kind::rule << "" << "";
        QTest::newRow("rule stars") << "***" << Kind::rule << "" << "";
        QTest::newRow("rule underscores") << "___" << Kind::rule << "" << "";
        QTest::newRow("four hyphens") << "----" << Kind::paragraph << "----" << "";
        QTest::newRow("stars then text") << "*** Note" << Kind::paragraph << "*** Note" << "";
        QTest::newRow("quote") << "> quoted" << Kind::paragraph << "> quoted" << "";
        QTest::newRow("no-break space trimmed") << QString::fromUtf8("\u00A0- Point") << Kind::bullet << "Point" << "";
        QTest::newRow("carriage return kept") << "Line\r" << Kind::paragraph << "Line\r" << "";
    }

    void classifiesLines()
    {
        QFETCH(QString, line);
        QFETCH(Kind, kind);
        QFETCH(QString, text);
        QFETCH(QString, number);
        const MarkdownView::Line parsed = MarkdownView::classifyLine(line);
        QCOMPARE(parsed.kind, kind);
        QCOMPARE(parsed.text, text);
        QCOMPARE(parsed.number, number);
    }

    void formatsInline_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("absent");

        QTest::newRow("bold") << "a **b** c" << QStringList{"a <b>b</b> c"} << QStringList{"**"};
        QTest::newRow("italic") << "*it* and _it_" << QStringList{"<i>it</i> and <i>it</i>"} << QStringList{};
        QTest::newRow("code") << "run `make -j`" << QStringList{"<code>make -j</code>"} << QStringList{"`"};
        QTest::newRow("strikethrough") << "~~old~~" << QStringList{"<s>old</s>"} << QStringList{"~"};
        QTest::newRow("https link") << "[site](https://example.org/a?b=1&c=2)"
                                    << QStringList{"<a href=\"https://example.org/a?b=1&amp;c=2\">site</a>"}
                                    << QStringList{};
        QTest::newRow("mailto link") << "[mail](mailto:a@example.org)"
                                     << QStringList{"<a href=\"mailto:a@example.org\">mail</a>"} << QStringList{};
        QTest::newRow("javascript link") << "[click](javascript:alert(1))" << QStringList{"click"}
                                         << QStringList{"<a", "javascript"};
        QTest::newRow("file link") << "[passwd](file:///etc/passwd)" << QStringList{"passwd"}
                                   << QStringList{"<a", "file:"};
        QTest::newRow("image") << "![chart](file:///tmp/chart.png) and ![x](https://example.org/t.png)"
                               << QStringList{"chart and x"} << QStringList{"<img", "file:", "example.org"};
        QTest::newRow("raw html is text") << "<b>x</b><img src=a>" << QStringList{"&lt;b&gt;x&lt;/b&gt;&lt;img src=a&gt;"}
                                          << QStringList{"<b>", "<img"};
        QTest::newRow("quote marker literal") << "> said" << QStringList{"&gt; said"} << QStringList{};
        QTest::newRow("list marker literal") << "+ plus" << QStringList{"+ plus"} << QStringList{};
        QTest::newRow("ordered marker literal") << "1) first" << QStringList{"1) first"} << QStringList{};
        QTest::newRow("fence literal") << "```code" << QStringList{"```code"} << QStringList{"<code>"};
        QTest::newRow("heading marker literal") << "## not" << QStringList{"## not"} << QStringList{};
        QTest::newRow("hyphens literal") << "- -" << QStringList{"- -"} << QStringList{};
        QTest::newRow("date line") << "**Date:** 05.03.2025 14:07" << QStringList{"<b>Date:</b> 05.03.2025 14:07"}
                                   << QStringList{};
        QTest::newRow("leading blanks kept") << "    four" << QStringList{"    four"} << QStringList{"<code>"};
        QTest::newRow("unclosed emphasis verbatim") << "**open" << QStringList{"**open"} << QStringList{"<b>"};
        QTest::newRow("entity") << "AT&amp;T &copy;" << QStringList{"AT&amp;T &copy;"} << QStringList{};
        QTest::newRow("reference-shaped label") << "[Owner]: Anna" << QStringList{"[Owner]: Anna"} << QStringList{};
        QTest::newRow("reference-shaped url") << "[1]: https://example.com"
                                              << QStringList{"[1]: https://example.com"} << QStringList{"<a"};
        QTest::newRow("reference-shaped, escaped bracket") << "[a\\]b]: c" << QStringList{"]b]: c"} << QStringList{};
        QTest::newRow("link at line start stays a link") << "[site](https://example.org): more"
                                                         << QStringList{"<a href=\"https://example.org\">site</a>: more"}
                                                         << QStringList{};
    }

    // Every line shaped like a link reference shows whole, in paragraphs and list items.
    void referenceShapedLinesAreShown()
    {
        MarkdownView view;
        const QStringList lines{QStringLiteral("[Owner]: Anna"), QStringLiteral("- [Deadline]: Friday"),
                                QStringLiteral("1. [Owner]: Anna"), QStringLiteral("[1]: https://example.com"),
                                QStringLiteral("  [Owner]: **Anna**  ")};
        view.setText(lines.join(u'\n'));
        QStringList shown;
        for (int i = 0; i < view.rowCount(); ++i) {
            QTextDocument document;
            document.setHtml(view.row(i)->html());
            shown << document.toPlainText();
        }
        QCOMPARE(shown, (QStringList{QStringLiteral("[Owner]: Anna"), QStringLiteral("[Deadline]: Friday"),
                                     QStringLiteral("[Owner]: Anna"), QStringLiteral("[1]: https://example.com"),
                                     QStringLiteral("[Owner]: Anna")}));
    }

    void formatsInline()
    {
        QFETCH(QString, markdown);
        QFETCH(QStringList, present);
        QFETCH(QStringList, absent);
        const QString html = MarkdownView::formatInlineMarkdown(markdown);
        for (const QString &part : present)
            QVERIFY2(html.contains(part), qPrintable(html));
        for (const QString &part : absent)
            QVERIFY2(!html.contains(part), qPrintable(html));
    }

    void opensOnlySafeLinks_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("opened");
        QTest::newRow("http") << "http://example.org" << true;
        QTest::newRow("https") << "https://example.org/x" << true;
        QTest::newRow("mailto") << "mailto:someone@example.org" << true;
        QTest::newRow("upper-case scheme") << "HTTPS://example.org" << true;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("relative") << "notes.md" << false;
        QTest::newRow("data") << "data:text/html,hi" << false;
    }

    // Clicked as a person clicks: pressed and let go over the link's text.
    void opensOnlySafeLinks()
    {
        QFETCH(QString, link);
        QFETCH(bool, opened);
        QList<QUrl> seen;
        captureOpenedLinks(seen);
        MarkdownView view(QStringLiteral("see [here](%1) now").arg(link));
        view.resize(400, view.sizeHint().height());
        view.show();
        // Where "here" lies: the same place in every row of the table, found on a safe link.
        MarkdownView probe(QStringLiteral("see [here](https://example.org) now"));
        probe.resize(view.size());
        probe.show();
        const QRect text = probe.textRect(0);
        const QPoint onLink = firstLinkPoint(probe);
        QVERIFY(onLink.x() >= 0);
        QCOMPARE(view.anchorAt(onLink).isEmpty(), !opened);

        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, onLink);
        QCOMPARE(seen.size(), opened ? 1 : 0);
        if (opened)
            QCOMPARE(seen.first(), QUrl(link));
        // Pressed on the link and let go beside it opens nothing, as with a label.
        QTest::mousePress(view.viewport(), Qt::LeftButton, {}, onLink);
        QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, QPoint(text.right() - 1, onLink.y()));
        QCOMPARE(seen.size(), opened ? 1 : 0);
        // The handler itself refuses the same addresses.
        QCOMPARE(MarkdownView::openLink(QUrl(link, QUrl::StrictMode)), opened);
    }

    // A mailto link of a summary (a server wrote it) reaches the mail program with its
    // address, subject and body only, encoded as written: other fields, attach above all,
    // are dropped. Clicked as a person would.
    void mailtoLinksKeepAddressSubjectAndBodyOnly_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("handedOn");
        const QString to = QStringLiteral("mailto:team@example.org");
        QTest::newRow("address alone") << to << to;
        QTest::newRow("attach") << to + "?attach=/home/me/.ssh/id_rsa" << to;
        QTest::newRow("subject and body around attach")
            << to + "?subject=Follow%20up&attach=%2Fhome%2Fme%2Fnotes.db&body=Line%20one%0D%0ALine%20two"
            << to + "?subject=Follow%20up&body=Line%20one%0D%0ALine%20two";
        QTest::newRow("names in any case") << to + "?SUBJECT=Hi&Attach=x&Body=Yes" << to + "?SUBJECT=Hi&Body=Yes";
        QTest::newRow("an encoded name") << to + "?%61ttach=/etc/passwd&subject=x" << to + "?subject=x";
        QTest::newRow("encoded ampersand and percent stay in the subject")
            << to + "?subject=Q%26A%3Dattach%25&cc=boss@example.org" << to + "?subject=Q%26A%3Dattach%25";
        QTest::newRow("recipients and copies") << to + "?to=other@example.org&cc=a@example.org&bcc=b@example.org"
                                               << to;
        QTest::newRow("non-ASCII body") << to + "?body=Gr%C3%BC%C3%9Fe" << to + "?body=Gr%C3%BC%C3%9Fe";
        QTest::newRow("fragment") << to + "?subject=x#attach=y" << to + "?subject=x";
        QTest::newRow("https is left as it is") << "https://example.org/page?attach=x#top"
                                                << "https://example.org/page?attach=x#top";
    }

    void mailtoLinksKeepAddressSubjectAndBodyOnly()
    {
        QFETCH(QString, link);
        QFETCH(QString, handedOn);
        QList<QUrl> opened;
        captureOpenedLinks(opened);
        MarkdownView view(QStringLiteral("write [to us](") + link + QStringLiteral(") today"));
        view.resize(400, view.sizeHint().height());
        view.show();
        // The address the row's link holds, clicked as a person clicks.
        const QPoint onLink = firstLinkPoint(view);
        QVERIFY(onLink.x() >= 0);
        QCOMPARE(view.anchorAt(onLink), link);
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, onLink);
        QCOMPARE(opened.size(), 1);
        QCOMPARE(QString::fromUtf8(opened.first().toEncoded()), handedOn);
    }

    void rowsFollowLines()
    {
        const QString text = QStringLiteral("# Title\n\n\n- [x] Done\n2. Second\n---\nPlain *text*");
        MarkdownView view(text);
        view.resize(400, view.sizeHint().height());
        const QList<Kind> expected{Kind::heading1, Kind::spacer, Kind::spacer, Kind::completedTask,
                                   Kind::numbered,  Kind::rule,   Kind::paragraph};
        QList<Kind> kinds;
        for (int i = 0; i < view.rowCount(); ++i)
            kinds.append(view.row(i)->line().kind);
        QCOMPARE(kinds, expected);
        // 8 between rows; a spacer is 8 high.
        for (int i = 1; i < view.rowCount(); ++i)
            QCOMPARE(view.rowRect(i).top(), view.rowRect(i - 1).bottom() + 1 + 8);
        QCOMPARE(view.rowRect(1).height(), 8);
        const QRect lastRow = view.rowRect(view.rowCount() - 1);
        QCOMPARE(view.sizeHint().height(), lastRow.bottom() + 1);

        const MarkdownView::Row *heading = view.row(0);
        QCOMPARE(heading->font().pixelSize(), 18);
        QVERIFY(heading->font().bold());
        QCOMPARE(view.textRect(0).top(), 12);
        QCOMPARE(view.rowRect(0).bottom() - view.textRect(0).bottom(), 4);

        QVERIFY(view.row(3)->html().startsWith(QStringLiteral("<s>")));
        QCOMPARE(view.row(3)->marker(), QStringLiteral("checkmark.circle.fill"));

        QCOMPARE(view.row(4)->marker(), QStringLiteral("2."));
        // The number is right-aligned in its 20-pt column after a leading 4.
        QCOMPARE(view.markerRect(4).right() + 1, 4 + 20);
        QCOMPARE(view.textRect(4).left(), 4 + 20 + 8);
        QCOMPARE(view.markerRect(5), QRect(0, view.rowRect(5).top() + 8, 400, 1));

        view.setText(QStringLiteral("one"));
        QCOMPARE(view.rowCount(), 1);
        QCOMPARE(view.row(0)->line().kind, Kind::paragraph);
    }

    // A stream that only grows its last line, or adds lines, keeps the rows of the lines it
    // finished: the same row objects, untouched; a line changed elsewhere replaces only its
    // own row.
    void keepsTheRowsOfUnchangedLines_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<QList<int>>("keptAt"); // for each row after: the row before it was, or -1
        const QString head = QStringLiteral("## Summary\n- Plan **approved**\n- [ ] Send notes\n");
        QTest::newRow("last line grows") << head + "Budget" << head + "Budget is" << QList<int>{0, 1, 2, -1};
        QTest::newRow("line finished, next begun") << head + "Budget" << head + "Budget is set\n1. "
                                                   << QList<int>{0, 1, 2, -1, -1};
        QTest::newRow("empty line streamed") << head + "Budget" << head + "Budget\n" << QList<int>{0, 1, 2, 3, -1};
        QTest::newRow("middle line edited") << head + "Budget" << QStringLiteral("## Summary\n- Plan *approved*\n- [ ] Send notes\nBudget")
                                            << QList<int>{0, -1, 2, 3};
        QTest::newRow("line inserted") << head + "Budget" << QStringLiteral("## Summary\n---\n- Plan **approved**\n- [ ] Send notes\nBudget")
                                       << QList<int>{0, -1, 1, 2, 3};
        QTest::newRow("line removed") << head + "Budget" << QStringLiteral("## Summary\n- [ ] Send notes\nBudget")
                                      << QList<int>{0, 2, 3};
        QTest::newRow("same text") << head + "Budget" << head + "Budget" << QList<int>{0, 1, 2, 3};
    }

    void keepsTheRowsOfUnchangedLines()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(QList<int>, keptAt);
        MarkdownView view(before);
        view.resize(400, view.sizeHint().height());
        view.show();
        QList<const MarkdownView::Row *> rows;
        for (int i = 0; i < view.rowCount(); ++i)
            rows.append(view.row(i));

        view.setText(after);
        QCOMPARE(view.text(), after);
        const QStringList lines = after.split(u'\n');
        QCOMPARE(view.rowCount(), lines.size());
        QCOMPARE(view.rowCount(), keptAt.size());
        for (int i = 0; i < view.rowCount(); ++i) {
            QCOMPARE(view.row(i)->source(), lines.at(i));
            if (keptAt.at(i) >= 0)
                QVERIFY2(view.row(i) == rows.at(keptAt.at(i)), qPrintable(QStringLiteral("row %1 rebuilt").arg(i)));
            else
                QVERIFY2(!rows.contains(view.row(i)), qPrintable(QStringLiteral("row %1 kept").arg(i)));
        }
        // Laid out as a fresh view of the same text would be.
        MarkdownView fresh(after);
        fresh.resize(view.size());
        fresh.show();
        QVERIFY(view.row(0) && fresh.row(0));
        QCOMPARE(view.contentHeight(), fresh.contentHeight());
        for (int i = 0; i < view.rowCount(); ++i) {
            QCOMPARE(view.rowRect(i), fresh.rowRect(i));
            QCOMPARE(view.textRect(i), fresh.textRect(i));
        }
    }

    // The rectangles the view lays out, checked against what a word-wrapped label of each
    // row's text needs at the width the row is drawn at: every row as tall as its text there
    // plus its padding, 8 between rows, each marker's top at its text's top, and the last line
    // inside the view once scrolled to the end. The same view is narrowed and widened again
    // (pane widths from the window's smallest to a maximised 1920 x 1080); at every width it
    // is laid out as a fresh view of that width is.
    void rowsAreAsTallAsTheirTextAtTheirWidth_data()
    {
        QTest::addColumn<QString>("text");
        const QString eighty = QStringLiteral("Anna presents the plan for the quarter and the budget for the new office ok");
        QStringList words;
        for (int i = 0; i < 300; ++i)
            words << QStringList{"budget", "review", "team", "plan", "release", "notes"}.at(i % 6);
        const QString words120 = words.mid(0, 120).join(u' ');
        const QString words300 = words.join(u' ');
        QTest::newRow("one-line items of every kind")
            << QStringLiteral("# Title\n## Section\n### Detail\n- Bullet\n- [ ] Open\n- [x] Done\n1. One\n12. Twelve\n"
                              "Paragraph.\n---\n\n**Date:** 05.03.2025 14:07");
        QTest::newRow("items of 80 characters")
            << QStringLiteral("- %1\n* [ ] %1\n- [X] %1\n3. %1\n%1").arg(eighty);
        QTest::newRow("headings that wrap")
            << QStringLiteral("# Weekly *sync* on `api` with %1\n## Decisions about %1\n### Detail and **more** of %1\n%1")
                   .arg(eighty);
        QTest::newRow("120-word paragraph") << QStringLiteral("## Notes\n") + words120 + QStringLiteral("\n- after it");
        QTest::newRow("300-word paragraph ending in a link")
            << QStringLiteral("Intro\n") + words300 + QStringLiteral(" [the notes](https://example.org/notes)");
        QTest::newRow("spacers and rules") << QStringLiteral("\n\nAfter two gaps\n\n---\n***\n\n- last");
    }

    void rowsAreAsTallAsTheirTextAtTheirWidth()
    {
        QFETCH(QString, text);
        constexpr int padding = 16;
        const auto shownAt = [&](MarkdownView &view, int width) {
            view.setPadding(padding);
            view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            view.resize(width, 300);
            view.show();
            QVERIFY(QTest::qWaitForWindowExposed(&view));
        };
        MarkdownView view(text);
        const QList<int> widths{1888, 1100, 760, 420, 340, 280, 340, 420, 760, 1100, 1888};
        for (int width : widths) {
            shownAt(view, width);
            const QString at = QStringLiteral("at %1: ").arg(width);
            const int contentWidth = view.viewport()->width() - 2 * padding;
            for (int i = 0; i < view.rowCount(); ++i) {
                const MarkdownView::Row *row = view.row(i);
                const QRect rowRect = view.rowRect(i);
                const QString where = at + QStringLiteral("row %1 \"%2\"").arg(i).arg(row->source().left(30));
                QCOMPARE(rowRect.width(), contentWidth);
                if (i > 0)
                    QVERIFY2(rowRect.top() == view.rowRect(i - 1).bottom() + 1 + 8, qPrintable(where));
                const Kind kind = row->line().kind;
                if (kind == Kind::spacer) {
                    QVERIFY2(rowRect.height() == 8, qPrintable(where));
                    continue;
                }
                if (kind == Kind::rule) {
                    QVERIFY2(rowRect.height() == 8 + 1 + 8, qPrintable(where));
                    QCOMPARE(view.markerRect(i), QRect(0, rowRect.top() + 8, contentWidth, 1));
                    continue;
                }
                // What a label of the text wants at that width.
                const QRect textRect = view.textRect(i);
                QLabel label;
                label.setFont(row->font());
                label.setTextFormat(Qt::RichText);
                label.setWordWrap(true);
                label.setText(row->html());
                const int wanted = label.heightForWidth(textRect.width());
                QVERIFY2(textRect.height() == wanted,
                         qPrintable(where + QStringLiteral(": text %1 high, wants %2").arg(textRect.height()).arg(wanted)));
                QCOMPARE(textRect.right(), contentWidth - 1);
                int top = 0;
                int bottom = 0;
                int left = 0;
                switch (kind) {
                case Kind::heading1: top = 12; bottom = 4; break;
                case Kind::heading2: top = 10; bottom = 2; break;
                case Kind::heading3: top = 6; break;
                case Kind::numbered: left = 4 + 20 + 8; break;
                case Kind::bullet:
                case Kind::openTask:
                case Kind::completedTask: left = 8 + 16 + 8; break;
                default: break;
                }
                QVERIFY2(textRect.top() == rowRect.top() + top, qPrintable(where));
                QVERIFY2(rowRect.height() == top + wanted + bottom, qPrintable(where));
                QCOMPARE(textRect.left(), left);
                if (left > 0) {
                    const QRect marker = view.markerRect(i);
                    QVERIFY2(marker.top() == textRect.top(),
                             qPrintable(where + QStringLiteral(": marker at %1, text at %2").arg(marker.top()).arg(textRect.top())));
                    QVERIFY2(marker.height() <= rowRect.height(), qPrintable(where));
                    if (kind == Kind::numbered)
                        QCOMPARE(marker.right() + 1, 4 + 20);
                    else
                        QVERIFY2(qAbs((marker.left() - 8) - (8 + 16 - marker.right() - 1)) <= 1, qPrintable(where)); // centred in 16
                }
            }
            // Scrolled to the end as a person does, the last line is inside the viewport, above
            // the padding; with more than a viewport of rows, right above it.
            QTest::keyClick(&view, Qt::Key_End);
            const QRect last = view.rowRect(view.rowCount() - 1).translated(view.contentOffset());
            const int viewportHeight = view.viewport()->height();
            const bool scrolls = view.contentHeight() + 2 * padding > viewportHeight;
            QVERIFY2(scrolls ? last.bottom() + 1 + padding == viewportHeight : last.bottom() + 1 + padding <= viewportHeight,
                     qPrintable(at + QStringLiteral("last row at %1..%2 of %3").arg(last.top()).arg(last.bottom()).arg(viewportHeight)));
            QCOMPARE(view.verticalScrollBar()->maximum(), qMax(0, view.contentHeight() + 2 * padding - view.viewport()->height()));

            MarkdownView fresh(text);
            shownAt(fresh, width);
            QVERIFY(fresh.row(0));
            QCOMPARE(view.contentHeight(), fresh.contentHeight());
            QTest::keyClick(&view, Qt::Key_Home);
            QCOMPARE(view.verticalScrollBar()->value(), 0);
        }
    }

    // Scrolled down, a text that grows or changes below keeps what is shown in place; a text
    // that shares no line with it (another meeting's summary) opens at its top.
    void keepsWhatIsShownUnlessTheTextIsAnother()
    {
        QString text;
        for (int i = 0; i < 100; ++i)
            text += QStringLiteral("- Point %1\n").arg(i);
        MarkdownView view(text);
        view.resize(400, 300);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QScrollBar *bar = view.verticalScrollBar();
        bar->setValue(bar->maximum() / 2);
        const int middle = bar->value();
        QVERIFY(middle > 0);
        view.setText(text + QStringLiteral("- One more"));
        QCOMPARE(bar->value(), middle);
        view.setText(QStringLiteral("# Another meeting\n") + text.replace(QStringLiteral("Point"), QStringLiteral("Item")));
        QCOMPARE(bar->value(), 0);
    }

    // A text streamed in pieces, whichever way it was cut, is drawn as the same text shown at
    // once: at its top, and scrolled to its end.
    void streamedLooksAsShownAtOnce_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("cut");
        QString summary = QStringLiteral("# Weekly *sync*\n**Date:** 05.03.2025 14:07\n\n## Decisions\n");
        for (int i = 0; i < 40; ++i)
            summary += QStringLiteral("- Point %1 with **bold** text that is long enough to wrap in the column\n"
                                      "- [ ] Task %1\n%1. Numbered\n\n")
                           .arg(i);
        summary += QStringLiteral("---\nThe end, with [a link](https://example.org).");
        for (const char *cut : {"characters", "words", "lines", "halves"})
            QTest::addRow("%s", cut) << summary << QString::fromLatin1(cut);
    }

    void streamedLooksAsShownAtOnce()
    {
        QFETCH(QString, text);
        QFETCH(QString, cut);
        QStringList pieces;
        if (cut == QLatin1String("characters")) {
            for (qsizetype i = 0; i < text.size(); i += 7)
                pieces << text.mid(i, 7);
        } else if (cut == QLatin1String("words")) {
            qsizetype from = 0;
            for (qsizetype i = 0; i < text.size(); ++i)
                if (text.at(i) == u' ' || i == text.size() - 1) {
                    pieces << text.mid(from, i + 1 - from);
                    from = i + 1;
                }
        } else if (cut == QLatin1String("lines")) {
            for (const QString &line : text.split(u'\n'))
                pieces << line + u'\n';
            pieces.last().chop(1);
        } else {
            pieces << text.left(text.size() / 2) << text.mid(text.size() / 2);
        }
        QCOMPARE(pieces.join(QString()), text);
        const auto shown = [](MarkdownView &view) {
            view.setPadding(16);
            view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            view.resize(420, 300);
            view.show();
            QVERIFY(QTest::qWaitForWindowExposed(&view));
        };
        MarkdownView streamed;
        streamed.setFollowsEnd(true);
        shown(streamed);
        QString sent;
        for (const QString &piece : pieces) {
            sent += piece;
            streamed.setText(sent);
            QCoreApplication::processEvents();
        }
        MarkdownView atOnce(text);
        shown(atOnce);
        QTRY_VERIFY(streamed.isLaidOut() && atOnce.isLaidOut());
        for (Qt::Key key : {Qt::Key_Home, Qt::Key_End}) {
            QTest::keyClick(&streamed, key);
            QTest::keyClick(&atOnce, key);
            QCOMPARE(streamed.verticalScrollBar()->value(), atOnce.verticalScrollBar()->value());
            const QImage a = streamed.viewport()->grab().toImage();
            const QImage b = atOnce.viewport()->grab().toImage();
            QVERIFY2(a == b, key == Qt::Key_Home ? "at the top" : "at the end");
        }
    }

    // A long text is laid out a part at a time; once done, it is laid out as if in one go,
    // and a piece that extends it afterwards touches only its last row.
    void longTextFollowsInParts()
    {
        QStringList lines;
        for (int i = 0; i < 3000; ++i)
            lines << QStringLiteral("- Point %1 with **bold** text").arg(i) << QString() << QStringLiteral("## Part %1").arg(i);
        const QString text = lines.join(u'\n');
        MarkdownView view;
        view.resize(500, 300);
        view.show();
        view.setText(text);
        QTRY_VERIFY(view.isLaidOut());
        const int shown = view.contentHeight();
        MarkdownView whole(text);
        whole.resize(view.size());
        whole.show();
        QVERIFY(whole.row(whole.rowCount() - 1));
        QCOMPARE(shown, whole.contentHeight());
        QCOMPARE(view.rowRect(view.rowCount() - 1), whole.rowRect(whole.rowCount() - 1));

        const MarkdownView::Row *first = view.row(0);
        view.setText(text + QStringLiteral(" more"));
        QVERIFY(view.isLaidOut());
        QCOMPARE(view.row(0), first);
    }

    // Summaries drawn as the pane draws them, pixel for pixel as the pictures in Tests/Data
    // taken of the same summaries when every row was a label of its own. With
    // CORVEL_WRITE_MARKDOWN_REFERENCE set, the pictures are taken anew instead.
    void looksAsBefore_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("width");
        QTest::newRow("headings") << QStringLiteral("# Weekly *sync* on `api`\n## Decisions\n### Detail and **more**\n"
                                                    "Plain paragraph with **bold**, *italic*, `code`, ~~old~~ and a "
                                                    "[link](https://example.org) to follow.\n#### Not a heading")
                                  << 420;
        QTest::newRow("tasks") << QStringLiteral("## Action Items\n- [ ] Send the notes to **Anna**\n- [x] Book the "
                                                 "room for Friday, the big one on the second floor\n* [X]Glued\n- [ ]")
                               << 360;
        QTest::newRow("lists") << QStringLiteral("- First point with *emphasis*\n    * Indented bullet\n1. One\n"
                                                 "12. Twelve, long enough to wrap onto a second line in the column\n"
                                                 "05.03.2025 Kickoff\n- - -")
                               << 340;
        QTest::newRow("rules and gaps") << QStringLiteral("**Date:** 05.03.2025 14:07\n\n---\n\n\nAfter two gaps\n***\n"
                                                          "___\n----\n> quoted [mail](mailto:a@example.org)")
                                        << 400;
    }

    void looksAsBefore()
    {
        QFETCH(QString, text);
        QFETCH(int, width);
        const QImage image = drawn(text, width);
        const QString reference = referenceFolder() + u'/' + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-')
                                  + QStringLiteral(".png");
        if (qEnvironmentVariableIsSet("CORVEL_WRITE_MARKDOWN_REFERENCE")) {
            QVERIFY(QDir().mkpath(referenceFolder()));
            QVERIFY(image.save(reference));
            return;
        }
        const QImage expected = QImage(reference).convertToFormat(QImage::Format_RGB32);
        QVERIFY2(!expected.isNull(), qPrintable(reference));
        int differing = 0;
        if (image.size() == expected.size()) {
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    differing += image.pixel(x, y) != expected.pixel(x, y);
        }
        if (image.size() != expected.size() || differing > 0)
            image.save(QDir::temp().filePath(QStringLiteral("markdown-%1.png").arg(QTest::currentDataTag())));
        QCOMPARE(image.size(), expected.size());
        QCOMPARE(differing, 0);
    }

    void imageReferenceLoadsNothing()
    {
        // The row's rich text, laid out and drawn the way a label does, asks for no resource.
        MarkdownView view(QStringLiteral("![logo](file:///etc/hostname) ![remote](https://example.org/p.png)"));
        view.resize(400, view.sizeHint().height());
        QVERIFY(view.row(0)->html().contains(QStringLiteral("logo")));
        view.grab();
        RecordingDocument document;
        document.setHtml(view.row(0)->html());
        QImage canvas(400, 100, QImage::Format_ARGB32);
        QPainter painter(&canvas);
        document.drawContents(&painter);
        QCOMPARE(document.requests, QList<QUrl>());
    }
};

CORVEL_TEST_WIDGETS_MAIN(TestMarkdownView)
#include "tst_markdownview.moc"
