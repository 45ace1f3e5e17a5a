#pragma once

#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>

class QVBoxLayout;

// A Markdown summary drawn read-only, one row per line. Only a small fixed set of block
// forms is recognised by their leading characters; the rest of a line is inline Markdown
// (bold, italic, code, strikethrough, links). Nothing spans lines. Links open only for
// http, https and mailto; images are never loaded (their alternative text shows).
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

    explicit MarkdownView(const QString &text = QString(), QWidget *parent = nullptr);

    QString text() const { return m_text; }
    // Rebuilds every row; nothing is cached between texts.
    void setText(const QString &text);

    static Line classifyLine(const QString &line);
    // The row widget for one line.
    static QWidget *renderLine(const QString &line);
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

private:
    QString m_text;
    QVBoxLayout *m_rows;
};
