#pragma once

#include <QList>
#include <QString>

// A text seen as user-perceived characters (grapheme clusters): a letter with its
// combining marks, an emoji sequence or a CRLF pair counts as one. The boundaries are
// found once, so counting and cutting a long transcript stays linear.
class Graphemes
{
public:
    explicit Graphemes(const QString &text);

    qsizetype count() const { return m_boundaries.size() - 1; }
    // The first / last n characters (all of them when n >= count()).
    QString left(qsizetype n) const;
    QString right(qsizetype n) const;

    static qsizetype count(const QString &text) { return Graphemes(text).count(); }

private:
    QString m_text;
    QList<qsizetype> m_boundaries; // code-unit offsets, first 0, last m_text.size()
};
