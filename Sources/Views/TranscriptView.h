#pragma once

#include "TranscriptSegment.h"

#include <QList>
#include <QWidget>

#include <optional>

class QAbstractButton;
class CorvelStatusDot;
class CorvelSymbolButton;
class CorvelSymbolView;
class MeetingManager;
class QLabel;
class QScrollArea;
class QVBoxLayout;

// One transcript row: the wall-clock time of the segment and its text (selectable, plain
// text). A live partial is dimmed.
class TranscriptSegmentView : public QWidget
{
    Q_OBJECT

public:
    explicit TranscriptSegmentView(const TranscriptSegment &segment, QWidget *parent = nullptr);
    const TranscriptSegment &segment() const { return m_segment; }
    QString timeText() const;
    QLabel *textLabel() const { return m_text; }
    // "HH:mm:ss" in the local time zone.
    static QString formatTime(const QDateTime &timestamp);

private:
    TranscriptSegment m_segment;
    QLabel *m_time;
    QLabel *m_text;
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
    QList<TranscriptSegmentView *> rows() const { return m_rows; }
    bool isShowingEmptyState() const;
    QScrollArea *scrollArea() const { return m_scroll; }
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
    QList<TranscriptSegmentView *> m_rows;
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
    QScrollArea *m_scroll;
    QWidget *m_list;
    QVBoxLayout *m_listLayout;
    QWidget *m_emptyState;
    QWidget *m_anchor;
};
