/*
 * Paints the capsule of recording controls and keeps it in step with the manager. A press calls
 * the manager, whose change signals lead to refresh(), which reads the whole state again and sets
 * texts, colours and visibility. Record and stop presses go through withSpring(), which notes the
 * old colours, runs the call and then moves the fill to the new ones. refresh() also turns the dot
 * live and starts or stops PulseAnimation, which feeds scale and opacity to RecordingDot; a
 * sibling canvas paints them.
 */
#include "ControlBarView.h"

#include "CorvelDesignKit/CorvelDesignKit.h"
#include "DurationFormat.h"
#include "MeetingManager.h"
#include "ViewParts.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QPainter>

RecordingDurationView::RecordingDurationView(MeetingManager &manager, QWidget *parent)
    : QWidget(parent)
    , m_manager(manager)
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

class RecordingDotCanvas final : public QWidget
{
public:
    RecordingDotCanvas(RecordingDot &dot, QWidget *parent)
        : QWidget(parent)
        , m_dot(dot)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // The halo's reach at the largest scale, a pixel to spare each side.
        const qreal reach = (dot.m_size / 2 + 3 * (dot.m_glowRadius / 2)) * RecordingDot::kLargestScale;
        // With the default size 12 and glow 6 the reach is (6 + 3 * 3) * 1.2 = 18, so the side is
        // 2 * 18 + 2 = 38. A pulse above kLargestScale could be cut at the canvas edge.
        const int side = 2 * qCeil(reach) + 2;
        setFixedSize(side, side);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        m_dot.paintDot(painter, QRectF(rect()).center());
    }

private:
    RecordingDot &m_dot;
};

// The canvas is a child of `parent`, not of the dot, as a child would be clipped to the slot. Its
// constructor reads m_size and m_glowRadius, which must therefore stay declared before m_canvas.
RecordingDot::RecordingDot(QWidget *parent, qreal size, qreal glowRadius)
    : QWidget(parent)
    , m_size(size)
    , m_glowRadius(glowRadius)
    , m_color(Color::withOpacity(Color::primary(), 0.2))
    , m_canvas(new RecordingDotCanvas(*this, parent))
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(sizeHint());
    // Under the button's label, above the button's own fill.
    m_canvas->lower();
    // An explicit hide keeps the canvas from appearing together with its parent; showEvent()
    // brings it up once it is in place.
    m_canvas->hide();
}

QSize RecordingDot::sizeHint() const
{
    const int side = qCeil(m_size);
    return {side, side};
}

void RecordingDot::setColor(const QColor &color)
{
    if (m_color == color)
        return;
    m_color = color;
    m_canvas->update();
}

void RecordingDot::setLive(bool live)
{
    if (m_live == live)
        return;
    m_live = live;
    m_canvas->update();
}

void RecordingDot::setPulse(qreal scale, qreal opacity)
{
    if (qFuzzyCompare(scale, m_scale) && qFuzzyCompare(opacity, m_opacity))
        return;
    m_scale = scale;
    m_opacity = opacity;
    m_canvas->update();
}

void RecordingDot::paintDot(QPainter &painter, const QPointF &centre) const
{
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_color);
    // The base circle keeps its size and opacity, so the dot has a steady core while the overlay
    // above it fades to 0.7.
    painter.drawEllipse(centre, m_size / 2, m_size / 2);
    if (!m_live)
        return;
    const qreal radius = m_size / 2 * m_scale;
    painter.setOpacity(m_opacity);
    CorvelPainting::paintGlow(painter, centre, radius, m_glowRadius / 2 * m_scale, Color::corvelRecordingGlow());
    painter.setBrush(m_color);
    painter.drawEllipse(centre, radius, radius);
}

// A sibling does not follow the slot by itself, so move, resize and show events each call this.
// For a 12 pixel slot and a 38 pixel canvas the shift is (12 - 38) / 2 = -13, and -13 + 19 = 6 is
// the slot's centre.
void RecordingDot::placeCanvas()
{
    // Both sides are even, so the centres meet exactly.
    m_canvas->move(x() + (width() - m_canvas->width()) / 2, y() + (height() - m_canvas->height()) / 2);
}

void RecordingDot::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    placeCanvas();
}

void RecordingDot::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeCanvas();
}

void RecordingDot::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    placeCanvas();
    m_canvas->show();
}

void RecordingDot::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_canvas->hide();
}

