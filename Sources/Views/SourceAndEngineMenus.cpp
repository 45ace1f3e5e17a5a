/*
 * Provides two tab bar controls, each a button with a popup menu that is drawn afresh from the
 * state of the manager and the recognizers. Choosing an item writes to the manager, and the change
 * signals then run refresh, which reads everything again and rebuilds the menu. While a recording
 * runs the button is disabled, and so a click cannot open its menu. The engine menu hands its
 * state column to StateColumnStyle in two halves, a tab in the item text and a colour map in a
 * menu property, and both sides must keep to that form.
 */
#include "SourceAndEngineMenus.h"

#include "CorvelDesignKit/CorvelDesignKit.h"
#include "EngineStatus.h"
#include "MeetingManager.h"
#include "ParakeetService.h"
#include "VadEnhancedParakeetService.h"
#include "ViewParts.h"

#include <QActionGroup>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QStyleOptionMenuItem>

namespace {
const QString kLocked = QStringLiteral("Locked while recording");

// The engine menu's rows end in a state ("Ready", "Installed", "Download", "Loading…") in
// its own colour; a menu row has one text colour, so the state column is drawn here. The
// menu carries the colour of each state text in this property.
constexpr char kStateColors[] = "corvelStateColors";

// Draws a row in two passes: the base style paints it without its state text, then the state is
// painted over it in its own colour. Rows without a state go to the base style untouched.
class StateColumnStyle final : public CorvelMenuStyle
{
protected:
    void drawItemRow(const QStyleOptionMenuItem &item, QPainter *painter, const QWidget *widget) const override
    {
        // For "A\tReady" the tab is at 1, so the name is the first character and the state is
        // everything from position 2. That state text is also the key for its colour.
        const qsizetype tab = item.text.indexOf(u'\t');
        // The colour stays invalid when there is no tab, no widget to ask, no property on the
        // widget or no entry for this text; all four cases end in the ordinary drawing.
        const QVariant color = tab < 0 || !widget
                                   ? QVariant()
                                   : widget->property(kStateColors).toMap().value(item.text.mid(tab + 1));
        if (!color.isValid())
            return CorvelMenuStyle::drawItemRow(item, painter, widget);
        // The item is const and the base style would draw the state in the row's text colour, so
        // it gets a copy cut off at the tab.
        QStyleOptionMenuItem row(item);
        row.text = item.text.left(tab);
        CorvelMenuStyle::drawItemRow(row, painter, widget);
        // The menu paints its rows with one painter, so the font and pen set here must not carry
        // over to the next row.
        painter->save();
        painter->setFont(item.font);
        QColor pen = color.value<QColor>();
        // A disabled row shows its state at half opacity instead of in full colour.
        if (!(item.state & State_Enabled))
            pen = Color::withOpacity(pen, 0.5);
        painter->setPen(pen);
        // The trailing column, before the current item's mark.
        const QRect column = item.rect.adjusted(0, 0, -kCheckColumn - kStateMargin, 0);
        // The rectangle's right edge is moved in by kCheckColumn and the margin of 4, so states of
        // different length line up at their ends and leave the check mark free.
        painter->drawText(column, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, item.text.mid(tab + 1));
        painter->restore();
    }

private:
    static constexpr int kStateMargin = 4;
};

// Starts at half the secondary colour. The engine selector recolours its chevron later; the source
// selector leaves it as it is.
CorvelSymbolView *chevron(QWidget *parent)
{
    auto *view = new CorvelSymbolView(QStringLiteral("chevron.down"), 7,
                                      Color::withOpacity(Color::corvelTextSecondary(), 0.5), parent);
    return view;
}

// Pops the menu up under the button it belongs to.
void attachMenu(RowButton *button, QMenu *menu)
{
    // The point (0, height) is the button's lower left corner, where the menu's top left corner
    // goes. popup returns at once and does not wait for a choice. The menu is the context of the
    // connection, which therefore ends when the menu is destroyed.
    QObject::connect(button, &QAbstractButton::clicked, menu,
                     [button, menu] { menu->popup(button->mapToGlobal(QPoint(0, button->height()))); });
}

// The hint explains the lock only while it holds; the empty string takes it away again afterwards.
void lockWhileRecording(RowButton *button, bool recording)
{
    button->setEnabled(!recording);
    button->setToolTip(recording ? kLocked : QString());
}

// A menu row: the item text, and a state text in the trailing column where one is given.
QString itemLabel(const QString &text, const std::optional<EngineStatus::RowState> &state)
{
    // QMenu measures what follows a tab as a separate column, so the row is wide enough for the
    // state even though StateColumnStyle paints it. An item text must not contain a tab of its
    // own.
    return state ? text + u'\t' + state->text : text;
}

// The button comes without an action and without a decision on when it is shown; the constructor
// connects it and refresh sets its visibility.
RowButton *downloadButton(const QString &objectName, QWidget *parent)
{
    auto *button = new RowButton(parent);
    button->setObjectName(objectName);
    button->setPadding(6, 4);
    button->addToRow(
        plainLabel(QStringLiteral("Download"), corvelFont(9, CorvelFontWeight::medium), Color::orange(), button));
    button->setBackground(Color::withOpacity(Color::orange(), 0.1), 4);
    return button;
}
} // namespace

