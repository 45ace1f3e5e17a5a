/*
 * Derives meeting titles from the notes and stores changes to meeting records. The calls that take
 * the real MeetingManager forward to the templates in the header, which come back here for
 * titleForNotes and save. A title falls back to the date when the notes give no usable first line,
 * so a record is not created with an empty one.
 */
#include "MeetingPersister.h"

#include "MeetingManager.h"

#include <QLocale>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

namespace MeetingPersister {

namespace {
constexpr int kMaxTitleCharacters = 50;

bool isLineBreak(QChar c)
{
    switch (c.unicode()) {
    case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0085: case 0x2028: case 0x2029:
        return true;
    default:
        return false;
    }
}

// Characters as the user sees them: a letter with its combining marks counts once.
int graphemeCount(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    // toNextBoundary returns -1 once the end is passed, so each positive position closes one
    // character: "e" with a combining accent has its only boundary at 2 and counts once; empty
    // text counts 0.
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}
} // namespace

QString dateTitle(const QDateTime &now)
{
    const QLocale locale;
    return QStringLiteral("Meeting ") + locale.toString(now.date(), QLocale::ShortFormat) + QStringLiteral(", ")
        + locale.toString(now.time(), QLocale::ShortFormat);
}

QString titleForNotes(const QString &userNotes, const QDateTime &now)
{
    // Trimming first drops leading blank lines, so the line taken below is the first one with
    // text.
    const QString notes = userNotes.trimmed();
    if (!notes.isEmpty()) {
        qsizetype end = 0;
        while (end < notes.size() && !isLineBreak(notes.at(end)))
            ++end;
        static const QRegularExpression heading(QStringLiteral("^#+\\s*"),
                                                QRegularExpression::UseUnicodePropertiesOption);
        // "## Plan" gives "Plan", while "###" alone becomes empty and falls through to the date
        // title. A line over the limit falls through as well; it is not shortened.
        const QString line = notes.first(end).remove(heading).trimmed();
        if (!line.isEmpty() && graphemeCount(line) <= kMaxTitleCharacters)
            return line;
    }
    return dateTitle(now);
}

QString generateTitle(MeetingManager &manager)
{
    return titleForNotes(manager.userNotes(), QDateTime::currentDateTime());
}

void saveOrCreate(MeetingManager &manager, ModelContext &context) { detail::saveOrCreate(manager, context); }

void syncLoadedMeeting(MeetingManager &manager, ModelContext &context)
{
    detail::syncLoadedMeeting(manager, context);
}

void rename(MeetingSession *meeting, const QString &newTitle, ModelContext &context)
{
    const QString title = newTitle.trimmed();
    if (!meeting || title.isEmpty())
        return;
    meeting->setTitle(title);
    meeting->setUpdatedAt(QDateTime::currentDateTime());
    detail::save(context);
}

namespace detail {
bool save(ModelContext &context)
{
    QString error;
    if (context.save(&error))
        return true;
    Log::error(QStringLiteral("MeetingPersister save failed: ") + error);
    return false;
}
} // namespace detail

} // namespace MeetingPersister
