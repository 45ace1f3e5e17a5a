/*
 * Clicks through the sidebar over a real manager and store file, then compares the rows shown, the
 * manager's open meeting and the titles read back from the file. init() makes a fresh fixture for
 * each run; a test seeds the store first and builds the sidebar afterwards, because the widget
 * takes the manager and context as they are at that moment. Titles serve as handles: a title finds
 * the record, and the record finds its row. The fixture's clock is moved by hand, so autosave and
 * the recording time need no real waiting.
 */
#include "AlertChecks.h"
#include "MeetingListModel.h"
#include "MeetingPersister.h"
#include "MeetingRowView.h"
#include "MeetingSidebarView.h"
#include "SidebarFixture.h"
#include "TestEnvironment.h"

#include "CorvelDesignKit/CorvelDesignKit.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QAbstractButton>
#include <QtTest>

namespace {

// The match is exact, so a mnemonic ampersand in a label would make it miss. An unknown text gives
// null.
QAbstractButton *button(QMessageBox *box, const QString &text)
{
    for (QAbstractButton *candidate : box->buttons()) {
        if (candidate->text() == text)
            return candidate;
    }
    return nullptr;
}

QString informativeText(QMessageBox *box)
{
    // Qt builds this label inside the message box and gives it this object name. Reading the label
    // itself shows what is displayed and lets deleteOne() check its text format too.
    auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
    return label ? label->text() : QString();
}

} // namespace

class TestMeetingSidebar : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // The sidebar works on this fixture's manager and context, so the fixture must outlive it. The
    // declaration order ensures that, and cleanup() resets in the same order.
    std::unique_ptr<ManagerStoreFixture> m_f;
    std::unique_ptr<MeetingSidebarView> m_sidebar;
    std::unique_ptr<ModelContainer> m_reader;

    MeetingManager &manager() { return m_f->manager(); }
    ModelContext &context() { return m_f->context(); }

    // Has to run before makeSidebar(): it replaces the whole container, and a sidebar built
    // earlier would still use the context of the old one.
    void seed(const QList<SeedMeeting> &meetings)
    {
        // The container is closed before its file is removed, so no open connection stays on the
        // old database.
        m_f->store.reset();
        QFile::remove(m_f->path);
        m_f->store = seedStore(m_f->path, meetings);
        QVERIFY(m_f->store);
    }

    // Does not wait for the window to become active. Tests that type into a title field do that
    // themselves, since editing depends on focus.
    void makeSidebar()
    {
        m_sidebar = std::make_unique<MeetingSidebarView>(manager(), context());
        m_sidebar->resize(360, 700);
        m_sidebar->show();
    }

    // The standard three: "Older" on 2 March, "Newest" on 5 March, "Oldest" on 1 January.
    void seedThree()
    {
        seed({{QStringLiteral("Older"), day(3, 2)}, {QStringLiteral("Newest"), day(3, 5), 600},
              {QStringLiteral("Oldest"), day(1, 1)}});
    }

    // Read from the row widgets in display order, so the check covers what is on screen and not
    // just the model behind it.
    QStringList shownTitles()
    {
        QStringList titles;
        for (MeetingRowView *row : m_sidebar->rows())
            titles.append(row->titleLabel()->text());
        return titles;
    }

    // The first match wins and an unknown title gives null, so the titles in a test have to
    // differ.
    MeetingSession *meeting(const QString &title)
    {
        for (MeetingSession *candidate : context().fetch<MeetingSession>()) {
            if (candidate->title() == title)
                return candidate;
        }
        return nullptr;
    }

    // Looks the record up by its present title. After a rename the new title is needed, or a
    // pointer taken beforehand.
    MeetingRowView *row(const QString &title) { return m_sidebar->rowFor(meeting(title)); }

    // The titles the store file holds, read through a second container.
    QStringList storedTitles()
    {
        // A newly opened container reads the file afresh, so changes that exist only in the
        // manager's context do not appear.
        m_reader.reset();
        m_reader = openMeetingStore(m_f->path);
        QStringList titles;
        if (m_reader) {
            for (MeetingSession *session : m_reader->mainContext()->fetch<MeetingSession>())
                titles.append(session->title());
        }
        // Closed again at once, so no second connection stays on the file while the test goes on.
        m_reader.reset();
        // Sorted so that the result does not depend on fetch order. Expected lists are therefore
        // alphabetical, unlike those for shownTitles().
        titles.sort();
        return titles;
    }

    void confirmSingleDelete(const QString &title)
    {
        MeetingRowView *target = row(title);
        QVERIFY(target);
        hover(target, true);
        QTest::mouseClick(target->deleteButton(), Qt::LeftButton);
        // The click returns while the alert is still open, which is why the box can be fetched and
        // answered here.
        QMessageBox *box = m_sidebar->deleteConfirmation();
        QVERIFY(box);
        QTest::mouseClick(button(box, QStringLiteral("Delete")), Qt::LeftButton);
    }

    bool isSelected(const QString &title)
    {
        MeetingRowView *view = row(title);
        // A missing row also counts as not selected, so a negative answer does not prove that the
        // row exists.
        return view && view->isSelected();
    }

    // Three meetings, and the alert that deletes "Older" alone or "Older" and "Newest" together.
    QMessageBox *openDeleteAlert(bool batch)
    {
        seedThree();
        makeSidebar();
        if (batch) {
            // Edit mode comes first: the checks belong to it, and the button for deleting the
            // checked meetings is hidden outside it.
            m_sidebar->setEditMode(true);
            m_sidebar->toggleSelection(meeting(QStringLiteral("Older")));
            m_sidebar->toggleSelection(meeting(QStringLiteral("Newest")));
            QTest::mouseClick(m_sidebar->deleteSelectedButton(), Qt::LeftButton);
            return m_sidebar->batchDeleteConfirmation();
        }
        // The single delete starts from the row's own button, which shows while the pointer is
        // over the row.
        MeetingRowView *target = row(QStringLiteral("Older"));
        hover(target, true);
        QTest::mouseClick(target->deleteButton(), Qt::LeftButton);
        return m_sidebar->deleteConfirmation();
    }

