/*
 * Checks the basic and the smart-extract meeting summaries, the keyword, sentence and name
 * extraction, and the sentence, word and language analysis in TextAnalyzer. Small texts built in
 * the test pin down exact layout, limits and ordering, while a German and an English transcript
 * read from disk exercise the extraction on realistic input. The generators take the current time
 * as an argument, so most tests pass a fixed one and can compare the date line literally. The last
 * test goes through the summary service instead and expects the same header, plus a record of
 * which provider was used.
 */
#include "OnDeviceSummarizers.h"
#include "SummaryFakes.h"
#include "TestEnvironment.h"
#include "TextAnalyzer.h"

#include <QtTest>

using namespace OnDeviceSummarizers;

namespace {

const QDateTime kNow(QDate(2025, 3, 5), QTime(14, 7));

// CORVEL_SOURCE_DIR must point at the source tree. If it is unset the path starts at "/Tests", the
// open fails and qFatal ends the whole test program instead of failing one test.
QString fixture(const char *name)
{
    QFile file(qEnvironmentVariable("CORVEL_SOURCE_DIR") + QStringLiteral("/Tests/Summary/Data/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", name);
    return QString::fromUtf8(file.readAll());
}

// n sentences of the given length (in characters, full stop included), separated by spaces.
QString sentences(int n, int length = 30)
{
    QStringList list;
    for (int i = 0; i < n; ++i) {
        // The prefix takes 7 characters, so a length of 21 leaves room for 13 x's and the full
        // stop. Lengths below 8 cannot be met. The two-digit number keeps the sentences distinct
        // and gives the tests something to replace.
        QString s = QStringLiteral("Satz%1 ").arg(i, 2, 10, QLatin1Char('0'));
        s += QString(length - s.size() - 1, QLatin1Char('x')) + QLatin1Char('.');
        list.append(s);
    }
    return list.join(QLatin1Char(' '));
}

} // namespace

// QtTest runs the private slots as tests. A slot ending in _data runs before its namesake and
// fills the table, and the namesake then runs once per row.
class TestOnDeviceSummarizers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void basicSummaryOfNothing()
    {
        // The transcript is the first argument and the notes the second, although the output
        // prints the notes first. Comparing the full string fixes the blank lines and both
        // placeholders.
        QCOMPARE(generateBasicSummary(QString(), QString(), kNow),
                 QStringLiteral("# Meeting Summary\n\n**Date:** 05.03.2025 14:07\n\n## Notes\n\n*No notes available*\n\n"
                                "## Transcript\n\n*No transcript available*\n\n\n---\n*Simple formatting*\n"));
    }

    void basicSummaryPieces()
    {
        QStringList parts;
        for (int i = 1; i <= 25; ++i)
            parts.append(i == 3 ? QStringLiteral("  ") : QStringLiteral("Part %1").arg(i));
        // The blank third piece gets no bullet but still uses up one of the 20 places: pieces 1 to
        // 20 give 19 bullets and 25 - 20 leaves "5 more". Notes holding a single space are not
        // empty, so they are printed as they are, without the placeholder.
        const QString out = generateBasicSummary(parts.join(QStringLiteral(". ")), QStringLiteral(" "), kNow);
        QVERIFY(out.contains(QStringLiteral("## Notes\n\n \n\n")));
        QVERIFY(out.contains(QStringLiteral("- Part 1\n- Part 2\n- Part 4\n")));
        QVERIFY(out.contains(QStringLiteral("- Part 20\n\n*... and 5 more sentences*\n\n---\n*Simple formatting*\n")));
        QVERIFY(!out.contains(QStringLiteral("Part 21")));
        QVERIFY(!out.contains(QStringLiteral("- \n")));
        // Only ". " splits.
        const QString lines = generateBasicSummary(QStringLiteral("One.\nTwo.\nThree"), QString(), kNow);
        QVERIFY(lines.contains(QStringLiteral("## Transcript\n\n- One.\nTwo.\nThree\n\n---\n")));
    }

