#include "PlaceholderScenes.h"

#include "AppNotifications.h"
#include "AppSettings.h"
#include "MeetingManager.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QVBoxLayout>

namespace {
const QString kAppTitle = QStringLiteral("Corvel Meeting Notes");

QIcon trayIcon()
{
    QIcon themed = QIcon::fromTheme(QStringLiteral("audio-input-microphone"));
    if (!themed.isNull())
        return themed;
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x2f, 0x6f, 0xeb));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(2, 2, 28, 28);
    return QIcon(pixmap);
}

QString microphoneText(AudioCaptureAuthorization state)
{
    switch (state) {
    case AudioCaptureAuthorization::notDetermined: return QStringLiteral("Not determined");
    case AudioCaptureAuthorization::restricted: return QStringLiteral("Restricted");
    case AudioCaptureAuthorization::denied: return QStringLiteral("Denied");
    case AudioCaptureAuthorization::authorized: return QStringLiteral("Authorized");
    }
    return {};
}

QString speechText(SpeechAuthorization state)
{
    switch (state) {
    case SpeechAuthorization::notDetermined: return QStringLiteral("Not determined");
    case SpeechAuthorization::denied: return QStringLiteral("Denied");
    case SpeechAuthorization::restricted: return QStringLiteral("Restricted");
    case SpeechAuthorization::authorized: return QStringLiteral("Authorized");
    }
    return {};
}
} // namespace

PlaceholderMainWindow::PlaceholderMainWindow(MeetingManager &manager, QWidget *parent)
    : QMainWindow(parent)
{
    setWindowTitle(kAppTitle);
    resize(1100, 650);
    auto *label = new QLabel(this);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    auto showState = [label, &manager] {
        label->setText(manager.isRecording() ? QStringLiteral("Recording…") : kAppTitle);
    };
    connect(&manager, &MeetingManager::isRecordingChanged, label, showState);
    showState();
    setCentralWidget(label);

    QMenu *appMenu = menuBar()->addMenu(kAppTitle);
    appMenu->addAction(QStringLiteral("Check for Updates…"), this, &PlaceholderMainWindow::checkForUpdatesRequested);
    appMenu->addAction(QStringLiteral("Settings…"), QKeySequence::Preferences, this,
                       &PlaceholderMainWindow::settingsRequested);
    appMenu->addSeparator();
    appMenu->addAction(QStringLiteral("Quit"), QKeySequence::Quit, qApp, &QCoreApplication::quit);

    QMenu *help = menuBar()->addMenu(QStringLiteral("Help"));
    QAction *feedback = help->addAction(QStringLiteral("Send Feedback…"));
    feedback->setObjectName(QStringLiteral("sendFeedbackAction"));
    feedback->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Question));
    connect(feedback, &QAction::triggered, &AppNotifications::instance(), &AppNotifications::showFeedbackSheet);
}

PlaceholderTrayExtra::PlaceholderTrayExtra(MeetingManager &manager, QObject *parent)
    : QObject(parent)
    , m_icon(new QSystemTrayIcon(trayIcon(), this))
{
    m_icon->setToolTip(kAppTitle);
    auto *menu = new QMenu();
    connect(this, &QObject::destroyed, menu, &QObject::deleteLater);
    QAction *title = menu->addAction(kAppTitle);
    title->setEnabled(false);
    QAction *recording = menu->addAction(QString());
    recording->setEnabled(false);
    auto showState = [recording, &manager] {
        recording->setText(manager.isRecording() ? QStringLiteral("Recording") : QStringLiteral("Not recording"));
    };
    connect(&manager, &MeetingManager::isRecordingChanged, recording, showState);
    showState();
    menu->addSeparator();
    menu->addAction(QStringLiteral("Open Corvel Meeting Notes"), this, &PlaceholderTrayExtra::openMainWindowRequested);
    menu->addAction(QStringLiteral("Settings…"), this, &PlaceholderTrayExtra::settingsRequested);
    menu->addAction(QStringLiteral("Quit"), qApp, &QCoreApplication::quit);
    m_icon->setContextMenu(menu);
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            Q_EMIT openMainWindowRequested();
    });
    m_icon->show();
}

PlaceholderSettingsWindow::PlaceholderSettingsWindow(AppSettings &settings, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_settings(settings)
    , m_launchAtLogin(new QCheckBox(QStringLiteral("Launch at Login"), this))
    , m_showMenuBarIcon(new QCheckBox(QStringLiteral("Show Menu Bar Icon"), this))
    , m_microphone(new QLabel(this))
    , m_speech(new QLabel(this))
{
    setWindowTitle(QStringLiteral("Settings"));
    m_microphone->setTextFormat(Qt::PlainText);
    m_speech->setTextFormat(Qt::PlainText);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_launchAtLogin);
    layout->addWidget(m_showMenuBarIcon);
    layout->addWidget(m_microphone);
    layout->addWidget(m_speech);
    layout->addStretch();

    connect(m_launchAtLogin, &QCheckBox::toggled, &m_settings, &AppSettings::setLaunchAtLogin);
    connect(m_showMenuBarIcon, &QCheckBox::toggled, &m_settings, &AppSettings::setShowMenuBarIcon);
    connect(&m_settings, &AppSettings::launchAtLoginChanged, this, &PlaceholderSettingsWindow::refreshLabels);
    connect(&m_settings, &AppSettings::showMenuBarIconChanged, this, &PlaceholderSettingsWindow::refreshLabels);
    connect(&m_settings, &AppSettings::microphonePermissionChanged, this, &PlaceholderSettingsWindow::refreshLabels);
    connect(&m_settings, &AppSettings::speechPermissionChanged, this, &PlaceholderSettingsWindow::refreshLabels);
    refreshLabels();
}

void PlaceholderSettingsWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_settings.updatePermissionStatus();
}

void PlaceholderSettingsWindow::refreshLabels()
{
    const QSignalBlocker blockLogin(m_launchAtLogin);
    const QSignalBlocker blockIcon(m_showMenuBarIcon);
    m_launchAtLogin->setChecked(m_settings.launchAtLogin());
    m_showMenuBarIcon->setChecked(m_settings.showMenuBarIcon());
    m_microphone->setText(QStringLiteral("Microphone: ") + microphoneText(m_settings.microphonePermission()));
    m_speech->setText(QStringLiteral("Speech Recognition: ") + speechText(m_settings.speechPermission()));
}
