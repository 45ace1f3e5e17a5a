#pragma once

#include <QAbstractScrollArea>
#include <QFont>
#include <QPalette>
#include <QRect>
#include <QString>
#include <QUrl>

#include <array>
#include <functional>
#include <memory>
#include <vector>

class QTextDocument;
class QTimer;

// A Markdown summary drawn read-only, one row per line, in a vertical scroll view of its own.
// Only a small fixed set of block forms is recognised by their leading characters; the rest
// of a line is inline Markdown (bold, italic, code, strikethrough, links). Nothing spans
// lines. Links open only for http, https and mailto; images are never loaded (their
// alternative text shows).
//
// Every row is as tall as its text wrapped at the width it is drawn at. A row keeps its line
// and its height; only the rows near what is shown keep a laid-out text, so a long answer
// costs little more than its characters. Rows not yet measured at the current width stand in
// with an estimate; they are measured the moment they are shown and, a part at a time
// between the event loop's other work, all the others.
class MarkdownView : public QAbstractScrollArea
{
    Q_OBJECT

public:
    // What one line is, decided by its leading characters.
    struct Line
    {
        enum class Kind {
            spacer,
            heading1,
            heading2,
            heading3,
            openTask,
            completedTask,
            bullet,
            numbered,
            rule,
            paragraph
        };
        Kind kind = Kind::paragraph;
        QString text;   // the text after the marker, still inline Markdown
        QString number; // numbered items: the text before the first dot
    };

    // One row: the line it was built from. A row lives as long as its line stays the same at
    // its place in the text.
    class Row
    {
    public:
        explicit Row(const QString &source);
        ~Row();
        Row(const Row &) = delete;
        Row &operator=(const Row &) = delete;

        const QString &source() const { return m_source; }
        Line line() const { return classifyLine(m_source); }
        // The text's rich text ("" for a spacer or a rule), and the font it is drawn in.
        QString html() const;
        QFont font() const;
        // The item's marker: "•", the number and its dot, or the symbol's name.
        QString marker() const;

    private:
        friend class MarkdownView;

        QString m_source;
        Line::Kind m_kind;
        int m_height = 0;
        int m_textHeight = 0;
        int m_measuredIn = -1; // the layout m_height was measured in; any other: an estimate
        // The laid-out text, only while the row is near what is shown.
        std::unique_ptr<QTextDocument> m_text;
        int m_textLaidOutIn = -1;
    };

    explicit MarkdownView(const QString &text = QString(), QWidget *parent = nullptr);
    ~MarkdownView() override;

    QString text() const { return m_text; }
    // Keeps the rows of the lines that stay as they are (those before the first changed line
    // and after the last); builds rows only for the lines in between. What is shown stays
    // where it is, unless the view follows the end; a text that shares no line with the old
    // one opens at its top.
    void setText(const QString &text);

    // Space around the rows, inside the scroll view.
    int padding() const { return m_padding; }
    void setPadding(int padding);
    // While scrolled to the end, a growing text keeps the end in view (a streamed answer).
    bool followsEnd() const { return m_followsEnd; }
    void setFollowsEnd(bool follows) { m_followsEnd = follows; }

    int rowCount() const { return int(m_rows.size()); }
    // A row; every row is measured at the current width first.
    const Row *row(int index) const;
    // Whether every row is measured at the current width.
    bool isLaidOut() const { return m_measureCursor >= m_rows.size(); }
    // How many rows hold a laid-out text now.
    int laidOutTextCount() const { return int(m_withText.size()); }
    // Where a row, its text and its marker lie in the content (the first row's top is 0,
    // padding and scrolling left out), every row measured first.
    QRect rowRect(int index) const;
    QRect textRect(int index) const;
    QRect markerRect(int index) const;
    // The height of all rows with the spacing between them.
    int contentHeight() const;
    // Where the content's origin lies in the viewport now.
    QPoint contentOffset() const;
    // The address of the link under a point of the viewport; "" when there is none.
    QString anchorAt(const QPoint &point) const;

    static Line classifyLine(const QString &line);
    // The row for one line.
    static std::unique_ptr<Row> renderLine(const QString &line);
    // Inline Markdown as the rich text of a label: escaped text, <b>, <i>, <code>, <s> and
    // <a> for openable links only. Whitespace is kept. Text the parser rejects comes back
    // escaped and unformatted.
    static QString formatInlineMarkdown(const QString &markdown);

    // Only http, https and mailto addresses are ever opened.
    static bool isOpenableLink(const QUrl &url);
    // Opens an activated link when it is openable; returns whether it was handed on.
    static bool openLink(const QUrl &url);
    // Where activated links go (the desktop's default by default). Tests capture them.
    using LinkOpener = std::function<bool(const QUrl &)>;
    static void setLinkOpener(LinkOpener opener);

    // The content at the current width with its padding; rows not yet measured count with
    // their estimate.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool viewportEvent(QEvent *event) override;

private:
    // What stays in place while rows above it change height: a row and how far below its
    // top the view begins, or the end.
    struct Anchor
    {
        size_t row = 0;
        int offset = 0;
        bool atEnd = false;
    };

    int contentWidth() const;
    // A new layout when the width changed, also while the view is hidden.
    void syncWidth() const;
    int layoutKey() const { return m_layoutGeneration; }
    void measure(Row &row, bool keepText) const;
    int estimate(const Row &row) const;
    QTextDocument &laidOutText(Row &row) const;
    void measureAll() const;
    void continueLayout();
    void measureShown(const Anchor &kept);
    void viewportResized();
    void dropTextsAwayFrom(size_t first, size_t last) const;
    void updateTops() const;
    Anchor anchor() const;
    void restore(const Anchor &anchor);
    void updateScrollRange();
    void relayout(const Anchor &kept, bool repaint = true);
    int rowIndexAt(int y) const;
    int topOf(size_t index) const;

    QString m_text;
    std::vector<std::unique_ptr<Row>> m_rows;
    mutable std::vector<int> m_tops;
    mutable int m_contentHeight = 0;
    mutable bool m_topsStale = false;
    mutable size_t m_measureCursor = 0; // rows before it are measured in the current layout
    mutable std::vector<Row *> m_withText;
    mutable std::unique_ptr<QTextDocument> m_scratch;
    struct KindMetrics
    {
        int lineSpacing = 0;
        int averageCharWidth = 0;
    };
    mutable std::array<KindMetrics, 10> m_metrics;
    mutable int m_metricsIn = -1;
    mutable int m_layoutGeneration = 0; // a new one for every width and font
    mutable int m_laidOutWidth = -1;
    int m_padding = 0;
    bool m_followsEnd = false;
    bool m_measuringShown = false;
    QString m_pressedAnchor;
    QTimer *m_continuation;
};