PulseAnimation::PulseAnimation(RecordingDot *dot)
    : QObject(dot)
    , m_dot(dot)
{
    // One loop is the swell and the return: the curve eases in and out to the top at half
    // time and back down the same way, so the loop count alone makes it run forever.
    QEasingCurve swellAndReturn;
    // setCustomType takes a plain function pointer, so the lambda captures nothing and the inner
    // curve is static. At 400 ms, progress 0.25 becomes 0.5 and the curve gives 0.5: scale 1.1,
    // opacity 0.85. Halfway gives 1, so 1.2 and 0.7.
    swellAndReturn.setCustomType([](qreal progress) {
        static const QEasingCurve half(QEasingCurve::InOutQuad);
        return half.valueForProgress(progress < 0.5 ? 2 * progress : 2 - 2 * progress);
    });
    m_animation.setStartValue(0.0);
    m_animation.setEndValue(1.0);
    m_animation.setDuration(2 * kHalfMilliseconds);
    m_animation.setEasingCurve(swellAndReturn);
    m_animation.setLoopCount(-1);
    connect(&m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        // Swells to 1.2 as it fades to 0.7, and back.
        m_dot->setPulse(1.0 + 0.2 * value.toReal(), 1.0 - 0.3 * value.toReal());
    });
}

void PulseAnimation::start()
{
    // A resumed recording starts the pulse again from scale 1.0.
    m_animation.stop();
    // Stopping leaves the overlay at its last scale and opacity, so both are reset here; with
    // animations off the dot then stays live but still.
    m_dot->setPulse(1.0, 1.0);
    if (CorvelAnimation::isEnabled())
        m_animation.start();
}

void PulseAnimation::stop()
{
    m_animation.stop();
    m_dot->setPulse(1.0, 1.0);
}

ControlBarView::ControlBarView(MeetingManager &manager, std::function<void()> onSummarize, QWidget *parent)
    : QWidget(parent)
    , m_manager(manager)
    , m_onSummarize(std::move(onSummarize))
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
    m_dot = new RecordingDot(m_record);
    m_pulse = new PulseAnimation(m_dot);
    m_record->addToRow(m_dot);
    m_recordLabel = plainLabel(QString(), corvelFont(12, CorvelFontWeight::medium), Color::primary(), m_record);
    m_record->addToRow(m_recordLabel);
    m_duration = new RecordingDurationView(m_manager, m_record);
    m_record->addToRow(m_duration);
    connect(m_record, &QAbstractButton::clicked, this, [this] { withSpring([this] { toggleRecording(); }); });
    bar->addWidget(m_record);

    m_stop = new RowButton(this);
    m_stop->setObjectName(QStringLiteral("stopButton"));
    m_stop->setPadding(10, 10);
    m_stop->addToRow(new CorvelSymbolView(QStringLiteral("stop.fill"), 12, Color::primary(), m_stop));
    m_stop->setBackground(Color::corvelHover(), -1);
    corvelTooltip(m_stop, QStringLiteral("Stop recording"));
    connect(m_stop, &QAbstractButton::clicked, this, [this] { withSpring([this] { m_manager.stopRecording(); }); });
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
    m_summarizeLabel = plainLabel(QString(), corvelFont(12, CorvelFontWeight::medium), Color::corvelAccent(),
                                  m_summarize);
    m_summarize->addToRow(m_summarizeLabel);
    connect(m_summarize, &QAbstractButton::clicked, this, [this] { summarize(); });
    bar->addWidget(m_summarize);

    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(Color::withOpacity(Qt::black, 0.3));
    shadow->setBlurRadius(20);
    shadow->setOffset(0, 10);
    setGraphicsEffect(shadow);

    m_controlMotion.setStartValue(0.0);
    m_controlMotion.setEndValue(1.0);
    connect(&m_controlMotion, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { paintRecordFill(value.toReal()); });
    // The finished signal comes when the motion runs to its end, not on stop(), so withSpring()
    // can halt a spring midway and keep the colours shown at that moment.
    connect(&m_controlMotion, &QAbstractAnimation::finished, this, [this] { paintRecordFill(1); });

    // One handler serves all six signals, since refresh() reads everything anew whichever of them
    // came. The transcript and the notes are among them because they decide canSummarize().
    for (auto signal : {&MeetingManager::isRecordingChanged, &MeetingManager::isPausedChanged,
                        &MeetingManager::isGeneratingSummaryChanged, &MeetingManager::currentTranscriptChanged,
                        &MeetingManager::userNotesChanged, &MeetingManager::recordingClockChanged})
        connect(&m_manager, signal, this, &ControlBarView::refresh);
    refresh();
}

