/*
 * Builds the fixed-size Settings window and keeps its controls in step with two stores: the
 * appearance keys in m_defaults, and m_settings for the toggles and permissions. User input goes
 * through connected signals into a store, and the refresh functions carry stored values back into
 * the controls. An appearance change ends in appearanceChanged, while the toggles are redrawn
 * through the settings' own change signals. Permissions are read again whenever the window is
 * shown, and their buttons run an opener chosen from the sound settings programs found on the
 * machine.
 */
#include "SettingsView.h"

#include "AppSettings.h"
#include "CorvelDesignKit/CorvelDesignKit.h"
#include "Feedback/FeedbackSheet.h"
#include "FeedbackService.h"
#include "PrivacyPolicyView.h"
#include "Updater.h"
#include "UserDefaults.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSlider>
#include <QStandardPaths>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

namespace {

constexpr int kSliderSteps = 20; // 0 to 1 in steps of 0.05

const QString kPresetKey = QString::fromLatin1(CorvelAppearanceKeys::presetID);
const QString kBaseColorKey = QString::fromLatin1(CorvelAppearanceKeys::baseColorHex);
const QString kSidebarColorKey = QString::fromLatin1(CorvelAppearanceKeys::sidebarColorHex);
const QString kSidebarDeltaKey = QString::fromLatin1(CorvelAppearanceKeys::sidebarDarknessDelta);
const QString kGlassKey = QString::fromLatin1(CorvelAppearanceKeys::windowGlassDarkness);

// Takes flags instead of a state so that the microphone and speech enums, which are separate
// types, share one wording. The callers compare a single value against each case, so at most one
// flag is set; a value matching none of the four reads as "Unknown".
QString stateText(bool authorized, bool denied, bool restricted, bool notDetermined)
{
    if (authorized)
        return QStringLiteral("Allowed");
    if (denied)
        return QStringLiteral("Denied");
    if (restricted)
        return QStringLiteral("Restricted");
    if (notDetermined)
        return QStringLiteral("Not Requested");
    return QStringLiteral("Unknown");
}

QString microphoneText(AudioCaptureAuthorization state)
{
    return stateText(state == AudioCaptureAuthorization::authorized, state == AudioCaptureAuthorization::denied,
                     state == AudioCaptureAuthorization::restricted, state == AudioCaptureAuthorization::notDetermined);
}

QString speechText(SpeechAuthorization state)
{
    return stateText(state == SpeechAuthorization::authorized, state == SpeechAuthorization::denied,
                     state == SpeechAuthorization::restricted, state == SpeechAuthorization::notDetermined);
}

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // QLabel's default format guesses whether a text is rich text, so a string that looks like
    // markup would be rendered instead of shown as written.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel *secondary(const QString &text, QWidget *parent)
{
    QLabel *label = plainLabel(text, parent);
    // A palette role instead of a fixed colour lets the dimmed text follow a change of palette.
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QPixmap statusSymbol(bool authorized)
{
    // Only the allowed state gets the green check mark; denied, restricted, not yet requested and
    // unknown all share the orange one, and the text beside it tells them apart.
    return CorvelSymbols::icon(authorized ? QStringLiteral("checkmark.circle.fill")
                                          : QStringLiteral("exclamationmark.circle.fill"),
                               16, authorized ? Color::green() : Color::orange())
        .pixmap(16, 16);
}

} // namespace

// Qt::Window makes this a separate top-level window even when it has a parent. The opener is set
// in the initializer list because refreshPermissions(), called at the end of the body, reads it to
// enable the buttons. The settings object is used by reference and must outlive the window.
SettingsView::SettingsView(AppSettings &settings, UserDefaults &defaults, QWidget *windowToGrab, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_settings(settings)
    , m_defaults(defaults)
    , m_windowToGrab(windowToGrab)
    , m_opener(desktopSoundSettingsOpener())
{
    setWindowTitle(QStringLiteral("Settings"));
    // The size does not follow the content, so another row or group has to fit into this height or
    // the height must grow with it. Spare space goes to the stretch added last.
    setFixedSize(450, 460);
    auto *root = new QVBoxLayout(this);
    root->setSpacing(4);

    auto *appearance = new QGroupBox(QStringLiteral("Appearance"), this);
    auto *appearanceLayout = new QVBoxLayout(appearance);
    appearanceLayout->setContentsMargins(10, 4, 10, 4);
    auto *presetRow = new QHBoxLayout();
    presetRow->addWidget(plainLabel(QStringLiteral("Preset"), appearance));
    m_preset = new QComboBox(appearance);
    // Filled before onPresetChosen() is connected: the first item added to an empty combo box
    // becomes current and signals a change, which would overwrite the stored preset. The id
    // travels as item data, so the visible name can change without touching what is stored.
    for (const CorvelAppearancePreset &preset : CorvelAppearancePreset::builtIn())
        m_preset->addItem(preset.name, preset.id);
    presetRow->addWidget(m_preset, 1);
    appearanceLayout->addLayout(presetRow);
    appearanceLayout->addWidget(plainLabel(QStringLiteral("Window Transparency"), appearance));
    auto *sliderRow = new QHBoxLayout();
    m_slider = new QSlider(Qt::Horizontal, appearance);
    m_slider->setRange(0, kSliderSteps);
    m_slider->setSingleStep(1);
    // Clicking the groove or pressing Page Up moves one step, 0.05; Qt's default page step of 10
    // would jump over half the range.
    m_slider->setPageStep(1);
    m_percent = secondary(QString(), appearance);
    // A fixed width keeps the slider's length constant while the text goes from "5%" to "100%".
    m_percent->setFixedWidth(44);
    m_percent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Digits of one width, so the text does not jitter while the slider moves.
    m_percent->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    sliderRow->addWidget(m_slider, 1);
    sliderRow->addWidget(m_percent);
    appearanceLayout->addLayout(sliderRow);
    root->addWidget(appearance);

    auto *general = new QGroupBox(QStringLiteral("General"), this);
    auto *generalLayout = new QVBoxLayout(general);
    generalLayout->setContentsMargins(10, 4, 10, 4);
    m_launchAtLogin = new QCheckBox(QStringLiteral("Launch at Login"), general);
    m_showMenuBarIcon = new QCheckBox(QStringLiteral("Show Menu Bar Icon"), general);
    generalLayout->addWidget(m_launchAtLogin);
    generalLayout->addWidget(m_showMenuBarIcon);
    root->addWidget(general);

    auto *permissions = new QGroupBox(QStringLiteral("Permissions"), this);
    auto *permissionsLayout = new QVBoxLayout(permissions);
    permissionsLayout->setContentsMargins(10, 4, 10, 4);
    // The pane name serves twice: as the prefix of the row's object names and as the argument
    // handed to the opener.
    m_microphone = addPermissionRow(permissionsLayout, QStringLiteral("Microphone"),
                                    QStringLiteral("Privacy_Microphone"));
    m_speech = addPermissionRow(permissionsLayout, QStringLiteral("Speech Recognition"),
                                QStringLiteral("Privacy_SpeechRecognition"));
    root->addWidget(permissions);

    auto *info = new QGroupBox(QStringLiteral("Info"), this);
    auto *infoLayout = new QHBoxLayout(info);
    infoLayout->setContentsMargins(10, 4, 10, 4);
    infoLayout->addWidget(plainLabel(QStringLiteral("Version"), info));
    infoLayout->addStretch();
    infoLayout->addWidget(secondary(versionText(), info));
    root->addWidget(info);

    auto *help = new QGroupBox(QStringLiteral("Help && Feedback"), this); // "&&": a lone "&" marks a mnemonic
    auto *helpLayout = new QVBoxLayout(help);
    helpLayout->setContentsMargins(10, 4, 10, 4);
    auto *buttons = new QHBoxLayout();
    m_feedback = new QPushButton(CorvelSymbols::icon(QStringLiteral("envelope.badge"), 16, Color::primary()),
                                 QStringLiteral("Send Feedback…"), help);
    m_privacy = new QPushButton(QStringLiteral("Privacy Policy…"), help);
    buttons->addWidget(m_feedback);
    buttons->addWidget(m_privacy);
    buttons->addStretch();
    helpLayout->addLayout(buttons);
    QLabel *note = secondary(QStringLiteral("Goes straight to Tovin — text plus optional screenshot."), help);
    // A 13 pixel font becomes qRound(11.05) = 11 pixels. The lower bound of 1 is there because
    // QFont rejects a pixel size of 0 or less.
    QFont small = note->font();
    // The application font is sized in pixels; its point size reads as -1.
    if (small.pixelSize() > 0)
        small.setPixelSize(qMax(1, qRound(small.pixelSize() * 0.85)));
    else
        small.setPointSizeF(small.pointSizeF() * 0.85);
    note->setFont(small);
    helpLayout->addWidget(note);
    root->addWidget(help);
    root->addStretch();

    // User choices only: programmatic updates below block these signals.
    connect(m_preset, &QComboBox::currentIndexChanged, this, &SettingsView::onPresetChosen);
    connect(m_slider, &QSlider::valueChanged, this, &SettingsView::onSliderMoved);
    // The boxes write straight into the settings, and the change signals connected below lead back
    // to refreshToggles(). A value changed elsewhere in the program therefore reaches the boxes by
    // the same path.
    connect(m_launchAtLogin, &QCheckBox::toggled, &m_settings, &AppSettings::setLaunchAtLogin);
    connect(m_showMenuBarIcon, &QCheckBox::toggled, &m_settings, &AppSettings::setShowMenuBarIcon);
    connect(&m_settings, &AppSettings::launchAtLoginChanged, this, &SettingsView::refreshToggles);
    connect(&m_settings, &AppSettings::showMenuBarIconChanged, this, &SettingsView::refreshToggles);
    connect(&m_settings, &AppSettings::microphonePermissionChanged, this, &SettingsView::refreshPermissions);
    connect(&m_settings, &AppSettings::speechPermissionChanged, this, &SettingsView::refreshPermissions);
    connect(m_feedback, &QPushButton::clicked, this, &SettingsView::openFeedback);
    connect(m_privacy, &QPushButton::clicked, this, &SettingsView::openPrivacyPolicy);

    // The first fill comes last because it needs every control to exist. The connections are
    // already live by now, so it relies on the signal blockers in the refresh functions to avoid
    // writing the values back.
    refreshAppearance();
    refreshToggles();
    refreshPermissions();
}

// Builds one line of icon, title, state and button, and returns pointers to the parts that
// refreshPermissions() updates later. The row does not own them: they belong to the Qt widget
// tree, and adding the line to the group's layout makes them children of the group box. Icon and
// state stay blank until the first refresh.
SettingsView::PermissionRow SettingsView::addPermissionRow(QVBoxLayout *layout, const QString &title,
                                                           const QString &pane)
{
    PermissionRow row;
    auto *line = new QHBoxLayout();
    row.icon = new QLabel(this);
    row.icon->setObjectName(pane + QStringLiteral("Icon"));
    row.state = secondary(QString(), this);
    row.state->setObjectName(pane + QStringLiteral("State"));
    row.open = new QPushButton(QStringLiteral("Open Settings"), this);
    row.open->setObjectName(pane + QStringLiteral("Open"));
    line->addWidget(row.icon);
    line->addWidget(plainLabel(title, this));
    line->addStretch();
    line->addWidget(row.state);
    line->addWidget(row.open);
    layout->addLayout(line);
    // The pane is captured by copy since the caller's string is a temporary that is gone before
    // any click. The opener itself is looked up at click time, so one set later takes effect for
    // existing buttons.
    connect(row.open, &QPushButton::clicked, this, [this, pane] { openSystemPreferences(pane); });
    return row;
}

void SettingsView::setSystemSettingsOpener(SystemSettingsOpener opener)
{
    m_opener = std::move(opener);
    // The buttons' enabled state depends on whether an opener exists, so the rows are redrawn at
    // once.
    refreshPermissions();
}

SettingsView::SystemSettingsOpener SettingsView::desktopSoundSettingsOpener()
{
    // The variable may hold a colon-separated list such as "ubuntu:GNOME", hence the upper-casing
    // here and the substring test below.
    const QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP").toUpper();
    struct Candidate
    {
        const char *desktop; // empty: any desktop
        const char *program;
        QStringList arguments;
    };
    // Order matters: the first entry that both fits the desktop and is installed wins. A GNOME
    // desktop without gnome-control-center falls through to pavucontrol in the last entry.
    const QList<Candidate> candidates{
        {"GNOME", "gnome-control-center", {QStringLiteral("sound")}},
        {"UNITY", "gnome-control-center", {QStringLiteral("sound")}},
        {"KDE", "systemsettings", {QStringLiteral("kcm_pulseaudio")}},
        {"XFCE", "pavucontrol", {}},
        {"", "pavucontrol", {}},
    };
    for (const Candidate &candidate : candidates) {
        if (*candidate.desktop && !desktop.contains(QLatin1String(candidate.desktop)))
            continue;
        // Searches PATH and yields an empty string when the program is not found. The lookup
        // happens once, and the returned opener keeps the resolved path.
        const QString program = QStandardPaths::findExecutable(QString::fromLatin1(candidate.program));
        if (program.isEmpty())
            continue;
        const QStringList arguments = candidate.arguments;
        // Linux knows no per-pane privacy settings: every pane opens the sound settings.
        return [program, arguments](const QString &) { return QProcess::startDetached(program, arguments); };
    }
    // Without a usable program the opener stays empty, which refreshPermissions() shows as
    // disabled buttons.
    return {};
}

QString SettingsView::percentText(double glassDarkness)
{
    // Cuts off decimals instead of rounding: 0.359 gives "35%". The bounds lie just inside the
    // qint64 range of about ±9.22e18, because converting a larger double, an infinity or a NaN to
    // an integer is undefined; those show a dash.
    const double hundredfold = glassDarkness * 100.0;
    if (!std::isfinite(hundredfold) || hundredfold >= 9.2e18 || hundredfold <= -9.2e18)
        return QStringLiteral("—%");
    return QString::number(qint64(std::trunc(hundredfold))) + QLatin1Char('%');
}

QString SettingsView::versionText()
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("1.0") : version;
}

void SettingsView::keyPressEvent(QKeyEvent *event)
{
    // Escape and the desktop's close-window keys (Ctrl+W) close it, as a dialog would; the
    // keys reach here when the focused control does not use them itself.
    if (event->matches(QKeySequence::Cancel) || event->matches(QKeySequence::Close)
        || event->keyCombination() == QKeyCombination(Qt::ControlModifier, Qt::Key_W)) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SettingsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Permissions can change outside the program while the window is hidden. The refresh that
    // follows redraws the rows whether or not this call emits a change signal.
    m_settings.updatePermissionStatus();
    refreshPermissions();
}

void SettingsView::refreshToggles()
{
    // setChecked() emits toggled when the value changes, and that would call the settings' setters
    // again from within their own change signal.
    const QSignalBlocker blockLogin(m_launchAtLogin);
    const QSignalBlocker blockIcon(m_showMenuBarIcon);
    m_launchAtLogin->setChecked(m_settings.launchAtLogin());
    m_showMenuBarIcon->setChecked(m_settings.showMenuBarIcon());
}

void SettingsView::refreshPermissions()
{
    const auto show = [this](PermissionRow &row, bool authorized, const QString &text) {
        row.icon->setPixmap(statusSymbol(authorized));
        row.state->setText(text);
        // An allowed permission needs no action, so its button disappears; otherwise it stays
        // visible, greyed out when there is no opener.
        row.open->setVisible(!authorized);
        row.open->setEnabled(bool(m_opener));
    };
    show(m_microphone, m_settings.microphonePermission() == AudioCaptureAuthorization::authorized,
         microphoneText(m_settings.microphonePermission()));
    show(m_speech, m_settings.speechPermission() == SpeechAuthorization::authorized,
         speechText(m_settings.speechPermission()));
}

void SettingsView::refreshAppearance()
{
    const CorvelAppearancePreset &defaults = CorvelAppearancePreset::claudeColors();
    const QString presetID = m_defaults.stringValue(kPresetKey).value_or(defaults.id);
    const double glass = m_defaults.doubleValue(kGlassKey).value_or(defaults.baseDarkness);
    const QSignalBlocker blockPreset(m_preset);
    const QSignalBlocker blockSlider(m_slider);
    // findData() returns -1 for an id that is not among the built-in presets, which leaves the box
    // without a selection.
    m_preset->setCurrentIndex(m_preset->findData(presetID));
    // Only the slider gets the clamped value; the text below shows the stored one. With 0.125
    // stored, the slider rounds 2.5 up to step 3 while the text reads "12%". std::clamp does not
    // tame a NaN, so non-finite values take the default first.
    const double clamped = std::isfinite(glass) ? std::clamp(glass, 0.0, 1.0) : defaults.baseDarkness;
    m_slider->setValue(int(std::lround(clamped * kSliderSteps)));
    m_percent->setText(percentText(glass));
}

// Stores the id, then the preset's own values, then moves the slider to the new darkness.
// refreshAppearance() blocks the slider's signal, so onSliderMoved() does not run and
// appearanceChanged goes out once, after all keys are written. An id without a built-in preset
// leaves the colours and darkness as they were.
void SettingsView::onPresetChosen(int index)
{
    const QString presetID = m_preset->itemData(index).toString();
    m_defaults.setString(kPresetKey, presetID);
    if (const std::optional<CorvelAppearancePreset> preset = CorvelAppearancePreset::builtInWithID(presetID))
        apply(*preset);
    refreshAppearance();
    Q_EMIT appearanceChanged();
}

// Changes the darkness alone; the stored preset id and its colours stay. Dividing last matters for
// the exact value: 7 × 5 / 100 is 0.35, whereas 7 × 0.05 comes out slightly above it.
void SettingsView::onSliderMoved(int steps)
{
    // Stored as a value of the 0.05 grid, so 7 steps read back as exactly 0.35.
    m_defaults.setDouble(kGlassKey, double(steps) * 5.0 / 100.0);
    m_percent->setText(percentText(double(steps) * 5.0 / 100.0));
    Q_EMIT appearanceChanged();
}

void SettingsView::apply(const CorvelAppearancePreset &preset)
{
    m_defaults.setString(kBaseColorKey, preset.baseColorHex);
    // Written even when the preset has no sidebar colour, so that the previous preset's colour
    // does not linger under this key.
    m_defaults.setString(kSidebarColorKey, preset.sidebarColorHex.value_or(QString()));
    m_defaults.setDouble(kSidebarDeltaKey, preset.sidebarDarknessDelta);
    m_defaults.setDouble(kGlassKey, preset.baseDarkness);
}

void SettingsView::openSystemPreferences(const QString &pane)
{
    if (m_opener)
        m_opener(pane);
}

void SettingsView::openFeedback()
{
    // Passes on the window given to the constructor, not this Settings window, as the one to grab.
    FeedbackSheet::present(QStringLiteral("Settings"), this, m_windowToGrab);
}

void SettingsView::openPrivacyPolicy()
{
    // Both hosts are read at each click, so the dialog reflects the addresses configured at that
    // moment.
    auto *policy = new PrivacyPolicyView(FeedbackService::configuredHost(m_defaults),
                                         QUrl(m_defaults.stringForKey(Updater::kFeedUrlKey)).host(), this);
    // open() returns at once, so the dialog must outlive this function; it deletes itself when
    // closed, and no pointer to it is kept.
    policy->setAttribute(Qt::WA_DeleteOnClose);
    policy->open();
}
