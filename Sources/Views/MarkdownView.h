#pragma once

#include <QFont>
#include <QPalette>
#include <QRect>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QTextDocument;
class QTimer;

// A Markdown summary drawn read-only, one row per line. Only a small fixed set of block
// forms is recognised by their leading characters; the rest of a line is inline Markdown
// (bold, italic, code, strikethrough, links). Nothing spans lines. Links open only for
// http, https and mailto; images are never loaded (their alternative text shows).
//
// The view paints its rows itself: each row keeps its line and its laid-out text, so a new
// text costs only the rows whose lines changed, and painting costs only the rows shown.
class MarkdownView : public QWidget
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

    // One row: the line it was built from and how it is drawn. A row lives as long as its
    // line stays the same at its place in the text.
    class Row
    {
    public:
        explicit Row(const QString &source);
        ~Row();
        Row(const Row &) = delete;
        Row &operator=(const Row &) = delete;

        const QString &source() const { return m_source; }
        const Line &line() const { return m_line; }
        // The text's rich text, once the row is laid out ("" for a spacer or a rule), and the
        // font it is drawn in.
        QString html() const { return m_html; }
        QFont font() const { return m_font; }
        // The item's marker: "•", the number and its dot, or the symbol's name.
        QString marker() const { return m_marker; }

    private:
        friend class MarkdownView;
        // Sizes the row as a label of the text would want to be, at no particular width.
        void layout(const QFont &viewFont);
        void buildText();
        void paint(QPainter &painter, int width, const QPalette &palette, QPalette::ColorRole foreground,
                   const QFont &viewFont);
        QString anchorAt(QPoint point, int width);

        QString m_source;
        Line m_line;
        QString m_html;
        QFont m_font;
        QString m_marker;
        std::unique_ptr<QTextDocument> m_text;
        QFont m_appliedFont; // the text's font as last resolved against the view's
        bool m_laidOut = false;
        int m_top = 0;
        int m_height = 0;
        int m_hintWidth = 0;
        int m_textWidth = -1; // the width the text is wrapped at now
        QRect m_textRect;     // within the row; its width is the view's less its left edge
        QRect m_markerRect;
    };

    explicit MarkdownView(const QString &text = QString(), QWidget *parent = nullptr);
    ~MarkdownView() override;

    QString text() const { return m_text; }
    // Keeps the rows of the lines that stay as they are (those before the first changed line
    // and after the last); builds rows only for the lines in between.
    void setText(const QString &text);

    int rowCount() const { return int(m_rows.size()); }
    // A row, sized and placed (the rows before it are laid out first if they still wait).
    const Row *row(int index) const;
    // Whether every row is sized and placed. A long new text is laid out a part at a time:
    // the rows of its start are shown at once, the rest follow within a few turns of the
    // event loop.
    bool isLaidOut() const { return m_firstStale >= m_rows.size(); }
    // Where a row, its text and its marker lie in the view.
    QRect rowRect(int index) const;
    QRect textRect(int index) const;
    QRect markerRect(int index) const;
    // The address of the link under a point of the view; "" when there is none.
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

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    // Sizes the rows built since, for at most `budgetMs` (all of them when negative), and
    // sets the tops from the first of them on; rows past those sized wait.
    void layoutRows(int budgetMs) const;
    void continueLayout(int budgetMs);
    int rowIndexAt(int y) const;

    QString m_text;
    std::vector<std::unique_ptr<Row>> m_rows;
    mutable int m_height = 0;
    mutable int m_hintWidth = 0;
    mutable size_t m_firstStale = 0; // rows from here on need their tops, or their size
    QString m_pressedAnchor;
    QTimer *m_continuation;
};
