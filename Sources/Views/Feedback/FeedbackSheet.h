#pragma once

#include "Clock.h"
#include "FeedbackService.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QImage>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QWidget;

// The dialog in which the user writes feedback for the maker: the text, an optional reply
// address and screenshot of our own main window, and what goes along (sender, versions,
// origin, a diagnostics report). Send hands the record to the retry queue, thanks the user
// and closes 1.5 seconds later; the network outcome is the queue's business.
//
// GUI thread. The screenshot is a grab of windowToGrab only (never of the screen); the grab
// itself runs on the GUI thread, as widgets require, and the scaling and PNG encoding on a
// worker thread.
class FeedbackSheet final : public QDialog
{
    Q_OBJECT

public:
    // Where the record goes (the application's is FeedbackRetryQueue::shared()); answers
    // whether a server is set, that is whether the record is sent now or waits for one.
    using Enqueue = std::function<bool(const FeedbackService::Payload &)>;

    static constexpr int kMaxScreenshotSide = 1600;
    static constexpr std::chrono::milliseconds kThankYouPause{1500};

    // origin: "Main Window", "Settings" or empty. windowToGrab may be null (no screenshot
    // arrives then). The clock must outlive the sheet.
    FeedbackSheet(QString origin, QWidget *windowToGrab, QWidget *parent = nullptr, Enqueue enqueue = {},
                  Clock &clock = Clock::system());
    ~FeedbackSheet() override;

    // Opens a window-modal sheet over host, fresh each time, deleted when closed; while one is
    // open over host, that one is raised instead of a second.
    static FeedbackSheet *present(const QString &origin, QWidget *host, QWidget *windowToGrab);

    QString origin() const { return m_origin; }
    // "CorvelMeeting", or "CorvelMeeting – " and the origin.
    QString appModule() const;
    std::optional<QByteArray> screenshotData() const { return m_screenshotData; }
    bool isSending() const { return m_sending; }

    // "%.0f KB" below 1024 KB, else "%.1f MB".
    static QString formatBytes(qint64 bytes);
    // The image scaled so its longer side is at most 1600 pixels, as PNG; none when empty
    // or when encoding fails. Safe on any thread.
    static std::optional<QByteArray> encodePNG(const QImage &image);

    // The controls, for tests and hosts.
    QPlainTextEdit *textEditor() const { return m_text; }
    QCheckBox *screenshotToggle() const { return m_screenshotToggle; }
    QLineEdit *replyEmailField() const { return m_email; }
    QPushButton *sendButton() const { return m_send; }
    QPushButton *cancelButton() const { return m_cancel; }
    QLabel *statusLabel() const { return m_statusText; }
    QScrollArea *form() const { return m_scroll; }

    // Closing by any road (Cancel, Escape, the end of the pause) ends the pause.
    void done(int result) override;

Q_SIGNALS:
    // A capture finished (with data or without).
    void screenshotCaptured();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void buildLayout();
    void laden();
    void senden();
    void erstelleScreenshot();
    QCoro::Task<> finishCapture(QImage image);
    void onToggle(bool on);
    void updateScreenshotSection();
    void updateSendButton();

    const QString m_origin;
    QPointer<QWidget> m_windowToGrab;
    Enqueue m_enqueue;
    Clock &m_clock;
    std::unique_ptr<Clock::Timer> m_closeTimer;
    bool m_loaded = false;

    std::optional<QByteArray> m_screenshotData;
    QImage m_grab; // what m_screenshotData was encoded from, for the preview
    bool m_sending = false;
    QString m_appVersion;
    QString m_osVersion;
    QString m_userName;

    QPlainTextEdit *m_text = nullptr;
    QCheckBox *m_screenshotToggle = nullptr;
    QLabel *m_preview = nullptr;
    QLabel *m_size = nullptr;
    QLabel *m_generating = nullptr;
    QLabel *m_sender = nullptr;
    QLabel *m_versionLabel = nullptr;
    QLabel *m_osLabel = nullptr;
    QLineEdit *m_email = nullptr;
    QWidget *m_statusSection = nullptr;
    QLabel *m_statusIcon = nullptr;
    QLabel *m_statusText = nullptr;
    QScrollArea *m_scroll = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_send = nullptr;
};
