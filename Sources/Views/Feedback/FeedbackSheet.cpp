/*
 * Builds the feedback dialog and carries one submission from typing to handover. buildLayout()
 * creates the controls and wires their signals; the first show fills in the sender and version
 * rows. Ticking the screenshot box grabs the host window on the GUI thread and encodes it on a
 * worker, and a coroutine stores the result when it resumes. The text, the checkbox,
 * m_screenshotData and m_sending together decide whether Send is enabled, so a change to one of
 * them is followed by updateSendButton(). Sending fills a payload, gives it to m_enqueue, shows
 * the thanks and starts the timer that closes the dialog.
 */
#include "FeedbackSheet.h"

#include "CorvelDesignKit/CorvelDesignKit.h"
#include "FeedbackRetryQueue.h"
#include "FeedbackService.h"
#include "LLMService.h"

#include <QBuffer>
#include <QCheckBox>
#include <QCoro/QCoroFuture>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImageWriter>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QtConcurrent>

#include <pwd.h>
#include <unistd.h>

namespace {

// The password database is asked first, by real user id, so the name does not normally depend on
// the environment. getpwuid() returns null for an id without an entry; USER is read then, and the
// result is empty if that is unset too. The entry lives in static storage, so its name is copied
// into a QString at once.
QString loginName()
{
    if (const passwd *entry = ::getpwuid(::getuid()); entry && entry->pw_name)
        return QString::fromLocal8Bit(entry->pw_name);
    return qEnvironmentVariable("USER");
}

// The plain format stops QLabel from detecting markup: a name or origin containing "<b>" is shown
// letter by letter.
QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Caption and secondary styles of the system font.
QLabel *caption(const QString &text, QWidget *parent, qreal scale = 0.85)
{
    QLabel *label = plainLabel(text, parent);
    // Starting from the label's own font keeps its family and weight. A 13 pixel font at the
    // default scale gives 11.05, rounded to 11; the lower bound of 1 keeps a tiny font from
    // reaching 0, which Qt does not accept as a size.
    QFont font = label->font();
    // The application font is sized in pixels; its point size reads as -1.
    if (font.pixelSize() > 0)
        font.setPixelSize(qMax(1, qRound(font.pixelSize() * scale)));
    else
        font.setPointSizeF(font.pointSizeF() * scale);
    label->setFont(font);
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// The platform's thin separator: the kit's divider colour across the whole width. A plain
// frame line would take the text colour and read as a bright white bar.
QWidget *divider(QWidget *parent)
{
    return new CorvelDivider(1.0, 0, parent);
}

QLabel *symbolLabel(const char *name, qreal size, const QColor &color, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setPixmap(CorvelSymbols::icon(QString::fromLatin1(name), size, color).pixmap(int(size), int(size)));
    // The glyph's own square, so that the row's spacing starts where its ink can end.
    label->setFixedSize(CorvelSymbols::boxSize(size));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

} // namespace

// An empty enqueue is replaced by the shared retry queue: the payload is queued first, then
// hasServer() supplies the answer that picks the thanks text in senden(). buildLayout() has to run
// before the two update calls, because they dereference the controls it creates.
FeedbackSheet::FeedbackSheet(QString origin, QWidget *windowToGrab, QWidget *parent, Enqueue enqueue, Clock &clock)
    : QDialog(parent)
    , m_origin(std::move(origin))
    , m_windowToGrab(windowToGrab)
    , m_enqueue(enqueue ? std::move(enqueue) : Enqueue([](const FeedbackService::Payload &payload) {
        FeedbackRetryQueue::shared().enqueue(payload);
        return FeedbackRetryQueue::shared().hasServer();
    }))
    , m_clock(clock)
{
    setWindowTitle(QStringLiteral("Send Feedback"));
    setObjectName(QStringLiteral("feedbackSheet"));
    setFixedSize(540, 540);
    buildLayout();
    updateScreenshotSection();
    updateSendButton();
}

FeedbackSheet::~FeedbackSheet() = default;

// Searches host's direct children for a visible sheet, so one that is closed but not yet deleted
// is passed over and a fresh one made. When an open sheet is raised, origin and windowToGrab are
// ignored and its typed text stays. Without a host there is nothing to search, and each call opens
// another sheet.
FeedbackSheet *FeedbackSheet::present(const QString &origin, QWidget *host, QWidget *windowToGrab)
{
    if (host) {
        for (FeedbackSheet *open : host->findChildren<FeedbackSheet *>(QString(), Qt::FindDirectChildrenOnly)) {
            if (open->isVisible()) {
                open->raise();
                open->activateWindow();
                return open;
            }
        }
    }
    auto *sheet = new FeedbackSheet(origin, windowToGrab, host);
    // From here on Qt deletes the sheet after it closes, so a caller must not use the returned
    // pointer beyond that.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
    return sheet;
}

QString FeedbackSheet::appModule() const
{
    return m_origin.isEmpty() ? QStringLiteral("CorvelMeeting") : QStringLiteral("CorvelMeeting – ") + m_origin;
}

// Works in steps of 1024 and picks the unit before rounding: 51200 bytes give "50 KB" and 1572864
// give "1.5 MB", while 1048575 bytes lie just below the limit and read "1024 KB".
QString FeedbackSheet::formatBytes(qint64 bytes)
{
    const double kilobytes = double(bytes) / 1024.0;
    if (kilobytes < 1024.0)
        return QString::asprintf("%.0f KB", kilobytes);
    return QString::asprintf("%.1f MB", kilobytes / 1024.0);
}

// Touches only its argument and locals, which is what lets finishCapture() run it on a worker
// thread. An image already within the limit is encoded at its own size, never enlarged.
std::optional<QByteArray> FeedbackSheet::encodePNG(const QImage &image)
{
    if (image.isNull())
        return std::nullopt;
    QImage output = image;
    const int longest = std::max(image.width(), image.height());
    if (longest > kMaxScreenshotSide) {
        // Both sides are multiplied before dividing, in 64 bits so the product cannot overflow an
        // int. A 3200 by 1800 grab gives 1600 by 900. The proportions are already in this size,
        // hence the scaling below may ignore the aspect ratio.
        const QSize size(int(qint64(image.width()) * kMaxScreenshotSide / longest),
                         int(qint64(image.height()) * kMaxScreenshotSide / longest));
        const QImage scaled = image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (!scaled.isNull())
            output = scaled;
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(output))
        return std::nullopt;
    return bytes;
}

// Stacks a fixed header, a scrolling form and a fixed footer, so Cancel and Send stay reachable
// however long the form grows. The signals are connected last, when each control that their slots
// touch exists.
void FeedbackSheet::buildLayout()
{
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto *header = new QHBoxLayout();
    header->setContentsMargins(16, 16, 16, 16);
    header->setSpacing(10);
    header->addWidget(symbolLabel("envelope.badge", 22, Color::blue(), this));
    auto *titles = new QVBoxLayout();
    titles->setSpacing(2);
    QLabel *title = plainLabel(QStringLiteral("Feedback for Tovin"), this);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    titles->addWidget(title);
    QLabel *subtitle = caption(QStringLiteral("Goes straight through — nothing to copy or paste."), this);
    subtitle->setWordWrap(false);
    titles->addWidget(subtitle);
    header->addLayout(titles);
    header->addStretch();
    root->addLayout(header);
    root->addWidget(divider(this));

    // Resizable content follows the viewport's width, which is what makes the wrapped captions
    // break at the right place with the horizontal bar switched off.
    auto *scroll = m_scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("feedbackForm"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The form wraps its texts to the sheet's width and never scrolls sideways.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(scroll);
    auto *form = new QVBoxLayout(content);

    auto *feedbackBox = new QGroupBox(QStringLiteral("Your Feedback"), content);
    auto *feedbackLayout = new QVBoxLayout(feedbackBox);
    m_text = new QPlainTextEdit(feedbackBox);
    m_text->setObjectName(QStringLiteral("feedbackText"));
    m_text->setMinimumHeight(140);
    m_text->setFrameShape(QFrame::Box);
    feedbackLayout->addWidget(m_text);
    feedbackLayout->addWidget(
        caption(QStringLiteral("What's not working / what'd be cool / where are you stuck?"), feedbackBox));
    form->addWidget(feedbackBox);

    auto *optionalBox = new QGroupBox(QStringLiteral("Optional"), content);
    auto *optionalLayout = new QVBoxLayout(optionalBox);
    m_screenshotToggle = new QCheckBox(QStringLiteral("Include a screenshot"), optionalBox);
    optionalLayout->addWidget(m_screenshotToggle);
    m_preview = new QLabel(optionalBox);
    m_preview->setObjectName(QStringLiteral("screenshotPreview"));
    // Matches the 160 logical pixels that updateScreenshotSection() scales the preview to; change
    // both together, or the image is clipped or smaller than its room.
    m_preview->setMaximumHeight(160);
    m_preview->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    optionalLayout->addWidget(m_preview);
    m_size = caption(QString(), optionalBox, 0.75);
    optionalLayout->addWidget(m_size);
    m_generating = caption(QStringLiteral("Generating screenshot…"), optionalBox);
    optionalLayout->addWidget(m_generating);
    form->addWidget(optionalBox);

    auto *includedBox = new QGroupBox(QStringLiteral("Included Automatically (for Diagnostics)"), content);
    auto *included = new QFormLayout(includedBox);
    // These three labels start empty and are filled by laden() on the first show.
    m_sender = plainLabel(QString(), includedBox);
    m_versionLabel = plainLabel(QString(), includedBox);
    m_osLabel = plainLabel(QString(), includedBox);
    included->addRow(QStringLiteral("Sender"), m_sender);
    included->addRow(QStringLiteral("App Version"), m_versionLabel);
    included->addRow(QStringLiteral("System"), m_osLabel);
    // An empty origin gets no Area row at all, in line with appModule(), which then sends the bare
    // application name.
    if (!m_origin.isEmpty())
        included->addRow(QStringLiteral("Area"), plainLabel(m_origin, includedBox));
    m_email = new QLineEdit(includedBox);
    m_email->setObjectName(QStringLiteral("replyEmail"));
    m_email->setPlaceholderText(QStringLiteral("optional"));
    m_email->setAlignment(Qt::AlignRight);
    m_email->setFrame(false);
    m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoPredictiveText);
    included->addRow(QStringLiteral("Reply Email"), m_email);
    included->addRow(
        caption(QStringLiteral("Also included: LLM provider, ASR model status, permissions. No personal data."),
                includedBox, 0.75));
    form->addWidget(includedBox);

    // Hidden until senden() shows it, so the form takes no room for a status before there is one.
    m_statusSection = new QGroupBox(content);
    auto *statusRow = new QHBoxLayout(m_statusSection);
    m_statusIcon = new QLabel(m_statusSection);
    m_statusText = plainLabel(QString(), m_statusSection);
    m_statusText->setObjectName(QStringLiteral("feedbackStatus"));
    m_statusText->setWordWrap(true);
    statusRow->addWidget(m_statusIcon);
    statusRow->addWidget(m_statusText, 1);
    m_statusSection->hide();
    form->addWidget(m_statusSection);
    form->addStretch();
    scroll->setWidget(content);
    root->addWidget(scroll, 1);

    root->addWidget(divider(this));
    auto *footer = new QHBoxLayout();
    footer->setContentsMargins(16, 12, 16, 12);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    // An auto-default button becomes the default while it has the focus. Switching that off leaves
    // Return with Send even when the user has tabbed to Cancel.
    m_cancel->setAutoDefault(false);
    m_send = new QPushButton(QStringLiteral("Send Feedback"), this);
    m_send->setDefault(true);
    footer->addWidget(m_cancel);
    footer->addStretch();
    footer->addWidget(m_send);
    root->addLayout(footer);

    // Escape rejects the dialog as Cancel does; Return presses the default Send button.
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_send, &QPushButton::clicked, this, &FeedbackSheet::senden);
    connect(m_text, &QPlainTextEdit::textChanged, this, &FeedbackSheet::updateSendButton);
    connect(m_screenshotToggle, &QCheckBox::toggled, this, &FeedbackSheet::onToggle);
}

// A show event can arrive more than once in a dialog's life; m_loaded limits the loading to the
// first. A payload built before that would carry empty name and version fields.
void FeedbackSheet::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!m_loaded) {
        m_loaded = true;
        laden();
    }
}