    void smartExtractLayout()
    {
        // Unlike the basic format, empty notes and an empty transcript produce no section here,
        // while key points and topics keep their headings with a placeholder.
        const QString out = generateSmartExtractSummary(QString(), QString(), QString(), kNow);
        QCOMPARE(out, QStringLiteral("# Meeting Summary\n\n**Date:** 05.03.2025 14:07\n\n## Key Points\n\n*No key points detected*\n\n"
                                     "## Key Topics\n\n*No topics detected*\n\n\n---\n*Analysis via Apple NaturalLanguage (on-device)*\n"));
        // Stamped notes win over notes; an excerpt lists pieces of more than 10 characters.
        const QString transcript = QStringLiteral("0123456789. 0123456789A. ") + sentences(12);
        // Splitting at ". " gives 14 pieces: the two digit strings and 12 generated sentences. "4
        // more" therefore fits a limit of ten that counts the short piece too, even though that
        // piece is not listed.
        const QString stamped = generateSmartExtractSummary(transcript, QStringLiteral("plain notes"),
                                                            QStringLiteral("[00:01] stamped\n"), kNow);
        QVERIFY(stamped.contains(QStringLiteral("## Notes (with Timestamps)\n\n[00:01] stamped\n\n## Transcript Excerpt\n\n- 0123456789A\n")));
        QVERIFY(!stamped.contains(QStringLiteral("plain notes\n")));
        // The newline matters: without it the text would also match the start of the accepted
        // bullet "- 0123456789A".
        QVERIFY(!stamped.contains(QStringLiteral("- 0123456789\n")));
        QVERIFY(stamped.contains(QStringLiteral("\n*... and 4 more sentences*\n\n---\n")));
        const QString plain = generateSmartExtractSummary(QString(), QStringLiteral("plain notes"), QString(), kNow);
        QVERIFY(plain.contains(QStringLiteral("## Notes\n\nplain notes\n\n\n---\n")));
        QVERIFY(!plain.contains(QStringLiteral("Transcript Excerpt")));
    }

    void keywords()
    {
        // "budget" occurs three times once case is ignored and "zertifizierung" twice, which fixes
        // the first two ranks. "immer" is long enough but still has to be left out, and "tag" is
        // below the four-letter minimum.
        const QStringList words = extractKeywords(QStringLiteral(
            "Das Budget ist knapp. Wir prüfen das budget immer wieder. Das Budget steigt. Die Zertifizierung dauert. "
            "Der Tag ist lang. Wir planen die Zertifizierung."));
        QCOMPARE(words.value(0), QStringLiteral("budget"));
        QCOMPARE(words.value(1), QStringLiteral("zertifizierung"));
        QVERIFY(!words.contains(QStringLiteral("immer")));
        QVERIFY(!words.contains(QStringLiteral("tag")));
        for (const QString &word : words)
            QVERIFY2(word.size() >= 4 && word == word.toLower(), qPrintable(word));
        QVERIFY(extractKeywords(QString()).isEmpty());
        // The text offers 40 different "SatzNN" words, so the cap of 15 is really put to use.
        QVERIFY(extractKeywords(sentences(40)).size() <= 15);
    }

    void keySentences_data()
    {
        QTest::addColumn<int>("retained");
        QTest::addColumn<QList<int>>("positions");
        // At most five sentences are picked, at a step of the retained count divided by five,
        // rounded down. Twelve gives step 2 and positions 0 to 8, seven gives step 1 and so the
        // first five, and three returns all of them.
        QTest::newRow("5") << 5 << QList<int>{0, 1, 2, 3, 4};
        QTest::newRow("7") << 7 << QList<int>{0, 1, 2, 3, 4};
        QTest::newRow("12") << 12 << QList<int>{0, 2, 4, 6, 8};
        QTest::newRow("3") << 3 << QList<int>{0, 1, 2};
    }

