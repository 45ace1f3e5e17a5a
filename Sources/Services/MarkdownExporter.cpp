/*
 * Turns a Markdown summary into an HTML note or a plain-text mail draft and opens the result on
 * the desktop. Each of the two exports clears its record of the last run, builds text and files on
 * a pool thread, stores the outcome back on the GUI thread and then awaits the opener. The records
 * and the opener are function-local statics without a lock, so pool code must not touch them; it
 * hands its results back by value. A draft that is too long takes a detour through the note
 * writer, because its shortened text names the file with the full summary.
 */
#include "MarkdownExporter.h"

#include "Log.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroProcess>
#include <QDateTime>
#include <QDir>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>
#include <QStringView>
#include <QTimer>
#include <QUrlQuery>
#include <QtConcurrent>

namespace MarkdownExporter {

namespace {

// How long the opener may take to start and to answer. xdg-open exits once the handler is
// running; one that is still busy after the bound runs a handler in the foreground (a
// browser it started), so the file or draft is open.
constexpr auto kOpenerStartBound = std::chrono::seconds(5);
constexpr auto kOpenerExitBound = std::chrono::seconds(5);

using AsyncOpener = std::function<QCoro::Task<bool>(QUrl)>;

// xdg-open started without a shell, the URL as its one argument. Its exit status counts:
// 3 ("no method available") and every other failure mean nothing opened.
QCoro::Task<bool> openWithDesktop(QUrl url)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (program.isEmpty()) {
        Log::error(QStringLiteral("xdg-open could not be started: it is not installed"));
        co_return false;
    }
    // The process has no parent, so every way out of this coroutine must arrange its deletion.
    auto *process = new QProcess;
    process->setProgram(program);
    // Fully encoded, so escapes such as %26 reach the handler as escapes and not as a bare "&".
    process->setArguments({url.toString(QUrl::FullyEncoded)});
    // The handler may live longer than this call; with null devices it neither reads our input nor
    // writes into our output.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start();
    if (!co_await qCoro(process).waitForStarted(kOpenerStartBound)) {
        Log::error(QStringLiteral("xdg-open could not be started: ") + process->errorString());
        process->deleteLater();
        co_return false;
    }
    // False here means that the bound passed. Deleting a running QProcess kills its program, so
    // deletion has to wait for the finished signal.
    if (!co_await qCoro(process).waitForFinished(kOpenerExitBound)) {
        // Left running: it goes once it ends on its own.
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
        co_return true;
    }
    // The exit code means something only after a normal exit, so a crash counts as a failure
    // whatever the code says.
    const bool opened = process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
    if (!opened)
        Log::error(QStringLiteral("xdg-open exited with status %1").arg(process->exitCode()));
    process->deleteLater();
    co_return opened;
}

// Returns a reference so that setUrlOpener can assign through it; openWithDesktop stands until
// then.
AsyncOpener &opener()
{
    static AsyncOpener current = openWithDesktop;
    return current;
}

// The file the latest Notes export wrote (GUI thread only).
QString &latestNoteFile()
{
    static QString path;
    return path;
}

// How the latest mail draft was shortened (GUI thread only).
DraftShortening &latestDraftShortening()
{
    static DraftShortening shortening;
    return shortening;
}

// The subject of a draft is one line; beyond this it is cut.
constexpr qsizetype kMaxSubjectBytes = 2048;
// followUpMail ends its content with exactly this text, and prepareDraft chops it off again by
// length.
const QString kClosing = QStringLiteral("\n\nBest,");

// Bytes one code point takes in the URL: unreserved ASCII as it is, all else as %XX per
// UTF-8 byte (what QUrl::toPercentEncoding does).
qsizetype encodedBytes(char32_t c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'
        || c == '~')
        return 1;
    if (c < 0x80)
        return 3;
    // Two UTF-8 bytes become two escapes of three characters: "é" is %C3%A9, so 6.
    if (c < 0x800)
        return 6;
    if (c < 0x10000)
        return 9;
    return 12;
}

