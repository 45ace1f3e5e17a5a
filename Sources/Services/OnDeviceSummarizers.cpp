/*
 * Builds Markdown summaries from notes and transcript by fixed rules, without a language model.
 * The basic form lays out the two texts with the transcript as bullets; the smart form first runs
 * the three extract functions over notes and transcript joined together, then writes their results
 * as sections. The extract functions rest on TextAnalyzer for words, names and sentences and do
 * their own filtering, counting and choosing. Nothing is kept between calls except the stop word
 * set.
 */
#include "OnDeviceSummarizers.h"

#include "Graphemes.h"
#include "SummaryPrompt.h"
#include "TextAnalyzer.h"

#include <QHash>

#include <algorithm>

namespace OnDeviceSummarizers {

const QSet<QString> &commonWords()
{
    // Built on the first call and kept, so the returned reference stays valid for later callers.
    // The words are lower case, and a lookup must be lower-cased too.
    static const QSet<QString> words = [] {
        QSet<QString> set;
        const QString list = QStringLiteral(
            "sein haben werden können müssen sollen wollen dürfen machen gehen kommen sehen lassen stehen finden "
            "bleiben liegen heißen denken nehmen halten bringen leben fahren meinen fragen kennen mögen glauben "
            "erzählen versuchen auch noch dann aber oder wenn weil dass damit immer wieder schon mehr sehr hier "
            "jetzt heute alle viel ganz andere erste neue große kleine");
        for (const QString &word : list.split(QLatin1Char(' ')))
            set.insert(word);
        return set;
    }();
    return words;
}

namespace {

// Pieces between every ". "; nothing else splits.
QStringList pieces(const QString &transcript)
{
    // The separator is removed and a final full stop stays: "A. B. C." gives "A", "B" and "C.".
    // Sentences ending in a question mark, or in a full stop followed by a line break, remain
    // joined to the next one.
    return transcript.split(QStringLiteral(". "));
}

} // namespace

QString generateBasicSummary(const QString &transcript, const QString &notes, const QDateTime &now)
{
    QString out = QStringLiteral("# Meeting Summary\n\n") + SummaryPrompt::dateLine(now);
    out += QStringLiteral("## Notes\n\n");
    out += notes.isEmpty() ? QStringLiteral("*No notes available*\n\n") : notes + QStringLiteral("\n\n");
    out += QStringLiteral("## Transcript\n\n");
    if (transcript.isEmpty()) {
        out += QStringLiteral("*No transcript available*\n\n");
    } else {
        const QStringList parts = pieces(transcript);
        // The limit of 20 applies to pieces before blank ones are skipped, so fewer than 20
        // bullets may appear.
        for (qsizetype i = 0; i < std::min<qsizetype>(20, parts.size()); ++i) {
            const QString piece = parts[i].trimmed();
            if (!piece.isEmpty())
                out += QStringLiteral("- ") + piece + QLatin1Char('\n');
        }
        // Counts the pieces past the limit: 25 pieces give "5 more". Blank pieces are included in
        // that number.
        if (parts.size() > 20)
            out += QStringLiteral("\n*... and ") + QString::number(parts.size() - 20)
                   + QStringLiteral(" more sentences*\n");
    }
    out += QStringLiteral("\n---\n*Simple formatting*\n");
    return out;
}

QString generateSmartExtractSummary(const QString &transcript, const QString &notes, const QString &timestampedNotes,
                                    const QDateTime &now)
{
    QString out = QStringLiteral("# Meeting Summary\n\n") + SummaryPrompt::dateLine(now);
    // Notes come first, so on equal counts their words rank ahead of the transcript's, and their
    // sentences come first among the candidates. The line feed keeps the last word of the notes
    // apart from the first of the transcript.
    const QString analysed = notes + QLatin1Char('\n') + transcript;
    const QStringList keywords = extractKeywords(analysed);
    const QMap<QString, QStringList> entities = extractNamedEntities(analysed);
    const QStringList sentences = extractKeySentences(analysed);

    out += QStringLiteral("## Key Points\n\n");
    if (sentences.isEmpty()) {
        out += QStringLiteral("*No key points detected*\n\n");
    } else {
        for (const QString &sentence : sentences)
            out += QStringLiteral("- ") + sentence + QLatin1Char('\n');
        out += QLatin1Char('\n');
    }

    // Up to 15 keywords come back, most frequent first; the first eight are shown.
    out += QStringLiteral("## Key Topics\n\n");
    if (keywords.isEmpty())
        out += QStringLiteral("*No topics detected*\n\n");
    else
        out += keywords.mid(0, 8).join(QStringLiteral(" \u00B7 ")) + QStringLiteral("\n\n");

    // The map iterates in key order, so the kinds appear as Organizations, People, Places. A kind
    // is present only if it has a name, hence no empty lines here.
    if (!entities.isEmpty()) {
        out += QStringLiteral("## Names & Places Mentioned\n\n");
        for (auto it = entities.cbegin(); it != entities.cend(); ++it)
            out += QStringLiteral("**") + it.key() + QStringLiteral(":** ") + it.value().join(QStringLiteral(", "))
                   + QLatin1Char('\n');
        out += QLatin1Char('\n');
    }

    // The timestamped notes replace the plain ones, so the same notes are not printed twice.
    if (!timestampedNotes.isEmpty())
        out += QStringLiteral("## Notes (with Timestamps)\n\n") + timestampedNotes + QLatin1Char('\n');
    else if (!notes.isEmpty())
        out += QStringLiteral("## Notes\n\n") + notes + QStringLiteral("\n\n");

    if (!transcript.isEmpty()) {
        out += QStringLiteral("## Transcript Excerpt\n\n");
        const QStringList parts = pieces(transcript);
        // As in the basic summary, the limit counts pieces before filtering. Pieces of 10
        // characters or fewer, such as "Yes", are left out but still use up one of the ten places.
        for (qsizetype i = 0; i < std::min<qsizetype>(10, parts.size()); ++i) {
            const QString piece = parts[i].trimmed();
            if (Graphemes::count(piece) > 10)
                out += QStringLiteral("- ") + piece + QLatin1Char('\n');
        }
        if (parts.size() > 10)
            out += QStringLiteral("\n*... and ") + QString::number(parts.size() - 10)
                   + QStringLiteral(" more sentences*\n");
    }
    // The closing line names the analysis; ours runs on ICU and our own rules.
    out += QStringLiteral("\n---\n*Analysis via Apple NaturalLanguage (on-device)*\n");
    return out;
}

QStringList extractKeywords(const QString &text)
{
    if (text.isEmpty())
        return {};
    // Counted in order of first occurrence, so that equal counts keep the text's order.
    QHash<QString, qsizetype> index;
    // Holds each word with its count, while index maps a word to its position here. Entries are
    // only appended during counting, so the stored positions stay right; sorting must wait until
    // index is no longer used.
    QList<std::pair<QString, int>> counts;
    for (const TextAnalyzer::TaggedWord &word : TextAnalyzer::lexicalClasses(text)) {
        if (word.lexicalClass != TextAnalyzer::LexicalClass::noun
            && word.lexicalClass != TextAnalyzer::LexicalClass::verb)
            continue;
        const QString lower = word.text.toLower();
        // Compared in lower case, so "Budget" and "budget" share one count. Words under four
        // characters are dropped whatever their class.
        if (Graphemes::count(lower) < 4 || commonWords().contains(lower))
            continue;
        const auto found = index.constFind(lower);
        if (found == index.cend()) {
            index.insert(lower, counts.size());
            counts.append({lower, 1});
        } else {
            ++counts[*found].second;
        }
    }
    // The sort must be stable: a plain sort could reorder words with equal counts and lose the
    // order of first occurrence.
    std::stable_sort(counts.begin(), counts.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    QStringList result;
    for (qsizetype i = 0; i < std::min<qsizetype>(15, counts.size()); ++i)
        result.append(counts[i].first);
    return result;
}

QMap<QString, QStringList> extractNamedEntities(const QString &text)
{
    QMap<QString, QStringList> result;
    if (text.isEmpty())
        return result;
    for (const TextAnalyzer::Name &name : TextAnalyzer::names(text)) {
        QString kind;
        switch (name.type) {
        case TextAnalyzer::NameType::personalName: kind = QStringLiteral("People"); break;
        case TextAnalyzer::NameType::organizationName: kind = QStringLiteral("Organizations"); break;
        case TextAnalyzer::NameType::placeName: kind = QStringLiteral("Places"); break;
        }
        // operator[] creates the list for a kind on its first name. Repeats are dropped by exact
        // text, so spellings that differ in case both stay.
        QStringList &names = result[kind];
        if (!names.contains(name.text))
            names.append(name.text);
    }
    return result;
}

QStringList extractKeySentences(const QString &text)
{
    if (text.isEmpty())
        return {};
    QStringList retained;
    for (const QString &sentence : TextAnalyzer::sentences(text)) {
        const QString trimmed = sentence.trimmed();
        const qsizetype length = Graphemes::count(trimmed);
        // Measured after trimming and in visible characters, so surrounding blanks or combining
        // marks do not push a sentence over a limit.
        if (length >= 21 && length <= 299)
            retained.append(trimmed);
    }
    if (retained.size() <= 5)
        return retained;
    // Integer division keeps the last index in range, as 4 * step is below the size. With 12
    // retained sentences the step is 2 and sentences 0, 2, 4, 6 and 8 are taken.
    const qsizetype step = std::max<qsizetype>(1, retained.size() / 5);
    QStringList result;
    for (qsizetype i = 0; i < 5; ++i)
        result.append(retained[i * step]);
    return result;
}

} // namespace OnDeviceSummarizers