// A paused recording still counts as recording, so it must be stopped before a summary can be
// asked for.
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

// Tells whether the dot is meant to pulse, not whether the animation runs: with animations off it
// is still true for a live recording.
bool ControlBarView::isDotPulsing() const
{
    return m_live && m_dot->isLive();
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
    m_dot->setLive(live);
    // Only the step from still to live starts the pulse. refresh() also runs on transcript and
    // clock changes, and start() begins again from scale 1.0, so a call each time would make the
    // pulse jump back.
    if (live && !m_live)
        m_pulse->start();
    else if (!live)
        m_pulse->stop();
    m_live = live;
    m_duration->setVisible(recording);
    m_duration->refresh();
    m_fillTo = recording ? Color::withOpacity(Color::corvelRecording(), 0.15) : Color::corvelHover();
    m_strokeTo = recording ? Color::withOpacity(Color::corvelRecording(), 0.3) : QColor(Qt::transparent);
    // A running spring carries the fill on to the new colours.
    if (m_controlMotion.state() == QAbstractAnimation::Stopped)
        paintRecordFill(1);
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
    // canSummarize() does not look at a running request, so that is checked here: the button may
    // keep its accent colours yet takes no second press.
    m_summarize->setEnabled(can && !generating);
}

namespace {
QColor mix(const QColor &from, const QColor &to, qreal progress)
{
    const auto channel = [progress](float a, float b) { return a + (b - a) * float(progress); };
    return QColor::fromRgbF(channel(from.redF(), to.redF()), channel(from.greenF(), to.greenF()),
                            channel(from.blueF(), to.blueF()), channel(from.alphaF(), to.alphaF()));
}
} // namespace

void ControlBarView::paintRecordFill(qreal progress)
{
    // m_fillFrom is invalid until withSpring() has stored a start colour; with nothing to mix
    // from, the target is painted outright.
    if (progress >= 1 || !m_fillFrom.isValid()) {
        m_record->setBackground(m_fillTo, 10, m_strokeTo);
        return;
    }
    m_record->setBackground(mix(m_fillFrom, m_fillTo, progress), 10, mix(m_strokeFrom, m_strokeTo, progress));
}

void ControlBarView::withSpring(const std::function<void()> &action)
{
    // The order matters: the spring is stopped and the start colours are read before the action,
    // as a refresh() it sets off paints the new ones at once. A press during a running spring thus
    // starts from the colours shown at that moment, not from the earlier target.
    m_controlMotion.stop();
    m_fillFrom = m_record->fill();
    m_strokeFrom = m_record->stroke();
    const bool stopShown = !m_stop->isHidden();
    action();
    using namespace CorvelAnimation;
    if (!stopShown && !m_stop->isHidden())
        fadeIn(*m_stop, springMilliseconds(kControlSpring), springCurve<kControlSpring>());
    // Pause and resume keep the recording colours, so unless an earlier spring was cut short there
    // is nothing to move.
    if (m_fillFrom == m_fillTo && m_strokeFrom == m_strokeTo)
        return;
    // The new colours may already be painted, so the old ones are put back before the spring sets
    // off.
    paintRecordFill(0);
    if (!startSpring<kControlSpring>(m_controlMotion))
        paintRecordFill(1);
}

QCoro::Task<> ControlBarView::summarize()
{
    // The bar may be deleted while the request is awaited, so `self` is checked before a member is
    // touched. An empty m_onSummarize is skipped, as calling an empty std::function throws.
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
    // Half a pixel in on each side keeps the 1 pixel outline inside the widget and on whole
    // pixels. Half the height as corner radius rounds the ends fully: a height of 40 leaves 39 and
    // a radius of 19.5.
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath capsule = CorvelPainting::roundedRect(area, area.height() / 2);
    painter.save();
    painter.setClipPath(capsule);
    CorvelHudBackground::paint(painter, *this, Qt::black, 0.5);
    // The clip is lifted before the outline is drawn, as it would cut off the outer half of the
    // line.
    painter.restore();
    painter.setPen(QPen(Color::corvelDivider(), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(capsule);
}
