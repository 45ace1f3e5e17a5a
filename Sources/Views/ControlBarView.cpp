#include "ControlBarView.h"

#include "CorvelDesignKit/CorvelDesignKit.h"
#include "DurationFormat.h"
#include "MeetingManager.h"
#include "ViewParts.h"

#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>

namespace {
constexpr qreal kDotSize = 12;
// The live dot's halo reaches farther than the kit's usual one.
constexpr qreal kGlowRadius = 6;
} // namespace

RecordingDurationView::RecordingDurationView(MeetingManager &manager, QWidget *parent)
    : QWidget(parent), m_manager(manager)
{
    m_label = plainLabel(QString(), corvelFont(12, CorvelFontWeight::medium), Color::corvelTextSecondary(), this);
    holdClockWidth(*m_label);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_label);
    m_timer.setInterval(kRefreshMilliseconds);
    connect(&m_timer, &QTimer::timeout, this, &RecordingDurationView::refresh);
    // The schedule starts when the view is built.
    m_timer.start();
    refresh();
}

QString RecordingDurationView::text() const
{
    return m_label->text();
}

void RecordingDurationView::refresh()
{
    m_label->setText(DurationFormat::clock(m_manager.currentRecordingDuration()));
}

PulseAnimation::PulseAnimation(QWidget *dot, CorvelStatusDot *circle) : QObject(dot), m_dot(dot), m_circle(circle)
{
    m_animation.setStartValue(0.0);
    m_animation.setEndValue(1.0);
    m_animation.setDuration(800);
    m_animation.setEasingCurve(QEasingCurve::InOutQuad);
    m_animation.setLoopCount(-1);
    // Forward and back: a loop of the ping-pong, computed from the phase.
    connect(&m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        // Swells to 1.2 as it fades to 0.7, and back.
        if (auto *effect = qobject_cast<QGraphicsOpacityEffect *>(m_dot->graphicsEffect()))
            effect->setOpacity(1.0 - 0.3 * value.toReal());
        m_circle->setScale(1.0 + 0.2 * value.toReal());
    });
    connect(&m_animation, &QVariantAnimation::currentLoopChanged, this, [this](int loop) {
        m_animation.setDirection(loop % 2 ? QAbstractAnimation::Backward : QAbstractAnimation::Forward);
    });
}

void PulseAnimation::start()
{
    // A resumed recording starts the pulse again from scale 1.0.
    m_animation.stop();
    m_animation.setDirection(QAbstractAnimation::Forward);
    if (!CorvelAnimation::isEnabled())
        return;
    // The fade exists only while it pulses: an idle opacity effect on the laid-out dot box
    // paints the dot at a stale offset, outside the button.
    if (!m_dot->graphicsEffect())
        m_dot->setGraphicsEffect(new QGraphicsOpacityEffect(m_dot));
    m_animation.start();
}

void PulseAnimation::stop()
{
    m_animation.stop();
    m_dot->setGraphicsEffect(nullptr);
    m_circle->setScale(1.0);
}

ControlBarView::ControlBarView(MeetingManager &manager, std::function<void()> onSummarize, QWidget *parent)
    : QWidget(parent), m_manager(manager), m_onSummarize(std::move(onSummarize))
{
    setObjectName(QStringLiteral("controlBar"));
    auto *bar = new QHBoxLayout(this);
    bar->setContentsMargins(20, 12, 20, 12);
    bar->setSpacing(16);

    // Record button: the dot (with the pulsing copy on top), the label, the clock.
    m_record = new RowButton(this);
    m_record->setObjectName(QStringLiteral("recordButton"));
    m_record->setPadding(16, 10);
    m_record->row()->setSpacing(10);
    auto *dotBox = new QWidget(m_record);
    auto *dotRow = new QHBoxLayout(dotBox);
    dotRow->setContentsMargins(0, 0, 0, 0);
    m_dot = new CorvelStatusDot(Color::corvelRecording(), kDotSize, false, dotBox);
    m_dot->setGlowRadius(kGlowRadius);
    dotRow->addWidget(m_dot);
    // The pulse fades the box, so that the dot keeps its own glow, and scales the dot.
    m_pulse = new PulseAnimation(dotBox, m_dot);
    m_record->addToRow(dotBox);
    m_recordLabel = plainLabel(QString(), corvelFont(12, CorvelFontWeight::medium), Color::primary(), m_record);
    m_record->addToRow(m_recordLabel);
    m_duration = new RecordingDurationView(m_manager, m_record);
    m_record->addToRow(m_duration);
    connect(m_record, &QAbstractButton::clicked, this, &ControlBarView::toggleRecording);
    bar->addWidget(m_record);

    m_stop = new RowButton(this);
    m_stop->setObjectName(QStringLiteral("stopButton"));
    m_stop->setPadding(10, 10);
    m_stop->addToRow(new CorvelSymbolView(QStringLiteral("stop.fill"), 12, Color::primary(), m_stop));
    m_stop->setBackground(Color::corvelHover(), -1);
    corvelTooltip(m_stop, QStringLiteral("Stop recording"));
    connect(m_stop, &QAbstractButton::clicked, &m_manager, &MeetingManager::stopRecording);
    bar->addWidget(m_stop);

    bar->addWidget(new VerticalRule(24, this));

    m_summarize = new RowButton(this);
    m_summarize->setObjectName(QStringLiteral("summarizeButton"));
    m_summarize->setPadding(14, 10);
    m_summarize->row()->setSpacing(8);
    m_sparkles = new CorvelSymbolView(QStringLiteral("sparkles"), 14, Color::corvelAccent(), m_summarize);
    m_spinner = new ActivitySpinner(14, m_summarize);
    m_summarize->addToRow(m_sparkles);
    m_summarize->addToRow(m_spinner);
    m_summarizeLabel = plainLabel(QString(), corvelFont(12, CorvelFontWeight::medium), Color::corvelAccent(), m_summarize);
    m_summarize->addToRow(m_summarizeLabel);
    connect(m_summarize, &QAbstractButton::clicked, this, [this] { summarize(); });
    bar->addWidget(m_summarize);

    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(Color::withOpacity(Qt::black, 0.3));
    shadow->setBlurRadius(20);
    shadow->setOffset(0, 10);
    setGraphicsEffect(shadow);

    for (auto signal : {&MeetingManager::isRecordingChanged, &MeetingManager::isPausedChanged,
                        &MeetingManager::isGeneratingSummaryChanged, &MeetingManager::currentTranscriptChanged,
                        &MeetingManager::userNotesChanged, &MeetingManager::recordingClockChanged})
        connect(&m_manager, signal, this, &ControlBarView::refresh);
    refresh();
}

