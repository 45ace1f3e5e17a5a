#pragma once

#include "PersistentModel.h"
#include "Schema.h"

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <optional>

// One stored meeting. There is one live object per stored row: the manager's current
// meeting, the sidebar's list and the persister all hold the same object, so a write to a
// property changes the record in its context at once and reaches the file at the next save.
//
// Ownership: a new record belongs to its creator until it is inserted into a ModelContext;
// from then on the context owns it (records fetched from the store too) and keeps it alive
// for the context's whole life, also after the record is removed, so others may keep
// plain pointers. GUI thread only.
//
// Equality follows the stored record's persistent identity, never the property values.
class MeetingSession : public PersistentModel
{
    Q_OBJECT
    Q_PROPERTY(QUuid id READ id NOTIFY idChanged)
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged)
    Q_PROPERTY(QDateTime createdAt READ createdAt NOTIFY createdAtChanged)
    Q_PROPERTY(QDateTime updatedAt READ updatedAt WRITE setUpdatedAt NOTIFY updatedAtChanged)
    Q_PROPERTY(QString transcript READ transcript WRITE setTranscript NOTIFY transcriptChanged)
    Q_PROPERTY(QString userNotes READ userNotes WRITE setUserNotes NOTIFY userNotesChanged)
    Q_PROPERTY(std::optional<QString> finalSummary READ finalSummary WRITE setFinalSummary NOTIFY finalSummaryChanged)
    Q_PROPERTY(double duration READ duration WRITE setDuration NOTIFY durationChanged)

public:
    // The record's schema, version 1.0.0; attributes in declaration order.
    static Schema schema();

    // A new record: a new random id, createdAt and updatedAt now.
    MeetingSession(QString title, QString transcript, QString userNotes, std::optional<QString> finalSummary,
                   double duration, QObject *parent = nullptr);
    // A record made again from a copy kept outside the store (an emergency file, a crash
    // backup): it keeps the id and the creation date it was made with, so it is stored once
    // and dated when it was made, however many runs its recovery took. updatedAt is createdAt.
    static MeetingSession *recreated(const QUuid &id, const QDateTime &createdAt, QString title);

    QUuid id() const { return m_id; }
    QString title() const { return m_title; }
    QDateTime createdAt() const { return m_createdAt; }
    QDateTime updatedAt() const { return m_updatedAt; }
    QString transcript() const { return m_transcript; }
    QString userNotes() const { return m_userNotes; }
    std::optional<QString> finalSummary() const { return m_finalSummary; }
    double duration() const { return m_duration; }

    void setTitle(const QString &title);
    void setUpdatedAt(const QDateTime &updatedAt);
    void setTranscript(const QString &transcript);
    void setUserNotes(const QString &userNotes);
    void setFinalSummary(const std::optional<QString> &finalSummary);
    // The length of a recording still running when the record was saved.
    void setDuration(double duration);

    QVariantList storedValues() const override;

    friend bool operator==(const MeetingSession &a, const MeetingSession &b);

Q_SIGNALS:
    void idChanged();
    void titleChanged();
    void createdAtChanged();
    void updatedAtChanged();
    void transcriptChanged();
    void userNotesChanged();
    void finalSummaryChanged();
    void durationChanged();

protected:
    void restoreStoredValues(const QVariantList &values) override;

private:
    MeetingSession() = default; // for rows loaded by the store

    QUuid m_id;
    QString m_title;
    QDateTime m_createdAt;
    QDateTime m_updatedAt;
    QString m_transcript;
    QString m_userNotes;
    std::optional<QString> m_finalSummary;
    double m_duration = 0;
};

size_t qHash(const MeetingSession &session, size_t seed = 0);
