/*
 * Finds sentences, words, word classes and names in German or English text, using ICU for the
 * boundaries and fixed word lists and endings for the rest. The language is picked first by
 * counting marker words, and it selects the sentence rules and the word lists. Text then becomes
 * tokens that know whether they open a sentence, since a capital letter says little there. names()
 * claims tokens in a fixed order, and lexicalClasses() calls it so that people's names are not
 * tagged as nouns or verbs. The only state kept between calls is the word sets, each built on
 * first use.
 */
#include "TextAnalyzer.h"

#include <QSet>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/strenum.h>
#include <unicode/timezone.h>
#include <unicode/tznames.h>
#include <unicode/unistr.h>

#include <memory>

namespace {

using Word = TextAnalyzer::Word;

icu::UnicodeString toIcu(const QString &text)
{
    // The UTF-16 code units are taken over unchanged, so offsets that ICU reports are valid
    // offsets into the QString as well.
    return icu::UnicodeString(reinterpret_cast<const UChar *>(text.utf16()), int32_t(text.size()));
}

QString fromIcu(const icu::UnicodeString &text)
{
    return QString(reinterpret_cast<const QChar *>(text.getBuffer()), text.length());
}

QSet<QString> wordSet(const char *words)
{
    // Runs of spaces and repeated words in the lists do no harm. Lookups are case-sensitive: the
    // function-word and marker lists are in lower case and need a lowered word, while names,
    // honorifics and legal forms are compared as written.
    QSet<QString> set;
    for (const QString &word : QString::fromUtf8(words).split(QLatin1Char(' '), Qt::SkipEmptyParts))
        set.insert(word);
    return set;
}

const QSet<QString> &germanFunctionWords()
{
    static const QSet<QString> words = wordSet(
        "der die das den dem des ein eine einen einem einer eines kein keine keinen keinem keiner "
        "und oder aber sondern denn doch ich du er sie es wir ihr man mich mir dich dir ihn ihm uns euch ihnen sich "
        "mein meine meinen meinem meiner dein deine sein seine seinen seinem seiner unser unsere unseren unserem "
        "euer eure ihre ihren ihrem ihrer dieser diese dieses diesen diesem jeder jede jedes jeden jedem "
        "ist sind war waren bin bist seid wäre hat haben habe hast hatte hatten wird werden wurde wurden würde würden "
        "kann können konnte muss müssen musste soll sollen sollte sollten will wollen wollte darf dürfen mag möchte "
        "möchten "
        "nicht auch noch schon dann wenn weil dass als wie was wer wo wann warum wieso ob mit von vom zu zum zur bei "
        "beim "
        "für auf aus in im ins an am um über unter nach vor bis durch gegen ohne seit so ja nein mal eben gut sehr "
        "mehr "
        "hier da dort jetzt heute morgen gestern später vielleicht wirklich natürlich eigentlich bereits bisher "
        "zusammen "
        "wichtig etwa also noch nur immer wieder ganz viel viele alle alles andere anderen erst erste ersten neue "
        "neuen "
        "dabei dafür damit danach davon dazu darüber darauf deshalb trotzdem außerdem sonst oben unten innen außen "
        "bitte danke okay genau klar gerne einfach kurz lange letzte letzten nächste nächsten zwei drei vier fünf "
        "guten tag hallo zusammen allen");
    return words;
}

const QSet<QString> &englishFunctionWords()
{
    static const QSet<QString> words = wordSet(
        "the a an and or but nor so yet i you he she it we they me him her us them my your his its our their mine "
        "yours "
        "is are was were be been being am has have had do does did will would can could shall should may might must "
        "not no yes to of in on at by for with from about as into over under after before between through during "
        "this that these those there here then than if when because while what which who whom whose how why where "
        "all any some each every also just very more most much many other another such only own same too again "
        "now today tomorrow yesterday still already soon later maybe really well okay ok thanks please hello hi "
        "let let's lets don't doesn't didn't won't can't isn't aren't we'll i'll you'll it's that's there's "
        "one two three four five first second next last new good great right up down out off");
    return words;
}

const QSet<QString> &germanMarkers()
{
    // Words common to both languages, such as "in" or "so", are in neither marker list, as they
    // would not help to decide.
    static const QSet<QString> words = wordSet(
        "der die das und ist nicht ich wir mit für auf den dem ein eine zu sie es auch noch wie dass");
    return words;
}

const QSet<QString> &englishMarkers()
{
    static const QSet<QString> words = wordSet(
        "the and is not we with for on to of it that this are you be will have was they");
    return words;
}

const QSet<QString> &functionWords(TextAnalyzer::Language language)
{
    return language == TextAnalyzer::Language::german ? germanFunctionWords() : englishFunctionWords();
}

const QSet<QString> &honorifics()
{
    // Written without a full stop because ICU ends the word before it: "Dr." arrives as "Dr". The
    // capital matters too, so the verb "miss" is no honorific.
    static const QSet<QString> words = wordSet("Herr Herrn Frau Dr Prof Mr Mrs Ms Miss Mister Sir");
    return words;
}

const QSet<QString> &givenNames()
{
    static const QSet<QString> words = wordSet(
        "Anna Maria Lisa Julia Laura Sarah Lena Sophie Katharina Claudia Sabine Petra Andrea Monika Susanne Stefanie "
        "Nicole Christina Jana Lea Hannah Emma Mia Leonie Johanna Paula Clara Marie Eva Ute Birgit Karin Heike Martina "
        "Thomas Michael Andreas Stefan Christian Markus Peter Klaus Jürgen Wolfgang Frank Uwe Jan Tim Tobias Lukas "
        "Felix "
        "Jonas Leon Paul Maximilian Florian Sebastian Daniel Alexander Matthias Martin Jens Dirk Sven Kai Ralf Bernd "
        "Holger Oliver Philipp Moritz Niklas Fabian Simon David Benjamin Johannes Georg Hans Karl Lars Nina Jonathan "
        "James John Robert William Richard Joseph Charles Mark Steven Kevin Brian George Edward Ryan Jason Jacob Eric "
        "Justin Scott Ben Sam Tom Mike Chris Nick Dave Emily Jessica Jennifer Elizabeth Linda Barbara Susan Karen "
        "Nancy "
        "Sandra Ashley Michelle Carol Amanda Melissa Rachel Rebecca Olivia Priya Raj Wei Mei Omar Fatima Ahmed Ali "
        "Sophia Grace Chloe Lucy Alice Helen Kate Tina Mehmet Ayse Elif");
    return words;
}

// Legal forms that end an organisation's name; those written with a full stop may be
// followed by one that belongs to the name.
const QSet<QString> &legalForms()
{
    // "e.V" keeps its inner full stop because ICU does not break a word at a stop between two
    // letters; the closing stop of "e.V." is outside the token.
    static const QSet<QString> words = wordSet("GmbH AG KG SE OHG UG KGaA GbR e.V Inc Ltd LLC Corp Co plc PLC LLP");
    return words;
}
const QSet<QString> &dottedLegalForms()
{
    static const QSet<QString> words = wordSet("e.V Inc Ltd Corp Co");
    return words;
}

// Honorifics and legal forms mark names; they are no topic of their own.
bool nameMarker(const QString &word)
{
    return honorifics().contains(word) || legalForms().contains(word);
}

// Country names and the exemplar cities of the time-zone database, in German and English.
const QSet<QString> &placeNames()
{
    // Building the set walks all countries and time zones in two languages, so it is done once, on
    // the first call, and kept for the life of the process.
    static const QSet<QString> names = [] {
        QSet<QString> set;
        const icu::Locale languages[] = {icu::Locale("de"), icu::Locale("en")};
        for (const char *const *code = icu::Locale::getISOCountries(); *code; ++code) {
            const icu::Locale country("", *code);
            for (const icu::Locale &language : languages) {
                icu::UnicodeString name;
                country.getDisplayCountry(language, name);
                const QString text = fromIcu(name);
                // ICU falls back to the code itself when it has no name for a country; without
                // this test a bare two-letter code would count as a place.
                if (!text.isEmpty() && text != QLatin1String(*code))
                    set.insert(text);
            }
        }
        // Zones whose exemplar is a research station, a county or a common word.
        static const char *const skippedPrefixes[] = {"Antarctica/", "America/Indiana/", "America/Kentucky/",
                                                      "America/North_Dakota/", "Etc/"};
        static const QSet<QString> skippedNames = wordSet("Christmas Easter Center Davis Casey Palmer Troll Knox Hope");
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::StringEnumeration> zones(
            icu::TimeZone::createTimeZoneIDEnumeration(UCAL_ZONE_TYPE_CANONICAL_LOCATION, nullptr, nullptr, status));
        // One names object per language serves the whole zone loop. A failed one stays null and is
        // passed over, so the other language still adds its cities.
        std::unique_ptr<icu::TimeZoneNames> zoneNames[2];
        for (int i = 0; i < 2; ++i) {
            UErrorCode nameStatus = U_ZERO_ERROR;
            zoneNames[i].reset(icu::TimeZoneNames::createInstance(languages[i], nameStatus));
            if (U_FAILURE(nameStatus))
                zoneNames[i].reset();
        }
        // If the zone list cannot be opened the set still holds the country names.
        if (U_SUCCESS(status) && zones) {
            while (const icu::UnicodeString *zone = zones->snext(status)) {
                if (U_FAILURE(status))
                    break;
                const QString id = fromIcu(*zone);
                bool skipped = false;
                for (const char *prefix : skippedPrefixes)
                    skipped = skipped || id.startsWith(QLatin1String(prefix));
                if (skipped)
                    continue;
                for (const auto &names : zoneNames) {
                    if (!names)
                        continue;
                    icu::UnicodeString city;
                    // The same zone can give a different city name in each language, "Wien" and
                    // "Vienna" for Europe/Vienna, and both go into the set.
                    names->getExemplarLocationName(*zone, city);
                    const QString text = fromIcu(city);
                    if (!text.isEmpty() && !skippedNames.contains(text))
                        set.insert(text);
                }
            }
        }
        return set;
    }();
    return names;
}

bool isCapitalised(const QString &word)
{
    // Only the first character is looked at, so "USA" counts and "iPhone" does not.
    return !word.isEmpty() && word.front().isUpper();
}

bool isNumber(const QString &word)
{
    // A leading digit is enough: "2024" and "3rd" are both numbers to the rules.
    return !word.isEmpty() && word.front().isDigit();
}

bool endsWithAny(const QString &word, std::initializer_list<const char *> endings)
{
    for (const char *ending : endings) {
        // Endings are decoded as UTF-8 because some, such as "ität", are not ASCII.
        if (word.endsWith(QString::fromUtf8(ending)))
            return true;
    }
    return false;
}

// Word tokens of a text with the facts the rules look at.
struct Token
{
    // The original spelling stays here for the capital-letter tests and for cutting text by
    // offset; lower is for the function-word lists and the endings.
    Word word;
    QString lower;
    bool sentenceStart = false;
};

QList<qsizetype> sentenceStarts(const QString &text, TextAnalyzer::Language language)
{
    QList<qsizetype> starts;
    UErrorCode status = U_ZERO_ERROR;
    // "ss=standard" keeps common abbreviations ("z.B.", "Dr.", "e.g.") inside their sentence.
    const icu::Locale locale(language == TextAnalyzer::Language::german ? "de@ss=standard" : "en@ss=standard");
    std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createSentenceInstance(locale, status));
    if (U_FAILURE(status) || !iterator) {
        // Without an iterator the whole text is treated as one sentence. sentences() recognises
        // this by the single entry.
        starts.append(0);
        return starts;
    }
    const icu::UnicodeString source = toIcu(text);
    iterator->setText(source);
    // The end of the text is a boundary too, so the list has one entry more than there are
    // sentences: "Hi. Bye." gives 0, 4 and 8.
    for (int32_t position = iterator->first(); position != icu::BreakIterator::DONE; position = iterator->next())
        starts.append(position);
    return starts;
}

