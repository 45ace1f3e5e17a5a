/*
 * Drives one meeting row inside a small real window and checks what it shows and which signals it
 * sends. makeRow() seeds a store file with one record and builds the window around its row;
 * startRename() then reaches the title field by hover and click, as a user would. The row asks for
 * changes through signals and leaves the storing to its listener, so the tests count emissions.
 * Focus decides how an edit ends, which is why the window must be active and a second field stands
 * by to take the focus.
 */
#include "MeetingRowView.h"
#include "SidebarFixture.h"
#include "TestEnvironment.h"

#include "CorvelDesignKit/CorvelDesignKit.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

class TestMeetingRow : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Declared before the window so that the widgets are destroyed first even without cleanup():
    // the row shows a record held by this store's context.
    std::unique_ptr<ModelContainer> m_store;
    std::unique_ptr<QWidget> m_window;
    // This pointer and the next are owned by m_window through Qt's parent chain. They dangle after
    // cleanup() until makeRow() sets them again.
    MeetingRowView *m_row = nullptr;
    QLineEdit *m_other = nullptr;

    // Gives null while the store holds no record, so makeRow() has to come first.
    MeetingSession *meeting() { return m_store->mainContext()->fetch<MeetingSession>().value(0); }

    void makeRow(const SeedMeeting &seed)
    {
        const QString path = m_dir.filePath(QStringLiteral("row.store"));
        // SQLite keeps its write-ahead log and shared memory beside the database. All three must
        // go, or the previous test's data could survive; seedStore() also counts on row numbers
        // starting at 1.
        for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
            QFile::remove(path + suffix);
        m_store = seedStore(path, {seed});
        QVERIFY(m_store);
        m_window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(m_window.get());
        m_row = new MeetingRowView(meeting(), m_window.get());
        layout->addWidget(m_row);
        m_other = new QLineEdit(m_window.get()); // somewhere for the focus to go
        layout->addWidget(m_other);
        m_window->resize(400, 200);
        m_window->show();
        // Keyboard focus is given within the active window, so the rename tests could not start
        // before this.
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    }

    // Opens the title field and waits for it to take the focus.
    void startRename()
    {
        // The rename button appears on hover, so the pointer has to arrive before the click.
        hover(m_row, true);
        QVERIFY(m_row->renameButton()->isVisible());
        QTest::mouseClick(m_row->renameButton(), Qt::LeftButton);
        QVERIFY(m_row->isEditingTitle());
        QTRY_VERIFY(m_row->titleField()->hasFocus());
    }