private Q_SLOTS:
    void initTestCase() { CorvelDesignKit::applyApplicationStyle(*qApp); }

    void init()
    {
        m_f = std::make_unique<ManagerStoreFixture>(m_dir, QTest::currentTestFunction());
        QVERIFY(m_f->store);
    }

    void cleanup()
    {
        // The sidebar goes first because it still refers to the manager and context that the
        // fixture owns.
        m_sidebar.reset();
        m_reader.reset();
        m_f.reset();
    }

    void emptyStore()
    {
        makeSidebar();
        // The badge stays visible at zero; it is hidden in edit mode, not by an empty list.
        QCOMPARE(m_sidebar->countBadge()->text(), QStringLiteral("0"));
        QVERIFY(m_sidebar->countBadge()->isVisible());
        QVERIFY(m_sidebar->rows().isEmpty());
        QVERIFY(!m_sidebar->currentMeetingRow()->isVisible());
        QVERIFY(m_sidebar->newMeetingButton()->isVisible());
        QVERIFY(!m_sidebar->deleteSelectedButton()->isVisible());
        QCOMPARE(m_sidebar->editButton()->text(), QStringLiteral("Edit"));
    }

    // Every button of the sidebar (header, rows, footer) is for the pointer only: a click
    // leaves the keyboard focus where it was.
    void buttonsTakeNoFocus()
    {
        seedThree();
        makeSidebar();
        // Stands in for the place where the user is typing. As a child of the sidebar it shares
        // the window, so a button that accepted focus would take it away.
        auto *typing = new QLineEdit(m_sidebar.get());
        typing->show();
        QApplication::setActiveWindow(m_sidebar.get());
        typing->setFocus();
        QTRY_VERIFY(typing->hasFocus());
        const QList<QAbstractButton *> buttons = m_sidebar->findChildren<QAbstractButton *>();
        // Keeps the loop below from passing on a list that is nearly empty.
        QVERIFY(buttons.size() >= 5);
        for (QAbstractButton *button : buttons)
            QVERIFY2(button->focusPolicy() == Qt::NoFocus,
                     qPrintable(button->metaObject()->className() + QStringLiteral(" ") + button->text()));
        QTest::mouseClick(m_sidebar->editButton(), Qt::LeftButton);
        QCOMPARE(m_sidebar->editButton()->text(), QStringLiteral("Done"));
        QVERIFY(typing->hasFocus());
    }

    // Edit and Done switch inside a 0.2 s ease-in-out: the check boxes fade in on Edit, the
    // count badge on Done; with animations off both show at once.
    void editAndDoneFadeInWhatTheyShow()
    {
        seedThree();
        makeSidebar();
        // Switched on explicitly so that the test does not depend on the setting it finds; the
        // last line leaves it on as well.
        CorvelAnimation::setEnabled(true);
        QTest::mouseClick(m_sidebar->editButton(), Qt::LeftButton);
        QCOMPARE(m_sidebar->rows().size(), 3);
        for (MeetingRowView *row : m_sidebar->rows()) {
            QVariantAnimation *fade = CorvelAnimation::fadeOf(*row->checkBox());
            QVERIFY(fade);
            QCOMPARE(fade->duration(), 200);
            QCOMPARE(fade->easingCurve().type(), QEasingCurve::InOutQuad);
            // Pausing takes the animation off the real clock. Setting its time to 0 and then 200
            // gives the start and the end on a machine of any speed.
            fade->pause();
            fade->setCurrentTime(0);
            // The fade works through a graphics effect that exists while it runs and must be gone
            // at the end, so that the check box is painted normally again.
            QVERIFY(row->checkBox()->graphicsEffect());
            fade->setCurrentTime(200);
            QVERIFY(!row->checkBox()->graphicsEffect());
        }
        // This second click is Done, where the count badge is what comes back.
        QTest::mouseClick(m_sidebar->editButton(), Qt::LeftButton);
        QVERIFY(CorvelAnimation::fadeOf(*m_sidebar->countBadge()));

        CorvelAnimation::setEnabled(false);
        QTest::mouseClick(m_sidebar->editButton(), Qt::LeftButton);
        for (MeetingRowView *row : m_sidebar->rows()) {
            QVERIFY(!CorvelAnimation::fadeOf(*row->checkBox()));
            QVERIFY(!row->checkBox()->graphicsEffect());
        }
        CorvelAnimation::setEnabled(true);
    }

    void newestFirst()
    {
        seedThree();
        makeSidebar();
        // The seeds went in as Older, Newest, Oldest, so this order can come from the creation
        // dates but not from insertion.
        QCOMPARE(shownTitles(), (QStringList{"Newest", "Older", "Oldest"}));
        QCOMPARE(m_sidebar->countBadge()->text(), QStringLiteral("3"));

        // A record stored now goes on top, selected, and nothing else is rebuilt.
        MeetingRowView *olderRow = row(QStringLiteral("Older"));
        // The spy and the row pointer taken above work together: a rebuild of the list would
        // either reset the model or replace the widget.
        QSignalSpy resets(m_sidebar->model(), &QAbstractItemModel::modelReset);
        manager().setUserNotes(QStringLiteral("Fresh idea"));
        QVERIFY(!m_sidebar->currentMeetingRow()->isVisible()); // notes alone show no current row
        // The notes are unsaved at this point. The button has to store them, with their text as
        // the title, before it clears the manager.
        QTest::mouseClick(m_sidebar->newMeetingButton(), Qt::LeftButton);
        QCOMPARE(shownTitles(), (QStringList{"Fresh idea", "Newest", "Older", "Oldest"}));
        QCOMPARE(m_sidebar->countBadge()->text(), QStringLiteral("4"));
        QCOMPARE(row(QStringLiteral("Older")), olderRow);
        QCOMPARE(resets.count(), 0);
        // "New Meeting" stored the notes and left nothing open.
        QVERIFY(!manager().currentMeeting());
        QCOMPARE(manager().userNotes(), QString());
        QVERIFY(!m_sidebar->selectedMeeting());
        QCOMPARE(storedTitles(), (QStringList{"Fresh idea", "Newest", "Older", "Oldest"}));
    }

    void editsOfTheOpenMeetingUpdateItsRowOnly()
    {
        seedThree();
        makeSidebar();
        QTest::mouseClick(row(QStringLiteral("Older")), Qt::LeftButton);
        QSignalSpy resets(m_sidebar->model(), &QAbstractItemModel::modelReset);
        QSignalSpy changes(m_sidebar->model(), &QAbstractItemModel::dataChanged);
        MeetingRowView *before = row(QStringLiteral("Older"));
        // Each round changes the notes and then moves the clock by the autosave delay, so the
        // record is updated while the list is on show.
        for (const char *notes : {"a", "ab", "abc"}) {
            manager().setUserNotes(QString::fromLatin1(notes));
            m_f->fixture.clock.advance(MeetingManager::kNotesAutosaveDelay);
        }
        QCOMPARE(meeting(QStringLiteral("Older"))->userNotes(), QStringLiteral("abc"));
        QVERIFY(changes.count() > 0);
        // The first argument of dataChanged is the top left index. "Older" stands at row 1 between
        // the other two, so any other number would mean a neighbour was refreshed.
        for (const QList<QVariant> &change : changes)
            QCOMPARE(change.at(0).toModelIndex().row(), 1);
        QCOMPARE(resets.count(), 0);
        // The same widget must still serve the meeting, so a change of the record updates a row
        // and does not recreate it.
        QCOMPARE(row(QStringLiteral("Older")), before);
    }

    void openingAMeeting()
    {
        seedThree();
        makeSidebar();
        // Notes without an open meeting are work that exists nowhere in the store yet, and loading
        // another meeting would overwrite them.
        manager().setUserNotes(QStringLiteral("Unsaved thought"));
        QTest::mouseClick(row(QStringLiteral("Older")), Qt::LeftButton);
        // The work in hand was stored first, then the clicked meeting opened.
        QCOMPARE(storedTitles(), (QStringList{"Newest", "Older", "Oldest", "Unsaved thought"}));
        QCOMPARE(manager().currentMeeting(), meeting(QStringLiteral("Older")));
        // "notes" is the default text of a seeded meeting, so the typed thought has given way to
        // the record's own notes.
        QCOMPARE(manager().userNotes(), QStringLiteral("notes"));
        QVERIFY(isSelected(QStringLiteral("Older")));
        QVERIFY(!isSelected(QStringLiteral("Newest")));
        QVERIFY(!isSelected(QStringLiteral("Unsaved thought")));

        // The selected meeting again: nothing saved, nothing reloaded.
        manager().setUserNotes(QStringLiteral("edited"));
        // The spy starts after the edit, so the click alone is measured. A reload would bring back
        // "notes", and a save would be counted.
        QSignalSpy saves(&context(), &ModelContext::didSave);
        QTest::mouseClick(row(QStringLiteral("Older")), Qt::LeftButton);
        QCOMPARE(manager().userNotes(), QStringLiteral("edited"));
        QCOMPARE(saves.count(), 0);

        // Another one: the edit is stored into the open record before switching.
        QTest::mouseClick(row(QStringLiteral("Oldest")), Qt::LeftButton);
        QCOMPARE(meeting(QStringLiteral("Older"))->userNotes(), QStringLiteral("edited"));
        QVERIFY(isSelected(QStringLiteral("Oldest")));
        QVERIFY(!isSelected(QStringLiteral("Older")));
    }

    void openingWhileRecordingStoresTheRecording()
    {
        seedThree();
        makeSidebar();
        m_f->fixture.startParakeet();
        // Gives the running recording some text, so that there is something to store when another
        // meeting is opened.
        m_f->fixture.deliver(QStringLiteral("hello there"), true);
        QVERIFY(m_sidebar->currentMeetingRow()->isVisible());
        QTest::mouseClick(row(QStringLiteral("Oldest")), Qt::LeftButton);
        QVERIFY(!manager().isRecording());
        QCOMPARE(manager().currentMeeting(), meeting(QStringLiteral("Oldest")));
        // The three seeded meetings and the stored recording. As the newest it stands at index 0,
        // where the next line reads its transcript.
        QCOMPARE(m_sidebar->model()->rowCount(), 4);
        QCOMPARE(m_sidebar->model()->meetingAt(0)->transcript(), QStringLiteral("hello there"));
        QVERIFY(!m_sidebar->currentMeetingRow()->isVisible());
    }

    void rename_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");
        QTest::newRow("trimmed") << " \tRoadmap review \n" << "Roadmap review";
        // A blank title leaves the old one in place, so the expected title is that of the seed.
        QTest::newRow("blank refused") << "   " << "Older";
        QTest::newRow("quotes and html kept literally") << "\"<b>Q3</b>\" & co" << "\"<b>Q3</b>\" & co";
    }

    void rename()
    {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        seedThree();
        makeSidebar();
        // The title field is used by keyboard here, and a change of focus could end the edit
        // early.
        QVERIFY(QTest::qWaitForWindowActive(m_sidebar.get()));
        MeetingSession *older = meeting(QStringLiteral("Older"));
        // Record and row are looked up now, while the old title still finds them.
        MeetingRowView *view = m_sidebar->rowFor(older);
        QSignalSpy saves(&context(), &ModelContext::didSave);
        view->startEditing();
        view->titleField()->setText(typed);
        QTest::keyClick(view->titleField(), Qt::Key_Return);
        QCOMPARE(older->title(), stored);
        // A refused title must not cost a save; an accepted one is stored with exactly one.
        QCOMPARE(saves.count(), stored == QStringLiteral("Older") ? 0 : 1);
        QCOMPARE(view->titleLabel()->text(), stored);
        QStringList expected{QStringLiteral("Newest"), stored, QStringLiteral("Oldest")};
        // storedTitles() returns its list sorted, and a new title can change the alphabetical
        // place.
        expected.sort();
        QCOMPARE(storedTitles(), expected);
        // The order follows creation, not the new title.
        QCOMPARE(m_sidebar->model()->rowOf(older), 1);
    }

    void deleteOne_data()
    {
        QTest::addColumn<QString>("title");
        QTest::newRow("plain") << QStringLiteral("Retro");
        QTest::newRow("quotes") << QStringLiteral("The \"big\" one");
        // The title is inserted into the alert's text, where tags and entities must come out as
        // they were typed.
        QTest::newRow("html") << QStringLiteral("<b>Bold</b> &amp; <script>x</script>");
    }

    void deleteOne()
    {
        QFETCH(QString, title);
        seed({{QStringLiteral("Kept open"), day(3, 2)}, {title, day(3, 5)}});
        makeSidebar();
        // Another meeting is opened first, so the test can show that the deletion leaves the
        // manager's open meeting alone.
        QTest::mouseClick(row(QStringLiteral("Kept open")), Qt::LeftButton);
        MeetingRowView *target = row(title);
        hover(target, true);
        QTest::mouseClick(target->deleteButton(), Qt::LeftButton);
        QMessageBox *box = m_sidebar->deleteConfirmation();
        QVERIFY(box);
        QCOMPARE(box->text(), QStringLiteral("Delete Meeting?"));
        QCOMPARE(informativeText(box), QStringLiteral("\"") + title
                                           + QStringLiteral("\" will be permanently deleted. This cannot be undone."));
        // With an automatic format Qt could take a title holding tags for rich text, and the alert
        // would show something other than the title.
        QCOMPARE(box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"))->textFormat(), Qt::PlainText);
        QCOMPARE(box->textFormat(), Qt::PlainText);

        // Cancel has to leave both rows. The second request below then also shows that the alert
        // can be opened again.
        QTest::mouseClick(button(box, QStringLiteral("Cancel")), Qt::LeftButton);
        QCOMPARE(m_sidebar->rows().size(), 2);

        confirmSingleDelete(title);
        QCOMPARE(shownTitles(), QStringList{"Kept open"});
        QCOMPARE(storedTitles(), QStringList{"Kept open"});
        // A meeting that was not open goes without touching the open one.
        QCOMPARE(manager().currentMeeting(), meeting(QStringLiteral("Kept open")));
        QCOMPARE(manager().userNotes(), QStringLiteral("notes"));
        QVERIFY(isSelected(QStringLiteral("Kept open")));
    }

    void deletingTheSelectedMeetingResetsTheManager()
    {
        seedThree();
        makeSidebar();
        QTest::mouseClick(row(QStringLiteral("Older")), Qt::LeftButton);
        // Sets something beyond the notes, so that the later check for an empty summary has
        // something to prove.
        manager().setFinalSummary(QStringLiteral("# Summary"));
        confirmSingleDelete(QStringLiteral("Older"));
        QVERIFY(!manager().currentMeeting());
        QCOMPARE(manager().userNotes(), QString());
        QCOMPARE(manager().finalSummary(), QString());
        QVERIFY(!m_sidebar->selectedMeeting());
        QCOMPARE(shownTitles(), (QStringList{"Newest", "Oldest"}));
        QCOMPARE(storedTitles(), (QStringList{"Newest", "Oldest"}));
    }

    // The sidebar was built after the meeting was opened, so nothing is selected; the
    // manager's open record decides.
    void deletingTheOpenMeetingWhileNothingIsSelected()
    {
        seedThree();
        MeetingSession *older = meeting(QStringLiteral("Older"));
        // Loaded through the manager directly, so the sidebar never saw a click that would have
        // selected the meeting.
        manager().loadMeeting(older);
        makeSidebar();
        QVERIFY(!m_sidebar->selectedMeeting());
        QVERIFY(!m_sidebar->rowFor(older)->isSelected());

        confirmSingleDelete(QStringLiteral("Older"));
        // A sidebar that compared the deleted meeting with its own selection alone would leave the
        // manager holding the deleted record.
        QVERIFY(!manager().currentMeeting());
        QCOMPARE(manager().userNotes(), QString());

        // Later notes go to a new meeting's backup, not into the deleted record.
        manager().setUserNotes(QStringLiteral("after the delete"));
        // Lets the autosave fire. With no open meeting, the text has to go to the notes backup.
        m_f->fixture.clock.advance(MeetingManager::kNotesAutosaveDelay);
        // Reads the deleted object itself, which relies on the object staying alive after the
        // deletion.
        QCOMPARE(older->userNotes(), QStringLiteral("notes"));
        QCOMPARE(m_f->fixture.defaults->stringForKey(MeetingManager::kNotesBackupKey),
                 QStringLiteral("after the delete"));
        QCOMPARE(storedTitles(), (QStringList{"Newest", "Oldest"}));
    }

    void batchDelete()
    {
        seedThree();
        makeSidebar();
        QTest::mouseClick(row(QStringLiteral("Older")), Qt::LeftButton);
        QTest::mouseClick(m_sidebar->editButton(), Qt::LeftButton);
        QVERIFY(m_sidebar->isEditMode());
        QCOMPARE(m_sidebar->editButton()->text(), QStringLiteral("Done"));
        QVERIFY(!m_sidebar->countBadge()->isVisible());
        QVERIFY(!m_sidebar->selectionCountLabel()->isVisible());
        // Opening a meeting and checking it are separate: the open one is not checked when edit
        // mode begins.
        QVERIFY(m_sidebar->selectedMeetingIDs().isEmpty());

        QTest::mouseClick(row(QStringLiteral("Older")), Qt::LeftButton); // a tap checks in edit mode
        // The click did not go through as an opening one, so the manager's meeting is the same as
        // before.
        QCOMPARE(manager().currentMeeting(), meeting(QStringLiteral("Older")));
        QVERIFY(row(QStringLiteral("Older"))->isChecked());
        QCOMPARE(m_sidebar->selectionCountLabel()->text(), QStringLiteral("1 selected"));
        QCOMPARE(m_sidebar->deleteSelectedButton()->text(), QStringLiteral("Delete 1 Meetings"));
        // Clicking the check box must count once, exactly like clicking the row: the total goes
        // from 1 to 2.
        QTest::mouseClick(row(QStringLiteral("Newest"))->checkBox(), Qt::LeftButton);
        QCOMPARE(m_sidebar->selectionCountLabel()->text(), QStringLiteral("2 selected"));
        QVERIFY(m_sidebar->deleteSelectedButton()->isVisible());
        QVERIFY(!m_sidebar->newMeetingButton()->isVisible());
        QCOMPARE(m_sidebar->deleteSelectedButton()->text(), QStringLiteral("Delete 2 Meetings"));

        // Cancelling leaves everything as it was.
        QTest::mouseClick(m_sidebar->deleteSelectedButton(), Qt::LeftButton);
        QMessageBox *box = m_sidebar->batchDeleteConfirmation();
        QVERIFY(box);
        QCOMPARE(box->text(), QStringLiteral("Delete Meetings?"));
        QCOMPARE(informativeText(box), QStringLiteral("2 meetings will be permanently deleted. This cannot be undone."));
        QTest::mouseClick(button(box, QStringLiteral("Cancel")), Qt::LeftButton);
        // Edit mode and both checks survive the Cancel, so the deletion can be asked for again
        // without checking the rows anew.
        QVERIFY(m_sidebar->isEditMode());
        QCOMPARE(m_sidebar->selectedMeetingIDs().size(), 2);

        // Placed after the opening click, so that the count covers the deletion alone.
        QSignalSpy openChanges(&manager(), &MeetingManager::currentMeetingChanged);
        QTest::mouseClick(m_sidebar->deleteSelectedButton(), Qt::LeftButton);
        // The click opens the alert anew, so the box has to be fetched again; the pointer from the
        // cancelled one may no longer be valid.
        box = m_sidebar->batchDeleteConfirmation();
        QTest::mouseClick(button(box, QStringLiteral("Delete All 2")), Qt::LeftButton);
        QCOMPARE(shownTitles(), QStringList{"Oldest"});
        QCOMPARE(storedTitles(), QStringList{"Oldest"});
        QVERIFY(!m_sidebar->isEditMode());
        // The checks name meetings that are now gone, so they must be dropped together with edit
        // mode.
        QVERIFY(m_sidebar->selectedMeetingIDs().isEmpty());
        QCOMPARE(openChanges.count(), 1); // reset once, before the deletions
        QVERIFY(!manager().currentMeeting());
        QVERIFY(m_sidebar->newMeetingButton()->isVisible());
        QCOMPARE(m_sidebar->countBadge()->text(), QStringLiteral("1"));
    }

    void keysInTheDeleteAlertsKeepTheMeetings_data()
    {
        QTest::addColumn<bool>("batch");
        QTest::addColumn<int>("key");
        // Two alerts and three keys make six rows, each named after its alert and key.
        for (bool batch : {false, true}) {
            const char *alert = batch ? "batch" : "single";
            QTest::addRow("%s, Return", alert) << batch << int(Qt::Key_Return);
            QTest::addRow("%s, Enter", alert) << batch << int(Qt::Key_Enter);
            QTest::addRow("%s, Escape", alert) << batch << int(Qt::Key_Escape);
        }
    }

    void keysInTheDeleteAlertsKeepTheMeetings()
    {
        QFETCH(bool, batch);
        QFETCH(int, key);
        QMessageBox *box = openDeleteAlert(batch);
        QVERIFY(box);
        QVERIFY(QTest::qWaitForWindowExposed(box));
        // Becomes null if the alert is deleted when it closes, so the check after the key press
        // does not touch a freed box.
        QPointer<QMessageBox> alive(box);
        QAbstractButton *cancel = button(box, QStringLiteral("Cancel"));
        // The cast brings both sides to one pointer type, which QCOMPARE needs.
        QCOMPARE(static_cast<QAbstractButton *>(box->defaultButton()), cancel);
        QCOMPARE(box->escapeButton(), cancel);
        // The key goes where the user's keystroke would: the alert's focused control.
        QWidget *target = box->focusWidget() ? box->focusWidget() : box;
        // With the focus on the destructive button, Return could confirm the deletion although
        // Cancel is the default.
        QVERIFY(target != button(box, batch ? QStringLiteral("Delete All 2") : QStringLiteral("Delete")));
        QTest::keyClick(target, Qt::Key(key));
        QVERIFY(!alive || !alive->isVisible());
        QCOMPARE(shownTitles(), (QStringList{"Newest", "Older", "Oldest"}));
        QCOMPARE(storedTitles(), (QStringList{"Newest", "Older", "Oldest"}));
        // Dismissing the batch alert stays in edit mode, and the single alert never entered it, so
        // the flag equals the column.
        QCOMPARE(m_sidebar->isEditMode(), batch);
    }

    // Both delete alerts as this desktop draws an alert: the kit's warning symbol, the
    // buttons in the platform's order for their roles, Cancel the default, the destructive
    // button in red.
    void deleteAlertsLookAsTheDesktopDrawsThem_data()
    {
        QTest::addColumn<bool>("batch");
        QTest::newRow("single") << false;
        QTest::newRow("batch") << true;
    }

    void deleteAlertsLookAsTheDesktopDrawsThem()
    {
        QFETCH(bool, batch);
        QMessageBox *box = openDeleteAlert(batch);
        QVERIFY(box);
        QVERIFY(QTest::qWaitForWindowExposed(box));
        // An empty list means the alert passed. Joining the entries puts everything found into a
        // single failure message.
        const QStringList faults = AlertChecks::faults(box, batch ? QStringLiteral("Delete All 2") : QStringLiteral("Delete"));
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
        box->close();
    }

    void doneDropsTheChecks()
    {
        seedThree();
        makeSidebar();
        m_sidebar->setEditMode(true);
        m_sidebar->toggleSelection(meeting(QStringLiteral("Oldest")));
        m_sidebar->toggleSelection(meeting(QStringLiteral("Newest")));
        m_sidebar->toggleSelection(meeting(QStringLiteral("Newest"))); // unchecked again
        // "Oldest" was checked once; "Newest" was checked and unchecked again, so one is left.
        QCOMPARE(m_sidebar->selectedMeetingIDs().size(), 1);
        QTest::mouseClick(m_sidebar->editButton(), Qt::LeftButton);
        QVERIFY(!m_sidebar->isEditMode());
        QVERIFY(m_sidebar->selectedMeetingIDs().isEmpty());
        // Going back into edit mode shows that Done really dropped the checks and did not just
        // hide them.
        QTest::mouseClick(m_sidebar->editButton(), Qt::LeftButton);
        QVERIFY(m_sidebar->selectedMeetingIDs().isEmpty());
        QVERIFY(!row(QStringLiteral("Oldest"))->isChecked());
        QCOMPARE(storedTitles(), (QStringList{"Newest", "Older", "Oldest"}));
    }

    void failedDeleteKeepsTheListInStepWithTheStore_data()
    {
        QTest::addColumn<bool>("batch");
        QTest::newRow("one") << false;
        QTest::newRow("batch") << true;
    }

    void failedDeleteKeepsTheListInStepWithTheStore()
    {
        QFETCH(bool, batch);
        seedThree();
        makeSidebar();
        // The trigger makes SQLite abort each deletion from this table, while reads and other
        // writes still work. The save then fails inside the store, as a real refusal would.
        QVERIFY(runOnStore(m_f->path, {QStringLiteral("CREATE TRIGGER refuse_delete BEFORE DELETE ON MeetingSession "
                                                      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END")}));
        // Qt Test also fails the test if this message never comes. The trigger's own text in the
        // pattern ties the report to this refusal.
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression(QStringLiteral("^Deleting meetings failed: .*refused by test")));
        if (batch) {
            m_sidebar->setEditMode(true);
            m_sidebar->toggleSelection(meeting(QStringLiteral("Older")));
            m_sidebar->toggleSelection(meeting(QStringLiteral("Oldest")));
            // Called directly, as the alerts are covered elsewhere and only the deletion itself
            // matters here.
            m_sidebar->deleteSelectedMeetings();
        } else {
            m_sidebar->deleteMeeting(meeting(QStringLiteral("Older")));
        }
        QCOMPARE(shownTitles(), (QStringList{"Newest", "Older", "Oldest"}));
        QCOMPARE(storedTitles(), (QStringList{"Newest", "Older", "Oldest"}));
        // The context must have withdrawn the deletions after the failed save, or they would stay
        // queued for the next one.
        QVERIFY(context().deletedModels().isEmpty());

        // Nothing left pending: a later save deletes nothing unasked.
        QVERIFY(runOnStore(m_f->path, {QStringLiteral("DROP TRIGGER refuse_delete")}));
        // The rename serves to cause a save now that the store accepts deletions again; one still
        // queued would take effect with it.
        MeetingPersister::rename(meeting(QStringLiteral("Newest")), QStringLiteral("Renamed"), context());
        QCOMPARE(storedTitles(), (QStringList{"Older", "Oldest", "Renamed"}));
        QCOMPARE(m_sidebar->model()->rowCount(), 3);
    }

    // The store refuses an edit of the open meeting, which goes into the crash backup; then
    // the store takes writes again and the person deletes or renames that meeting before any
    // retry. That save stored the meeting: its backup is gone and brings nothing back. A new
    // meeting the store never took leaves the backup as it is deleted, with nothing to save.
    void sidebarSaveSettlesTheCrashBackup_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("neverStored");
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<int>("saves");
        QTest::newRow("delete") << QStringLiteral("delete") << false << QStringList{"Newest", "Oldest"} << 1;
        // "Oldest" is checked along with the open meeting, so "Newest" alone remains, and the two
        // deletions share one save.
        QTest::newRow("delete in edit mode") << QStringLiteral("batch") << false << QStringList{"Newest"} << 1;
        QTest::newRow("rename") << QStringLiteral("rename") << false << QStringList{"Newest", "Oldest", "Renamed"}
                                << 1;
        // The store still refuses writes in this row, so the deletion has to work without any
        // save, and the three seeded titles stay.
        QTest::newRow("delete a meeting never stored")
            << QStringLiteral("delete") << true << QStringList{"Newest", "Older", "Oldest"} << 0;
    }

    void sidebarSaveSettlesTheCrashBackup()
    {
        QFETCH(QString, action);
        QFETCH(bool, neverStored);
        QFETCH(QStringList, stored);
        QFETCH(int, saves);
        seedThree();
        makeSidebar();
        QVERIFY(QTest::qWaitForWindowActive(m_sidebar.get()));
        const QString title = neverStored ? QStringLiteral("Never stored") : QStringLiteral("Older");
        // Opens the stored meeting, so the save below updates it. In the other case nothing is
        // open and the save has to create a record.
        if (!neverStored)
            QTest::mouseClick(row(title), Qt::LeftButton);
        QVERIFY(refuseWrites(m_f->path));
        // The save below is expected to fail and to say so; without this message the setup would
        // not have produced a refusal.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^MeetingPersister save failed: ")));
        // The title is the first line of the notes, which lets the new record be found by it. A
        // stored meeting keeps its own title whatever the notes say.
        manager().setUserNotes(title + QStringLiteral("\ntyped while refused"));
        MeetingPersister::saveOrCreate(manager(), context());
        MeetingSession *target = meeting(title);
        QVERIFY(target);
        QCOMPARE(manager().currentMeeting(), target);
        // Confirms the starting point: one backup, and it belongs to the meeting that is about to
        // be deleted or renamed.
        QCOMPARE(manager().recordBackups().size(), 1);
        QCOMPARE(manager().recordBackups().value(0).id, target->id());
        if (!neverStored)
            QVERIFY(allowWrites(m_f->path));

        // Set up after the refused save, so that just the saves caused by the action are counted.
        QSignalSpy didSave(&context(), &ModelContext::didSave);
        if (action == QStringLiteral("delete")) {
            confirmSingleDelete(title);
        } else if (action == QStringLiteral("batch")) {
            m_sidebar->setEditMode(true);
            m_sidebar->toggleSelection(target);
            m_sidebar->toggleSelection(meeting(QStringLiteral("Oldest")));
            QTest::mouseClick(m_sidebar->deleteSelectedButton(), Qt::LeftButton);
            QTest::mouseClick(button(m_sidebar->batchDeleteConfirmation(), QStringLiteral("Delete All 2")),
                              Qt::LeftButton);
        } else {
            // The row is found through the record, and Return commits the title through the same
            // path as a user's rename.
            MeetingRowView *view = m_sidebar->rowFor(target);
            view->startEditing();
            view->titleField()->setText(QStringLiteral("Renamed"));
            QTest::keyClick(view->titleField(), Qt::Key_Return);
        }
        stored.sort();
        QCOMPARE(storedTitles(), stored);
        QCOMPARE(didSave.count(), saves);
        QVERIFY(manager().recordBackups().isEmpty());
        // The list in memory and the stored key must both be cleared; a key left in the defaults
        // would outlive this manager.
        QVERIFY(!m_f->fixture.defaults->contains(MeetingManager::kRecordBackupKey));
    }

    void currentMeetingRow()
    {
        makeSidebar();
        QVERIFY(!m_sidebar->currentMeetingRow()->isVisible());
        m_f->fixture.startParakeet();
        QVERIFY(m_sidebar->currentMeetingRow()->isVisible());
        QCOMPARE(m_sidebar->currentMeetingTitle()->text(), QStringLiteral("Recording..."));
        QCOMPARE(m_sidebar->currentMeetingClock()->text(), QStringLiteral("00:00"));
        m_f->fixture.clock.advance(std::chrono::seconds(65));
        m_f->fixture.deliver(QStringLiteral("first words"), true);
        // 65 s on the fixture's clock are one minute and five seconds.
        QCOMPARE(m_sidebar->currentMeetingClock()->text(), QStringLiteral("01:05"));
        hover(m_sidebar->currentMeetingRow(), true);
        QVERIFY(!m_sidebar->saveButton()->isVisible()); // the clock stands there while recording

        manager().stopRecording();
        QVERIFY(m_sidebar->currentMeetingRow()->isVisible());
        QCOMPARE(m_sidebar->currentMeetingTitle()->text(), QStringLiteral("Current Meeting"));
        QVERIFY(!m_sidebar->currentMeetingClock()->isVisible());
        // The pointer has been over the row since the hover above, so the save button appears as
        // soon as the clock gives up its place.
        QVERIFY(m_sidebar->saveButton()->isVisible());
        hover(m_sidebar->currentMeetingRow(), false);
        QVERIFY(!m_sidebar->saveButton()->isVisible());
        hover(m_sidebar->currentMeetingRow(), true);
        QCOMPARE(CorvelTooltipModifier::of(m_sidebar->saveButton())->text(), QStringLiteral("Save meeting"));

        QTest::mouseClick(m_sidebar->saveButton(), Qt::LeftButton);
        QVERIFY(manager().currentMeeting());
        // Saving turns the recording into the manager's open record, and the sidebar has to select
        // that same one without a click on its row.
        QCOMPARE(m_sidebar->selectedMeeting(), manager().currentMeeting());
        QVERIFY(m_sidebar->rows().value(0) && m_sidebar->rows().value(0)->isSelected());
        QVERIFY(!m_sidebar->currentMeetingRow()->isVisible());
        QCOMPARE(storedTitles().size(), 1);

        // Recording again detaches the open record: the selection clears.
        m_f->fixture.startParakeet();
        QVERIFY(!m_sidebar->selectedMeeting());
        QVERIFY(!m_sidebar->rows().value(0)->isSelected());
        QCOMPARE(m_sidebar->currentMeetingTitle()->text(), QStringLiteral("Recording..."));
    }

    void rebuiltSidebarStartsWithoutSelection()
    {
        seedThree();
        makeSidebar();
        QTest::mouseClick(row(QStringLiteral("Older")), Qt::LeftButton);
        // Not saved yet: the text lives in the manager, which outlasts the sidebar destroyed on
        // the next line.
        manager().setUserNotes(QStringLiteral("more"));
        m_sidebar.reset();
        makeSidebar();
        // The manager still has the meeting open, but a selection belongs to the sidebar that made
        // it, so the new one starts with none.
        QVERIFY(!m_sidebar->selectedMeeting());
        QVERIFY(!isSelected(QStringLiteral("Older")));
        QTest::mouseClick(row(QStringLiteral("Older")), Qt::LeftButton);
        QVERIFY(isSelected(QStringLiteral("Older")));
        // The click on the meeting already open must store the pending text; loading the old
        // record over it would bring back "notes".
        QCOMPARE(meeting(QStringLiteral("Older"))->userNotes(), QStringLiteral("more"));
    }
};

CORVEL_TEST_WIDGETS_MAIN(TestMeetingSidebar)
#include "tst_meetingsidebar.moc"