    void keySentences()
    {
        QFETCH(int, retained);
        QFETCH(QList<int>, positions);
        // Too short (20) and too long (300) sentences between the retained ones are dropped.
        QString text;
        for (int i = 0; i < retained; ++i) {
            // The replacement has the same length as what it replaces, so the sentence stays at 20
            // characters, one below the shortest accepted length. The next one has exactly 21.
            text += sentences(1, 20).replace(QStringLiteral("Satz00"), QStringLiteral("Kurz00")) + QLatin1Char(' ');
            text += sentences(1, 21).replace(QStringLiteral("Satz00"), QStringLiteral("Satz%1").arg(i, 2, 10, QLatin1Char('0'))) + QLatin1Char(' ');
            text += sentences(1, 300) + QLatin1Char(' ');
        }
        const QStringList result = extractKeySentences(text);
        QStringList expected;
        for (int p : positions)
            expected.append(sentences(1, 21).replace(QStringLiteral("Satz00"), QStringLiteral("Satz%1").arg(p, 2, 10, QLatin1Char('0'))));
        QCOMPARE(result, expected);
        // 299 characters is the longest accepted length. The count is wrapped in qsizetype because
        // QCOMPARE wants both sides to have the same type.
        QCOMPARE(extractKeySentences(sentences(1, 299)).size(), qsizetype(1));
    }

    void namesByKind()
    {
        const auto places = extractNamedEntities(QStringLiteral("Wir fliegen von Berlin nach Wien und zurück nach Berlin."));
        // A kind without any match gets no key at all, so a text with only places yields a single
        // entry.
        QCOMPARE(places.keys(), QStringList{QStringLiteral("Places")});
        // Berlin occurs twice but is listed once, at its first position. The extra parentheses
        // stop the preprocessor from splitting the macro arguments at the comma.
        QCOMPARE(places.value(QStringLiteral("Places")), (QStringList{"Berlin", "Wien"}));
        QVERIFY(extractNamedEntities(QStringLiteral("nothing here at all")).isEmpty());
        const QString line = generateSmartExtractSummary(QStringLiteral("We met in Paris with the team in Dublin."), QString(), QString(), kNow);
        QVERIFY(line.contains(QStringLiteral("## Names & Places Mentioned\n\n**Places:** Paris, Dublin\n\n")));
    }

    void analyzerBasics()
    {
        const QString text = QStringLiteral("Wir treffen z.B. Dr. Weber am Montag. Danach \u2014 wie besprochen \u2014 geht es weiter!  ");
        const QStringList parts = TextAnalyzer::sentences(text);
        // The pieces must join back to the exact input, so spaces, including the trailing ones,
        // stay attached to a sentence. The dots in "z.B." and "Dr." must not end one, which leaves
        // two sentences.
        QCOMPARE(parts.join(QString()), text);
        QCOMPARE(parts.size(), qsizetype(2));
        // Start and length index into the original text, so a caller can cut the word out of it.
        // Dashes and punctuation must not come back as words.
        for (const TextAnalyzer::Word &word : TextAnalyzer::words(text))
            QVERIFY2(word.text.front().isLetterOrNumber() && text.mid(word.start, word.length) == word.text, qPrintable(word.text));
        QCOMPARE(TextAnalyzer::detectLanguage(text), TextAnalyzer::Language::german);
        QCOMPARE(TextAnalyzer::detectLanguage(QStringLiteral("We will meet the team and review the plan.")),
                 TextAnalyzer::Language::english);
    }

    void meetingFixtures_data()
    {
        // Topics only have to be among the keywords, but people, organizations and places must
        // match exactly, so an additional name found in a transcript fails the row.
        QTest::addColumn<QString>("transcript");
        QTest::addColumn<QStringList>("topics");   // all among the keywords
        QTest::addColumn<QStringList>("people");
        QTest::addColumn<QStringList>("organizations");
        QTest::addColumn<QStringList>("places");
        QTest::newRow("german") << fixture("meeting_de.txt")
                                << QStringList{"zertifizierung", "budget", "schulung", "markteinführung", "lieferung", "kosten"}
                                << QStringList{"Keller", "Thomas Berger", "Anna Schmidt", "Yilmaz", "Lisa"}
                                << QStringList{"Hoffmann Logistik GmbH", "Nordwind Elektronik AG"}
                                << QStringList{"Wien", "Zürich", "Berlin"};
        QTest::newRow("english") << fixture("meeting_en.txt")
                                 << QStringList{"training", "budget", "review", "security", "delivery", "release", "costs"}
                                 << QStringList{"Sarah Mitchell", "David Chen", "Patel", "Novak", "Emily"}
                                 << QStringList{"Northwind Systems Inc.", "Bluefield Networks Ltd."}
                                 << QStringList{"London", "Toronto", "Chicago", "Dublin"};
    }