// accept() and reject() both end up here, so this one place covers every result. Dropping the
// handle cancels a pending close; otherwise the timer could call accept() on a dialog that was
// already dismissed.
void FeedbackSheet::done(int result)
{
    // The handle may be the one whose action runs now; the clock allows that.
    m_closeTimer.reset();
    QDialog::done(result);
}

void FeedbackSheet::laden()
{
    m_appVersion = FeedbackService::appVersion();
    m_osVersion = FeedbackService::osVersion();
    m_userName = loginName();
    m_sender->setText(m_userName);
    m_versionLabel->setText(m_appVersion);
    m_osLabel->setText(m_osVersion);
    // The diagnostics name the provider and the local server's state even before the
    // summary service exists; asking creates neither it nor any model.
    if (!LLMService::sharedIfCreated())
        FeedbackService::refreshSummaryProbe();
}

// Switching off drops both the PNG and its source image, so switching on again takes a new grab.
// The two updates run right after the capture is started, while it is usually still encoding, and
// so bring up the progress text.
void FeedbackSheet::onToggle(bool on)
{
    if (on)
        erstelleScreenshot();
    else {
        m_screenshotData.reset();
        m_grab = QImage();
    }
    updateScreenshotSection();
    updateSendButton();
}

void FeedbackSheet::erstelleScreenshot()
{
    // Only our own window, drawn by itself: nothing else on the screen is captured.
    if (!m_windowToGrab)
        return;
    finishCapture(m_windowToGrab->grab().toImage());
}