QList<Token> tokenize(const QString &text, TextAnalyzer::Language language)
{
    QList<Token> tokens;
    const QList<qsizetype> starts = sentenceStarts(text, language);
    qsizetype nextStart = 0;
    bool atStart = true;
    for (const Word &word : TextAnalyzer::words(text)) {
        // A sentence may open with a quote or bracket, so its start can lie before its first word.
        // All starts up to the word are used up here and mark that one word; sentences without
        // words therefore leave no extra marks behind.
        while (nextStart < starts.size() && starts[nextStart] <= word.start) {
            atStart = true;
            ++nextStart;
        }
        tokens.append({word, word.text.toLower(), atStart});
        atStart = false;
    }
    return tokens;
}

// Only spaces (and the characters of allowed) stand between two tokens.
bool joinedBy(const QString &text, const Token &left, const Token &right, const QString &allowed = QString())
{
    const qsizetype from = left.word.end();
    // Tokens that touch are not joined; at least one character has to stand between them.
    // "New-York" is joined only if the caller allows the hyphen, and a comma or line break
    // separates unless it is allowed.
    if (right.word.start <= from)
        return false;
    for (qsizetype i = from; i < right.word.start; ++i) {
        const QChar c = text[i];
        if (c != QLatin1Char(' ') && !allowed.contains(c))
            return false;
    }
    return true;
}