qsizetype encodedBytes(const QString &text)
{
    qsizetype bytes = 0;
    // toUcs4 joins surrogate pairs first, so an emoji outside the basic plane counts once as 12
    // and not as two halves of 9.
    for (const char32_t c : text.toUcs4())
        bytes += encodedBytes(c);
    return bytes;
}

// The longest start of text whose encoding fits budget, never inside a surrogate pair.
// With preferBreaks, it ends after the last line break, else the last space, in its second
// half, so that the cut falls between lines or words.
QString encodedPrefix(const QString &text, qsizetype budget, bool preferBreaks)
{
    // used counts encoded bytes, end counts UTF-16 units. With "aé b" and a budget of 8, "a"
    // brings used to 1 and "é" to 7; the space would make 10, so the loop stops with end at 2.
    qsizetype used = 0;
    qsizetype end = 0;
    while (end < text.size()) {
        const bool pair = text[end].isHighSurrogate() && end + 1 < text.size() && text[end + 1].isLowSurrogate();
        const char32_t c = pair ? QChar::surrogateToUcs4(text[end], text[end + 1]) : text[end].unicode();
        // Checked before adding, so a budget of 0 or less gives an empty prefix.
        if (used + encodedBytes(c) > budget)
            break;
        used += encodedBytes(c);
        end += pair ? 2 : 1;
    }
    // Text that fits whole has no cut to place, so it is not shortened to a break.
    if (!preferBreaks || end == text.size())
        return text.left(end);
    const QStringView kept = QStringView(text).left(end);
    // The line feed is tried first, so a usable line break wins over a later space.
    for (const QChar boundary : {QLatin1Char('\n'), QLatin1Char(' ')}) {
        const qsizetype at = kept.lastIndexOf(boundary);
        // Breaks in the first half are refused because they would throw away too much. With end at
        // 100, a line feed at 30 is passed over and a space at 90 taken, which returns 91
        // characters including the space. A missing break gives -1 and fails the test as well.
        if (at >= end / 2)
            return text.left(at + 1);
    }
    return text.left(end);
}

// Spaces and tabs only: a carriage return stays part of the line.
QString trimSpacesAndTabs(const QString &line)
{
    // On a line of blanks only, begin runs up to end and the result is empty, which the converters
    // treat as a blank line.
    qsizetype begin = 0;
    qsizetype end = line.size();
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (begin < end && blank(line[begin]))
        ++begin;
    while (end > begin && blank(line[end - 1]))
        --end;
    return line.mid(begin, end - begin);
}

char32_t firstCodePoint(const QString &text)
{
    // 0 stands for empty text. A surrogate without its partner is returned as it is.
    if (text.isEmpty())
        return 0;
    if (text[0].isHighSurrogate() && text.size() > 1 && text[1].isLowSurrogate())
        return QChar::surrogateToUcs4(text[0], text[1]);
    return text[0].unicode();
}

bool startsNumerically(const QString &t)
{
    // isNumber also accepts characters such as "½", so this is a wider test than the isDigit check
    // in numberedItemText.
    return !t.isEmpty() && QChar::isNumber(firstCodePoint(t));
}

bool startsWithAny(const QString &t, std::initializer_list<const char *> prefixes)
{
    for (const char *p : prefixes) {
        if (t.startsWith(QLatin1String(p)))
            return true;
    }
    return false;
}

bool isChecklistItem(const QString &t)
{
    // No space is required after the bracket, so "- [x]done" counts; callers work out where the
    // text begins.
    return startsWithAny(t, {"- [ ]", "* [ ]", "- [x]", "* [x]", "- [X]", "* [X]"});
}

bool isBulletItem(const QString &t)
{
    // Every checklist prefix also begins with "- " or "* ", so checklists have to be ruled out
    // first.
    return !isChecklistItem(t) && startsWithAny(t, {"- ", "* "});
}

bool isHeading(const QString &t)
{
    // The space is part of each prefix: "#tag" is plain text, and so is a heading of four or more
    // signs.
    return startsWithAny(t, {"# ", "## ", "### "});
}

