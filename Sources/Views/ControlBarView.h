#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>

class QAbstractButton;
class ActivitySpinner;
class CorvelStatusDot;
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

// The recording dot that swells to 1.2 and fades to 0.7 and back, 0.8 s each way, for as
// long as it is shown.
class PulseAnimation : public QObject
{
    Q_OBJECT

public:
    // Fades dot (the box holding circle) and scales circle.
    PulseAnimation(QWidget *dot, CorvelStatusDot *circle);
    bool isPulsing() const { return m_animation.state() == QAbstractAnimation::Running; }
    void start();
    void stop();

private:
    QWidget *m_dot;
    CorvelStatusDot *m_circle;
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
    CorvelStatusDot *recordDot() const { return m_dot; }

    // The record button's action: start, pause or resume, by the state at the press.
    void toggleRecording();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();
    QCoro::Task<> summarize();

    MeetingManager &m_manager;
    std::function<void()> m_onSummarize;
    RowButton *m_record;
    CorvelStatusDot *m_dot;
    bool m_live = false;
    PulseAnimation *m_pulse;
    QLabel *m_recordLabel;
    RecordingDurationView *m_duration;
    RowButton *m_stop;
    RowButton *m_summarize;
    CorvelSymbolView *m_sparkles;
    ActivitySpinner *m_spinner;
    QLabel *m_summarizeLabel;
};