bool ControlBarView::canSummarize() const
{
    // Untrimmed on purpose: notes of only spaces count as content.
    return !m_manager.isRecording() && (!m_manager.currentTranscript().isEmpty() || !m_manager.userNotes().isEmpty());
}

QString ControlBarView::recordButtonLabel() const
{
    if (!m_manager.isRecording())
        return QStringLiteral("Record");
    return m_manager.isPaused() ? QStringLiteral("Resume") : QStringLiteral("Pause");
}

QAbstractButton *ControlBarView::recordButton() const
{
    return m_record;
}

QAbstractButton *ControlBarView::stopButton() const
{
    return m_stop;
}

QAbstractButton *ControlBarView::summarizeButton() const
{
    return m_summarize;
}

QString ControlBarView::summarizeText() const
{
    return m_summarizeLabel->text();
}

bool ControlBarView::isDotPulsing() const
{
    return m_live && m_dot->glow();
}

void ControlBarView::toggleRecording()
{
    if (!m_manager.isRecording())
        m_manager.startRecording();
    else if (m_manager.isPaused())
        m_manager.resumeRecording();
    else
        m_manager.pauseRecording();
}

void ControlBarView::refresh()
{
    const bool recording = m_manager.isRecording();
    const bool live = recording && !m_manager.isPaused();

    m_recordLabel->setText(recordButtonLabel());
    m_dot->setColor(recording ? Color::corvelRecording() : Color::withOpacity(Color::primary(), 0.2));
    m_dot->setGlow(live);
    if (live && !m_live)
        m_pulse->start();
    else if (!live)
        m_pulse->stop();
    m_live = live;
    m_duration->setVisible(recording);
    m_duration->refresh();
    m_record->setBackground(recording ? Color::withOpacity(Color::corvelRecording(), 0.15) : Color::corvelHover(), 10,
                            recording ? Color::withOpacity(Color::corvelRecording(), 0.3) : QColor(Qt::transparent));
    m_stop->setVisible(recording);

    const bool generating = m_manager.isGeneratingSummary();
    const bool can = canSummarize();
    const QColor tint = can ? Color::corvelAccent() : Color::corvelTextSecondary();
    m_sparkles->setVisible(!generating);
    m_sparkles->setColor(tint);
    m_spinner->setVisible(generating);
    m_summarizeLabel->setText(generating ? QStringLiteral("Generating...") : QStringLiteral("Summarize"));
    corvelSetForeground(*m_summarizeLabel, tint);
    m_summarize->setBackground(can ? Color::corvelAccentBackground() : Color::withOpacity(Color::primary(), 0.03), 10);
    m_summarize->setEnabled(can && !generating);
}

QCoro::Task<> ControlBarView::summarize()
{
    QPointer<ControlBarView> self(this);
    MeetingManager *manager = &m_manager;
    co_await manager->generateSummary();
    if (self && self->m_onSummarize)
        self->m_onSummarize();
}

void ControlBarView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath capsule = CorvelPainting::roundedRect(area, area.height() / 2);
    painter.save();
    painter.setClipPath(capsule);
    CorvelHudBackground::paint(painter, *this, Qt::black, 0.5);
    painter.restore();
    painter.setPen(QPen(Color::corvelDivider(), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(capsule);
}
