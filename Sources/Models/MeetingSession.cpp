/*
 * Holds one meeting's values in memory and moves them to and from the store as a flat list. Each
 * setter compares first, so only a real difference is written, marked as a change and signalled.
 * The attribute list in schema, storedValues and restoreStoredValues share one order of eight
 * positions, so a new attribute has to be added to all three at the same place. Comparison and
 * hashing go by the persistent identifier and fall back to the object itself while there is none.
 */
#include "MeetingSession.h"

Schema MeetingSession::schema()
{
    using Type = Schema::AttributeType;
    // The function at the end makes the blank object for a row. It can call the private default
    // constructor because it is written inside a member function.
    return Schema{
        QStringLiteral("1.0.0"),
        QStringLiteral("MeetingSession"),
        {
            {QStringLiteral("id"), Type::Uuid},
            {QStringLiteral("title"), Type::String},
            {QStringLiteral("createdAt"), Type::Date},
            {QStringLiteral("updatedAt"), Type::Date},
            {QStringLiteral("transcript"), Type::String},
            {QStringLiteral("userNotes"), Type::String},
            {QStringLiteral("finalSummary"), Type::OptionalString},
            {QStringLiteral("duration"), Type::Double},
        },
        [] { return static_cast<PersistentModel *>(new MeetingSession()); },
    };
}

MeetingSession::MeetingSession(QString title, QString transcript, QString userNotes,
                               std::optional<QString> finalSummary, double duration, QObject *parent)
    : PersistentModel(parent)
    , m_id(QUuid::createUuid())
    , m_title(std::move(title))
    , m_createdAt(QDateTime::currentDateTime())
    , m_updatedAt(m_createdAt)
    , m_transcript(std::move(transcript))
    , m_userNotes(std::move(userNotes))
    , m_finalSummary(std::move(finalSummary))
    , m_duration(duration)
{
}

// Fills the members directly, so nothing is marked changed or signalled. A null id is replaced by
// a new random one and an invalid date by the present time. Texts, summary and duration stay empty
// or 0 for the caller to set.
MeetingSession *MeetingSession::recreated(const QUuid &id, const QDateTime &createdAt, QString title)
{
    auto *meeting = new MeetingSession();
    meeting->m_id = id.isNull() ? QUuid::createUuid() : id;
    meeting->m_title = std::move(title);
    meeting->m_createdAt = createdAt.isValid() ? createdAt : QDateTime::currentDateTime();
    meeting->m_updatedAt = meeting->m_createdAt;
    return meeting;
}

void MeetingSession::setTitle(const QString &title)
{
    // The persister copies every text on each save, changed or not. Without this test an untouched
    // meeting would count as changed and be written again.
    if (m_title == title)
        return;
    m_title = title;
    markChanged();
    Q_EMIT titleChanged();
}

void MeetingSession::setUpdatedAt(const QDateTime &updatedAt)
{
    if (m_updatedAt == updatedAt)
        return;
    m_updatedAt = updatedAt;
    markChanged();
    Q_EMIT updatedAtChanged();
}

void MeetingSession::setTranscript(const QString &transcript)
{
    if (m_transcript == transcript)
        return;
    m_transcript = transcript;
    markChanged();
    Q_EMIT transcriptChanged();
}

void MeetingSession::setUserNotes(const QString &userNotes)
{
    if (m_userNotes == userNotes)
        return;
    m_userNotes = userNotes;
    markChanged();
    Q_EMIT userNotesChanged();
}

// No summary and an empty summary compare as different here, so going from one to the other is a
// change.
void MeetingSession::setFinalSummary(const std::optional<QString> &finalSummary)
{
    if (m_finalSummary == finalSummary)
        return;
    m_finalSummary = finalSummary;
    markChanged();
    Q_EMIT finalSummaryChanged();
}

// An absent summary goes out as an invalid QVariant, which restoreStoredValues turns back into
// nullopt.
QVariantList MeetingSession::storedValues() const
{
    return {QVariant::fromValue(m_id),
            m_title,
            m_createdAt,
            m_updatedAt,
            m_transcript,
            m_userNotes,
            m_finalSummary ? QVariant(*m_finalSummary) : QVariant(),
            m_duration};
}

// Writes the members without markChanged or signals, so restoring does not itself make the record
// count as changed. Where asserts are compiled out, a list that is too short leaves default values
// in the missing positions.
void MeetingSession::restoreStoredValues(const QVariantList &values)
{
    Q_ASSERT(values.size() == 8);
    m_id = values.value(0).value<QUuid>();
    m_title = values.value(1).toString();
    m_createdAt = values.value(2).toDateTime();
    m_updatedAt = values.value(3).toDateTime();
    m_transcript = values.value(4).toString();
    m_userNotes = values.value(5).toString();
    m_finalSummary = values.value(6).isNull() ? std::nullopt : std::optional<QString>(values.value(6).toString());
    m_duration = values.value(7).toDouble();
}

bool operator==(const MeetingSession &a, const MeetingSession &b)
{
    if (&a == &b)
        return true;
    // Records never inserted anywhere have no stored identity; only the object itself matches.
    return a.persistentModelID().isValid() && a.persistentModelID() == b.persistentModelID();
}

// Records that compare equal share a valid identifier and so hash alike. The hash moves from
// address to identifier once the record gains one, so a hash container filled before that would no
// longer find it.
size_t qHash(const MeetingSession &session, size_t seed)
{
    const PersistentIdentifier id = session.persistentModelID();
    return id.isValid() ? qHash(id, seed) : qHash(static_cast<const void *>(&session), seed);
}

void MeetingSession::setDuration(double duration)
{
    if (m_duration == duration)
        return;
    m_duration = duration;
    markChanged();
    Q_EMIT durationChanged();
}
