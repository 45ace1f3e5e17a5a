/*
 * Joins two consecutive transcript texts by finding where the start of the new one repeats the end
 * of the previous one. Both are split into words, and normalised copies of the previous tail and
 * the new head are compared fuzzily through the edit distance, longest overlap first. The original
 * words then build the result: the repeated stretch is taken from the new text, the sentence or
 * clause under way is finished in the previous block, and the rest is returned separately. Nothing
 * is kept between calls.
 */
#include "TranscriptMerger.h"

#include <QStringList>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <vector>

namespace TranscriptMerger {

namespace {

constexpr int kMinOverlap = 3;
constexpr int kMaxOverlap = 12;
constexpr int kMaxOffset = 2;
constexpr int kClauseWordLimit = 13;
// Share of word pairs that must match: 3 of 3 (2 of 3 is only 0.67), 3 of 4, 9 of 12.
constexpr double kMatchRatio = 0.75;

// Space separators and the tab; line breaks stay inside words.
bool isWordSeparator(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QStringList splitWords(const QString &text)
{
    QStringList words;
    // -1 means no word is open, so runs of separators yield no empty words.
    qsizetype start = -1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (isWordSeparator(text.at(i))) {
            if (start >= 0)
                words.append(text.sliced(start, i - start));
            start = -1;
        } else if (start < 0) {
            start = i;
        }
    }
    if (start >= 0)
        words.append(text.sliced(start));
    return words;
}

QString normalized(const QString &word)
{
    const QString lower = word.toLower();
    // Code points rather than UTF-16 units, so punctuation stored as a surrogate pair is tested
    // whole. Only the ends are stripped: "don't" keeps its apostrophe, and a word of punctuation
    // alone becomes empty.
    const auto codePoints = lower.toUcs4();
    qsizetype first = 0;
    qsizetype last = codePoints.size();
    while (first < last && QChar::isPunct(codePoints[first]))
        ++first;
    while (last > first && QChar::isPunct(codePoints[last - 1]))
        --last;
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(codePoints.constData()) + first, last - first);
}

bool wordsMatch(const QString &previousWord, const QString &newWord)
{
    // The tolerance is absolute, not relative to length: "is" and "to" match at distance 2.
    return previousWord == newWord || levenshteinDistance(previousWord, newWord) <= 2;
}

bool endsWithAny(const QString &word, QStringView marks)
{
    return !word.isEmpty() && marks.contains(word.back());
}

// Grapheme clusters in composed form, so canonically equivalent clusters compare equal.
std::vector<QString> graphemes(const QString &text)
{
    std::vector<QString> clusters;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        clusters.push_back(text.sliced(start, end - start).normalized(QString::NormalizationForm_C));
        start = end;
    }
    return clusters;
}

} // namespace

int levenshteinDistance(const QString &a, const QString &b)
{
    const auto first = graphemes(a);
    const auto second = graphemes(b);
    const int m = int(first.size());
    const int k = int(second.size());
    // The result is then at least 3, which wordsMatch rejects just as it would the exact distance.
    if (std::abs(m - k) > 2)
        return std::max(m, k);
    if (m == 0)
        return k;
    if (k == 0)
        return m;
    if (first == second)
        return 0;

    // Two rows are enough, since a cell depends only on its own row and the one above. After the
    // last swap the finished row is previousRow.
    std::vector<int> previousRow(k + 1);
    std::vector<int> currentRow(k + 1);
    for (int j = 0; j <= k; ++j)
        previousRow[j] = j;
    for (int i = 1; i <= m; ++i) {
        currentRow[0] = i;
        for (int j = 1; j <= k; ++j) {
            const int substitution = first[i - 1] == second[j - 1] ? 0 : 1;
            currentRow[j] = std::min({previousRow[j] + 1, currentRow[j - 1] + 1, previousRow[j - 1] + substitution});
        }
        std::swap(previousRow, currentRow);
    }
    return previousRow[k];
}

std::pair<QString, QString> mergeOverlappingSegments(const QString &previous, const QString &newText)
{
    const QStringList previousWords = splitWords(previous);
    const QStringList newWords = splitWords(newText);
    const int p = int(previousWords.size());
    const int q = int(newWords.size());
    if (p < kMinOverlap || q < kMinOverlap)
        return {previous, newText};

    // Normalised once; the search compares at most 360 pairs.
    QStringList previousNormalized;
    for (int i = std::max(0, p - kMaxOverlap); i < p; ++i)
        previousNormalized.append(normalized(previousWords.at(i)));
    // Turns a word index into an index of the normalised tail: with p = 20 the base is 8, so word
    // 8 is entry 0.
    const int previousBase = std::max(0, p - kMaxOverlap);
    QStringList newNormalized;
    for (int i = 0; i < std::min(q, kMaxOverlap + kMaxOffset); ++i)
        newNormalized.append(normalized(newWords.at(i)));

    int foundLength = 0;
    int foundOffset = 0;
    int foundEnd = 0;
    // Longest first, so the first hit is the largest overlap; a nonzero foundLength also ends this
    // loop.
    for (int length = std::min({p, q, kMaxOverlap}); length >= kMinOverlap && foundLength == 0; --length) {
        const int candidateStart = p - length;
        for (int offset = 0; offset <= kMaxOffset; ++offset) {
            // Cut at the end of the new text: with q = 4, length 4 and offset 2 only two words
            // remain, too few to compare.
            const int end = std::min(q, offset + length);
            const int sliceLength = end - offset;
            if (sliceLength < kMinOverlap)
                continue;
            const int n = std::min(sliceLength, length);
            int matches = 0;
            for (int i = 0; i < n; ++i) {
                if (wordsMatch(previousNormalized.at(candidateStart + i - previousBase), newNormalized.at(offset + i)))
                    ++matches;
            }
            if (double(matches) / double(n) >= kMatchRatio) {
                foundLength = length;
                foundOffset = offset;
                foundEnd = end;
                break;
            }
        }
    }
    if (foundLength == 0)
        return {previous, newText};

    const QStringList remaining = newWords.mid(foundEnd);
    // The new text only repeated the old, so the previous block keeps its own wording.
    if (remaining.isEmpty())
        return {previous, QString()};

    // A sentence end wins however far away it is. After "we should leave tomorrow morning", the
    // text "leave tomorrow morning before sunrise. Then rest" adds "before sunrise." here and
    // leaves "Then rest".
    qsizetype completionLength = -1;
    for (qsizetype i = 0; i < remaining.size(); ++i) {
        if (endsWithAny(remaining.at(i), u".!?")) {
            completionLength = i + 1;
            break;
        }
    }
    // Without a sentence end, words move up to the first clause mark or the 13th word, or all of
    // them if neither comes.
    if (completionLength < 0) {
        completionLength = remaining.size();
        for (qsizetype i = 0; i < remaining.size(); ++i) {
            if (i + 1 == kClauseWordLimit || endsWithAny(remaining.at(i), u",.;")) {
                completionLength = i + 1;
                break;
            }
        }
    }

    // New words ahead of foundOffset are dropped, and joining puts single spaces between words
    // whatever separated them before.
    QStringList updated = previousWords.mid(0, p - foundLength);
    updated += newWords.mid(foundOffset, foundEnd - foundOffset);
    updated += remaining.mid(0, completionLength);
    return {updated.join(u' '), remaining.mid(completionLength).join(u' ')};
}

} // namespace TranscriptMerger
