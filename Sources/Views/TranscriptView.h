#pragma once

#include "TranscriptSegment.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QList>
#include <QTimer>
#include <QWidget>

#include <optional>
#include <vector>

class QAbstractButton;
class CorvelStatusDot;
class CorvelSymbolButton;
class CorvelSymbolView;
class MeetingManager;
class QLabel;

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

private:
    TranscriptSegment m_segment;
    QLabel *m_time;
    QLabel *m_speaker;
    QLabel *m_text;
};

// The scrolling list of segments. Only the rows in (or next to) the visible area exist as
// widgets, taken from a pool; every other segment is a cached height, so a new final or a
// revised partial costs the same at ten segments and at thousands.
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
    void placeRows();

    QList<TranscriptSegment> m_segments;
    std::vector<int> m_tops;    // content y of each row
    std::vector<int> m_heights; // of each row at m_measuredWidth
    int m_measuredWidth = -1; // the width new rows are measured at
    QTimer m_remeasureTimer;
    QHash<qsizetype, TranscriptSegmentView *> m_shown;
    QList<TranscriptSegmentView *> m_spare;
    TranscriptSegmentView *m_measure;
    QWidget *m_placeholder = nullptr;
    bool m_placing = false;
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
    QString clockText() const;
    bool isClockShown() const;
    QString engineBadgeText() const;
    QString engineBadgeIcon() const;

private:
    void rebuildRows();
    void refreshHeader();
    void scrollToBottom();
    void setScrollValue(int value);

    MeetingManager &m_manager;
    bool m_autoScroll = true;
    // What auto-scroll watches: the number of rows, the last id and the joined text.
    qsizetype m_lastCount = 0;
    std::optional<QUuid> m_lastId;
    QString m_lastTranscript;
    bool m_followBottom = false;
    bool m_settingScroll = false;

    QWidget *m_clockBox;
    QLabel *m_clock;
    CorvelSymbolView *m_engineIcon;
    QLabel *m_engineText;
    CorvelSymbolButton *m_autoScrollButton;
    TranscriptList *m_list;
    QWidget *m_emptyState;
};