bool germanNounEnding(const QString &lower)
{
    return endsWithAny(lower, {"ung", "heit", "keit", "schaft", "tion", "ität", "nis", "tum", "ment", "ling", "chen",
                               "ismus", "ik", "ur", "enz", "anz", "ei"});
}

bool englishNounEnding(const QString &lower)
{
    // The minimum length keeps short words such as "city" or "sure" from passing as nouns by their
    // last letters.
    return lower.size() >= 6
           && endsWithAny(lower, {"tion", "sion", "ment", "ness", "ity", "ance", "ence", "ship", "ism", "ure", "ogy"});
}

TextAnalyzer::LexicalClass germanClass(const QList<Token> &tokens, qsizetype i, const QSet<QString> &capitalisedInside)
{
    const Token &token = tokens[i];
    const auto &functions = germanFunctionWords();
    // This test has to come before the one for capitals, or a polite "Sie" inside a sentence would
    // be tagged as a noun.
    if (functions.contains(token.lower) || isNumber(token.word.text) || nameMarker(token.word.text))
        return TextAnalyzer::LexicalClass::other;
    if (isCapitalised(token.word.text)) {
        // Nouns are capitalised in German; at a sentence start only the ending or another
        // capitalised use inside a sentence tells a noun from any other word.
        if (!token.sentenceStart || germanNounEnding(token.lower) || capitalisedInside.contains(token.word.text))
            return TextAnalyzer::LexicalClass::noun;
        return TextAnalyzer::LexicalClass::other;
    }
    if (token.lower.size() < 4)
        return TextAnalyzer::LexicalClass::other;
    // A lower-case word in -en directly before a noun is more likely an adjective. In "die offenen
    // Fragen" the capital of "Fragen" keeps "offenen" from being a verb, while "planen" in "wir
    // planen morgen" stays one.
    const bool beforeNoun = i + 1 < tokens.size() && isCapitalised(tokens[i + 1].word.text)
                            && !tokens[i + 1].sentenceStart && !functions.contains(tokens[i + 1].lower);
    if (endsWithAny(token.lower, {"en", "ern", "eln"}) && !beforeNoun)
        return TextAnalyzer::LexicalClass::verb;
    // Participles such as "gesagt". The length limit leaves out "geht", which needs a pronoun
    // before it to be a verb under the next rule.
    if (token.lower.startsWith(QLatin1String("ge")) && token.lower.endsWith(QLatin1Char('t'))
        && token.lower.size() >= 6)
        return TextAnalyzer::LexicalClass::verb;
    static const QSet<QString> pronouns = wordSet("ich du er sie es wir ihr man");
    // These endings are too common to decide alone: "plant" is a verb after "er" and other without
    // a pronoun before it.
    if (i > 0 && pronouns.contains(tokens[i - 1].lower) && endsWithAny(token.lower, {"t", "e", "st"}))
        return TextAnalyzer::LexicalClass::verb;
    return TextAnalyzer::LexicalClass::other;
}