private Q_SLOTS:
    void initTestCase() { CorvelDesignKit::applyApplicationStyle(*qApp); }

    void cleanup()
    {
        m_window.reset();
        m_store.reset();
    }

    void secondLine_data()
    {
        QTest::addColumn<QDateTime>("createdAt");
        QTest::addColumn<double>("duration");
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("durationText");
        QTest::newRow("fifth of March, no duration") << day(3, 5) << 0.0 << "05.03" << "";
        // 42.9 shows as 42s because the fraction is cut, not rounded. The seed is 23:00 local time
        // stored as UTC, so west of Greenwich the stored date can already be 1 January; the row
        // must convert it back to show 31.12.
        QTest::newRow("seconds") << day(12, 31, 23) << 42.9 << "31.12" << "42s";
        QTest::newRow("minutes") << day(1, 9) << 300.0 << "09.01" << "5m";
        // 3900 s is one hour of 3600 s plus 300 s, which makes 5 minutes.
        QTest::newRow("hours") << day(7, 14) << 3900.0 << "14.07" << "1h 5m";
    }

    void secondLine()
    {
        QFETCH(QDateTime, createdAt);
        QFETCH(double, duration);
        QFETCH(QString, date);
        QFETCH(QString, durationText);
        makeRow({QStringLiteral("Standup"), createdAt, duration});
        QCOMPARE(m_row->dateText(), date);
        QCOMPARE(m_row->durationText(), durationText);
        const QList<QLabel *> labels = m_row->findChildren<QLabel *>();
        // A label counts when it is visible and its text matches exactly, so a hidden label with
        // leftover text does not pass.
        auto shown = [&](const QString &text) {
            return std::any_of(labels.begin(), labels.end(),
                               [&](QLabel *l) { return l->isVisible() && l->text() == text; });
        };
        QVERIFY(shown(date));
        // The middle dot separates date and duration, so it must go when no duration follows.
        QCOMPARE(shown(QStringLiteral("\u00B7")), !durationText.isEmpty());
        if (!durationText.isEmpty())
            QVERIFY(shown(durationText));
    }

    void titlesShownLiterally_data()
    {
        QTest::addColumn<QString>("title");
        QTest::newRow("quotes") << QStringLiteral("\"Quoted\" and 'single'");
        QTest::newRow("html") << QStringLiteral("<b>bold</b> &amp; <i>x</i>");
        QTest::newRow("markdown") << QStringLiteral("**not bold** `x`");
    }

    void titlesShownLiterally()
    {
        QFETCH(QString, title);
        makeRow({title, day(3, 5)});
        // text() returns the raw string whatever the format, so this is the check that matters:
        // QLabel's default automatic format would render the tags of the html row.
        QCOMPARE(m_row->titleLabel()->textFormat(), Qt::PlainText);
        QCOMPARE(m_row->titleLabel()->text(), title);
    }

    void hoverActionsAndBackground()
    {
        makeRow({QStringLiteral("Row"), day(3, 5)});
        // An invalid colour stands for "no background of its own".
        QVERIFY(!m_row->backgroundColor().isValid());
        QVERIFY(!m_row->renameButton()->isVisible());
        hover(m_row, true);
        QVERIFY(m_row->renameButton()->isVisible());
        QVERIFY(m_row->deleteButton()->isVisible());
        QCOMPARE(m_row->backgroundColor(), Color::corvelHover());
        QCOMPARE(CorvelTooltipModifier::of(m_row->renameButton())->text(), QStringLiteral("Rename meeting"));
        QVERIFY(!CorvelTooltipModifier::of(m_row->deleteButton()));

        m_row->setSelected(true); // selection wins over hover
        QCOMPARE(m_row->backgroundColor(), Color::corvelSelection());
        m_row->setEditMode(true);
        QVERIFY(!m_row->renameButton()->isVisible());
        // Edit mode hides the hover actions although the pointer is still over the row.
        QVERIFY(!m_row->deleteButton()->isVisible());
        QVERIFY(m_row->checkBox()->isVisible());
        QCOMPARE(m_row->checkBox()->symbol(), QStringLiteral("circle"));
        m_row->setChecked(true); // a checked row keeps its tint, selected or not
        QCOMPARE(m_row->checkBox()->symbol(), QStringLiteral("checkmark.circle.fill"));
        QCOMPARE(m_row->backgroundColor(), Color::withOpacity(m_row->palette().color(QPalette::Highlight), 0.1));
        hover(m_row, false);
        m_row->setEditMode(false);
        m_row->setChecked(false);
        m_row->setSelected(false);
        // Each state was undone in turn; a colour left behind by hover, check or selection would
        // show here.
        QVERIFY(!m_row->backgroundColor().isValid());
    }

    void tapsOpenOrCheck()
    {
        makeRow({QStringLiteral("Row"), day(3, 5)});
        QSignalSpy select(m_row, &MeetingRowView::selectRequested);
        QSignalSpy toggle(m_row, &MeetingRowView::toggleSelectionRequested);
        QTest::mouseClick(m_row, Qt::LeftButton);
        QCOMPARE(select.count(), 1);
        m_row->setEditMode(true);
        QTest::mouseClick(m_row, Qt::LeftButton);
        QTest::mouseClick(m_row->checkBox(), Qt::LeftButton);
        // One request from the row and one from its check box. A click on the box that also
        // reached the row would make it three.
        QCOMPARE(toggle.count(), 2);
        QCOMPARE(select.count(), 1);
        m_row->setEditMode(false);
        startRename();
        // The point near the corner keeps the click on the row itself and out of the title field.
        QTest::mouseClick(m_row, Qt::LeftButton, {}, QPoint(2, 2)); // ignored while editing
        QCOMPARE(select.count(), 1);
    }

    void rename_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("reported"); // empty: no call
        QTest::newRow("trimmed") << "  Weekly sync \n" << "Weekly sync";
        QTest::newRow("only spaces") << "    " << "";
        QTest::newRow("unchanged") << "Old title" << "";
        // The comparison with the old title comes after trimming, so added spaces alone report
        // nothing.
        QTest::newRow("unchanged but for spaces") << "  Old title  " << "";
        QTest::newRow("case counts") << "old title" << "old title";
        QTest::newRow("quotes and html") << "\"<b>x</b>\"" << "\"<b>x</b>\"";
    }

    void rename()
    {
        QFETCH(QString, typed);
        QFETCH(QString, reported);
        makeRow({QStringLiteral("Old title"), day(3, 5)});
        QSignalSpy renames(m_row, &MeetingRowView::renameRequested);
        startRename();
        QCOMPARE(m_row->titleField()->text(), QStringLiteral("Old title"));
        m_row->titleField()->setText(typed);
        QTest::keyClick(m_row->titleField(), Qt::Key_Return);
        QVERIFY(!m_row->isEditingTitle());
        QVERIFY(m_row->titleLabel()->isVisible());
        // Once, although the field then loses its focus as it goes.
        QTRY_VERIFY(!m_row->titleField()->hasFocus());
        // Counted after the focus has gone, because losing focus also commits and a second report
        // would come from there.
        QCOMPARE(renames.count(), reported.isEmpty() ? 0 : 1);
        if (!reported.isEmpty())
            QCOMPARE(renames.first().at(0).toString(), reported);
        QCOMPARE(meeting()->title(), QStringLiteral("Old title")); // storing is the callback's work
    }

    // Editing the title changes nothing of the row's height: the field takes the label's
    // place and height, its text on the label's line.
    void renamingKeepsTheRowsHeight()
    {
        makeRow({QStringLiteral("Weekly sync"), day(3, 5)});
        // The size hint is used because the actual height also depends on how the layout shares
        // out the window.
        const int height = m_row->sizeHint().height();
        const int title = m_row->titleLabel()->sizeHint().height();
        startRename();
        QCOMPARE(m_row->sizeHint().height(), height);
        QCOMPARE(m_row->titleField()->height(), title);
        QLineEdit *field = m_row->titleField();
        // The cursor rectangle is in the field's own coordinates, so its middle tells where the
        // text line sits; 2 pixels are left for rounding.
        const int cursorMiddle = field->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().y();
        QVERIFY2(qAbs(cursorMiddle - field->height() / 2) <= 2, qPrintable(QString::number(cursorMiddle)));
        QTest::keyClick(field, Qt::Key_Escape);
        QCOMPARE(m_row->sizeHint().height(), height);
    }

    void escapeCancelsAndTheNextRenameStartsFresh()
    {
        makeRow({QStringLiteral("Kept"), day(3, 5)});
        QSignalSpy renames(m_row, &MeetingRowView::renameRequested);
        startRename();
        m_row->titleField()->setText(QStringLiteral("Abandoned"));
        QTest::keyClick(m_row->titleField(), Qt::Key_Escape);
        QVERIFY(!m_row->isEditingTitle());
        QCOMPARE(renames.count(), 0);
        startRename();
        // The field is filled from the title each time editing starts, so the abandoned text must
        // not return.
        QCOMPARE(m_row->titleField()->text(), QStringLiteral("Kept"));
    }

    void focusLossCommits()
    {
        makeRow({QStringLiteral("Before"), day(3, 5)});
        QSignalSpy renames(m_row, &MeetingRowView::renameRequested);
        startRename();
        m_row->titleField()->setText(QStringLiteral("After"));
        m_other->setFocus();
        QTRY_VERIFY(!m_row->isEditingTitle());
        QCOMPARE(renames.count(), 1);
        QCOMPARE(renames.first().at(0).toString(), QStringLiteral("After"));
    }

    // The field's context menu takes the focus for a moment; the half-typed title is not
    // committed, and editing goes on after the menu closes.
    void contextMenuKeepsEditing()
    {
        makeRow({QStringLiteral("Before"), day(3, 5)});
        QSignalSpy renames(m_row, &MeetingRowView::renameRequested);
        startRename();
        QLineEdit *field = m_row->titleField();
        QTRY_VERIFY(field->hasFocus());
        field->setText(QStringLiteral("Half"));

        const QPoint at = field->rect().center();
        QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, at, field->mapToGlobal(at));
        // The event goes straight to the field, whose menu then opens as a popup that takes the
        // focus.
        QApplication::sendEvent(field, &menuEvent);
        QTRY_VERIFY(QApplication::activePopupWidget());
        QVERIFY(m_row->isEditingTitle());
        QApplication::activePopupWidget()->close();
        QTRY_VERIFY(field->hasFocus());
        QVERIFY(m_row->isEditingTitle());
        QCOMPARE(renames.count(), 0);
        QCOMPARE(field->text(), QStringLiteral("Half"));

        // An ordinary focus loss must still commit after the menu has closed; the exception made
        // for the popup may not stick.
        m_other->setFocus();
        QTRY_VERIFY(!m_row->isEditingTitle());
        QCOMPARE(renames.count(), 1);
        QCOMPARE(renames.first().at(0).toString(), QStringLiteral("Half"));
    }

    void followsItsRecord()
    {
        makeRow({QStringLiteral("First"), day(3, 5)});
        meeting()->setTitle(QStringLiteral("Second"));
        // Nothing asks the row to refresh and the check does not wait, so the label has to follow
        // the record's change at once.
        QCOMPARE(m_row->titleLabel()->text(), QStringLiteral("Second"));
    }
};

CORVEL_TEST_WIDGETS_MAIN(TestMeetingRow)
#include "tst_meetingrow.moc"
