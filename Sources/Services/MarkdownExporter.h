#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <functional>

// Hands a finished Markdown summary to the desktop: a new note (an HTML file in the
// user's notes folder, opened with the default program) and a follow-up mail draft
// (a mailto: URL opened in the user's mail program). Outside text reaches the other
// program only as file contents or percent-encoded URL data, never as a command line.
namespace MarkdownExporter {

// Both build their text on a pool thread and open it from the GUI thread. They never
// throw: failures are logged and answered with false.
QCoro::Task<bool> exportToAppleNotes(QString summary, QString transcript);
QCoro::Task<bool> draftFollowUpEmail(QString summary, QString meetingTitle);

QString notesHTML(const QString &summary, const QString &transcript);
QString convertMarkdownToNotesHTML(const QString &markdown);
QString formatInlineMarkdown(const QString &line);
QString convertMarkdownToPlainText(const QString &markdown);
QString formatInlineMarkdownPlain(const QString &line);

// The mail draft's address: subject and body only, every reserved character encoded.
QUrl followUpMailUrl(const QString &subject, const QString &content);
// The subject and content of the follow-up draft for a summary and meeting title.
QPair<QString, QString> followUpMail(const QString &summary, const QString &meetingTitle);

// The longest mailto: URL a draft is opened with, encoded. One program argument is at most
// 128 KiB on Linux, and the URL goes on from xdg-open to the mail program, which may add
// to it; a fallback summary holds a whole transcript.
constexpr qsizetype maxMailUrlBytes = 64 * 1024;

// The draft's URL for subject and content within maxMailUrlBytes. When it would be longer,
// content is cut before the bound (at a line break, else a space, else between two
// characters) and marker follows the cut, then closing; a subject longer than a few
// kilobytes is cut too. shortened tells whether anything was cut.
struct MailDraft
{
    QUrl url;
    bool shortened = false;
};
MailDraft fittedMailDraft(const QString &subject, const QString &content, const QString &closing,
                          const QString &marker);

// The text at the cut of a shortened draft: where the full summary is, or that it could
// not be saved.
QString shortenedDraftMarker(const QString &fullSummaryFile);

// How the latest draftFollowUpEmail went for length: whether the draft was shortened, and
// the file it saved the full summary to for that (a note as "Export to Notes" writes it;
// empty when that failed). GUI thread.
struct DraftShortening
{
    bool shortened = false;
    QString fullSummaryFile;
};
DraftShortening lastDraftShortening();

// Where notes are written: <Documents>/Corvel Meeting Notes, mode 0700.
QString notesDirectory();

// The note file that the latest exportToAppleNotes wrote, also when no program opened it;
// empty when it could not write one. GUI thread.
QString lastNoteFile();

// Files and mailto: URLs open with the desktop's default program: xdg-open (argument
// vector), which counts as having opened the URL when it exits with 0 or is still running
// after a few seconds. Tests replace it with a function answering at once; an empty one
// restores xdg-open.
using UrlOpener = std::function<bool(const QUrl &)>;
void setUrlOpener(UrlOpener opener);

} // namespace MarkdownExporter