    void meetingFixtures()
    {
        QFETCH(QString, transcript);
        QFETCH(QStringList, topics);
        QFETCH(QStringList, people);
        QFETCH(QStringList, organizations);
        QFETCH(QStringList, places);
        // The keywords taken from this text, with its leading newline, are later expected to equal
        // those in the summary built from the bare transcript.
        const QString analysed = QLatin1Char('\n') + transcript;
        const QStringList keywords = extractKeywords(analysed);
        for (const QString &topic : topics)
            QVERIFY2(keywords.contains(topic), qPrintable(topic + QStringLiteral(" not in ") + keywords.join(QLatin1Char(','))));
        // People's names are names, not topics.
        for (const QString &person : people) {
            // Full names are checked part by part and in lower case, because keywords are single
            // lower-case words: "Anna Schmidt" rules out both "anna" and "schmidt".
            for (const QString &part : person.split(QLatin1Char(' ')))
                QVERIFY2(!keywords.contains(part.toLower()), qPrintable(part));
        }
        const auto entities = extractNamedEntities(analysed);
        // Sorting both sides leaves the order of the names out of the comparison.
        auto sorted = [](QStringList list) { list.sort(); return list; };
        QCOMPARE(sorted(entities.value(QStringLiteral("People"))), sorted(people));
        QCOMPARE(sorted(entities.value(QStringLiteral("Organizations"))), sorted(organizations));
        QCOMPARE(sorted(entities.value(QStringLiteral("Places"))), sorted(places));

        // Key points: five whole sentences of the meeting, spread over it, in its order.
        const QStringList points = extractKeySentences(analysed);
        QCOMPARE(points.size(), qsizetype(5));
        qsizetype last = -1;
        for (const QString &point : points) {
            // A sentence that is not found gives -1, which also fails the check against last, so
            // one comparison covers both presence and order.
            const qsizetype at = transcript.indexOf(point);
            QVERIFY2(at > last, qPrintable(point));
            QVERIFY(point.endsWith(QLatin1Char('.')) || point.endsWith(QLatin1Char(':')));
            last = at;
        }
        // The last point must start in the second half, which rules out a selection taken only
        // from the opening.
        QVERIFY(last > transcript.size() / 2);

        const QString summary = generateSmartExtractSummary(transcript, QString(), QString(), kNow);
        // The summary shows just the first eight keywords, in the order extractKeywords returns
        // them.
        QVERIFY(summary.contains(QStringLiteral("## Key Topics\n\n") + keywords.mid(0, 8).join(QStringLiteral(" \u00B7 ")) + QStringLiteral("\n\n")));
        QVERIFY(summary.contains(QStringLiteral("**People:** ")));
        QVERIFY(summary.contains(QStringLiteral("## Transcript Excerpt\n\n")));
    }

    void summarisersReportBasicFormat()
    {
        ServiceFixture f;
        auto service = f.make();
        // The provider is set only after the service reports its choice as made. QTRY_VERIFY keeps
        // the event loop running meanwhile and fails on timeout.
        QTRY_VERIFY(service->isProviderChoiceMade());
        service->setSelectedProvider(LLMProvider::basicFormat);
        // waitFor runs an event loop until the coroutine finishes, so the result can be checked in
        // a plain slot. No time is passed here, so the date expected below has to come from the
        // service the fixture builds.
        const auto summary = QCoro::waitFor(service->generateSummary(fixture("meeting_en.txt"), {}, {}, {}, {}, {}));
        QVERIFY(summary->startsWith(QStringLiteral("# Meeting Summary\n\n**Date:** 05.03.2025 14:07\n\n")));
        QCOMPARE(service->actualProviderUsed(), std::optional(LLMProvider::basicFormat));
    }
};

// The test class is defined in a .cpp file, so its moc output has to be included here, after the
// class.
CORVEL_TEST_GUILESS_MAIN(TestOnDeviceSummarizers)
#include "tst_ondevicesummarizers.moc"