AudioSourceSelector::AudioSourceSelector(MeetingManager &manager, QWidget *parent)
    : QWidget(parent)
    , m_manager(manager)
    , m_button(new RowButton(this))
    , m_menu(new QMenu(this))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_button);
    m_button->setObjectName(QStringLiteral("audioSourceMenu"));
    CorvelMenuStyle::apply(*m_menu);
    m_button->setDimmedWhenDisabled(true);
    m_button->setPadding(8, 6);
    m_button->row()->setSpacing(4);
    m_button->setBackground(Color::corvelHover(), 6);
    // Symbol and text start empty and are filled by refresh. These two pointers have no value
    // before this point, so refresh must not run any earlier.
    m_icon = new CorvelSymbolView(QString(), 11, Color::corvelTextSecondary(), m_button);
    m_label = plainLabel(QString(), corvelFont(11, CorvelFontWeight::medium), Color::corvelTextSecondary(), m_button);
    m_button->addToRow(m_icon);
    m_button->addToRow(m_label);
    m_button->addToRow(chevron(m_button));
    attachMenu(m_button, m_menu);

    connect(&m_manager, &MeetingManager::audioSourceChanged, this, &AudioSourceSelector::refresh);
    connect(&m_manager, &MeetingManager::isRecordingChanged, this, &AudioSourceSelector::refresh);
    refresh();
}

QString AudioSourceSelector::labelText() const
{
    return m_label->text();
}

QString AudioSourceSelector::labelIcon() const
{
    return m_icon->symbol();
}

// The source is stored before the permission check starts, so the check finds the new choice in
// the manager. The microphone alone needs no such check.
void AudioSourceSelector::choose(AudioSource source)
{
    m_manager.setAudioSource(source);
    // Also when that source was already chosen; the outcome lands in the manager.
    if (source != AudioSource::microphone)
        m_manager.checkSystemAudioPermission();
}

// Also runs when recording starts or stops, because the lock on the button depends on it.
void AudioSourceSelector::refresh()
{
    const AudioSource current = m_manager.audioSource();
    m_icon->setSymbol(SourceLabels::icon(current));
    m_label->setText(SourceLabels::shortLabel(current));
    lockWhileRecording(m_button, m_manager.isRecording());

    // Clearing deletes the actions the menu owns along with their connections, so repeated
    // refreshes do not pile up handlers. Pointers to old actions must not be kept across a
    // refresh.
    m_menu->clear();
    for (AudioSource source : allCases<AudioSource>()) {
        QAction *action = m_menu->addAction(CorvelSymbols::icon(SourceLabels::icon(source), 14, Color::primary()),
                                            SourceLabels::itemText(source));
        action->setCheckable(true);
        action->setChecked(source == current);
        // The source is captured by value because the loop variable is gone by the time the item
        // is chosen.
        connect(action, &QAction::triggered, this, [this, source] { choose(source); });
    }
}