bool adjectiveLike(const QString &lower)
{
    static const QSet<QString> adjectives = wordSet(
        "late early common complete final main big small high low long short open current whole full half other "
        "important possible different certain clear ready available updated");
    // Matching words are left out of compounds: in "the final report" only "report" becomes a
    // noun, in "the security review" both words do.
    return adjectives.contains(lower)
           || endsWithAny(lower, {"al", "ful", "ous", "ive", "able", "ible", "ic", "less", "ed", "est"});
}

QList<TextAnalyzer::LexicalClass> englishClasses(const QString &text, const QList<Token> &tokens)
{
    using LC = TextAnalyzer::LexicalClass;
    // Works in two passes. The first marks the words of noun phrases opened by a determiner or
    // number, the second gives each word its class, with those marks ahead of context and endings.
    // Words that no rule reaches stay other.
    const auto &functions = englishFunctionWords();
    static const QSet<QString> determiners = wordSet(
        "the a an this that these those our your their my his her its every each some any no another "
        "one two three four five several");
    // Contractions are listed whole because ICU keeps an apostrophe between letters inside the
    // word.
    static const QSet<QString> verbContext = wordSet(
        "i we you they he she to will would can could should must may might shall not let's don't didn't "
        "won't can't also");
    static const QSet<QString> beForms = wordSet("is are was were be been am");
    QList<LC> classes(tokens.size(), LC::other);
    QList<bool> phraseNoun(tokens.size(), false);
    QList<bool> verbInPhrase(tokens.size(), false);
    // A determiner opens a noun phrase: its last content word is the noun, the words before
    // it are modifiers unless their ending marks them as nouns.
    for (qsizetype i = 0; i + 1 < tokens.size(); ++i) {
        if (!determiners.contains(tokens[i].lower) && !isNumber(tokens[i].word.text))
            continue;
        qsizetype j = i + 1;
        qsizetype last = -1;
        // A phrase has at most three words after its opener and ends at a function word, a number,
        // a new sentence or any character other than a space or hyphen. In "the new security
        // review is" it covers "new", "security" and "review".
        while (j < tokens.size() && j - i <= 3 && !functions.contains(tokens[j].lower) && !isNumber(tokens[j].word.text)
               && !tokens[j].sentenceStart && joinedBy(text, tokens[j - 1], tokens[j], QStringLiteral("-"))) {
            last = j;
            ++j;
        }
        // An opener followed directly by another function word gets no phrase. In "the three
        // reports" this passes over "the", and "three" then opens the phrase for "reports".
        if (last < 0)
            continue;
        // "the delivery ships from": a last word in -s before a function word is the verb.
        const bool verbAtEnd = last > i + 1 && tokens[last].lower.endsWith(QLatin1Char('s'))
                               && !tokens[last].lower.endsWith(QLatin1String("ss")) && last + 1 < tokens.size()
                               && functions.contains(tokens[last + 1].lower);
        // The phrase must have two words or more for this, so stepping back still leaves a noun:
        // "delivery" becomes the noun and "ships" the verb. Words in -ss are exempt, which keeps
        // "access" a noun in "the staff access to".
        if (verbAtEnd) {
            verbInPhrase[last] = true;
            --last;
        }
        // Words before the last are nouns of a compound ("security review") unless they
        // read as adjectives.
        for (qsizetype k = i + 1; k <= last; ++k)
            phraseNoun[k] = k == last || !adjectiveLike(tokens[k].lower);
    }
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        const Token &token = tokens[i];
        if (functions.contains(token.lower) || isNumber(token.word.text) || token.lower.size() < 2
            || nameMarker(token.word.text))
            continue;
        const bool properNoun = isCapitalised(token.word.text) && !token.sentenceStart;
        // The word before must belong to the same sentence, so a "to" that ends one sentence does
        // not turn the first word of the next into a verb.
        const bool afterVerbContext = i > 0 && verbContext.contains(tokens[i - 1].lower) && !tokens[i].sentenceStart;
        const bool progressive = i > 0 && beForms.contains(tokens[i - 1].lower)
                                 && token.lower.endsWith(QLatin1String("ing"));
        // The order decides between conflicting signs. "document" is a noun in "the document"
        // because of the phrase, a verb in "we document" because context is asked before endings,
        // and a noun by its ending when neither applies.
        if (phraseNoun[i] || properNoun)
            classes[i] = LC::noun;
        else if (afterVerbContext || progressive || verbInPhrase[i])
            classes[i] = LC::verb;
        else if (englishNounEnding(token.lower))
            classes[i] = LC::noun;
        else if (token.lower.size() >= 5 && token.lower.endsWith(QLatin1String("ed")))
            classes[i] = LC::verb;
    }
    return classes;
}

} // namespace

