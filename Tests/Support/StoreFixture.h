#pragma once

// A meeting store in a temporary folder, and statements run on it from a second
// connection, as another program would (to make writes fail with a trigger, for instance).

#include "MeetingSession.h"
#include "ModelContainer.h"
#include "ModelContext.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

inline std::unique_ptr<ModelContainer> openMeetingStore(const QString &path, QString *error = nullptr)
{
    QString ignored;
    return ModelContainer::open(MeetingSession::schema(), path, error ? error : &ignored);
}

inline bool runOnStore(const QString &path, const QStringList &statements)
{
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("outside"));
        db.setDatabaseName(path);
        ok = db.open();
        QSqlQuery query(db);
        for (const QString &statement : statements) {
            if (ok && !query.exec(statement)) {
                qWarning() << query.lastError().text();
                ok = false;
            }
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("outside"));
    return ok;
}

// Every insert and update of a meeting fails until allowWrites().
inline bool refuseWrites(const QString &path)
{
    return runOnStore(path, {QStringLiteral("CREATE TRIGGER refuse_insert BEFORE INSERT ON MeetingSession "
                                            "BEGIN SELECT RAISE(ABORT, 'refused by test'); END"),
                             QStringLiteral("CREATE TRIGGER refuse_update BEFORE UPDATE ON MeetingSession "
                                            "BEGIN SELECT RAISE(ABORT, 'refused by test'); END")});
}

inline bool allowWrites(const QString &path)
{
    return runOnStore(path, {QStringLiteral("DROP TRIGGER refuse_insert"), QStringLiteral("DROP TRIGGER refuse_update")});
}
