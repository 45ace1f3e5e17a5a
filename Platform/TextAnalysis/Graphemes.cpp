/*
 * Stores the grapheme boundaries of a text as code-unit offsets, so that cutting n characters is
 * one lookup.
 */
#include "Graphemes.h"

#include <QTextBoundaryFinder>

Graphemes::Graphemes(const QString &text)
    : m_text(text)
{
    // Kept even for empty text, so that count() gives 0 there and not -1.
    m_boundaries.append(0);
    if (text.isEmpty())
        return;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype next = finder.toNextBoundary(); next > 0; next = finder.toNextBoundary())
        m_boundaries.append(next);
    if (m_boundaries.last() != text.size())
        m_boundaries.append(text.size());
}

QString Graphemes::left(qsizetype n) const
{
    if (n <= 0)
        return QString();
    if (n >= count())
        return m_text;
    return m_text.left(m_boundaries[n]);
}

QString Graphemes::right(qsizetype n) const
{
    if (n <= 0)
        return QString();
    if (n >= count())
        return m_text;
    // With 5 characters and n = 2 the cut starts at boundary 3.
    return m_text.mid(m_boundaries[count() - n]);
}