bool isRule(const QString &t)
{
    // The whole trimmed line must match, so "----" or "--- x" is no rule.
    return t == QLatin1String("---") || t == QLatin1String("***") || t == QLatin1String("___");
}

// A numbered item: digits, a full stop, a space. Only digits may stand before the full
// stop, so a sentence such as "2024 revenue grew. Next year…" stays whole.
std::optional<QString> numberedItemText(const QString &t)
{
    if (!startsNumerically(t))
        return std::nullopt;
    const qsizetype stop = t.indexOf(QLatin1Char('.'));
    // The space after the full stop keeps "3.5 million" out, and the size check keeps "3." from
    // reading past the end.
    if (stop < 0 || stop == t.size() - 1 || t[stop + 1] != QLatin1Char(' '))
        return std::nullopt;
    for (qsizetype i = 0; i < stop; ++i) {
        if (!t[i].isDigit())
            return std::nullopt;
    }
    // Skips the full stop and the space: in "12. Send" stop is 2, so the text starts at index 4.
    return t.mid(stop + 2);
}

const QList<QRegularExpression> &inlinePatterns()
{
    static const auto options = QRegularExpression::UseUnicodePropertiesOption;
    // formatInlineMarkdown picks these by index: 0 and 1 are bold, 2 and 3 italic, 4 code. The
    // double marks come before the single ones, so that a bold pair is consumed before the italic
    // patterns run. The lookarounds leave marks inside words alone, as in snake_case_name, and the
    // Unicode option makes accented letters count as word characters there.
    static const QList<QRegularExpression> patterns = {
        QRegularExpression(QStringLiteral("\\*\\*(.+?)\\*\\*"), options),
        QRegularExpression(QStringLiteral("__(.+?)__"), options),
        QRegularExpression(QStringLiteral("(?<![\\w\\*])\\*([^\\*]+)\\*(?![\\w\\*])"), options),
        QRegularExpression(QStringLiteral("(?<![\\w_])_([^_]+)_(?![\\w_])"), options),
        QRegularExpression(QStringLiteral("`([^`]+)`"), options),
    };
    return patterns;
}

QString escapeHtml(QString text)
{
    // "&" goes first; later it would also hit the entities just inserted and turn "&lt;" into
    // "&amp;lt;". Quotes are left as they are, so the result belongs between tags and not in an
    // attribute.
    text.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    text.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    text.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    return text;
}

enum class ListKind { none, bullet, numbered, checklist };

QString closingTag(ListKind kind)
{
    // Bullets and checklists share the tag. ListKind::none would get one too, so callers check for
    // an open list first.
    return kind == ListKind::numbered ? QStringLiteral("</ol>") : QStringLiteral("</ul>");
}

// Runs the opener on the GUI thread and logs a failure under the export's name.
QCoro::Task<bool> openOnGuiThread(QUrl url, QString failurePrefix)
{
    const bool opened = co_await opener()(url);
    // Only the scheme of a non-file URL is logged, because a mailto: URL contains the whole draft.
    if (!opened)
        Log::error(failurePrefix + QStringLiteral("no program opened ")
                   + (url.isLocalFile() ? url.toLocalFile() : url.scheme() + QLatin1Char(':')));
    co_return opened;
}

// An empty path marks failure, and error then holds the reason; callers test the path.
struct NoteFile
{
    QString path;
    QString error;
};

