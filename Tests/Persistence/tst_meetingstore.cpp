#include "StoreFixture.h"
#include "TestEnvironment.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {
std::unique_ptr<ModelContainer> openStore(const QString &path, QString *error = nullptr)
{
    return openMeetingStore(path, error);
}

bool runOutside(const QString &path, const QStringList &statements) { return runOnStore(path, statements); }

MeetingSession *newMeeting(const QString &title, std::optional<QString> summary = std::nullopt)
{
    return new MeetingSession(title, QStringLiteral("transcript of ") + title, QStringLiteral("# notes\n- a"),
                              std::move(summary), 125.5);
}
} // namespace

class TestMeetingStore : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString path(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }

private Q_SLOTS:
    void createsFolderAndPrivateFile()
    {
        const QString file = m_dir.filePath(QStringLiteral("missing/folder/CorvelMeeting.store"));
        auto container = openStore(file);
        QVERIFY(container);
        QVERIFY(QFileInfo::exists(file));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0600u);
        QVERIFY(container->mainContext()->fetchAll().isEmpty());
    }

    void defaultPathIsInApplicationSupport()
    {
        QCOMPARE(ModelContainer::defaultStorePath(),
                 qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/CorvelMeeting/CorvelMeeting.store"));
    }

    void valuesSurviveReopen_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QString>>("summary");
        QTest::newRow("plain") << QStringLiteral("Weekly sync") << std::optional<QString>(QStringLiteral("## Summary"));
        QTest::newRow("quotes") << QStringLiteral("It's \"done\" `now`") << std::optional<QString>();
        QTest::newRow("sql") << QStringLiteral("x'); DROP TABLE MeetingSession; --") << std::optional<QString>(QStringLiteral("' OR 1=1 --"));
        QTest::newRow("unicode") << QStringLiteral("Café 会议 🎙️ e\u0301\u0000tail") << std::optional<QString>(QStringLiteral("Zürich \\n ß"));
        QTest::newRow("empty summary present") << QStringLiteral("") << std::optional<QString>(QStringLiteral(""));
    }

    void valuesSurviveReopen()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<QString>, summary);
        const QString file = path(QTest::currentDataTag()) + QStringLiteral(".store");
        QUuid id;
        QDateTime created;
        {
            auto container = openStore(file);
            QVERIFY(container);
            auto *meeting = new MeetingSession(text, text + QStringLiteral("\ntranscript"), text, summary, 3723.25);
            container->mainContext()->insert(meeting);
            QVERIFY(container->mainContext()->save());
            id = meeting->id();
            created = meeting->createdAt();
        }
        auto container = openStore(file);
        QVERIFY(container);
        const auto meetings = container->mainContext()->fetch<MeetingSession>();
        QCOMPARE(meetings.size(), 1);
        MeetingSession *m = meetings.first();
        QCOMPARE(m->id(), id);
        QCOMPARE(m->title(), text);
        QCOMPARE(m->transcript(), text + QStringLiteral("\ntranscript"));
        QCOMPARE(m->userNotes(), text);
        QCOMPARE(m->finalSummary(), summary);
        QCOMPARE(m->createdAt(), created);
        QCOMPARE(m->updatedAt(), created);
        QCOMPARE(m->duration(), 3723.25);
        // The table is still there: the SQL-looking title was data.
        QVERIFY(runOutside(file, {QStringLiteral("SELECT COUNT(*) FROM MeetingSession")}));
    }

    void changesAndDeletionsSurviveReopen()
    {
        const QString file = path("changes.store");
        {
            auto container = openStore(file);
            ModelContext *context = container->mainContext();
            auto *a = newMeeting(QStringLiteral("A"), QStringLiteral("sum"));
            auto *b = newMeeting(QStringLiteral("B"));
            context->insert(a);
            context->insert(b);
            QVERIFY(context->save());
            a->setTitle(QStringLiteral("A renamed"));
            a->setFinalSummary(std::nullopt);
            context->remove(b);
            QVERIFY(b->isDeleted());
            QCOMPARE(b->title(), QStringLiteral("B")); // still a valid object
            QVERIFY(context->save());
        }
        auto container = openStore(file);
        const auto meetings = container->mainContext()->fetch<MeetingSession>();
        QCOMPARE(meetings.size(), 1);
        QCOMPARE(meetings.first()->title(), QStringLiteral("A renamed"));
        QCOMPARE(meetings.first()->finalSummary(), std::optional<QString>());
    }

    void identityAndEquality()
    {
        const QString file = path("identity.store");
        {
            auto container = openStore(file);
            container->mainContext()->insert(newMeeting(QStringLiteral("Same")));
            container->mainContext()->insert(newMeeting(QStringLiteral("Same")));
            QVERIFY(container->mainContext()->save());
        }
        auto container = openStore(file);
        const auto first = container->mainContext()->fetch<MeetingSession>();
        const auto second = container->mainContext()->fetch<MeetingSession>();
        QCOMPARE(first.size(), 2);
        QCOMPARE(first, second); // the same objects, not copies
        QVERIFY(*first[0] == *second[0]);
        // Equal values, different records.
        QCOMPARE(first[0]->title(), first[1]->title());
        QVERIFY(!(*first[0] == *first[1]));
        QVERIFY(qHash(*first[0]) != qHash(*first[1]));

        // Handles of the same row from two openings of the file are equal.
        auto other = openStore(file);
        QVERIFY(other);
        const auto third = other->mainContext()->fetch<MeetingSession>();
        QVERIFY(third[0] != first[0]);
        QVERIFY(*third[0] == *first[0]);

        // A record never inserted equals only itself.
        MeetingSession loose(QStringLiteral("x"), {}, {}, std::nullopt, 0);
        MeetingSession twin(QStringLiteral("x"), {}, {}, std::nullopt, 0);
        QVERIFY(loose == loose);
        QVERIFY(!(loose == twin));
    }

    void trackingAndSignals()
    {
        auto container = openStore(path("tracking.store"));
        ModelContext *context = container->mainContext();
        QSignalSpy inserted(context, &ModelContext::objectInserted);
        QSignalSpy changed(context, &ModelContext::objectChanged);
        QSignalSpy removed(context, &ModelContext::objectRemoved);
        auto *m = newMeeting(QStringLiteral("T"));
        QSignalSpy titleChanged(m, &MeetingSession::titleChanged);
        context->insert(m);
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(context->insertedModels(), QList<PersistentModel *>{m});
        QVERIFY(context->save());
        QVERIFY(!context->hasChanges());

        m->setTitle(QStringLiteral("T"));
        QCOMPARE(titleChanged.size(), 0);
        QVERIFY(!context->hasChanges());
        m->setTitle(QStringLiteral("T2"));
        QCOMPARE(titleChanged.size(), 1);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(context->changedModels(), QList<PersistentModel *>{m});
        QCOMPARE(context->fetchAll().size(), 1);

        context->remove(m);
        QCOMPARE(removed.size(), 1);
        QCOMPARE(context->deletedModels(), QList<PersistentModel *>{m});
        QVERIFY(context->changedModels().isEmpty());
        QVERIFY(context->fetchAll().isEmpty());

        // An insertion removed before any save leaves nothing to write.
        auto *draft = newMeeting(QStringLiteral("draft"));
        context->insert(draft);
        context->remove(draft);
        QCOMPARE(context->insertedModels(), QList<PersistentModel *>{});
        QVERIFY(context->save());
        QVERIFY(context->fetchAll().isEmpty());
    }

    void failedSaveKeepsChangesPending()
    {
        const QString file = path("failing.store");
        auto container = openStore(file);
        ModelContext *context = container->mainContext();
        auto *kept = newMeeting(QStringLiteral("kept"));
        context->insert(kept);
        QVERIFY(context->save());

        // Another writer makes the table refuse every write.
        QVERIFY(refuseWrites(file));
        auto *fresh = newMeeting(QStringLiteral("fresh"));
        context->insert(fresh);
        kept->setTitle(QStringLiteral("kept, renamed"));
        QString error;
        QVERIFY(!context->save(&error));
        QVERIFY2(error.contains(QStringLiteral("refused by test")), qPrintable(error));
        QCOMPARE(context->insertedModels(), QList<PersistentModel *>{fresh});
        QCOMPARE(context->changedModels(), QList<PersistentModel *>{kept});

        // Nothing of the failed transaction reached the file.
        {
            auto reader = openStore(file);
            const auto rows = reader->mainContext()->fetch<MeetingSession>();
            QCOMPARE(rows.size(), 1);
            QCOMPARE(rows.first()->title(), QStringLiteral("kept"));
        }

        QVERIFY(allowWrites(file));
        QVERIFY(context->save());
        QVERIFY(!context->hasChanges());
        auto reader = openStore(file);
        QStringList titles;
        for (MeetingSession *m : reader->mainContext()->fetch<MeetingSession>())
            titles.append(m->title());
        QCOMPARE(titles, (QStringList{QStringLiteral("kept, renamed"), QStringLiteral("fresh")}));
    }

    void damagedFileRefused_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QStringList>("statements");
        QTest::addColumn<QString>("reason");
        QTest::newRow("not sqlite") << QByteArray("this is not a database, just some text\n").repeated(200)
                                    << QStringList() << QStringLiteral("not a database");
        QTest::newRow("foreign database") << QByteArray() << QStringList{QStringLiteral("CREATE TABLE notes (x TEXT)")}
                                          << QStringLiteral("no schema version");
        QTest::newRow("wrong version")
            << QByteArray()
            << QStringList{QStringLiteral("CREATE TABLE Z_METADATA (key TEXT PRIMARY KEY, value TEXT)"),
                           QStringLiteral("INSERT INTO Z_METADATA VALUES ('schemaVersion', '2.0.0'), ('storeIdentifier', 'x')")}
            << QStringLiteral("2.0.0");
        QTest::newRow("wrong columns")
            << QByteArray()
            << QStringList{QStringLiteral("CREATE TABLE Z_METADATA (key TEXT PRIMARY KEY, value TEXT)"),
                           QStringLiteral("INSERT INTO Z_METADATA VALUES ('schemaVersion', '1.0.0'), ('storeIdentifier', 'x')"),
                           QStringLiteral("CREATE TABLE MeetingSession (Z_PK INTEGER PRIMARY KEY, id TEXT, title TEXT)")}
            << QStringLiteral("does not hold");
    }

    void damagedFileRefused()
    {
        QFETCH(QByteArray, contents);
        QFETCH(QStringList, statements);
        QFETCH(QString, reason);
        const QString file = path(QTest::currentDataTag()) + QStringLiteral(".store");
        if (!contents.isEmpty()) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(contents);
        } else {
            QVERIFY(runOutside(file, statements));
        }
        const QByteArray before = [&] { QFile f(file); f.open(QIODevice::ReadOnly); return f.readAll(); }();
        QString error;
        QVERIFY(!openStore(file, &error));
        QVERIFY2(error.contains(reason, Qt::CaseInsensitive), qPrintable(error));
        // Refusing must not repair or overwrite the user's file.
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
    }

    void unwritableFolderRefused()
    {
        const QString folder = path("readonly");
        QVERIFY(QDir().mkpath(folder));
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        QString error;
        const bool opened = bool(openStore(folder + QStringLiteral("/CorvelMeeting.store"), &error));
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        if (QFileInfo(folder).isWritable() && ::geteuid() == 0)
            QSKIP("running as root: folder permissions are not enforced");
        QVERIFY(!opened);
        QVERIFY(!error.isEmpty());
    }
};

CORVEL_TEST_GUILESS_MAIN(TestMeetingStore)
#include "tst_meetingstore.moc"