EngineSelector::EngineSelector(MeetingManager &manager, ParakeetService &parakeet, VadEnhancedParakeetService &vad,
                               QWidget *parent)
    : QWidget(parent)
    , m_manager(manager)
    , m_parakeet(parakeet)
    , m_vad(vad)
    , m_button(new RowButton(this))
    , m_menu(new QMenu(this))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(m_button);

    m_button->setObjectName(QStringLiteral("engineMenu"));
    m_button->setDimmedWhenDisabled(true);
    m_button->setPadding(8, 6);
    m_button->row()->setSpacing(5);
    m_icon = new CorvelSymbolView(QString(), 11, Color::corvelTextSecondary(), m_button);
    m_label = plainLabel(QString(), corvelFont(11, CorvelFontWeight::medium), Color::corvelTextSecondary(), m_button);
    m_dot = new CorvelSymbolView(QStringLiteral("circle.fill"), 8, Color::orange(), m_button);
    // setStyle does not take ownership, so the style is made a child of the menu and goes when the
    // menu goes. Set on this menu alone, it leaves other menus as they are.
    auto *menuStyle = new StateColumnStyle;
    menuStyle->setParent(m_menu);
    m_menu->setStyle(menuStyle);
    m_chevron = chevron(m_button);
    m_button->addToRow(m_icon);
    m_button->addToRow(m_label);
    m_button->addToRow(m_dot);
    // The dot carries the hint, so it alone takes the pointer.
    m_dot->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    m_button->addToRow(m_chevron);
    attachMenu(m_button, m_menu);

    m_parakeetDownload = downloadButton(QStringLiteral("parakeetDownloadButton"), this);
    m_vadDownload = downloadButton(QStringLiteral("vadDownloadButton"), this);
    m_spinner = new ActivitySpinner(16, this);
    layout->addWidget(m_parakeetDownload);
    layout->addWidget(m_vadDownload);
    layout->addWidget(m_spinner);
    // Failures are the services' to show through their messages.
    connect(m_parakeetDownload, &QAbstractButton::clicked, this, [this] { downloadParakeet(&m_parakeet); });
    // The returned task is dropped, as in the connection before it. A QCoro task starts at once
    // and runs on without its handle, so the click does not wait for the download.
    connect(m_vadDownload, &QAbstractButton::clicked, this, [this] { downloadVad(&m_vad); });

    connect(&m_manager, &MeetingManager::selectedEngineChanged, this, &EngineSelector::refresh);
    connect(&m_manager, &MeetingManager::isRecordingChanged, this, &EngineSelector::refresh);
    // The list compiles because its signals share one member pointer type; a signal with other
    // parameters needs a connect of its own.
    for (auto signal : {&ParakeetService::isLoadingChanged, &ParakeetService::isModelLoadedChanged,
                        &ParakeetService::modelsExistChanged, &ParakeetService::errorMessageChanged})
        connect(&m_parakeet, signal, this, &EngineSelector::refresh);
    // This service also reports loadingStatusChanged, so the hint and the menu rows are refreshed
    // while a load is under way.
    for (auto signal :
         {&VadEnhancedParakeetService::isLoadingChanged, &VadEnhancedParakeetService::isModelLoadedChanged,
          &VadEnhancedParakeetService::modelsExistChanged, &VadEnhancedParakeetService::loadingStatusChanged,
          &VadEnhancedParakeetService::errorMessageChanged})
        connect(&m_vad, signal, this, &EngineSelector::refresh);
    refresh();
}

// Static, with the service as a parameter, so that nothing after the suspension depends on the
// selector, which may be destroyed during a long download. The result is discarded on purpose; the
// model signals bring the outcome to refresh.
QCoro::Task<> EngineSelector::downloadParakeet(ParakeetService *service)
{
    (void)co_await service->loadModels(ParakeetService::ModelVersion::v3);
}

QCoro::Task<> EngineSelector::downloadVad(VadEnhancedParakeetService *service)
{
    (void)co_await service->loadModels();
}

QString EngineSelector::labelText() const
{
    return m_label->text();
}

// Worked out from the manager and the service rather than read from the label, so refresh can use
// it to choose the colours.
bool EngineSelector::isLabelGreen() const
{
    return m_manager.selectedEngine() == TranscriptionEngine::parakeetV3 && m_parakeet.isModelLoaded();
}

// isHidden looks at the dot's own flag, whereas isVisible would also be false while the window
// itself is not on screen.
bool EngineSelector::isStatusDotShown() const
{
    return !m_dot->isHidden();
}