NoteFile writeNoteFile(const QString &html)
{
    const QString dir = notesDirectory();
    if (!QDir().mkpath(dir))
        return {{}, QStringLiteral("cannot create ") + dir};
    // Applied on every export, so a folder that already existed gets the private mode too.
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH-mm-ss"));
    // Reserve the name by creating it, so two exports in the same second never share a file.
    QString path;
    for (int n = 1;; ++n) {
        path = dir + QStringLiteral("/Meeting Notes ") + stamp
               + (n == 1 ? QStringLiteral(".html") : QStringLiteral(" (%1).html").arg(n));
        QFile reserved(path);
        // NewOnly fails if the name exists, which makes the check and the creation one step. The
        // first file of a second has no number, the next one gets " (2)".
        if (reserved.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            reserved.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            break;
        }
        // The open failed although nothing has that name, so the cause is something else, such as
        // a missing write permission. Trying further numbers would then loop without end.
        if (!QFile::exists(path))
            return {{}, reserved.errorString()};
    }
    // QSaveFile writes to a temporary file and renames it over the reservation on commit, so the
    // note appears under its name complete or stays empty.
    QSaveFile file(path);
    const QByteArray document =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Meeting Notes</title></head><body>" + html.toUtf8()
        + "</body></html>\n";
    // The steps run in order and stop at the first failure. The mode is set before any content is
    // written, and commit comes last because it puts the file in place.
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(document) != document.size() || !file.commit()) {
        const QString error = file.errorString();
        QFile::remove(path); // the empty reservation
        return {{}, error};
    }
    return {path, {}};
}

// On a pool thread. A named function, not a capturing lambda: g++ 12 releases the
// captures of a lambda made inside a co_await expression once too often.
NoteFile writeNote(const QString &summary, const QString &transcript)
{
    return writeNoteFile(notesHTML(summary, transcript));
}

// fullSummaryFile is empty both when the draft fitted and when saving the note failed;
// draft.shortened tells the two apart.
struct PreparedDraft
{
    MailDraft draft;
    QString fullSummaryFile;
};

// On a pool thread.
PreparedDraft prepareDraft(const QString &summary, const QString &meetingTitle)
{
    auto [subject, content] = followUpMail(summary, meetingTitle);
    // The closing is passed separately from here on, so that a cut falls in the content and the
    // mail still ends with it.
    content.chop(kClosing.size());
    // A first try without a marker, which shows whether everything fits. If not, this draft is
    // dropped and built again below.
    MailDraft draft = fittedMailDraft(subject, content, kClosing, QString());
    if (!draft.shortened)
        return {draft, {}};
    // Too long for one draft: the whole summary goes into a note first, so that the
    // shortened draft can say where it is.
    const NoteFile note = writeNoteFile(notesHTML(summary, QString()));
    // A failed note does not stop the draft: the empty path makes the marker say that the summary
    // could not be saved.
    if (note.path.isEmpty())
        Log::error(QStringLiteral("Mail draft: the full summary could not be saved: ") + note.error);
    // Fitted anew because the marker takes room of its own, so less content can stay than in the
    // first try.
    return {fittedMailDraft(subject, content, kClosing, shortenedDraftMarker(note.path)), note.path};
}

} // namespace

void setUrlOpener(UrlOpener newOpener)
{
    // Calling an empty std::function throws, so an empty opener is replaced here and not stored.
    if (!newOpener) {
        opener() = openWithDesktop;
        return;
    }
    // Wraps the plain function as a coroutine that answers without awaiting, so openOnGuiThread
    // can treat both kinds alike.
    opener() = [newOpener = std::move(newOpener)](QUrl url) -> QCoro::Task<bool> { co_return newOpener(url); };
}

QString lastNoteFile()
{
    return latestNoteFile();
}

QString notesDirectory()
{
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // Falls back to the home directory when the platform names no documents folder. The folder
    // itself is created by writeNoteFile.
    if (documents.isEmpty())
        documents = QDir::homePath();
    return documents + QStringLiteral("/Corvel Meeting Notes");
}

QString formatInlineMarkdown(const QString &line)
{
    // Escaping comes first, since afterwards it would also escape the tags added below. "**a <
    // b**" becomes "<b>a &lt; b</b>".
    QString text = escapeHtml(line);
    const auto &p = inlinePatterns();
    text.replace(p[0], QStringLiteral("<b>\\1</b>"));
    text.replace(p[1], QStringLiteral("<b>\\1</b>"));
    text.replace(p[2], QStringLiteral("<i>\\1</i>"));
    text.replace(p[3], QStringLiteral("<i>\\1</i>"));
    text.replace(p[4], QStringLiteral("<code>\\1</code>"));
    return text;
}

