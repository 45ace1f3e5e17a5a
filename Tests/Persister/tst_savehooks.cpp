#include "ManagerStoreFixture.h"
#include "MeetingPersister.h"
#include "MeetingSaveHooks.h"
#include "TestEnvironment.h"

namespace {
struct Stored
{
    QString transcript, notes;
    std::optional<QString> summary;
};
} // namespace

class TestSaveHooks : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<ManagerStoreFixture> m_f;
    std::unique_ptr<MeetingSaveHooks> m_hooks;

    MeetingManager &manager() { return m_f->manager(); }
    ModelContext &context() { return m_f->context(); }

    // What the file holds, read through a second opening of it.
    QHash<QUuid, Stored> storedRows()
    {
        QHash<QUuid, Stored> rows;
        auto reader = openMeetingStore(m_f->path);
        for (MeetingSession *m : reader->mainContext()->fetch<MeetingSession>())
            rows.insert(m->id(), {m->transcript(), m->userNotes(), m->finalSummary()});
        return rows;
    }

    MeetingSession *storedMeeting(const QString &name)
    {
        auto *m = new MeetingSession(name, name + QStringLiteral(" transcript"), name + QStringLiteral(" notes"),
                                     name + QStringLiteral(" summary"), 60);
        context().insert(m);
        return m;
    }

private Q_SLOTS:
    void init()
    {
        m_f = std::make_unique<ManagerStoreFixture>(m_dir, QTest::currentTestFunction());
        QVERIFY(m_f->store);
        m_hooks = std::make_unique<MeetingSaveHooks>(manager(), context());
    }

    void cleanup()
    {
        m_hooks.reset();
        m_f.reset();
    }

    void recordingEndSavesAfterTheStop()
    {
        m_f->fixture.startParakeet();
        m_f->fixture.deliver(QStringLiteral("decided to ship"), true);
        manager().stopRecording();
        QVERIFY(context().fetchAll().isEmpty()); // not inside the manager's operation
        ManagerFixture::settle();
        const auto rows = storedRows();
        QCOMPARE(rows.size(), 1);
        QVERIFY(rows.begin()->transcript.contains(QStringLiteral("decided to ship")));
        QVERIFY(manager().currentMeeting());
    }

    void burstOfChangesGivesOneSave()
    {
        MeetingSession *a = storedMeeting(QStringLiteral("A"));
        QVERIFY(context().save());
        manager().loadMeeting(a);
        ManagerFixture::settle();
        QSignalSpy saves(&context(), &ModelContext::didSave);
        for (int i = 0; i < 5; ++i)
            manager().setUserNotes(QStringLiteral("typing %1").arg(i));
        manager().setFinalSummary(QStringLiteral("new summary"));
        QCOMPARE(saves.size(), 0);
        ManagerFixture::settle();
        QCOMPARE(saves.size(), 1);
        const Stored stored = storedRows().value(a->id());
        QCOMPARE(stored.notes, QStringLiteral("typing 4"));
        QCOMPARE(stored.summary, std::optional<QString>(QStringLiteral("new summary")));
    }

    void switchingMeetingsNeverCrossesTexts_data()
    {
        QTest::addColumn<bool>("sidebarSavesFirst");
        QTest::newRow("sidebar saves, then opens B") << true;
        QTest::newRow("B opened directly") << false;
    }

    void switchingMeetingsNeverCrossesTexts()
    {
        QFETCH(bool, sidebarSavesFirst);
        MeetingSession *a = storedMeeting(QStringLiteral("A"));
        MeetingSession *b = storedMeeting(QStringLiteral("B"));
        QVERIFY(context().save());
        manager().loadMeeting(a);
        ManagerFixture::settle();

        // An edit of A, then B opened in the same turn, before the queued sync runs.
        manager().setUserNotes(QStringLiteral("A edited"));
        if (sidebarSavesFirst)
            MeetingPersister::saveOrCreate(manager(), context());
        manager().loadMeeting(b);
        ManagerFixture::settle();

        const auto rows = storedRows();
        QCOMPARE(rows.value(a->id()).notes, sidebarSavesFirst ? QStringLiteral("A edited") : QStringLiteral("A notes"));
        QCOMPARE(rows.value(a->id()).transcript, QStringLiteral("A transcript"));
        QCOMPARE(rows.value(a->id()).summary, std::optional<QString>(QStringLiteral("A summary")));
        QCOMPARE(rows.value(b->id()).notes, QStringLiteral("B notes"));
        QCOMPARE(rows.value(b->id()).transcript, QStringLiteral("B transcript"));
        QCOMPARE(rows.value(b->id()).summary, std::optional<QString>(QStringLiteral("B summary")));
        QCOMPARE(b->userNotes(), QStringLiteral("B notes"));
    }

    void resetForNewMeetingLeavesTheOldOneAlone()
    {
        MeetingSession *a = storedMeeting(QStringLiteral("A"));
        QVERIFY(context().save());
        manager().loadMeeting(a);
        ManagerFixture::settle();
        manager().setFinalSummary(QStringLiteral("A summary, edited"));
        MeetingPersister::saveOrCreate(manager(), context()); // the sidebar's new-meeting action
        manager().resetForNewMeeting();
        ManagerFixture::settle();
        const Stored stored = storedRows().value(a->id());
        QCOMPARE(stored.notes, QStringLiteral("A notes"));
        QCOMPARE(stored.transcript, QStringLiteral("A transcript"));
        QCOMPARE(stored.summary, std::optional<QString>(QStringLiteral("A summary, edited")));
        QCOMPARE(a->userNotes(), QStringLiteral("A notes"));
        QCOMPARE(storedRows().size(), 1); // the empty new meeting is not stored
    }

    void quitStopsAndSavesTheRecording()
    {
        m_f->fixture.startParakeet();
        m_f->fixture.deliver(QStringLiteral("last words"), true);
        QVERIFY(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
        QVERIFY(!manager().isRecording());
        const auto rows = storedRows(); // saved at once, not queued: the loop is ending
        QCOMPARE(rows.size(), 1);
        QVERIFY(rows.begin()->transcript.contains(QStringLiteral("last words")));
    }
};

CORVEL_TEST_GUILESS_MAIN(TestSaveHooks)
#include "tst_savehooks.moc"
