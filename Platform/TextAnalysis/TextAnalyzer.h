#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Sentences and words of a text, with lexical classes (noun, verb) and names (people,
// organisations, places). Sentences and words come from ICU's break iterators; classes
// and names come from small rules of our own for German and English: function-word
// lists, capitalisation and word endings; people by honorifics and given names,
// organisations by legal forms, places from ICU's country and city names. Stateless and
// safe from any thread.
class TextAnalyzer
{
public:
    enum class Language { german, english };
    enum class LexicalClass { noun, verb, other };
    enum class NameType { personalName, organizationName, placeName };

    // One word token: punctuation and white space are never tokens.
    struct Word
    {
        QString text;
        qsizetype start = 0;
        qsizetype length = 0;
        qsizetype end() const { return start + length; }
    };
    struct TaggedWord
    {
        QString text;
        LexicalClass lexicalClass = LexicalClass::other;
    };
    // A name of several words is one entry, its text as it stands in the analysed text.
    struct Name
    {
        QString text;
        NameType type = NameType::personalName;
    };

    // German when German function words outnumber English ones, else English.
    static Language detectLanguage(const QString &text);

    // The sentences in text order, each exactly as it stands (untrimmed); together they
    // cover the whole text.
    static QStringList sentences(const QString &text);
    static QList<Word> words(const QString &text);
    static QList<TaggedWord> lexicalClasses(const QString &text);
    static QList<Name> names(const QString &text);
};