QString formatInlineMarkdownPlain(const QString &line)
{
    QString text = line;
    // Keeps the inner text of each mark and drops the marks. Nothing is escaped, because the
    // result goes into plain text.
    for (const QRegularExpression &pattern : inlinePatterns())
        text.replace(pattern, QStringLiteral("\\1"));
    return text;
}

QString convertMarkdownToNotesHTML(const QString &markdown)
{
    QString html;
    // open is the kind of list whose tag still awaits its end; each branch that writes an item
    // must leave it matching the HTML. listJustEnded suppresses the blank lines that follow a
    // list.
    ListKind open = ListKind::none;
    bool listJustEnded = false;

    for (const QString &line : markdown.split(QLatin1Char('\n'))) {
        const QString t = trimSpacesAndTabs(line);
        const bool checklist = isChecklistItem(t);
        const bool bullet = isBulletItem(t);

        // A blank line ends the list as well. "- a", a blank line and "b" give
        // "<ul><li>a</li></ul>b<br>": the blank line closes the list and adds no break of its own.
        if (open != ListKind::none && !checklist && !bullet && !startsNumerically(t)) {
            html += closingTag(open);
            open = ListKind::none;
            listJustEnded = true;
        }
        // Sets the heading off from what precedes it, but not at the very top of the note.
        if (isHeading(t) && !html.isEmpty())
            html += QStringLiteral("<br><br>");
        // Runs after the closing step, so a text line directly after a list clears the flag that
        // was just set.
        if (!(t.isEmpty() || checklist || bullet))
            listJustEnded = false;

        if (t.startsWith(QLatin1String("### "))) {
            html += QStringLiteral("<h3>") + formatInlineMarkdown(t.mid(4)) + QStringLiteral("</h3>");
        } else if (t.startsWith(QLatin1String("## "))) {
            html += QStringLiteral("<h2>") + formatInlineMarkdown(t.mid(3)) + QStringLiteral("</h2>");
        } else if (t.startsWith(QLatin1String("# "))) {
            html += QStringLiteral("<h1>") + formatInlineMarkdown(t.mid(2)) + QStringLiteral("</h1>");
        } else if (isRule(t)) {
            html += QStringLiteral("<br><hr><br>");
        } else if (checklist) {
            if (open != ListKind::checklist) {
                if (open != ListKind::none)
                    html += closingTag(open);
                html += QStringLiteral("<ul>");
                open = ListKind::checklist;
            }
            // "- [ ] Call" has a space at index 5, so its text starts at 6; in "- [x]Call" it
            // starts at 5.
            const bool spaced = t.size() > 5 && t[5] == QLatin1Char(' ');
            html += QStringLiteral("<li>") + formatInlineMarkdown(t.mid(spaced ? 6 : 5)) + QStringLiteral("</li>");
        } else if (bullet) {
            // A change of kind ends the old list and starts a new one, even from checklist to
            // bullet, where the tag is the same.
            if (open == ListKind::checklist)
                html += QStringLiteral("</ul><ul>");
            else if (open == ListKind::numbered)
                html += QStringLiteral("</ol><ul>");
            else if (open == ListKind::none)
                html += QStringLiteral("<ul>");
            open = ListKind::bullet;
            html += QStringLiteral("<li>") + formatInlineMarkdown(t.mid(2)) + QStringLiteral("</li>");
        } else if (const auto item = numberedItemText(t)) {
            if (open == ListKind::checklist || open == ListKind::bullet)
                html += QStringLiteral("</ul><ol>");
            else if (open == ListKind::none)
                html += QStringLiteral("<ol>");
            open = ListKind::numbered;
            // The typed number is dropped; the <ol> element does the counting.
            html += QStringLiteral("<li>") + formatInlineMarkdown(*item) + QStringLiteral("</li>");
        } else if (!t.isEmpty()) {
            html += formatInlineMarkdown(t) + QStringLiteral("<br>");
        } else if (!listJustEnded) {
            html += QStringLiteral("<br>");
        }
    }
    // The last line was still a list item, so no later line has closed the list.
    if (open != ListKind::none)
        html += closingTag(open) + QStringLiteral("<br>");
    return html;
}

