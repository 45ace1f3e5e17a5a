/*
 * Drives the feedback sheet through its widgets and checks what it would send, what it shows and
 * when it closes. SheetFixture builds a sheet on a hand-moved clock and gives it a callback that
 * records each payload, so a click on Send ends in a list the test can read. Screenshot tests add
 * a window of one known colour, declared before the fixture so that it outlives the sheet, and
 * wait for a signal because the image is encoded on a thread pool. Further tests cover PNG
 * scaling, byte formatting, the one-sheet-per-host rule and the privacy policy view.
 */
#include "Feedback/FeedbackSheet.h"
#include "ManagerFixture.h"
#include "PrivacyPolicyView.h"
#include "TestEnvironment.h"

#include "CorvelDesignKit/CorvelDesignKit.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSemaphore>
#include <QThreadPool>
#include <QtTest>

#include <pwd.h>
#include <unistd.h>

namespace {

// Red, green and blue all differ here, so comparing a pixel after capture, encoding and decoding
// would also reveal swapped channels.
const QColor kWindowColour(0x12, 0xab, 0x34);

// A window of our own, filled with one colour, standing in for the main window.
std::unique_ptr<QWidget> makeMainWindow(QSize size)
{
    auto window = std::make_unique<QWidget>();
    window->setWindowTitle(QStringLiteral("Corvel Meeting Notes"));
    window->setAutoFillBackground(true);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, kWindowColour);
    window->setPalette(palette);
    window->setFixedSize(size);
    return window;
}

// The sheet's callback captures this, so a fixture has to stay where it was built and must not be
// moved.
struct SheetFixture
{
    explicit SheetFixture(const QString &origin = QStringLiteral("Main Window"), QWidget *window = nullptr)
    {
        sheet = std::make_unique<FeedbackSheet>(
            origin, window, nullptr, [this](const FeedbackService::Payload &payload) {
                sent.append(payload);
                // Read at each send, so a test may change hasServer after the sheet is built. The
                // answer decides which thank-you text appears.
                return hasServer;
            }, clock);
        sheet->show();
    }

    // Searches the whole widget tree for a label with exactly this text. isVisible() also needs
    // every parent to be shown, which is why the constructor calls show().
    bool labelShown(const QString &text) const
    {
        for (QLabel *label : sheet->findChildren<QLabel *>()) {
            if (label->text() == text && label->isVisible())
                return true;
        }
        return false;
    }
    bool toggleAndWaitForCapture()
    {
        // The spy has to exist before the toggle is set, or a signal sent straight from
        // setChecked() would be missed. The isEmpty() test covers that early signal, since wait()
        // looks for a further one.
        QSignalSpy captured(sheet.get(), &FeedbackSheet::screenshotCaptured);
        sheet->screenshotToggle()->setChecked(true);
        return !captured.isEmpty() || captured.wait(30000);
    }

    ManualClock clock;
    QList<FeedbackService::Payload> sent;
    bool hasServer = true;
    // Declared last and so destroyed first: the sheet goes while the clock and the list its
    // callback writes to still exist.
    std::unique_ptr<FeedbackSheet> sheet;
};

QString loginName()
{
    // getpwuid() returns storage that a later call may overwrite, so the name is copied at once. A
    // user id without an entry gives null.
    const passwd *entry = ::getpwuid(::getuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}


// The status line lies whole inside the form's visible part, wrapped to its width, and the
// form does not scroll sideways.
void statusIsInView(FeedbackSheet *sheet)
{
    // Pending layout requests are delivered first, so that the geometry read below already
    // includes a status line that has just appeared.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
    QScrollArea *form = sheet->form();
    QLabel *status = sheet->statusLabel();
    // Mapped into viewport coordinates, so the scroll position counts: a label scrolled out at the
    // top has a negative y and is not contained.
    const QRect shown(status->mapTo(form->viewport(), QPoint(0, 0)), status->size());
    QVERIFY2(form->viewport()->rect().contains(shown),
             qPrintable(QStringLiteral("status at %1,%2 %3x%4 in a viewport of %5x%6")
                            .arg(shown.x()).arg(shown.y()).arg(shown.width()).arg(shown.height())
                            .arg(form->viewport()->width()).arg(form->viewport()->height())));
    QVERIFY(!form->horizontalScrollBar()->isVisible());
    // heightForWidth() is the height the wrapped text needs at the label's present width; a
    // smaller label would cut text off.
    QVERIFY(status->height() >= status->heightForWidth(status->width()));
}

} // namespace