TextAnalyzer::Language TextAnalyzer::detectLanguage(const QString &text)
{
    int german = 0;
    int english = 0;
    for (const Word &word : words(text)) {
        const QString lower = word.text.toLower();
        german += germanMarkers().contains(lower) ? 1 : 0;
        english += englishMarkers().contains(lower) ? 1 : 0;
    }
    // A tie gives English, and that includes text without a single marker word, such as a short
    // title.
    return german > english ? Language::german : Language::english;
}

QStringList TextAnalyzer::sentences(const QString &text)
{
    QStringList result;
    if (text.isEmpty())
        return result;
    const QList<qsizetype> starts = sentenceStarts(text, detectLanguage(text));
    // Each piece runs up to the next start, so spaces after a sentence stay with it and the pieces
    // put together give the text again.
    for (qsizetype i = 0; i + 1 < starts.size(); ++i)
        result.append(text.mid(starts[i], starts[i + 1] - starts[i]));
    // A single start has no end to pair with, so the loop added nothing and the whole text is
    // returned as one sentence.
    if (starts.size() == 1)
        result.append(text);
    return result;
}

QList<TextAnalyzer::Word> TextAnalyzer::words(const QString &text)
{
    QList<Word> result;
    if (text.isEmpty())
        return result;
    UErrorCode status = U_ZERO_ERROR;
    // The root locale makes word breaking independent of the language, which lets detectLanguage()
    // call this before a language is known.
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    // An empty list here also leaves names() and lexicalClasses() empty, since their tokens are
    // made from these words.
    if (U_FAILURE(status) || !iterator)
        return result;
    const icu::UnicodeString source = toIcu(text);
    iterator->setText(source);
    // The segments touch, each starting where the one before ended. "Hi, Bob" splits into 0-2,
    // 2-3, 3-4 and 4-7, of which the first and last are words.
    int32_t start = iterator->first();
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next()) {
        // Rule status "none" marks spaces and punctuation; letters, numbers, kana and
        // ideographs are words.
        if (iterator->getRuleStatus() >= UBRK_WORD_NONE_LIMIT)
            result.append({text.mid(start, end - start), start, end - start});
    }
    return result;
}