// Runs on the caller's thread up to the co_await, then returns to the event loop while the worker
// encodes. The image is taken by value because it has to live in the coroutine's frame across that
// suspension; a reference to the caller's temporary would dangle.
QCoro::Task<> FeedbackSheet::finishCapture(QImage image)
{
    QPointer<FeedbackSheet> self(this);
    // The future is a named local: a temporary closure inside the co_await expression is
    // destroyed twice by this compiler.
    QFuture<std::optional<QByteArray>> encoding = QtConcurrent::run(&FeedbackSheet::encodePNG, image);
    const std::optional<QByteArray> png = co_await encoding;
    // The user may have closed the sheet during the encoding and it may be deleted by now. No
    // member may be touched before this check.
    if (!self)
        co_return;
    // Stored whatever the toggle shows now; a switched-off toggle keeps it out of the record.
    m_screenshotData = png;
    m_grab = png ? image : QImage();
    updateScreenshotSection();
    updateSendButton();
    Q_EMIT screenshotCaptured();
}

// Shows one of three states: nothing while the box is off, the progress text while it is on
// without an image, and the preview with its size once both the PNG and the grab are there.
void FeedbackSheet::updateScreenshotSection()
{
    const bool on = m_screenshotToggle->isChecked();
    const bool showImage = on && m_screenshotData && !m_grab.isNull();
    if (showImage) {
        // In the screen's pixels, from the grab itself: an image of the preview's logical size
        // would be stretched on a scaled screen.
        const qreal ratio = m_preview->devicePixelRatioF();
        // At a ratio of 2 the box is 960 by 320 pixels, and a 2200 by 1300 grab shrinks to about
        // 541 by 320. Setting the ratio on the result makes it take up about 270 by 160 logical
        // pixels, sharp on that screen.
        QImage preview = m_grab.scaled(QSize(480, 160) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        preview.setDevicePixelRatio(ratio);
        m_preview->setPixmap(QPixmap::fromImage(preview));
        m_size->setText(QStringLiteral("Size: ") + formatBytes(m_screenshotData->size()));
    }
    m_preview->setVisible(showImage);
    m_size->setVisible(showImage);
    m_generating->setVisible(on && !showImage);
}

// Text of blanks alone counts as empty. A ticked box without data holds Send back, so a payload is
// not handed over while its requested screenshot is still being encoded.
void FeedbackSheet::updateSendButton()
{
    const bool empty = m_text->toPlainText().trimmed().isEmpty();
    const bool waitingForShot = m_screenshotToggle->isChecked() && !m_screenshotData;
    m_send->setEnabled(!m_sending && !empty && !waitingForShot);
    m_send->setText(m_sending ? QStringLiteral("Sending…") : QStringLiteral("Send Feedback"));
}

void FeedbackSheet::senden()
{
    if (!m_send->isEnabled())
        return;
    // Set before anything is handed over: the button goes grey at once, and a second click during
    // the pause cannot queue the same feedback twice.
    m_sending = true;
    updateSendButton();

    FeedbackService::Payload payload;
    payload.text = m_text->toPlainText();
    payload.userName = m_userName;
    payload.appVersion = m_appVersion;
    payload.osVersion = m_osVersion;
    payload.appModule = appModule();
    payload.diagnose = FeedbackService::sammeleDiagnose();
    const QString email = m_email->text().trimmed();
    if (!email.isEmpty())
        payload.submitterEmail = email;
    // The box is asked again here because a capture that finishes after the box was cleared still
    // fills m_screenshotData.
    if (m_screenshotToggle->isChecked())
        payload.screenshotPNG = m_screenshotData;
    // The payload has left the sheet after this call. Cancel or Escape during the pause closes the
    // dialog sooner but does not take the feedback back.
    const bool sendingNow = m_enqueue(payload);

    m_statusIcon->setPixmap(
        CorvelSymbols::icon(QStringLiteral("checkmark.circle.fill"), 16, Color::green()).pixmap(16, 16));
    m_statusText->setText(sendingNow ? QStringLiteral("Thanks! Sending your feedback…")
                                     : QStringLiteral("Thanks! Your feedback is saved and will be sent once a feedback "
                                                      "server is set."));
    m_statusSection->show();
    // The status lies below the fold of a long form: bring it into view, where the user
    // reads it during the pause, once the form has grown by it.
    QMetaObject::invokeMethod(
        this, [this] { m_scroll->ensureWidgetVisible(m_statusSection, 0, 0); }, Qt::QueuedConnection);

    // Closing the sheet earlier cancels the pause (see done()).
    m_closeTimer = m_clock.schedule(kThankYouPause, [this] {
        accept();
        // Still valid after accept(), since Qt carries out delete-on-close through deleteLater().
        // A sheet without that attribute can be shown and used again because of this reset.
        m_sending = false;
        updateSendButton();
    });
}
