#pragma once

// A manager and a real store file seeded with meetings of chosen creation dates, for the
// sidebar and row tests.

#include "ManagerStoreFixture.h"

#include <QEnterEvent>
#include <QWidget>

struct SeedMeeting
{
    QString title;
    QDateTime createdAt;
    double duration = 0;
    QString notes = QStringLiteral("notes");
};

// Writes the meetings into the store at path (creation dates set as stored), then reopens
// it so the context reads them from the file.
inline std::unique_ptr<ModelContainer> seedStore(const QString &path, const QList<SeedMeeting> &meetings)
{
    {
        std::unique_ptr<ModelContainer> store = openMeetingStore(path);
        if (!store)
            return nullptr;
        for (const SeedMeeting &seed : meetings)
            store->mainContext()->insert(new MeetingSession(seed.title, QString(), seed.notes, std::nullopt, seed.duration));
        if (!store->mainContext()->save())
            return nullptr;
    }
    QStringList updates;
    for (int i = 0; i < meetings.size(); ++i) {
        // Rows are numbered in insertion order; titles are test data and may hold quotes.
        updates.append(QStringLiteral("UPDATE MeetingSession SET createdAt = '%1' WHERE Z_PK = %2")
                           .arg(meetings[i].createdAt.toUTC().toString(Qt::ISODateWithMs))
                           .arg(i + 1));
    }
    if (!runOnStore(path, updates))
        return nullptr;
    return openMeetingStore(path);
}

inline QDateTime day(int month, int dayOfMonth, int hour = 9)
{
    return QDateTime(QDate(2026, month, dayOfMonth), QTime(hour, 0));
}

inline void hover(QWidget *widget, bool inside)
{
    if (inside) {
        const QPointF centre = QRectF(widget->rect()).center();
        QEnterEvent enter(centre, widget->mapToGlobal(centre), widget->mapToGlobal(centre));
        QApplication::sendEvent(widget, &enter);
    } else {
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(widget, &leave);
    }
}