class TestFeedbackSheet : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The header's symbol keeps its distance from the title, and the rules under the
    // header and above the buttons are faint lines, not bright white ones.
    void headerAndRulesAsDrawn()
    {
        CorvelDesignKit::applyApplicationStyle(*qApp);
        SheetFixture f;
        QVERIFY(QTest::qWaitForWindowExposed(f.sheet.get()));
        const QImage shown = f.sheet->grab().toImage();
        const QString folder = qEnvironmentVariable("CORVEL_LAYOUT_SHOTS");
        if (!folder.isEmpty())
            QVERIFY(shown.save(folder + QStringLiteral("/feedback-sheet.png")));
        QLabel *title = nullptr;
        for (QLabel *label : f.sheet->findChildren<QLabel *>())
            if (label->text() == QStringLiteral("Feedback for Tovin"))
                title = label;
        QVERIFY(title);
        // The symbol's drawn pixels end at least 8 px before the title's first letter.
        const QPoint titleAt = title->mapTo(f.sheet.get(), QPoint(0, 0));
        const int titleInk = titleAt.x() + title->contentsRect().left();
        // Stays -1 when no symbol pixel is found, and the check after the loop then fails. Without
        // that check a missing symbol would pass as being far enough away.
        int symbolInk = -1;
        // Columns run from left to right, so the last hit is the symbol's rightmost coloured
        // column. The rows reach 12 pixels above and below the title.
        for (int x = 0; x < titleInk; ++x)
            for (int y = titleAt.y() - 12; y < titleAt.y() + title->height() + 12; ++y) {
                const QColor c = shown.pixelColor(x, qBound(0, y, shown.height() - 1));
                // Counts bluish pixels: blue above 150 and more than 60 above red. White or grey
                // has equal channels, a difference of 0, and does not count.
                if (c.blue() > 150 && c.blue() - c.red() > 60)
                    symbolInk = x;
            }
        QVERIFY(symbolInk > 0);
        // A symbol ending in column 40 and a title at 49 have eight free columns between them, and
        // 49 - 40 = 9 passes.
        QVERIFY2(titleInk - symbolInk > 8, qPrintable(QStringLiteral("symbol ends at %1, title at %2").arg(symbolInk).arg(titleInk)));
        // Every full-width rule of the sheet is dim.
        const QColor background = shown.pixelColor(4, shown.height() / 2);
        int rules = 0;
        for (int y = 0; y < shown.height(); ++y) {
            int lit = 0;
            int brightest = 0;
            for (int x = 40; x < shown.width() - 40; ++x) {
                const int grey = qGray(shown.pixel(x, y));
                lit += qAbs(grey - qGray(background.rgb())) > 6;
                brightest = qMax(brightest, grey);
            }
            // At a width of 540 the loop looks at 460 pixels and a row needs 440 lit ones to be a
            // rule. A row of text, with its gaps, falls below that.
            if (lit < shown.width() - 100)
                continue;
            ++rules;
            QVERIFY2(brightest < 110, qPrintable(QStringLiteral("rule at y %1, grey %2").arg(y).arg(brightest)));
        }
        // Without a minimum the loop would also pass on a sheet that draws no rules at all.
        QVERIFY(rules >= 2);
    }

    void layoutAndFilledRows()
    {
        SheetFixture f;
        QCOMPARE(f.sheet->size(), QSize(540, 540));
        QVERIFY(f.labelShown(QStringLiteral("Feedback for Tovin")));
        QVERIFY(f.labelShown(QStringLiteral("Main Window"))); // the Area row
        QVERIFY(f.labelShown(loginName()));
        QVERIFY(f.labelShown(FeedbackService::appVersion()));
        QVERIFY(f.labelShown(FeedbackService::osVersion()));
        QCOMPARE(f.sheet->replyEmailField()->placeholderText(), QStringLiteral("optional"));
        QVERIFY(!f.sheet->statusLabel()->isVisible());
    }

    // Text of nothing but white space counts as empty, while spaces around real content do no
    // harm.
    void sendNeedsText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("empty") << "" << false;
        QTest::newRow("spaces and line breaks") << "  \n\t \n" << false;
        QTest::newRow("content") << " x " << true;
    }

    void sendNeedsText()
    {
        QFETCH(QString, text);
        QFETCH(bool, enabled);
        SheetFixture f;
        f.sheet->textEditor()->setPlainText(text);
        QCOMPARE(f.sheet->sendButton()->isEnabled(), enabled);
        // click() on a disabled button does nothing, so the rows with Send disabled must leave the
        // list empty. With it enabled the callback runs inside click(), and no waiting is needed
        // before the count.
        f.sheet->sendButton()->click();
        QCOMPARE(f.sent.size(), enabled ? 1 : 0);
    }

    void screenshotWithoutWindowKeepsSendDisabled()
    {
        // There is no window to capture, so no image can arrive. The text is filled in, which
        // leaves the pending screenshot as the one thing that keeps Send disabled.
        SheetFixture f(QStringLiteral("Main Window"), nullptr);
        f.sheet->textEditor()->setPlainText(QStringLiteral("hello"));
        f.sheet->screenshotToggle()->setChecked(true);
        QCoreApplication::processEvents();
        QVERIFY(!f.sheet->sendButton()->isEnabled());
        QVERIFY(f.labelShown(QStringLiteral("Generating screenshot…")));
        f.sheet->screenshotToggle()->setChecked(false);
        QVERIFY(f.sheet->sendButton()->isEnabled());
        QVERIFY(!f.labelShown(QStringLiteral("Generating screenshot…")));
    }

    void recordWithScreenshotOfOurWindow()
    {
        auto window = makeMainWindow(QSize(1200, 800));
        SheetFixture f(QStringLiteral("Main Window"), window.get());
        f.sheet->textEditor()->setPlainText(QStringLiteral("  It froze while recording.\n"));
        f.sheet->replyEmailField()->setText(QStringLiteral("   "));
        QVERIFY(f.toggleAndWaitForCapture());
        QVERIFY(f.sheet->screenshotData());
        QVERIFY(f.labelShown(QStringLiteral("Size: ") + FeedbackSheet::formatBytes(f.sheet->screenshotData()->size())));
        QVERIFY(f.sheet->sendButton()->isEnabled());

        f.sheet->sendButton()->click();
        QCOMPARE(f.sent.size(), 1);
        const FeedbackService::Payload payload = f.sent[0];
        QCOMPARE(payload.text, QStringLiteral("  It froze while recording.\n")); // not trimmed
        QCOMPARE(payload.submitterEmail, std::nullopt);
        QCOMPARE(payload.appModule, QStringLiteral("CorvelMeeting – Main Window"));
        QCOMPARE(payload.userName, loginName());
        QCOMPARE(payload.appVersion, FeedbackService::appVersion());
        QVERIFY(payload.diagnose.startsWith(QStringLiteral("=== CorvelMeeting Diagnostics ===\nDate: ")));
        QVERIFY(payload.screenshotPNG);
        QVERIFY(payload.screenshotPNG->startsWith("\x89PNG"));
        const QImage image = QImage::fromData(*payload.screenshotPNG, "PNG");
        // The capture is in device pixels. At a ratio of 1 that is 1200 x 800, below the limit of
        // 1600 on the longer side, so nothing is scaled down.
        QCOMPARE(image.size(), QSize(1200, 800) * window->devicePixelRatioF());
        // Two points near opposite corners show that the picture covers the whole window. The
        // window is never shown, so these pixels cannot come from the screen.
        QCOMPARE(image.pixelColor(20, 20).rgb(), kWindowColour.rgb());
        QCOMPARE(image.pixelColor(image.width() - 5, image.height() - 5).rgb(), kWindowColour.rgb());

        // The thank-you pause, then the sheet closes.
        QCOMPARE(f.sheet->statusLabel()->text(), QStringLiteral("Thanks! Sending your feedback…"));
        QVERIFY(f.sheet->statusLabel()->isVisible());
        statusIsInView(f.sheet.get());
        // A failed QVERIFY inside statusIsInView() returns from that helper alone, so the test has
        // to stop itself here.
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(f.sheet->sendButton()->text(), QStringLiteral("Sending…"));
        QVERIFY(!f.sheet->sendButton()->isEnabled());
        // The pause is 1500 ms on the manual clock: still open after 1490, closed after 10 more.
        // No real time has to pass.
        f.clock.advance(std::chrono::milliseconds(1490));
        QVERIFY(f.sheet->isVisible());
        f.clock.advance(std::chrono::milliseconds(10));
        QVERIFY(!f.sheet->isVisible());
        QCOMPARE(f.sheet->result(), int(QDialog::Accepted));
        QVERIFY(!f.sheet->isSending());
        QCOMPARE(f.sent.size(), 1);
    }

    // With no feedback server set the record is kept, and the sheet says it waits for one.
    void withoutServerTheSheetSaysItWaits()
    {
        SheetFixture f;
        f.hasServer = false;
        f.sheet->textEditor()->setPlainText(QStringLiteral("hi"));
        f.sheet->sendButton()->click();
        QCOMPARE(f.sent.size(), 1);
        QCOMPARE(f.sheet->statusLabel()->text(),
                 QStringLiteral("Thanks! Your feedback is saved and will be sent once a feedback server is set."));
        QVERIFY(f.sheet->statusLabel()->isVisible());
        statusIsInView(f.sheet.get());
        if (QTest::currentTestFailed())
            return;
    }

    void replyAddressIsTrimmed()
    {
        SheetFixture f;
        f.sheet->textEditor()->setPlainText(QStringLiteral("hi"));
        f.sheet->replyEmailField()->setText(QStringLiteral("  me@example.org \n"));
        f.sheet->sendButton()->click();
        // value(0) gives a default payload when nothing was sent, so such a failure shows as a
        // wrong address and not as an access past the end of the list.
        QCOMPARE(f.sent.value(0).submitterEmail, QStringLiteral("me@example.org"));
        QCOMPARE(f.sent.value(0).screenshotPNG, std::nullopt);
    }

    void captureArrivingAfterToggleOffIsNotSent()
    {
        auto window = makeMainWindow(QSize(400, 300));
        SheetFixture f(QStringLiteral("Main Window"), window.get());
        f.sheet->textEditor()->setPlainText(QStringLiteral("hi"));
        QSignalSpy captured(f.sheet.get(), &FeedbackSheet::screenshotCaptured);
        // Every worker of the pool the encoding runs on is held, so that it is surely not back
        // before the toggle goes off (a preempted GUI thread let it finish first).
        QThreadPool &pool = *QThreadPool::globalInstance();
        // Each blocking job adds one to held when it starts and then waits on gate. The jobs hold
        // references to both, so they have to be let go before the function ends.
        QSemaphore held, gate;
        for (int i = 0; i < pool.maxThreadCount(); ++i)
            pool.start([&held, &gate] {
                held.release();
                gate.acquire();
            });
        // Returns once all workers are taken. From here an encoding job can be queued on the pool
        // but cannot start.
        held.acquire(pool.maxThreadCount());
        f.sheet->screenshotToggle()->setChecked(true);
        f.sheet->screenshotToggle()->setChecked(false); // before the encoding is back
        QCOMPARE(f.sheet->screenshotData(), std::nullopt);
        QCOMPARE(captured.size(), 0);
        gate.release(pool.maxThreadCount());
        QTRY_COMPARE_WITH_TIMEOUT(captured.size(), 1, 30000);
        QVERIFY(f.sheet->screenshotData()); // stored again ...
        // The state of the toggle at the time of sending decides, not whether image data is
        // stored.
        f.sheet->sendButton()->click();
        QCOMPARE(f.sent.value(0).screenshotPNG, std::nullopt); // ... but not sent
    }

    void emptyOriginHasNoAreaRow()
    {
        // Braces are needed here: with parentheses, SheetFixture f(QString()) would declare a
        // function.
        SheetFixture f{QString()};
        QCOMPARE(f.sheet->appModule(), QStringLiteral("CorvelMeeting"));
        QVERIFY(!f.labelShown(QStringLiteral("Area")));
        SheetFixture settings(QStringLiteral("Settings"));
        QCOMPARE(settings.sheet->appModule(), QStringLiteral("CorvelMeeting – Settings"));
        QVERIFY(settings.labelShown(QStringLiteral("Area")));
    }

    void cancelDuringThePauseClosesAtOnce()
    {
        SheetFixture f;
        f.sheet->textEditor()->setPlainText(QStringLiteral("hi"));
        f.sheet->sendButton()->click();
        f.sheet->cancelButton()->click();
        QVERIFY(!f.sheet->isVisible());
        QCOMPARE(f.sheet->result(), int(QDialog::Rejected));
        QCOMPARE(f.sent.size(), 1); // already enqueued: sent anyway
        // Two seconds go past the end of the 1500 ms pause. A timer still running would now accept
        // the dialog and change the result.
        f.clock.advance(std::chrono::seconds(2));
        QCOMPARE(f.sheet->result(), int(QDialog::Rejected));
    }

    void escapeCancels()
    {
        SheetFixture f;
        f.sheet->textEditor()->setPlainText(QStringLiteral("hi"));
        QTest::keyClick(f.sheet.get(), Qt::Key_Escape);
        QVERIFY(!f.sheet->isVisible());
        QCOMPARE(f.sent.size(), 0);
    }

    // The preview is drawn in the screen's own pixels. Run once more at a scale factor of 2
    // (QT_SCALE_FACTOR=2): twice the pixels at ratio 2, not a logical-size image stretched.
    void previewIsDrawnAtTheScreensPixelRatio()
    {
        // The expected ratio follows the environment variable, or is 1 without it, so the same
        // test serves both runs.
        const qreal asked = qEnvironmentVariableIsSet("QT_SCALE_FACTOR")
                                ? qEnvironmentVariable("QT_SCALE_FACTOR").toDouble()
                                : 1.0;
        auto window = makeMainWindow(QSize(1200, 800));
        SheetFixture f(QStringLiteral("Main Window"), window.get());
        QCOMPARE(f.sheet->devicePixelRatioF(), asked);
        QVERIFY(f.toggleAndWaitForCapture());
        auto *preview = f.sheet->findChild<QLabel *>(QStringLiteral("screenshotPreview"));
        QVERIFY(preview && preview->isVisible());
        const QPixmap pixmap = preview->pixmap();
        QCOMPARE(pixmap.devicePixelRatio(), asked);
        // The window's 1200 x 800 fitted into the preview's 480 x 160.
        QCOMPARE(pixmap.deviceIndependentSize(), QSizeF(240, 160));
        // The height limits the fit: 160 / 800 = 0.2 is smaller than 480 / 1200 = 0.4, and 1200 x
        // 0.2 = 240. At a ratio of 2 the pixmap therefore holds 480 x 320 real pixels.
        QCOMPARE(pixmap.size(), (QSizeF(240, 160) * asked).toSize());
        QCOMPARE(pixmap.toImage().pixelColor(pixmap.width() / 2, pixmap.height() / 2).rgb(), kWindowColour.rgb());
    }

    void scaling_data()
    {
        QTest::addColumn<QSize>("input");
        QTest::addColumn<QSize>("output");
        QTest::newRow("3200 x 2000 halves") << QSize(3200, 2000) << QSize(1600, 1000);
        QTest::newRow("tall 2000 x 3200") << QSize(2000, 3200) << QSize(1000, 1600);
        QTest::newRow("1200 x 800 unscaled") << QSize(1200, 800) << QSize(1200, 800);
        QTest::newRow("exactly 1600") << QSize(1600, 900) << QSize(1600, 900);
        // 1000 * 1600 / 1601 is about 999.4, which is cut to 999.
        QTest::newRow("integer division") << QSize(1601, 1000) << QSize(1600, 999);
        // 1 * 1600 / 1700 is cut to 0, and an image without height cannot exist, so the input
        // keeps its own size although it is wider than 1600.
        QTest::newRow("a sliver cannot scale, kept whole") << QSize(1700, 1) << QSize(1700, 1);
    }

    void scaling()
    {
        QFETCH(QSize, input);
        QFETCH(QSize, output);
        QImage image(input, QImage::Format_ARGB32);
        image.fill(Qt::red);
        const std::optional<QByteArray> png = FeedbackSheet::encodePNG(image);
        QVERIFY(png);
        QCOMPARE(QImage::fromData(*png, "PNG").size(), output);
        QCOMPARE(FeedbackSheet::encodePNG(QImage()), std::nullopt);
    }

    void formatBytes_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("500 KB") << qint64(512000) << "500 KB";
        // 1048000 / 1024 is about 1023.4. KB are shown without a decimal place, up to the point
        // where 1024 KB become 1.0 MB.
        QTest::newRow("1023 KB") << qint64(1048000) << "1023 KB";
        QTest::newRow("1.0 MB") << qint64(1048576) << "1.0 MB";
        QTest::newRow("2.5 MB") << qint64(2621440) << "2.5 MB";
    }

    void formatBytes()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(FeedbackSheet::formatBytes(bytes), text);
    }

    void presentOpensOneSheetPerHost()
    {
        auto host = makeMainWindow(QSize(300, 200));
        host->show();
        FeedbackSheet *first = FeedbackSheet::present(QStringLiteral("Main Window"), host.get(), host.get());
        first->textEditor()->setPlainText(QStringLiteral("draft"));
        // While a sheet is open for this host, a second call returns it instead of stacking
        // another on top.
        QCOMPARE(FeedbackSheet::present(QStringLiteral("Main Window"), host.get(), host.get()), first);
        QCOMPARE(first->windowModality(), Qt::WindowModal);
        // A QPointer turns null when its object is deleted. QTRY_VERIFY below runs the event loop
        // until that happens; from then on first must not be used.
        QPointer<FeedbackSheet> closed = first;
        first->reject();
        QTRY_VERIFY(!closed);
        FeedbackSheet *second = FeedbackSheet::present(QStringLiteral("Main Window"), host.get(), host.get());
        QCOMPARE(second->textEditor()->toPlainText(), QString()); // fresh state
        second->reject();
    }

    void privacyPolicy()
    {
        const QList<PrivacyPolicyView::Section> sections =
            PrivacyPolicyView::sections(QStringLiteral("feedback.example.org"), QStringLiteral("updates.example.net"));
        QStringList titles;
        for (const auto &s : sections)
            titles.append(s.title);
        // Comparing the titles first makes sure that the indexes used below exist and mean what
        // the checks assume: 2 is the feedback section and 3 the updates.
        QCOMPARE(titles, QStringList({"Meeting Summary (LLM)", "On-Device Transcription", "Feedback", "Automatic Updates",
                                      "Where This Data Lives", "Your Data, Your Control"}));
        QVERIFY(sections[2].body.contains(QStringLiteral("feedback.example.org")));
        QVERIFY(sections[3].body.contains(QStringLiteral("updates.example.net")));
        QVERIFY(PrivacyPolicyView::sections({}, {})[2].body.contains(QStringLiteral("none is set")));
        // Linux: the texts speak of the user's computer, never of a Mac.
        QCOMPARE(sections[1].body, QStringLiteral("Speech recognition itself (Parakeet v3 or Apple Speech, depending on "
                                                  "your selection) runs entirely on your computer. The audio recording "
                                                  "is never sent to a server for transcription."));
        for (const auto &s : sections)
            QVERIFY2(!s.body.contains(QStringLiteral("Mac")), qPrintable(s.body));
        QVERIFY(sections[0].body.contains(QStringLiteral("on a local server on your computer or network")));
        QVERIFY(sections[0].body.contains(QStringLiteral("nothing leaves your computer.")));

        PrivacyPolicyView view(QStringLiteral("feedback.example.org"), QString());
        view.show();
        QCOMPARE(view.size(), QSize(520, 560));
        // The sections scroll; the header with "Done" stays outside the scrolling area.
        auto *scroll = view.findChild<QScrollArea *>(QStringLiteral("privacyScroll"));
        QVERIFY(scroll);
        // The content has to be taller than the viewport, or there would be nothing to scroll.
        QVERIFY(scroll->widget()->sizeHint().height() > scroll->viewport()->height());
        QPushButton *done = nullptr;
        for (QPushButton *button : view.findChildren<QPushButton *>())
            if (button->text() == QStringLiteral("Done"))
                done = button;
        QVERIFY(done);
        QVERIFY(!scroll->isAncestorOf(done));
        done->click();
        QVERIFY(!view.isVisible());
    }
};

CORVEL_TEST_WIDGETS_MAIN(TestFeedbackSheet)
#include "tst_feedbacksheet.moc"
