#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>

class QAbstractButton;
class ActivitySpinner;
class CorvelSymbolView;
class MeetingManager;
class QLabel;
class RowButton;

// The clock inside the record button: the recording time, refreshed every second while
// it is shown, in digits of one width.
class RecordingDurationView : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kRefreshMilliseconds = 1000;
    explicit RecordingDurationView(MeetingManager &manager, QWidget *parent = nullptr);
    QString text() const;
    // Reads the manager's clock again (the timer calls it).
    void refresh();

private:
    MeetingManager &m_manager;
    QLabel *m_label;
    QTimer m_timer;
};

// The recording dot: a still base circle and, while live, an overlay circle of the same
// colour with a glow, which a pulse may swell and fade. The layout holds a slot of the
// dot's size; the circles and the halo are painted by a canvas, a mouse-transparent sibling
// centred on the slot and large enough for the halo at the pulse's largest scale, so that
// the glow is never cut to the slot's square. The record button's dot pulses; the live
// transcript's header shows the same dot, smaller and still.
class RecordingDot : public QWidget
{
    Q_OBJECT

public:
    static constexpr qreal kSize = 12;
    static constexpr qreal kGlowRadius = 6;
    static constexpr qreal kLargestScale = 1.2;

    // `parent` also holds the canvas, so it must be given; it needs room around the slot
    // for the halo. `size` is the circle's diameter, `glowRadius` the halo's reach.
    explicit RecordingDot(QWidget *parent, qreal size = kSize, qreal glowRadius = kGlowRadius);
    qreal dotSize() const { return m_size; }

    QColor color() const { return m_color; }
    void setColor(const QColor &color);
    // Whether the glowing overlay is shown.
    bool isLive() const { return m_live; }
    void setLive(bool live);
    qreal overlayScale() const { return m_scale; }
    qreal overlayOpacity() const { return m_opacity; }
    void setPulse(qreal scale, qreal opacity);
    // The widget that paints the dot.
    QWidget *canvas() const { return m_canvas; }

    QSize sizeHint() const override;

protected:
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    friend class RecordingDotCanvas;
    void placeCanvas();
    void paintDot(QPainter &painter, const QPointF &centre) const;

    qreal m_size;
    qreal m_glowRadius;
    QColor m_color;
    bool m_live = false;
    qreal m_scale = 1;
    qreal m_opacity = 1;
    QWidget *m_canvas;
};

// The pulse of the live dot's overlay: it swells to 1.2 and fades to 0.7 and back, 0.8 s
// each way, for as long as it runs.
class PulseAnimation : public QObject
{
    Q_OBJECT

public:
    // Each way takes this long.
    static constexpr int kHalfMilliseconds = 800;

    explicit PulseAnimation(RecordingDot *dot);
    bool isPulsing() const { return m_animation.state() == QAbstractAnimation::Running; }
    void start();
    void stop();
    // For stepping the pulse by hand.
    QVariantAnimation &animation() { return m_animation; }

private:
    RecordingDot *m_dot;
    QVariantAnimation m_animation;
};

// The capsule at the foot of the content column: record / pause / resume with the clock,
// stop while a recording exists, and Summarize. Everything it shows is read from the
// manager; every action is a call on it. Saving after a stop is not its work.
class ControlBarView : public QWidget
{
    Q_OBJECT

public:
    // onSummarize (may be empty) runs after every return of a summary request the bar began.
    ControlBarView(MeetingManager &manager, std::function<void()> onSummarize, QWidget *parent = nullptr);

    bool canSummarize() const;
    QString recordButtonLabel() const;

    QAbstractButton *recordButton() const;
    QAbstractButton *stopButton() const;
    QAbstractButton *summarizeButton() const;
    QString summarizeText() const;
    RecordingDurationView *durationView() const { return m_duration; }
    bool isDotPulsing() const;
    RecordingDot *recordDot() const { return m_dot; }
    PulseAnimation *pulse() const { return m_pulse; }

    // The record button's action: start, pause or resume, by the state at the press.
    void toggleRecording();
    // The spring (response 0.3 s, no overshoot) that carries the bar's own record, pause,
    // resume and stop to their new look; stopped while nothing moves.
    QVariantAnimation &controlMotion() { return m_controlMotion; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();
    QCoro::Task<> summarize();
    // Runs `action` (a call on the manager) inside the control spring.
    void withSpring(const std::function<void()> &action);
    void paintRecordFill(qreal progress);

    MeetingManager &m_manager;
    std::function<void()> m_onSummarize;
    RowButton *m_record;
    RecordingDot *m_dot;
    bool m_live = false;
    PulseAnimation *m_pulse;
    QLabel *m_recordLabel;
    RecordingDurationView *m_duration;
    RowButton *m_stop;
    RowButton *m_summarize;
    CorvelSymbolView *m_sparkles;
    ActivitySpinner *m_spinner;
    QLabel *m_summarizeLabel;
    QVariantAnimation m_controlMotion;
    QColor m_fillFrom, m_fillTo, m_strokeFrom, m_strokeTo;
};