QString notesHTML(const QString &summary, const QString &transcript)
{
    QString html = convertMarkdownToNotesHTML(summary);
    if (transcript.isEmpty())
        return html;
    // The transcript is not read as Markdown, so its marks stay visible. It is escaped before the
    // <br> tags go in, which would otherwise be escaped too.
    QString escaped = escapeHtml(transcript);
    escaped.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    html += QStringLiteral("<br><hr><br>") + QStringLiteral("<h3>\U0001F4DD Transcript (Original)</h3>")
            + QStringLiteral("<p style=\"color: #666; font-size: 12px;\">") + escaped + QStringLiteral("</p>");
    return html;
}

QString convertMarkdownToPlainText(const QString &markdown)
{
    QStringList out;
    for (const QString &line : markdown.split(QLatin1Char('\n'))) {
        const QString t = trimSpacesAndTabs(line);
        if (t.startsWith(QLatin1String("### "))) {
            // The empty entry gives a blank line before the heading; doubles are removed at the
            // end.
            out << QString() << formatInlineMarkdownPlain(t.mid(4));
        } else if (t.startsWith(QLatin1String("## "))) {
            out << QString() << formatInlineMarkdownPlain(t.mid(3)).toUpper();
        } else if (t.startsWith(QLatin1String("# "))) {
            out << QString() << formatInlineMarkdownPlain(t.mid(2)).toUpper();
        } else if (isRule(t)) {
            out << QString(16, QChar(0x2014));
        } else if (startsWithAny(t, {"- [ ] ", "* [ ] "})) {
            // The prefixes with a space are tested before those without. Otherwise "- [ ] Call"
            // would match the shorter one and keep its space, giving two after the dash.
            out << QStringLiteral("- ") + formatInlineMarkdownPlain(t.mid(6));
        } else if (startsWithAny(t, {"- [x] ", "* [x] ", "- [X] ", "* [X] "})) {
            out << QStringLiteral("\u2713 ") + formatInlineMarkdownPlain(t.mid(6));
        } else if (startsWithAny(t, {"- [ ]", "* [ ]"})) {
            out << QStringLiteral("- ") + formatInlineMarkdownPlain(t.mid(5));
        } else if (startsWithAny(t, {"- [x]", "* [x]", "- [X]", "* [X]"})) {
            out << QStringLiteral("\u2713 ") + formatInlineMarkdownPlain(t.mid(5));
        } else if (startsWithAny(t, {"- ", "* "})) {
            // Has to follow the checklist branches, since "- [x]" starts with "- " as well.
            out << QStringLiteral("\u2022 ") + formatInlineMarkdownPlain(t.mid(2));
        } else {
            // Numbered items end up here and keep the number as typed.
            out << formatInlineMarkdownPlain(t);
        }
    }
    QStringList collapsed;
    for (const QString &line : out) {
        // Runs of blank lines shrink to one. "# Plan", a blank line and "- a" give "PLAN", one
        // blank line and "• a"; the blank entry before the heading goes with the final trim.
        if (line.isEmpty() && !collapsed.isEmpty() && collapsed.last().isEmpty())
            continue;
        collapsed << line;
    }
    return collapsed.join(QLatin1Char('\n')).trimmed();
}

QPair<QString, QString> followUpMail(const QString &summary, const QString &meetingTitle)
{
    // A title of blanks only counts as none and gets the neutral subject and greeting.
    const QString title = meetingTitle.trimmed();
    QString subject;
    QString greeting;
    if (!title.isEmpty()) {
        subject = QStringLiteral("Follow-up: ") + title;
        greeting = QStringLiteral("Hi all,\n\nHere are the key points from our meeting \"") + title
                   + QStringLiteral("\":\n\n");
    } else {
        subject = QStringLiteral("Follow-up");
        greeting = QStringLiteral("Hi all,\n\nHere are the key points from our meeting:\n\n");
    }
    return {subject, greeting + convertMarkdownToPlainText(summary) + kClosing};
}