QList<TextAnalyzer::TaggedWord> TextAnalyzer::lexicalClasses(const QString &text)
{
    // Gets one entry per token in text order, also for words classed as other.
    QList<TaggedWord> result;
    const Language language = detectLanguage(text);
    const QList<Token> tokens = tokenize(text, language);
    // Words of people's names are names, not topics.
    QList<bool> personal(tokens.size(), false);
    {
        QList<std::pair<qsizetype, qsizetype>> spans;
        for (const Name &name : names(text)) {
            if (name.type != NameType::personalName)
                continue;
            // A Name carries its text but no position, so every occurrence is looked up, including
            // mentions that the name rules did not catch themselves. The step forward is never
            // zero because a name spans at least one token.
            for (qsizetype at = text.indexOf(name.text); at >= 0; at = text.indexOf(name.text, at + name.text.size()))
                spans.append({at, at + name.text.size()});
        }
        for (qsizetype i = 0; i < tokens.size(); ++i) {
            for (const auto &[start, end] : spans)
                personal[i] = personal[i] || (tokens[i].word.start >= start && tokens[i].word.end() <= end);
        }
    }
    if (language == Language::german) {
        // Collected from the whole text before any word is classed, because the proof may come
        // later: in "Termine fehlen. Die Termine kommen." the second use makes the first one a
        // noun as well.
        QSet<QString> capitalisedInside;
        for (const Token &token : tokens) {
            if (!token.sentenceStart && isCapitalised(token.word.text))
                capitalisedInside.insert(token.word.text);
        }
        for (qsizetype i = 0; i < tokens.size(); ++i)
            result.append(
                {tokens[i].word.text, personal[i] ? LexicalClass::other : germanClass(tokens, i, capitalisedInside)});
    } else {
        const QList<LexicalClass> classes = englishClasses(text, tokens);
        for (qsizetype i = 0; i < tokens.size(); ++i)
            result.append({tokens[i].word.text, personal[i] ? LexicalClass::other : classes[i]});
    }
    return result;
}

