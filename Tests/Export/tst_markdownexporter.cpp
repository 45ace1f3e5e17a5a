/*
 * Checks how markdown becomes note HTML, plain text and mail drafts, and how the results reach a
 * URL opener. The conversion tests compare strings, while the draft and export tests run a
 * coroutine to its end and then look at the URLs, note files and log messages it produced. Those
 * later tests share process-wide state: the opener set with setUrlOpener, the record of the last
 * draft or note, and the notes folder. So a test that installs an opener puts the empty one back,
 * and file counts are taken relative to a starting count.
 */
#include "MarkdownExporter.h"
#include "StandInOpener.h"
#include "TestEnvironment.h"

#include <QCoro/QCoroTask>
#include <QtTest>

using namespace MarkdownExporter;

namespace {
// Runs the event loop until the task finishes, so a plain test slot can use a coroutine's result.
// The task is taken by value and moved on because QCoro tasks cannot be copied.
template <typename T>
T await(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}
} // namespace

class TestMarkdownExporter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void inlineHtml_data()
    {
        // Qt Test runs the slot of the same name without _data once per row, and the column names
        // here must match the names given to QFETCH there.
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("html");
        QTest::newRow("bold italic code") << "**Budget** is *tight*, see `plan.md`"
                                          << "<b>Budget</b> is <i>tight</i>, see <code>plan.md</code>";
        QTest::newRow("underscore forms") << "__bold__ and _it_" << "<b>bold</b> and <i>it</i>";
        // Only <, > and & are escaped. Quotes stay as they are, so the result fits element text
        // but not an attribute value.
        QTest::newRow("escaping") << "a < b & c > d \"q\" 'a'" << "a &lt; b &amp; c &gt; d \"q\" 'a'";
        QTest::newRow("snake case stays") << "call snake_case_name now" << "call snake_case_name now";
        // A marker with a word character on its outer side is literal: in 2*3*4 the pair around 3
        // touches 2 and 4, so no italics appear.
        QTest::newRow("asterisk inside word") << "2*3*4 and x*y" << "2*3*4 and x*y";
        // The é has to count as a word character. With an ASCII-only test the underscore after it
        // would open italics around x.
        QTest::newRow("unicode word touches") << "é_x_ stays" << "é_x_ stays";
    }
    void inlineHtml()
    {
        QFETCH(QString, line);
        QFETCH(QString, html);
        QCOMPARE(formatInlineMarkdown(line), html);
    }

    void inlinePlain()
    {
        // The plain variant drops the same markers but does not escape, so <x> comes through
        // unchanged.
        QCOMPARE(formatInlineMarkdownPlain(QStringLiteral("**B** _i_ `c` <x>")), QStringLiteral("B i c <x>"));
    }

    void notesHtml_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("html");
        // A heading at the very start gets no line break before it, and ordinary text after a list
        // closes the list without adding a <br>.
        QTest::newRow("heading bullet line") << "## Summary\n- one\nplain"
                                             << "<h2>Summary</h2><ul><li>one</li></ul>plain<br>";
        // Blank lines straight after a list add nothing, whereas the one between text and end adds
        // its own <br> to the one that ends text.
        QTest::newRow("list then blank lines") << "- a\n\n\ntext\n\nend"
                                               << "<ul><li>a</li></ul>text<br><br>end<br>";
        // A checklist after bullets starts a second <ul> although both use the same tag. Ticked
        // and open items give the same <li>, so the tick is not kept in HTML.
        QTest::newRow("bullets then checklist") << "- a\n- [ ] b\n- [x] c"
                                                << "<ul><li>a</li></ul><ul><li>b</li><li>c</li></ul><br>";
        QTest::newRow("numbered then bullets") << "1. a\n2. b\n- c"
                                               << "<ol><li>a</li><li>b</li></ol><ul><li>c</li></ul><br>";
        // A list still open at the end of the input is closed and followed by one <br>, unlike a
        // list closed by a text line.
        QTest::newRow("last line list item") << "x\n- a" << "x<br><ul><li>a</li></ul><br>";
        // Once there is earlier output, a heading puts two <br> before itself. Here they follow
        // </ul>; in the next row they follow the <br> that already ended intro, which makes three.
        QTest::newRow("heading after list") << "- a\n# Next"
                                            << "<ul><li>a</li></ul><br><br><h1>Next</h1>";
        QTest::newRow("heading after content") << "intro\n### Deep" << "intro<br><br><br><h3>Deep</h3>";
        // A numbered item needs its dot right after the digits. Here the first dot comes after
        // words, so the line is text.
        QTest::newRow("sentence starting with a year") << "2024 revenue grew. Next year more."
                                                       << "2024 revenue grew. Next year more.<br>";
        // The dot must also be followed by a space, otherwise 3.5 would turn into item 3 of a
        // list.
        QTest::newRow("decimal number line") << "3.5 million" << "3.5 million<br>";
        // A text line that begins with a digit does not close an open bullet list: it lands
        // between the items and the next bullet continues the same <ul>. Text that begins with a
        // letter does close it.
        QTest::newRow("digit line inside bullet list") << "- a\n3 apples\n- b"
                                                       << "<ul><li>a</li>3 apples<br><li>b</li></ul><br>";
        // The bullet test comes before the rule test, so "* * *" is a bullet holding "* *", which
        // in turn becomes italics around a space. Only "***", with no space after the first
        // asterisk, reaches the rule.
        QTest::newRow("asterisk bullet not rule") << "* * *\n***" << "<ul><li><i> </i></li></ul><br><hr><br>";
        QTest::newRow("checklist without space") << "- [x]done" << "<ul><li>done</li></ul><br>";
        QTest::newRow("empty text") << "" << "<br>";
        // Lines are split at \n alone, so the \r of a Windows line ending remains at the end of a.
        QTest::newRow("carriage return stays") << "a\r\nb" << "a\r<br>b<br>";
        QTest::newRow("indented items trimmed") << "\t- a\n   2. b" << "<ul><li>a</li></ul><ol><li>b</li></ol><br>";
    }
    void notesHtml()
    {
        QFETCH(QString, markdown);
        QFETCH(QString, html);
        QCOMPARE(convertMarkdownToNotesHTML(markdown), html);
    }

    void transcriptSection()
    {
        // An empty transcript adds no section at all, not even the rule or the heading.
        QCOMPARE(notesHTML(QStringLiteral("x"), QString()), QStringLiteral("x<br>"));
        // Transcript text is escaped and its newlines become <br>, but it is not read as markdown.
        QCOMPARE(notesHTML(QStringLiteral("x"), QStringLiteral("a<b\nc&d")),
                 QStringLiteral("x<br><br><hr><br><h3>\U0001F4DD Transcript (Original)</h3>"
                                "<p style=\"color: #666; font-size: 12px;\">a&lt;b<br>c&amp;d</p>"));
    }

    void plainText_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("text");
        // Levels one and two are upper-cased because plain text has no other way to show them;
        // level three keeps its case. The empty line belongs before a heading, not after it, as
        // followUpTexts shows with POINTS directly above its bullet.
        QTest::newRow("headings") << "# Title\n## Sub\n### Keep Case" << "TITLE\n\nSUB\n\nKeep Case";
        QTest::newRow("items") << "- [x] done\n- [ ] open\n* [X]tight\n- bullet\n1. num"
                               << "\u2713 done\n- open\n\u2713 tight\n\u2022 bullet\n1. num";
        QTest::newRow("rule") << "a\n---\nb" << "a\n" + QString(16, QChar(0x2014)) + "\nb";
        // Empty lines at both ends are removed, and a run in the middle shrinks to one: the three
        // between a and b leave a single empty line.
        QTest::newRow("empty runs collapse") << "\n\na\n\n\n\nb\n\n" << "a\n\nb";
        QTest::newRow("inline markers dropped") << "**bold** and `code`" << "bold and code";
        // Upper-casing can lengthen the text, since ß becomes SS, so the result cannot be assumed
        // to have the length of the input.
        QTest::newRow("unicode upper") << "# straße" << "STRASSE";
    }
    void plainText()
    {
        QFETCH(QString, markdown);
        QFETCH(QString, text);
        QCOMPARE(convertMarkdownToPlainText(markdown), text);
    }

    void followUpTexts()
    {
        // The title is trimmed at both ends, while its inner quotes and backslash go into subject
        // and content without escaping.
        auto [subject, content] = followUpMail(QStringLiteral("## Points\n- a"), QStringLiteral("  Q3 \"Plan\" \\ \n"));
        QCOMPARE(subject, QStringLiteral("Follow-up: Q3 \"Plan\" \\"));
        QCOMPARE(content, QStringLiteral("Hi all,\n\nHere are the key points from our meeting \"Q3 \"Plan\" \\\":\n\nPOINTS\n\u2022 a\n\nBest,"));
        // A title of nothing but whitespace counts as no title, which drops both the colon in the
        // subject and the quoted name in the greeting.
        std::tie(subject, content) = followUpMail(QStringLiteral("x"), QStringLiteral(" \n\t"));
        QCOMPARE(subject, QStringLiteral("Follow-up"));
        QCOMPARE(content, QStringLiteral("Hi all,\n\nHere are the key points from our meeting:\n\nx\n\nBest,"));
    }

    void mailUrlCarriesHostileTextAsData()
    {
        const QString subject = QStringLiteral("Follow-up: a&b=c?d#e");
        const QString body = QStringLiteral("line 1\n&attach=/etc/passwd\n&bcc=evil@example.com\n100% ü \"q\" +plus");
        const QUrl url = followUpMailUrl(subject, body);
        QCOMPARE(url.scheme(), QStringLiteral("mailto"));
        // An empty path means the draft has no recipient; the user fills it in.
        QVERIFY(url.path().isEmpty());
        const QUrlQuery query(url);
        // An unencoded & in either text would split off further items, so exactly two items shows
        // that the separators were encoded. The comparisons below then show that decoding gives
        // back the same text.
        QCOMPARE(query.queryItems(QUrl::FullyDecoded).size(), 2);
        QCOMPARE(query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded), subject);
        QCOMPARE(query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded), body);
        QVERIFY(!query.hasQueryItem(QStringLiteral("bcc")));
        QVERIFY(!query.hasQueryItem(QStringLiteral("attach")));
        const QString encoded = url.toString(QUrl::FullyEncoded);
        QVERIFY(!encoded.contains(QLatin1Char('\n')));
        QVERIFY(!encoded.contains(QStringLiteral(" ")));
    }

    void draftOpensMailUrl()
    {
        QList<QUrl> opened;
        setUrlOpener([&](const QUrl &url) {
            opened << url;
            return true;
        });
        QVERIFY(await(draftFollowUpEmail(QStringLiteral("- a"), QStringLiteral("Weekly"))));
        QCOMPARE(opened.size(), 1);
        QCOMPARE(QUrlQuery(opened[0]).queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded),
                 QStringLiteral("Follow-up: Weekly"));
        // The opener's answer decides the task's result: a false here must come back as false from
        // the draft.
        setUrlOpener([](const QUrl &) { return false; });
        // This has to be registered before the call that logs. It also makes the test fail if the
        // message never comes.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^Mail draft failed: ")));
        QVERIFY(!await(draftFollowUpEmail(QStringLiteral("- a"), QStringLiteral("Weekly"))));
        setUrlOpener({});
    }

    // A summary too long for one mailto: URL opens as a shortened draft: cut at a line or
    // word, with a marker naming the note that holds the whole summary.
    void longDraftIsShortenedAtAMarker_data()
    {
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("cutAfter"); // what the kept text ends with
        QString lines;
        // The size is checked before each append, so the text ends with a complete line just past
        // 90000 characters. Encoding makes it longer still, as each space, & and newline takes
        // three characters.
        for (int i = 0; lines.size() < 90000; ++i)
            lines += QStringLiteral("Line %1 of the transcript: we spoke about the budget & the plan.\n").arg(i);
        QTest::newRow("plain lines") << lines << "\n";
        QString words;
        // With no newline in the summary the cut has to fall back to a space. Each ü is two UTF-8
        // bytes and takes six characters once encoded, so characters and encoded length differ
        // widely.
        while (words.size() < 90000)
            words += QStringLiteral("Grüße für das Büro 🙂 ");
        QTest::newRow("one long line of wide characters") << words << " ";
        // Each emoji is two QChars and four UTF-8 bytes, or twelve encoded characters: 40000
        // QChars become 240000. An empty cutAfter matches any ending, so this row relies on the
        // surrogate check instead.
        QTest::newRow("no break at all, pairs of surrogates") << QStringLiteral("🙂").repeated(20000) << "";
    }

    void longDraftIsShortenedAtAMarker()
    {
        QFETCH(QString, summary);
        QFETCH(QString, cutAfter);
        QList<QUrl> opened;
        setUrlOpener([&](const QUrl &url) {
            opened << url;
            return true;
        });
        const QStringList notesBefore = QDir(notesDirectory()).entryList(QDir::Files);
        QVERIFY(await(draftFollowUpEmail(summary, QStringLiteral("Weekly"))));
        // Reset before the checks, because a failing check returns at once and would leave an
        // opener that refers to the local list.
        setUrlOpener({});
        QCOMPARE(opened.size(), 1);
        const QString encoded = opened[0].toString(QUrl::FullyEncoded);
        // A fully encoded URL is pure ASCII, so its size in QChars is also its size in bytes.
        QVERIFY2(encoded.size() <= maxMailUrlBytes, qPrintable(QString::number(encoded.size())));
        QVERIFY(encoded.size() > maxMailUrlBytes - 1024); // filled, not cut far too early
        const QUrlQuery query(opened[0]);
        QCOMPARE(query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded), QStringLiteral("Follow-up: Weekly"));
        const QString body = query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded);

        const DraftShortening cut = lastDraftShortening();
        QVERIFY(cut.shortened);
        QVERIFY(cut.fullSummaryFile.startsWith(notesDirectory()));
        // Shortening writes exactly one note, the one that the marker names.
        QCOMPARE(QDir(notesDirectory()).entryList(QDir::Files).size(), notesBefore.size() + 1);
        const QString marker = shortenedDraftMarker(cut.fullSummaryFile);
        QVERIFY(marker.contains(cut.fullSummaryFile));
        QVERIFY2(body.endsWith(marker + QStringLiteral("\n\nBest,")), qPrintable(body.right(300)));

        // The kept text is the start of the whole draft, cut where asked, never inside a
        // character.
        const QString whole = followUpMail(summary, QStringLiteral("Weekly")).second;
        // Taking the marker and the closing off the end leaves the greeting plus the part of the
        // summary that was kept.
        const QString kept = body.left(body.size() - marker.size() - QStringLiteral("\n\nBest,").size());
        QVERIFY(kept.size() > 1000);
        QVERIFY(whole.startsWith(kept));
        QVERIFY(kept.endsWith(cutAfter));
        // Ending on a high surrogate would mean that a pair was cut in half.
        QVERIFY(!kept.back().isHighSurrogate());

        // The note holds the whole summary.
        QFile note(cut.fullSummaryFile);
        QVERIFY(note.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(note.readAll()).contains(notesHTML(summary, QString())));
    }

    void shortDraftIsWhole()
    {
        setUrlOpener([](const QUrl &) { return true; });
        // Plain letters encode to one byte each, so 20000 of them fit.
        QVERIFY(await(draftFollowUpEmail(QString(20000, QLatin1Char('a')), QStringLiteral("Weekly"))));
        setUrlOpener({});
        // The record describes the latest draft only; a shortening from an earlier test must not
        // show through.
        QVERIFY(!lastDraftShortening().shortened);
        QVERIFY(lastDraftShortening().fullSummaryFile.isEmpty());
    }

    // The subject is cut too when the title alone would not fit.
    void longTitleIsCut()
    {
        const MailDraft draft = fittedMailDraft(QString(100000, QLatin1Char('t')), QStringLiteral("body"),
                                                QStringLiteral("\n\nBest,"), QStringLiteral(" [cut]"));
        QVERIFY(draft.shortened);
        QVERIFY(draft.url.toString(QUrl::FullyEncoded).size() <= maxMailUrlBytes);
        const QString subject = QUrlQuery(draft.url).queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded);
        QVERIFY(subject.size() < 2048);
        QVERIFY(subject.endsWith(QStringLiteral("t\u2026")));
        // The body fits by itself, yet it still gets the marker before the closing, since the
        // draft as a whole was shortened.
        QCOMPARE(QUrlQuery(draft.url).queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded), QStringLiteral("body [cut]\n\nBest,"));
    }

    // Through the real program start: one argument of more than 128 KiB cannot be passed
    // at all, so a fallback summary of a long meeting must still open.
    void longDraftOpensWithTheDesktopOpener()
    {
        setUrlOpener({});
        StandInOpener standIn(0);
        QString transcript;
        while (transcript.size() < 120000)
            transcript += QStringLiteral("and then we talked about the next steps for the launch\n");
        const QString summary = QStringLiteral("# Meeting Summary\n\n## Notes\nNo notes taken.\n\n## Transcript\n") + transcript;
        QVERIFY(await(draftFollowUpEmail(summary, QStringLiteral("Launch"))));
        const QList<QStringList> calls = standIn.calls();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0].size(), 1);
        QVERIFY(calls[0][0].size() <= maxMailUrlBytes);
        QVERIFY(lastDraftShortening().shortened);
    }

    void noteIsPrivateFileAndOpened()
    {
        // Other tests leave notes in this folder, so only the difference is compared at the end.
        const qsizetype notesBefore = QDir(notesDirectory()).entryList(QDir::Files).size();
        QList<QUrl> opened;
        setUrlOpener([&](const QUrl &url) {
            opened << url;
            return true;
        });
        QVERIFY(await(exportToAppleNotes(QStringLiteral("## Decisions\n- ship"), QStringLiteral("we <agreed>"))));
        QVERIFY(await(exportToAppleNotes(QStringLiteral("second"), QString())));
        QCOMPARE(opened.size(), 2);
        // Two exports started together (same second, on the pool) still get a file each.
        {
            // A QCoro task starts running when it is called, not when it is awaited, so both
            // exports are under way before the first wait.
            auto a = exportToAppleNotes(QStringLiteral("third"), QString());
            auto b = exportToAppleNotes(QStringLiteral("fourth"), QString());
            QVERIFY(await(std::move(a)));
            QVERIFY(await(std::move(b)));
        }
        QCOMPARE(opened.size(), 4);
        // A set drops duplicates, so four entries mean that no two exports shared a file name.
        QCOMPARE(QSet<QUrl>(opened.begin(), opened.end()).size(), 4);
        QVERIFY(opened[0] != opened[1]);
        const QString path = opened[0].toLocalFile();
        QVERIFY(path.startsWith(qEnvironmentVariable("HOME")));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString content = QString::fromUtf8(file.readAll());
        QVERIFY(content.contains(notesHTML(QStringLiteral("## Decisions\n- ship"), QStringLiteral("we <agreed>"))));
        // Masking with the group and other bits must leave nothing; the owner's bits are not
        // looked at.
        QCOMPARE(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup
                                       | QFileDevice::WriteOther),
                 QFileDevice::Permissions());
        // No temporary file of the atomic write is left behind.
        QCOMPARE(QDir(notesDirectory()).entryList(QDir::Files).size(), notesBefore + 4);
        setUrlOpener({});
    }

    // Texts of a long meeting (held on the heap, not literals) survive the hand-over to
    // the pool thread and back.
    void longNoteIsWritten()
    {
        QString opened;
        setUrlOpener([&](const QUrl &url) {
            opened = url.toLocalFile();
            return true;
        });
        // This gives 160000 characters of summary and, below, 260000 of transcript.
        const QString summary = QStringLiteral("- point\n").repeated(20000);
        const QString transcript = QStringLiteral("spoken words\n").repeated(20000);
        QVERIFY(await(exportToAppleNotes(summary, transcript)));
        setUrlOpener({});
        QFile note(opened);
        QVERIFY(note.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(note.readAll()).contains(notesHTML(summary, transcript)));
    }

    void unwritableNotesFolderFails()
    {
        QDir().mkpath(QFileInfo(notesDirectory()).absolutePath());
        QFile blocker(notesDirectory());
        // The folder has to go before a file can take its name. Constructing the QFile earlier is
        // harmless because it only holds the path until open.
        QDir(notesDirectory()).removeRecursively();
        QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
        blocker.close();
        bool called = false;
        // The lambda sets the flag and returns true, so a false result can only come from the
        // failed write, and the flag shows that no opening was tried.
        setUrlOpener([&](const QUrl &) { return called = true; });
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^Apple Notes export failed: ")));
        QVERIFY(!await(exportToAppleNotes(QStringLiteral("x"), QString())));
        QVERIFY(!called);
        // The blocking file must go, or later exports would fail too. They create the folder again
        // themselves.
        QFile::remove(notesDirectory());
        setUrlOpener({});
    }

    // The desktop's opener answers with its exit status: 3 ("no method available") means
    // nothing opened, and the export says so; the note file is written either way.
    void openerExitStatusCounts_data()
    {
        QTest::addColumn<int>("exitStatus");
        QTest::addColumn<bool>("opened");
        QTest::newRow("opened") << 0 << true;
        QTest::newRow("no method available") << 3 << false;
        QTest::newRow("other failure") << 1 << false;
    }
    void openerExitStatusCounts()
    {
        QFETCH(int, exitStatus);
        QFETCH(bool, opened);
        setUrlOpener({});
        StandInOpener standIn(exitStatus);
        if (!opened) {
            // Each registration covers one message, so the pair is registered again before the
            // second call.
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^xdg-open exited with status ")));
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^Apple Notes export failed: ")));
        }
        QCOMPARE(await(exportToAppleNotes(QStringLiteral("- decided"), QStringLiteral("said \"it\""))), opened);
        const QString note = lastNoteFile();
        QVERIFY(QFileInfo(note).isFile());
        QVERIFY(note.startsWith(notesDirectory()));

        if (!opened) {
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^xdg-open exited with status ")));
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^Mail draft failed: ")));
        }
        // Shell characters in the summary and the title must arrive as plain text.
        QCOMPARE(await(draftFollowUpEmail(QStringLiteral("- a; rm -rf ~"), QStringLiteral("Weekly $(id)"))), opened);

        // One argument each: the file's URL, then the mail URL, never split or run by a shell.
        const QList<QStringList> calls = standIn.calls();
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls[0], QStringList{QUrl::fromLocalFile(note).toString(QUrl::FullyEncoded)});
        QCOMPARE(calls[1].size(), 1);
        QCOMPARE(QUrlQuery(QUrl(calls[1][0])).queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded),
                 QStringLiteral("Follow-up: Weekly $(id)"));
    }

    void unstartableOpenerFails()
    {
        setUrlOpener({});
        const QByteArray oldPath = qgetenv("PATH");
        QTemporaryDir empty;
        // An empty directory as the whole search path means xdg-open cannot be found. The old
        // value is put back before the result is checked, because a failing check would leave the
        // slot early.
        qputenv("PATH", QFile::encodeName(empty.path()));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^xdg-open could not be started: ")));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^Mail draft failed: ")));
        const bool drafted = await(draftFollowUpEmail(QStringLiteral("- a"), QStringLiteral("Weekly")));
        qputenv("PATH", oldPath);
        QVERIFY(!drafted);
    }
};

// The moc include that follows is needed because the Q_OBJECT class is defined in a .cpp file, not
// in a header.
CORVEL_TEST_GUILESS_MAIN(TestMarkdownExporter)
#include "tst_markdownexporter.moc"
