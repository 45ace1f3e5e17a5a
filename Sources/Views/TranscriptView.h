#pragma once

#include "TranscriptSegment.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QList>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include <chrono>

#include <algorithm>
#include <optional>
#include <vector>

class QAbstractButton;
class CorvelStatusDot;
class CorvelSymbolButton;
class CorvelSymbolView;
class MeetingManager;
class QLabel;
class RecordingDot;

// One transcript row: the wall-clock time of the segment and its text (selectable, plain
// text). A live partial is dimmed. Rows are reused: setSegment shows another segment.
class TranscriptSegmentView : public QWidget
{
    Q_OBJECT

public:
    explicit TranscriptSegmentView(const TranscriptSegment &segment, QWidget *parent = nullptr);
    const TranscriptSegment &segment() const { return m_segment; }
    void setSegment(const TranscriptSegment &segment);
    // The row's height at the given width, as its layout will give it.
    int heightAtWidth(int width) const;
    QString timeText() const;
    QLabel *textLabel() const { return m_text; }
    // "HH:mm:ss" in the local time zone.
    static QString formatTime(const QDateTime &timestamp);
    // The opacity of the row as drawn: its own (a partial is dimmed) times the fade of its
    // motion. setSegment ends the fade.
    qreal opacity() const;
    void setFade(qreal fade);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void updateOpacity();
    void placeLabels();

    TranscriptSegment m_segment;
    qreal m_fade = 1;
    bool m_placedSpeaker = true;
    QLabel *m_time;
    QLabel *m_speaker;
    QLabel *m_text;
};

// The scrolling list of segments. Only the rows in (or next to) the visible area exist as
// widgets, taken from a pool; every other segment is a cached height, so a new final or a
// revised partial costs the same at ten segments and at thousands.
//
// When the number of segments changes, the rows in view that come or go move from or to
// below their place while they fade in or out, carried by one spring; a revision that keeps
// the number (a partial revised, a partial become final) lands in place, and the row there
// goes on with the motion it had. A row that leaves the built area ends its motion.
class TranscriptList : public QAbstractScrollArea
{
    Q_OBJECT

public:
    explicit TranscriptList(QWidget *parent = nullptr);

    // Keeps the rows of the unchanged leading segments and rebuilds the rest.
    void setSegments(const QList<TranscriptSegment> &segments);
    qsizetype count() const { return m_segments.size(); }
    // The shown rows, top to bottom.
    QList<TranscriptSegmentView *> shownRows() const;
    // Shown while the list is empty, in place of rows.
    void setPlaceholder(QWidget *placeholder);
    void setPlaceholderVisible(bool visible);
    bool isPlaceholderVisible() const;
    // The spring of the rows' motion, stopped while nothing moves.
    QVariantAnimation &motion() { return m_motion; }
    // The rows still drawn while they leave.
    QList<TranscriptSegmentView *> leavingRows() const;
    // How long the width must stand still before a long list is wrapped anew.
    void setSettleInterval(std::chrono::milliseconds interval);
    // How often every row was measured anew for a changed width.
    int remeasureCount() const { return m_remeasures; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent *event) override;

private:
    int rowWidth() const;
    void widthChanged();
    void remeasure();
    void appendHeights(qsizetype from);
    void updateRange();
    // The indexes of the rows overlapping the visible area and its overscan.
    std::pair<qsizetype, qsizetype> builtRange() const;
    void placeRows();

    // A motion from one offset below a row's place and opacity to another.
    struct Motion
    {
        qreal fromOffset = 0;
        qreal fromFade = 1;
        qreal toOffset = 0;
        qreal toFade = 1;
        qreal offset(qreal progress) const { return fromOffset + (toOffset - fromOffset) * progress; }
        qreal fade(qreal progress) const { return std::clamp(fromFade + (toFade - fromFade) * progress, 0.0, 1.0); }
    };
    struct Leaving
    {
        TranscriptSegmentView *row;
        int top; // content y of its place
        Motion motion;
    };
    qreal motionProgress() const;
    // Starts the spring anew from where every moving row is now.
    void restartMotion(qreal progress);
    void endMotion();

    QList<TranscriptSegment> m_segments;
    std::vector<int> m_tops;    // content y of each row
    std::vector<int> m_heights; // of each row at m_measuredWidth
    int m_measuredWidth = -1;   // the width new rows are measured at
    QTimer m_remeasureTimer;
    QHash<qsizetype, TranscriptSegmentView *> m_shown;
    QList<TranscriptSegmentView *> m_spare;
    TranscriptSegmentView *m_measure;
    QWidget *m_placeholder = nullptr;
    bool m_placing = false;
    int m_remeasures = 0;
    QHash<qsizetype, Motion> m_motions; // of the shown rows, by index
    QList<Leaving> m_leaving;
    QVariantAnimation m_motion;
};

// The Transcript tab: a header with the title, the recording clock and the engine badge,
// the auto-scroll toggle, and the list of the manager's segments (or the empty state).
// It only reads the manager; its one state is the auto-scroll flag, true at creation.
class TranscriptView : public QWidget
{
    Q_OBJECT

public:
    explicit TranscriptView(MeetingManager &manager, QWidget *parent = nullptr);

    bool autoScroll() const { return m_autoScroll; }
    void setAutoScroll(bool on);
    // How many segments the list holds; rows() are only the ones built for the visible area.
    qsizetype rowCount() const;
    QList<TranscriptSegmentView *> rows() const;
    bool isShowingEmptyState() const;
    QAbstractScrollArea *scrollArea() const;
    QAbstractButton *autoScrollButton() const;
    TranscriptList *list() const { return m_list; }
    // The 0.2 s ease-out of auto-scroll, stopped while not scrolling.
    QVariantAnimation &scrollMotion() { return m_scrollMotion; }
    QString clockText() const;
    bool isClockShown() const;
    QString engineBadgeText() const;
    QString engineBadgeIcon() const;

private:
    void rebuildRows();
    void refreshHeader();
    // Eases from `start` to the bottom.
    void scrollToBottom(int start);
    // Keeps to the bottom of a range that moved.
    void followRange(int maximum);
    void setScrollValue(int value);

    MeetingManager &m_manager;
    bool m_autoScroll = true;
    // What auto-scroll watches: the number of rows, the last id and the joined text.
    qsizetype m_lastCount = 0;
    std::optional<QUuid> m_lastId;
    QString m_lastTranscript;
    bool m_followBottom = false;
    bool m_settingScroll = false;
    bool m_rebuilding = false;
    QVariantAnimation m_scrollMotion;

    RecordingDot *m_clockDot;
    QLabel *m_clock;
    CorvelSymbolView *m_engineIcon;
    QLabel *m_engineText;
    CorvelSymbolButton *m_autoScrollButton;
    TranscriptList *m_list;
    QWidget *m_emptyState;
};
