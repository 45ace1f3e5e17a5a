/*
 * Shows the state of recording, source, engine and model as a column of titled rows, with an error
 * message beneath. The constructor builds the widgets once and connects the change signals of
 * three services to refresh(), which rereads all the values whichever signal arrived. The text and
 * colour getters read the widgets back, so they report what the panel displays and not the
 * services' current state.
 */
#include "MeetingRightPanels.h"

#include "CorvelDesignKit/CorvelDesignKit.h"
#include "DurationFormat.h"
#include "EngineStatus.h"
#include "MeetingManager.h"
#include "ParakeetService.h"
#include "VadEnhancedParakeetService.h"
#include "ViewParts.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace {
QFont panelFont()
{
    return corvelFont(12, CorvelFontWeight::regular);
}

QLabel *rowTitle(const QString &title, QWidget *parent)
{
    QLabel *label = plainLabel(title, panelFont(), Color::corvelTextTertiary(), parent);
    // One fixed width for every title makes the values of all rows start at the same x position.
    label->setFixedWidth(84);
    return label;
}

QLabel *rowValue(QWidget *parent)
{
    // Starts empty; refresh() fills in the text.
    return plainLabel(QString(), panelFont(), Color::corvelTextSecondary(), parent);
}
} // namespace

// The labels, dots and layouts belong to this panel and go with it. It is also the receiver of
// every connection, so Qt drops those when the panel is destroyed.
MeetingStatusPanelContent::MeetingStatusPanelContent(MeetingManager &meetingManager, ParakeetService &parakeetService,
                                                     VadEnhancedParakeetService &vadParakeetService, QWidget *parent)
    : QWidget(parent)
    , m_manager(meetingManager)
    , m_parakeet(parakeetService)
    , m_vad(vadParakeetService)
{
    setObjectName(QStringLiteral("statusPanelContent"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto addRow = [this, column](const QString &title, std::initializer_list<QWidget *> values) {
        auto *row = new QHBoxLayout;
        row->setSpacing(8);
        row->addWidget(rowTitle(title, this));
        for (QWidget *value : values)
            row->addWidget(value);
        // The stretch takes up the spare width, keeping a dot and its text next to the title
        // instead of spreading them across the row.
        row->addStretch();
        // The row layout was created without a parent; adding it here hands its ownership to the
        // column.
        column->addLayout(row);
    };

    m_recordingDot = new CorvelStatusDot(Color::corvelTextTertiary(), 8, false, this);
    m_recording = plainLabel(QString(), panelFont(), Color::corvelTextSecondary(), this);
    holdClockWidth(*m_recording);
    addRow(QStringLiteral("Recording"), {m_recordingDot, m_recording});
    m_source = rowValue(this);
    addRow(QStringLiteral("Source"), {m_source});
    m_engine = rowValue(this);
    addRow(QStringLiteral("Engine"), {m_engine});
    m_modelDot = new CorvelStatusDot(Color::orange(), 8, false, this);
    m_model = rowValue(this);
    addRow(QStringLiteral("Model"), {m_modelDot, m_model});
    m_message = plainLabel(QString(), panelFont(), Color::red(), this);
    m_message->setWordWrap(true);
    // Added to the column directly, not through addRow, so the message has no title and can wrap
    // over the panel's full width.
    column->addWidget(m_message);

    // Looping over member pointers works because these signals share one type; a signal with
    // different parameters can't join the list and needs its own connect.
    for (auto signal : {&MeetingManager::isRecordingChanged, &MeetingManager::isCaptureInterruptedChanged,
                        &MeetingManager::audioSourceChanged, &MeetingManager::selectedEngineChanged,
                        &MeetingManager::recordingClockChanged, &MeetingManager::currentTranscriptChanged})
        connect(&m_manager, signal, this, &MeetingStatusPanelContent::refresh);
    for (auto signal : {&ParakeetService::isLoadingChanged, &ParakeetService::isModelLoadedChanged,
                        &ParakeetService::modelsExistChanged, &ParakeetService::errorMessageChanged})
        connect(&m_parakeet, signal, this, &MeetingStatusPanelContent::refresh);
    for (auto signal :
         {&VadEnhancedParakeetService::isLoadingChanged, &VadEnhancedParakeetService::isModelLoadedChanged,
          &VadEnhancedParakeetService::loadingStatusChanged, &VadEnhancedParakeetService::errorMessageChanged})
        connect(&m_vad, signal, this, &MeetingStatusPanelContent::refresh);
    // Signals only report later changes, so the first values have to be read here.
    refresh();
}

void MeetingStatusPanelContent::refresh()
{
    const bool recording = m_manager.isRecording();
    // While the sound server is away the clock runs on, but nothing is being recorded.
    const bool interrupted = recording && m_manager.isCaptureInterrupted();
    m_recordingDot->setColor(interrupted ? Color::orange()
                                         : (recording ? Color::corvelRecording() : Color::corvelTextTertiary()));
    // The glow marks sound actually being recorded: it is off both when idle and during an
    // interruption.
    m_recordingDot->setGlow(recording && !interrupted);
    const QString clock = DurationFormat::clock(m_manager.currentRecordingDuration());
    // Gives one of three texts: "Ready" when idle, whatever the duration is, the bare clock while
    // recording, or the clock followed by the reconnecting note while interrupted.
    m_recording->setText(!recording ? QStringLiteral("Ready")
                                    : (interrupted ? clock + QStringLiteral(" · Reconnecting audio…") : clock));
    m_source->setText(SourceLabels::shortLabel(m_manager.audioSource()));
    const TranscriptionEngine engine = m_manager.selectedEngine();
    m_engine->setText(EngineLabels::shortLabel(engine));
    // Takes the states of both recognizers along with the selected engine. The dot, the model text
    // and the error below all come from this one result, so they describe the same moment.
    const EngineStatus::PanelStatus status = EngineStatus::panelStatus(engine, RecognizerState::of(m_parakeet),
                                                                       RecognizerState::of(m_vad));
    m_modelDot->setColor(status.color);
    m_model->setText(status.text);
    m_message->setText(status.errorMessage.value_or(QString()));
    // An absent error hides the label as well as emptying it, so the layout reserves no space for
    // it.
    m_message->setVisible(status.errorMessage.has_value());
}

QString MeetingStatusPanelContent::recordingText() const
{
    return m_recording->text();
}
QColor MeetingStatusPanelContent::recordingDotColor() const
{
    return m_recordingDot->color();
}
bool MeetingStatusPanelContent::recordingDotGlows() const
{
    return m_recordingDot->glow();
}
QString MeetingStatusPanelContent::sourceText() const
{
    return m_source->text();
}
QString MeetingStatusPanelContent::engineText() const
{
    return m_engine->text();
}
QString MeetingStatusPanelContent::modelText() const
{
    return m_model->text();
}
QColor MeetingStatusPanelContent::modelDotColor() const
{
    return m_modelDot->color();
}
QString MeetingStatusPanelContent::messageText() const
{
    return m_message->text();
}
bool MeetingStatusPanelContent::isMessageShown() const
{
    // Asks for the label's own hidden flag. isVisible() would also be false whenever the panel or
    // a parent window isn't on screen, even with an error set.
    return !m_message->isHidden();
}