QList<TextAnalyzer::Name> TextAnalyzer::names(const QString &text)
{
    QList<Name> result;
    const Language language = detectLanguage(text);
    const QList<Token> tokens = tokenize(text, language);
    const auto &functions = functionWords(language);
    const auto &places = placeNames();
    // Tokens already claimed by a name. Organisations are searched first over the whole text, so a
    // given name or city inside a company name is not reported again; it also puts organisations
    // ahead of all other names in the result.
    QList<bool> used(tokens.size(), false);
    auto nameWord = [&](qsizetype i) {
        return isCapitalised(tokens[i].word.text) && !functions.contains(tokens[i].lower)
               && !legalForms().contains(tokens[i].word.text) && !honorifics().contains(tokens[i].word.text);
    };
    auto span = [&](qsizetype first, qsizetype last) {
        // Cut from the original text, so the spaces and hyphens between the words are kept as
        // written.
        return text.mid(tokens[first].word.start, tokens[last].word.end() - tokens[first].word.start);
    };

    // Organisations: capitalised words that a legal form closes ("Berger & Söhne GmbH").
    for (qsizetype k = 1; k < tokens.size(); ++k) {
        if (!legalForms().contains(tokens[k].word.text) || used[k])
            continue;
        // first moves back from the legal form to the earliest name word reached, at most five
        // tokens away. For "Berger & Söhne GmbH" it goes from 2 to 1 to 0, as " & " counts as
        // joined. If it stays at k, no name stands before the form and nothing is reported.
        qsizetype first = k;
        qsizetype j = k - 1;
        while (j >= 0 && k - j <= 5 && !used[j]) {
            const bool legal = legalForms().contains(tokens[j].word.text);
            const QString gap = dottedLegalForms().contains(tokens[j].word.text) ? QStringLiteral("&-+.")
                                                                                 : QStringLiteral("&-+");
            if (!(legal || nameWord(j)) || !joinedBy(text, tokens[j], tokens[j + 1], gap))
                break;
            if (!legal)
                first = j;
            // The word that opens a sentence may belong to the name, but the search must not go on
            // into the sentence before it.
            if (tokens[j].sentenceStart)
                break;
            --j;
        }
        if (first == k)
            continue;
        qsizetype end = tokens[k].word.end();
        // The token ends before the full stop of "Inc.", so the end moves one character further to
        // keep it in the name.
        if (dottedLegalForms().contains(tokens[k].word.text) && end < text.size() && text[end] == QLatin1Char('.'))
            ++end;
        for (qsizetype u = first; u <= k; ++u)
            used[u] = true;
        result.append({text.mid(tokens[first].word.start, end - tokens[first].word.start), NameType::organizationName});
    }

    for (qsizetype i = 0; i < tokens.size(); ++i) {
        if (used[i])
            continue;
        // Places first, longest match: "New York" before "York".
        bool placed = false;
        // One to three tokens are tried, so a place of more tokens is not found. Hyphens split
        // tokens, which makes "Guinea-Bissau" a candidate of length two.
        for (qsizetype length = 3; length >= 1 && !placed; --length) {
            const qsizetype last = i + length - 1;
            if (last >= tokens.size() || !isCapitalised(tokens[i].word.text))
                continue;
            bool joined = true;
            for (qsizetype j = i; j < last; ++j)
                joined = joined && !used[j + 1] && joinedBy(text, tokens[j], tokens[j + 1], QStringLiteral("-"));
            const QString candidate = span(i, last);
            if (joined && places.contains(candidate)) {
                result.append({candidate, NameType::placeName});
                for (qsizetype u = i; u <= last; ++u)
                    used[u] = true;
                // The loop's own step then continues with the token after the place.
                i = last;
                placed = true;
            }
        }
        if (placed)
            continue;

        // People: an honorific followed by name words ("Frau Dr. Keller"), or a known given
        // name with the surname that follows it.
        qsizetype first = -1;
        if (honorifics().contains(tokens[i].word.text)) {
            qsizetype j = i + 1;
            // Titles in a row are skipped and stay out of the reported text: "Frau Dr. Keller"
            // gives "Keller". A title with no name word after it reports nobody.
            while (j < tokens.size() && honorifics().contains(tokens[j].word.text))
                ++j;
            if (j < tokens.size() && nameWord(j))
                first = j;
        } else if (givenNames().contains(tokens[i].word.text)) {
            first = i;
        }
        if (first < 0)
            continue;
        qsizetype last = first;
        // Takes up to two more words, so "Anna Maria Keller" is one name. A known place ends it
        // and is left for the place search: "Peter Berlin" gives the person "Peter" and the place
        // "Berlin".
        while (last + 1 < tokens.size() && last - first < 2 && !used[last + 1] && nameWord(last + 1)
               && !tokens[last + 1].sentenceStart && !places.contains(tokens[last + 1].word.text)
               && joinedBy(text, tokens[last], tokens[last + 1], QStringLiteral("-")))
            ++last;
        // Starts at i and not at first, so the titles before the name are claimed along with it.
        for (qsizetype u = i; u <= last; ++u)
            used[u] = true;
        result.append({span(first, last), NameType::personalName});
        i = last;
    }
    return result;
}