QString shortenedDraftMarker(const QString &fullSummaryFile)
{
    const QString marker = QStringLiteral(
        "\n\n[\u2026] The summary is too long for an email draft and is shortened here.");
    if (fullSummaryFile.isEmpty())
        return marker + QStringLiteral(" The full summary could not be saved as a note.");
    return marker + QStringLiteral(" The full summary is in the note ") + QDir::toNativeSeparators(fullSummaryFile)
           + QLatin1Char('.');
}

MailDraft fittedMailDraft(const QString &subject, const QString &content, const QString &closing, const QString &marker)
{
    const QUrl whole = followUpMailUrl(subject, content + closing);
    // The encoded form is plain ASCII, so its size in characters is its size in bytes.
    if (whole.toString(QUrl::FullyEncoded).size() <= maxMailUrlBytes)
        return {whole, false};
    QString shortSubject = subject;
    // The ellipsis itself encodes to 9 bytes, which leaves 2039 of the 2048 for the start of the
    // subject.
    if (encodedBytes(subject) > kMaxSubjectBytes)
        shortSubject = encodedPrefix(subject, kMaxSubjectBytes - encodedBytes(QStringLiteral("\u2026")), false)
                       + QStringLiteral("\u2026");
    const QString tail = marker + closing;
    // The size of everything except the content. If that is 1000, then 65536 - 1000 = 64536 bytes
    // are left for it.
    const qsizetype frame = followUpMailUrl(shortSubject, tail).toString(QUrl::FullyEncoded).size();
    qsizetype room = std::max<qsizetype>(0, maxMailUrlBytes - frame);
    for (;;) {
        const QString kept = encodedPrefix(content, room, true);
        const QUrl url = followUpMailUrl(shortSubject, kept + tail);
        const qsizetype over = url.toString(QUrl::FullyEncoded).size() - maxMailUrlBytes;
        // The loop goes round only while over is positive, so room shrinks each time and reaches 0
        // at the latest, which ends it.
        if (over <= 0 || room == 0)
            return {url, true};
        room = std::max<qsizetype>(0, room - over); // should QUrl ever encode more than counted
    }
}

QUrl followUpMailUrl(const QString &subject, const QString &content)
{
    // Encode every character outside the unreserved set, so "&", "=", "#", "?" and line
    // feeds in the text stay data and can never add a parameter such as bcc or attach.
    auto encode = [](const QString &text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); };
    // Both values are already encoded, and StrictMode makes QUrl take the escapes as written
    // instead of repairing them.
    return QUrl(QStringLiteral("mailto:?subject=") + encode(subject) + QStringLiteral("&body=") + encode(content),
                QUrl::StrictMode);
}

QCoro::Task<bool> exportToAppleNotes(QString summary, QString transcript)
{
    // Cleared before the first await, so a failed export does not leave the path of an earlier
    // note behind.
    latestNoteFile().clear();
    const NoteFile note = co_await QtConcurrent::run(writeNote, summary, transcript);
    if (note.path.isEmpty()) {
        Log::error(QStringLiteral("Apple Notes export failed: ") + note.error);
        co_return false;
    }
    // Stored before the opener is awaited, since that can take several seconds and may fail
    // although the note exists.
    latestNoteFile() = note.path;
    co_return co_await openOnGuiThread(QUrl::fromLocalFile(note.path), QStringLiteral("Apple Notes export failed: "));
}

DraftShortening lastDraftShortening()
{
    return latestDraftShortening();
}

QCoro::Task<bool> draftFollowUpEmail(QString summary, QString meetingTitle)
{
    // Reset first, so a draft that fits is not reported with the shortening of the one before.
    latestDraftShortening() = {};
    const PreparedDraft prepared = co_await QtConcurrent::run(prepareDraft, summary, meetingTitle);
    // The file may be empty even though shortened is true, namely when the note could not be
    // written.
    if (prepared.draft.shortened)
        latestDraftShortening() = {true, prepared.fullSummaryFile};
    co_return co_await openOnGuiThread(prepared.draft.url, QStringLiteral("Mail draft failed: "));
}

} // namespace MarkdownExporter
