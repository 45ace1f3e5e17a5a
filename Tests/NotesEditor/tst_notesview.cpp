/*
 * Drives the notes panel with simulated keys and clicks and compares three places: the manager's
 * notes, the editor's text and the footer. init() builds a new store fixture before a test, and
 * most tests then call makeView() themselves, so notes can already be in the manager when the view
 * is built. Text travels both ways: typing is read back from the manager, and notes set on the
 * manager are read back from the editor. Elapsed time and autosave depend on the fixture's manual
 * clock, which a test advances itself.
 */
#include "ManagerStoreFixture.h"
#include "MeetingPersister.h"
#include "NelvoMarkdownEditor.h"
#include "NelvoTextView.h"
#include "NotesView.h"
#include "TestEnvironment.h"

#include "CorvelDesignKit/CorvelDesignKit.h"

#include <QApplication>
#include <QLabel>
#include <QtTest>

class TestNotesView : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // The view is built from this fixture's manager and clock, so the fixture is made before it
    // and released after it.
    std::unique_ptr<ManagerStoreFixture> m_f;
    std::unique_ptr<NotesView> m_view;

    MeetingManager &manager() { return m_f->manager(); }
    ManualClock &clock() { return m_f->fixture.clock; }
    NelvoTextView *textView() { return m_view->editor()->textView(); }

    void makeView()
    {
        m_view = std::make_unique<NotesView>(manager(), clock());
        m_view->resize(360, 480);
        // isVisible() is false for a child of a hidden window, so the visibility checks need the
        // view shown first.
        m_view->show();
    }