QColor EngineSelector::statusDotColor() const
{
    return m_dot->color();
}

// Empty if no tooltip is attached. When an engine without a dot is selected, the text of the last
// engine that had one remains, since refresh updates the hint only for a shown dot.
QString EngineSelector::statusHint() const
{
    const CorvelTooltipModifier *tooltip = CorvelTooltipModifier::of(m_dot);
    return tooltip ? tooltip->text() : QString();
}

QAbstractButton *EngineSelector::parakeetDownloadButton() const
{
    return m_parakeetDownload;
}

QAbstractButton *EngineSelector::vadDownloadButton() const
{
    return m_vadDownload;
}

bool EngineSelector::isSpinnerShown() const
{
    return !m_spinner->isHidden();
}

void EngineSelector::refresh()
{
    // The states are taken once at the top, so the dot, the download buttons and the spinner all
    // follow from the same snapshot.
    const TranscriptionEngine engine = m_manager.selectedEngine();
    const RecognizerState parakeet = RecognizerState::of(m_parakeet);
    const RecognizerState vad = RecognizerState::of(m_vad);

    // Only the chunked engine turns the label green; the gated one shows its readiness in
    // the dot and the menu rows alone.
    const QColor tint = isLabelGreen() ? Color::green() : Color::corvelTextSecondary();
    m_icon->setSymbol(EngineLabels::icon(engine));
    m_icon->setColor(tint);
    m_label->setText(EngineLabels::shortLabel(engine));
    corvelSetForeground(*m_label, tint);
    m_chevron->setColor(Color::withOpacity(tint, 0.5));
    m_button->setBackground(isLabelGreen() ? Color::withOpacity(Color::green(), 0.1) : Color::corvelHover(), 6);

    // The dot is left out for appleSpeechPro alone; an engine added to the enumeration gets one
    // unless it is excluded here too.
    const bool onDevice = engine != TranscriptionEngine::appleSpeechPro;
    m_dot->setVisible(onDevice);
    if (onDevice) {
        const EngineStatus::MenuIndicator indicator = EngineStatus::menuIndicator(engine, parakeet, vad);
        m_dot->setColor(indicator.color);
        corvelTooltip(m_dot, indicator.hint);
    }
    lockWhileRecording(m_button, m_manager.isRecording());

    // At most one of the three following widgets shows. With parakeetV3 selected, no models and no
    // loading give the download button; loading gives the spinner, with or without models; models
    // on disk and no loading give neither. The conditions for parakeetVad run the same way on its
    // own state.
    m_parakeetDownload->setVisible(engine == TranscriptionEngine::parakeetV3 && !parakeet.modelsExist
                                   && !parakeet.isLoading);
    m_vadDownload->setVisible(engine == TranscriptionEngine::parakeetVad && !vad.modelsExist && !vad.isLoading);
    m_spinner->setVisible((engine == TranscriptionEngine::parakeetV3 && parakeet.isLoading)
                          || (engine == TranscriptionEngine::parakeetVad && vad.isLoading));
    rebuildMenu();
}

void EngineSelector::rebuildMenu()
{
    const TranscriptionEngine current = m_manager.selectedEngine();
    const RecognizerState parakeet = RecognizerState::of(m_parakeet);
    const RecognizerState vad = RecognizerState::of(m_vad);
    m_menu->clear();
    // The map is keyed by the state text, not by the engine. Two engines with the same text share
    // one entry and the later one wins, so equal texts need equal colours.
    QVariantMap stateColors;
    for (TranscriptionEngine engine : allCases<TranscriptionEngine>()) {
        const std::optional<EngineStatus::RowState> state = EngineStatus::menuRowState(engine, parakeet, vad);
        if (state)
            stateColors.insert(state->text, state->color);
        QAction *action = m_menu->addAction(CorvelSymbols::icon(EngineLabels::icon(engine), 14, Color::primary()),
                                            itemLabel(EngineLabels::itemText(engine), state));
        action->setCheckable(true);
        action->setChecked(engine == current);
        connect(action, &QAction::triggered, this, [this, engine] { m_manager.setSelectedEngine(engine); });
    }
    // The style reads this property when it paints, so it has to be replaced together with the
    // rows it describes.
    m_menu->setProperty(kStateColors, stateColors);
}