private Q_SLOTS:
    void initTestCase() { CorvelDesignKit::applyApplicationStyle(*qApp); }

    void init()
    {
        m_f = std::make_unique<ManagerStoreFixture>(m_dir, QTest::currentTestFunction());
        // When init() fails, QtTest leaves the test function out, so no test runs on a null store.
        QVERIFY(m_f->store);
    }

    void cleanup()
    {
        m_view.reset();
        m_f.reset();
    }

    // Only the plain space separates words, and the empty pieces between spaces do not count. "one
    // two\nthree four" splits into "one", "two\nthree" and "four", which makes 3.
    void wordCount_data()
    {
        QTest::addColumn<QString>("notes");
        QTest::addColumn<int>("words");
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("only spaces") << "     " << 0;
        QTest::newRow("one word") << "word" << 1;
        QTest::newRow("two spaces between") << "a  b" << 2;
        QTest::newRow("surrounding spaces") << "  a b  " << 2;
        QTest::newRow("three lines of one letter") << "a\nb\nc" << 1;
        QTest::newRow("line break joins words") << "one two\nthree four" << 3;
        QTest::newRow("tabs do not separate") << "a\tb" << 1;
        QTest::newRow("non-breaking space does not separate") << QStringLiteral("a\u00A0b c") << 2;
    }

    void wordCount()
    {
        QFETCH(QString, notes);
        QFETCH(int, words);
        QCOMPARE(NotesView::wordCount(notes), words);
        // The notes are set before the view exists, so the label must be right from construction
        // and not only after an edit.
        manager().setUserNotes(notes);
        makeView();
        QCOMPARE(m_view->wordCountLabel()->text(), QString::number(words) + QStringLiteral(" words"));
    }

    void placeholderAndClearButtonFollowTheNotes()
    {
        makeView();
        QVERIFY(m_view->placeholder()->isVisible());
        QVERIFY(!m_view->clearButton()->isVisible());
        QCOMPARE(m_view->wordCountLabel()->text(), QStringLiteral("0 words"));

        QTest::keyClicks(textView(), QStringLiteral("Hi"));
        // The clock has not moved: typed text reaches the manager without waiting for the autosave
        // delay.
        QCOMPARE(manager().userNotes(), QStringLiteral("Hi"));
        QVERIFY(!m_view->placeholder()->isVisible());
        QVERIFY(m_view->clearButton()->isVisible());
        QCOMPARE(m_view->wordCountLabel()->text(), QStringLiteral("1 words"));

        QTest::mouseClick(m_view->clearButton(), Qt::LeftButton);
        QCOMPARE(manager().userNotes(), QString());
        QCOMPARE(m_view->editor()->text(), QString());
        QVERIFY(m_view->placeholder()->isVisible());
        QVERIFY(!m_view->clearButton()->isVisible());
        // The caret stayed inside the emptied text, so typing goes on.
        QTest::keyClicks(textView(), QStringLiteral("x"));
        // keyClicks() sends the event straight to the text view, so this proves where the caret
        // is, not that the view has the keyboard focus.
        QCOMPARE(manager().userNotes(), QStringLiteral("x"));
    }

    void footerSitsAtTheFootOfTheNotesPanel()
    {
        // In the panel the view takes the height it is given; the footer is not left under the hints.
        auto *view = new NotesView(manager(), clock());
        CorvelFloatingPanel panel(QStringLiteral("Notes"), std::nullopt, {}, {}, view);
        panel.resize(360, 640);
        panel.show();
        // The footer's place is settled by the layout, so the geometry is read only after the
        // window is exposed.
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        // The label's parent is the footer itself. mapTo() needs the panel to be one of its
        // ancestors and gives a position in panel coordinates, which can be held against the
        // panel's height.
        const QRect footer(view->wordCountLabel()->parentWidget()->mapTo(&panel, QPoint(0, 0)),
                           view->wordCountLabel()->parentWidget()->size());
        // At a height of 640 the footer's last row of pixels must be at 616 or lower.
        QVERIFY2(footer.bottom() >= panel.height() - 24, qPrintable(QString::number(footer.bottom())));
    }

    void notesFromTheManagerReachTheEditor()
    {
        // QTextDocument::toPlainText() turns U+00A0 into a plain space; the editor's text() has to
        // keep it, or loading notes would alter them.
        manager().setUserNotes(QStringLiteral("restored\u00A0notes"));
        makeView();
        QCOMPARE(m_view->editor()->text(), QStringLiteral("restored\u00A0notes"));
        manager().setUserNotes(QStringLiteral("# Loaded"));
        QCOMPARE(m_view->editor()->text(), QStringLiteral("# Loaded"));
        // Position 3 is the "o" of "# Loaded", inside the heading text and past the "# " marker.
        QCOMPARE(m_view->editor()->displayFormatAt(3).font().pixelSize(), 22); // styled at once
    }

    void recordingStateInTheFooter()
    {
        makeView();
        QCOMPARE(m_view->stateLabel()->text(), QStringLiteral("Auto-saves"));
        QVERIFY(!m_view->recordingDot()->isVisible());
        m_f->fixture.startParakeet();
        QVERIFY(m_view->recordingDot()->isVisible());
        QCOMPARE(m_view->stateLabel()->text(), QStringLiteral("@ 00:00"));
        // 187 seconds are 3 minutes and 7 seconds, hence "@ 03:07" below.
        clock().advance(std::chrono::seconds(187));
        QTest::keyClicks(textView(), QStringLiteral("a")); // the clock is read as the panel updates
        QCOMPARE(m_view->stateLabel()->text(), QStringLiteral("@ 03:07"));
        // Clearing during a recording empties the notes; the indicator stays.
        QTest::mouseClick(m_view->clearButton(), Qt::LeftButton);
        QCOMPARE(manager().userNotes(), QString());
        QVERIFY(m_view->placeholder()->isVisible());
        QVERIFY(m_view->recordingDot()->isVisible());
        manager().stopRecording();
        QCOMPARE(m_view->stateLabel()->text(), QStringLiteral("Auto-saves"));
        QVERIFY(!m_view->recordingDot()->isVisible());
    }

    // Ending a list removes the marker from the stored notes too, and undo brings it back.
    void endingAListReachesTheOpenMeeting()
    {
        manager().setUserNotes(QStringLiteral("Plan"));
        // This gives the manager a current meeting, the object whose notes the autosave is checked
        // against below.
        MeetingPersister::saveOrCreate(manager(), m_f->context());
        MeetingSession *meeting = manager().currentMeeting();
        QVERIFY(meeting);
        makeView();
        // textCursor() returns a copy, so the move counts only once it is set back. Without it
        // Return would split the text at the caret's old place instead of after "Plan".
        QTextCursor cursor = textView()->textCursor();
        cursor.movePosition(QTextCursor::End);
        textView()->setTextCursor(cursor);

        QTest::keyClick(textView(), Qt::Key_Return); // first line: starts "- "
        QTest::keyClicks(textView(), QStringLiteral("milk"));
        QTest::keyClick(textView(), Qt::Key_Return);
        // The text goes from "Plan\n- milk\n- " to "Plan\n- milk\n\n": Return on an empty item
        // takes out its marker and adds a line break.
        QTest::keyClick(textView(), Qt::Key_Return); // ends the list
        QCOMPARE(m_view->editor()->text(), QStringLiteral("Plan\n- milk\n\n"));
        QCOMPARE(manager().userNotes(), QStringLiteral("Plan\n- milk\n\n"));
        // The manager has the text at once, the meeting object after this delay, so the two are
        // checked on either side of it.
        clock().advance(MeetingManager::kNotesAutosaveDelay);
        QCOMPARE(meeting->userNotes(), QStringLiteral("Plan\n- milk\n\n"));

        QTest::keyClick(textView(), Qt::Key_Z, Qt::ControlModifier);
        // A single undo reverts both the removed marker and the added line break.
        QCOMPARE(manager().userNotes(), QStringLiteral("Plan\n- milk\n- "));
        clock().advance(MeetingManager::kNotesAutosaveDelay);
        QCOMPARE(meeting->userNotes(), QStringLiteral("Plan\n- milk\n- "));
    }
};

CORVEL_TEST_WIDGETS_MAIN(TestNotesView)
#include "tst_notesview.moc"
