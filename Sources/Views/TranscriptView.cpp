#include "TranscriptView.h"

#include "ControlBarView.h"

#include "CorvelDesignKit/CorvelDesignKit.h"
#include "DurationFormat.h"
#include "EngineStatus.h"
#include "MeetingManager.h"
#include "ViewParts.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QSet>
#include <QVBoxLayout>

QString TranscriptSegmentView::formatTime(const QDateTime &timestamp)
{
    return timestamp.toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

namespace {
constexpr int kListMargin = 20;
constexpr int kRowSpacing = 12;
constexpr int kRowPadding = 4;
constexpr int kTimeWidth = 60;
constexpr int kTimeGap = 12;
constexpr int kSpeakerGap = 4;
// Rows built beyond each edge of the visible area, so a small scroll shows built rows.
constexpr int kOverscan = 200;
// Up to this many rows are wrapped anew at once when the width changes; more wait until
// the width has stood still this long.
constexpr qsizetype kMeasureAtOnce = 300;
constexpr std::chrono::milliseconds kSettledWidth{150};
constexpr int kAutoScrollMilliseconds = 200;

// A revision always comes with a new id; comparing the timestamps too would cost a
// time-zone conversion per row on every update.
bool sameRow(const TranscriptSegment &a, const TranscriptSegment &b)
{
    return a.id == b.id && a.isFinal == b.isFinal && a.text == b.text && a.speaker == b.speaker;
}
} // namespace

// The row places its labels itself (see placeLabels) rather than through a layout: a
// layout asks the wrapped, selectable text for its size hints, and each of those lays the
// text out again, several times per revision.
TranscriptSegmentView::TranscriptSegmentView(const TranscriptSegment &segment, QWidget *parent)
    : QWidget(parent)
{
    m_time = plainLabel(QString(), corvelFont(11, CorvelFontWeight::regular),
                        Color::withOpacity(Color::corvelTextSecondary(), 0.6), this);
    m_speaker = plainLabel(QString(), corvelFont(13, CorvelFontWeight::demiBold), Color::corvelAccent(), this);
    m_text = plainLabel(QString(), corvelFont(15, CorvelFontWeight::regular), Color::primary(), this);
    m_text->setWordWrap(true);
    m_text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setSegment(segment);
}

void TranscriptSegmentView::resizeEvent(QResizeEvent *)
{
    placeLabels();
}

// The time in a fixed column on the left, the speaker and the text beside it, all from
// the top; the text takes the rest of the row's height, which the list gives it from
// heightAtWidth.
void TranscriptSegmentView::placeLabels()
{
    const int column = kTimeWidth + kTimeGap;
    const int columnWidth = qMax(1, width() - column);
    m_time->setGeometry(0, kRowPadding, kTimeWidth, m_time->sizeHint().height());
    int top = kRowPadding;
    if (m_segment.speaker) {
        const int speaker = m_speaker->sizeHint().height();
        m_speaker->setGeometry(column, top, columnWidth, speaker);
        top += speaker + kSpeakerGap;
    }
    m_text->setGeometry(column, top, columnWidth, qMax(1, height() - kRowPadding - top));
}

void TranscriptSegmentView::setSegment(const TranscriptSegment &segment)
{
    m_segment = segment;
    m_time->setText(formatTime(segment.timestamp));
    m_speaker->setText(segment.speaker.value_or(QString()));
    m_speaker->setHidden(!segment.speaker);
    m_text->setText(segment.text);
    corvelSetForeground(*m_text, segment.isFinal ? Color::primary() : Color::corvelTextSecondary());
    m_fade = 1;
    updateOpacity();
    if (m_placedSpeaker != segment.speaker.has_value()) {
        m_placedSpeaker = segment.speaker.has_value();
        placeLabels();
    }
}

qreal TranscriptSegmentView::opacity() const
{
    return (m_segment.isFinal ? 1.0 : 0.7) * m_fade;
}

void TranscriptSegmentView::setFade(qreal fade)
{
    if (qFuzzyCompare(fade, m_fade))
        return;
    m_fade = fade;
    updateOpacity();
}

void TranscriptSegmentView::updateOpacity()
{
    const qreal shown = opacity();
    // A row at full opacity paints directly: the effect renders through an offscreen image.
    if (shown >= 1) {
        setGraphicsEffect(nullptr);
        return;
    }
    auto *effect = qobject_cast<QGraphicsOpacityEffect *>(graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(this);
        setGraphicsEffect(effect);
    }
    effect->setOpacity(shown);
}

int TranscriptSegmentView::heightAtWidth(int width) const
{
    const int textWidth = qMax(1, width - kTimeWidth - kTimeGap);
    int column = m_text->heightForWidth(textWidth);
    if (m_segment.speaker)
        column += m_speaker->sizeHint().height() + kSpeakerGap;
    return qMax(column, m_time->sizeHint().height()) + 2 * kRowPadding;
}

QString TranscriptSegmentView::timeText() const
{
    return m_time->text();
}

TranscriptList::TranscriptList(QWidget *parent)
    : QAbstractScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Never shown: it measures the height of each new segment.
    m_measure = new TranscriptSegmentView(TranscriptSegment{}, this);
    m_measure->hide();
    m_remeasureTimer.setSingleShot(true);
    m_remeasureTimer.setInterval(kSettledWidth);
    connect(&m_remeasureTimer, &QTimer::timeout, this, [this] {
        remeasure();
        updateRange();
        placeRows();
    });
    m_motion.setStartValue(0.0);
    m_motion.setEndValue(1.0);
    connect(&m_motion, &QVariantAnimation::valueChanged, this, &TranscriptList::placeRows);
    connect(&m_motion, &QAbstractAnimation::finished, this, &TranscriptList::endMotion);
}

void TranscriptList::setSettleInterval(std::chrono::milliseconds interval)
{
    m_remeasureTimer.setInterval(interval);
}

QList<TranscriptSegmentView *> TranscriptList::leavingRows() const
{
    QList<TranscriptSegmentView *> rows;
    for (const Leaving &leaving : m_leaving)
        rows.append(leaving.row);
    return rows;
}

qreal TranscriptList::motionProgress() const
{
    return m_motion.state() == QAbstractAnimation::Stopped ? 1.0 : m_motion.currentValue().toReal();
}

void TranscriptList::restartMotion(qreal progress)
{
    const auto fromNow = [progress](Motion &motion) {
        motion.fromOffset = motion.offset(progress);
        motion.fromFade = motion.fade(progress);
    };
    for (Motion &motion : m_motions)
        fromNow(motion);
    for (Leaving &leaving : m_leaving)
        fromNow(leaving.motion);
}

void TranscriptList::endMotion()
{
    m_motion.stop();
    m_motions.clear();
    for (const Leaving &leaving : std::as_const(m_leaving)) {
        leaving.row->hide();
        m_spare.append(leaving.row);
    }
    m_leaving.clear();
    placeRows();
}

void TranscriptList::setPlaceholder(QWidget *placeholder)
{
    m_placeholder = placeholder;
    m_placeholder->setParent(viewport());
    placeRows();
}

void TranscriptList::setPlaceholderVisible(bool visible)
{
    if (m_placeholder && m_placeholder->isHidden() == visible) {
        m_placeholder->setVisible(visible);
        updateRange();
        placeRows();
    }
}

bool TranscriptList::isPlaceholderVisible() const
{
    return m_placeholder && !m_placeholder->isHidden();
}

void TranscriptList::setSegments(const QList<TranscriptSegment> &segments)
{
    // Segments arrive in order and only the tail changes (a revised partial, a new final),
    // so the unchanged prefix is found from the ids and kept with its heights and rows.
    qsizetype keep = 0;
    const qsizetype common = qMin(m_segments.size(), segments.size());
    while (keep < common && sameRow(m_segments[keep], segments[keep]))
        ++keep;
    if (keep == m_segments.size() && keep == segments.size())
        return;

    const bool moves = segments.size() != m_segments.size() && CorvelAnimation::isEnabled() && isVisible();
    QSet<QUuid> oldTail;
    QSet<QUuid> newTail;
    if (moves) {
        restartMotion(motionProgress());
        for (qsizetype i = keep; i < m_segments.size(); ++i)
            oldTail.insert(m_segments[i].id);
        for (qsizetype i = keep; i < segments.size(); ++i)
            newTail.insert(segments[i].id);
    }
    for (auto it = m_shown.begin(); it != m_shown.end();) {
        if (it.key() < keep) {
            ++it;
            continue;
        }
        TranscriptSegmentView *row = it.value();
        if (moves && !newTail.contains(row->segment().id)) {
            // It leaves from where it is now, down by its height as it fades out.
            const Motion now = m_motions.value(it.key());
            m_leaving.append({row,
                              m_tops[size_t(it.key())],
                              {now.fromOffset, now.fromFade, qreal(m_heights[size_t(it.key())] + kRowSpacing), 0}});
        } else {
            row->hide();
            m_spare.append(row);
        }
        it = m_shown.erase(it);
    }
    for (auto it = m_motions.begin(); it != m_motions.end();) {
        // A row that stays, or a revision in the same place, goes on with its motion.
        if (it.key() >= segments.size() || (moves && it.key() >= keep && !oldTail.contains(segments[it.key()].id)))
            it = m_motions.erase(it);
        else
            ++it;
    }

    m_segments = segments;
    m_tops.resize(size_t(keep));
    m_heights.resize(size_t(keep));
    widthChanged();
    if (qsizetype(m_heights.size()) < m_segments.size())
        appendHeights(qsizetype(m_heights.size()));
    updateRange();

    if (moves) {
        // The new rows within the built area come up from below their place.
        const auto [begin, end] = builtRange();
        for (qsizetype i = std::max(begin, keep); i < end; ++i) {
            if (!oldTail.contains(m_segments[i].id))
                m_motions.insert(i, {qreal(m_heights[size_t(i)] + kRowSpacing), 0, 0, 1});
        }
        if (m_motions.isEmpty() && m_leaving.isEmpty())
            endMotion();
        else if (!CorvelAnimation::startSpring<CorvelAnimation::kListSpring>(m_motion))
            endMotion();
    }
    placeRows();
}

QList<TranscriptSegmentView *> TranscriptList::shownRows() const
{
    QList<qsizetype> indexes = m_shown.keys();
    std::sort(indexes.begin(), indexes.end());
    QList<TranscriptSegmentView *> rows;
    for (qsizetype index : indexes)
        rows.append(m_shown.value(index));
    return rows;
}

int TranscriptList::rowWidth() const
{
    return qMax(1, viewport()->width() - 2 * kListMargin);
}

void TranscriptList::widthChanged()
{
    if (m_measuredWidth == rowWidth())
        return;
    if (m_segments.size() <= kMeasureAtOnce) {
        remeasure();
        return;
    }
    // A long meeting: a drag of the window's edge would wrap every row anew at every step.
    // New rows are measured at the new width at once, the others once the width has
    // settled; until then the rows keep their heights.
    m_measuredWidth = rowWidth();
    m_remeasureTimer.start();
}

void TranscriptList::remeasure()
{
    ++m_remeasures;
    m_remeasureTimer.stop();
    m_measuredWidth = rowWidth();
    m_tops.clear();
    m_heights.clear();
    appendHeights(0);
}

void TranscriptList::appendHeights(qsizetype from)
{
    m_tops.reserve(size_t(m_segments.size()));
    m_heights.reserve(size_t(m_segments.size()));
    for (qsizetype i = from; i < m_segments.size(); ++i) {
        m_measure->setSegment(m_segments[i]);
        const int top = i == 0 ? kListMargin : m_tops[size_t(i - 1)] + m_heights[size_t(i - 1)] + kRowSpacing;
        m_tops.push_back(top);
        m_heights.push_back(m_measure->heightAtWidth(m_measuredWidth));
    }
}

void TranscriptList::updateRange()
{
    int content = 0;
    if (isPlaceholderVisible())
        content = m_placeholder->sizeHint().height() + 2 * kListMargin;
    else if (!m_segments.isEmpty())
        // After the last row: the spacing, the 1-pixel bottom anchor and the margin.
        content = m_tops.back() + m_heights.back() + kRowSpacing + 1 + kListMargin;
    verticalScrollBar()->setPageStep(viewport()->height());
    verticalScrollBar()->setSingleStep(20);
    verticalScrollBar()->setRange(0, qMax(0, content - viewport()->height()));
}

std::pair<qsizetype, qsizetype> TranscriptList::builtRange() const
{
    // The rows overlapping the visible area and its overscan.
    const int offset = verticalScrollBar()->value();
    const int from = offset - kOverscan;
    const int to = offset + viewport()->height() + kOverscan;
    auto first = std::upper_bound(m_tops.begin(), m_tops.end(), from);
    qsizetype begin = qMax<qsizetype>(0, (first - m_tops.begin()) - 1);
    while (begin < m_segments.size() && m_tops[size_t(begin)] + m_heights[size_t(begin)] < from)
        ++begin;
    const qsizetype end = std::upper_bound(m_tops.begin(), m_tops.end(), to) - m_tops.begin();
    return {begin, end};
}

void TranscriptList::placeRows()
{
    if (m_placing)
        return;
    m_placing = true;
    const int offset = verticalScrollBar()->value();
    const int width = rowWidth();
    if (m_placeholder && isPlaceholderVisible())
        m_placeholder->setGeometry(kListMargin, kListMargin - offset, width, m_placeholder->sizeHint().height());

    const auto [begin, end] = builtRange();
    for (auto it = m_shown.begin(); it != m_shown.end();) {
        if (it.key() < begin || it.key() >= end) {
            it.value()->hide();
            m_spare.append(it.value());
            it = m_shown.erase(it);
        } else {
            ++it;
        }
    }
    // Out of the built area, a motion simply ends.
    for (auto it = m_motions.begin(); it != m_motions.end();)
        it = it.key() < begin || it.key() >= end ? m_motions.erase(it) : std::next(it);

    const qreal progress = motionProgress();
    for (qsizetype i = begin; i < end; ++i) {
        TranscriptSegmentView *row = m_shown.value(i);
        if (!row) {
            if (m_spare.isEmpty()) {
                row = new TranscriptSegmentView(m_segments[i], viewport());
            } else {
                row = m_spare.takeLast();
                row->setSegment(m_segments[i]);
            }
            m_shown.insert(i, row);
        }
        const auto motion = m_motions.constFind(i);
        const bool moving = motion != m_motions.cend();
        const int shift = moving ? qRound(motion->offset(progress)) : 0;
        row->setGeometry(kListMargin, m_tops[size_t(i)] - offset + shift, width, m_heights[size_t(i)]);
        row->setFade(moving ? motion->fade(progress) : 1.0);
        row->show();
    }
    for (auto it = m_leaving.begin(); it != m_leaving.end();) {
        const int top = it->top - offset + qRound(it->motion.offset(progress));
        if (top > viewport()->height() + kOverscan || top + it->row->height() < -kOverscan) {
            it->row->hide();
            m_spare.append(it->row);
            it = m_leaving.erase(it);
            continue;
        }
        it->row->move(kListMargin, top);
        it->row->setFade(it->motion.fade(progress));
        ++it;
    }
    m_placing = false;
}

void TranscriptList::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    widthChanged();
    updateRange();
    placeRows();
}

bool TranscriptList::viewportEvent(QEvent *event)
{
    // The viewport narrows when the scroll bar appears; the rows wrap anew at that width.
    if (event->type() == QEvent::Resize && m_measuredWidth != rowWidth()) {
        widthChanged();
        updateRange();
        placeRows();
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void TranscriptList::scrollContentsBy(int, int)
{
    placeRows();
}

TranscriptView::TranscriptView(MeetingManager &manager, QWidget *parent)
    : QWidget(parent)
    , m_manager(manager)
{
    setObjectName(QStringLiteral("transcriptView"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // Header.
    auto *header = new QHBoxLayout;
    header->setContentsMargins(20, 16, 20, 12);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(plainLabel(QStringLiteral("Live Transcription"), corvelFont(16, CorvelFontWeight::demiBold),
                                 Color::primary(), this));
    auto *line = new QHBoxLayout;
    line->setSpacing(8);
    // The control bar's painted dot, smaller and still. It is the view's own child, so its
    // halo has the header's room around it instead of being cut to a row's box.
    auto *clockRow = new QHBoxLayout;
    clockRow->setSpacing(6);
    m_clockDot = new RecordingDot(this, 8, 4);
    m_clockDot->setObjectName(QStringLiteral("clockDot"));
    m_clockDot->setColor(Color::corvelRecording());
    m_clockDot->setLive(true);
    clockRow->addWidget(m_clockDot);
    m_clock = plainLabel(QString(), corvelFont(11, CorvelFontWeight::regular), Color::corvelTextSecondary(), this);
    clockRow->addWidget(m_clock);
    line->addLayout(clockRow);
    auto *badge = new RoundedFill(Color::corvelHover(), 6, this);
    auto *badgeRow = new QHBoxLayout(badge);
    badgeRow->setContentsMargins(8, 4, 8, 4);
    badgeRow->setSpacing(4);
    m_engineIcon = new CorvelSymbolView(QString(), 10, Color::corvelTextSecondary(), badge);
    m_engineText = plainLabel(QString(), corvelFont(11, CorvelFontWeight::regular), Color::corvelTextSecondary(),
                              badge);
    badgeRow->addWidget(m_engineIcon);
    badgeRow->addWidget(m_engineText);
    line->addWidget(badge);
    line->addStretch();
    titles->addLayout(line);
    header->addLayout(titles);
    header->addStretch();
    m_autoScrollButton = new CorvelSymbolButton(QStringLiteral("arrow.down.circle.fill"), 16, Color::corvelAccent(),
                                                this);
    m_autoScrollButton->setObjectName(QStringLiteral("autoScrollButton"));
    connect(m_autoScrollButton, &QAbstractButton::clicked, this, [this] { setAutoScroll(!m_autoScroll); });
    header->addWidget(m_autoScrollButton);
    outer->addLayout(header);
    outer->addWidget(new CorvelDivider(0.3, 0, this));

    // The list.
    m_list = new TranscriptList(this);
    // The glass shows through the list.
    for (QWidget *layer : {static_cast<QWidget *>(m_list), m_list->viewport()}) {
        QPalette palette = layer->palette();
        palette.setColor(QPalette::Base, Qt::transparent);
        palette.setColor(QPalette::Window, Qt::transparent);
        layer->setPalette(palette);
        layer->setAutoFillBackground(false);
    }

    m_emptyState = new QWidget(this);
    auto *empty = new QVBoxLayout(m_emptyState);
    empty->setContentsMargins(0, 60, 0, 60);
    empty->setSpacing(16);
    empty->addWidget(new CorvelSymbolView(QStringLiteral("waveform"), 48,
                                          Color::withOpacity(Color::corvelTextSecondary(), 0.4), m_emptyState),
                     0, Qt::AlignHCenter);
    auto *emptyTexts = new QVBoxLayout;
    emptyTexts->setSpacing(8);
    emptyTexts->addWidget(plainLabel(QStringLiteral("Ready to transcribe"), corvelFont(16, CorvelFontWeight::demiBold),
                                     Color::corvelTextSecondary(), m_emptyState),
                          0, Qt::AlignHCenter);
    emptyTexts->addWidget(plainLabel(QStringLiteral("Click the record button to start"),
                                     corvelFont(14, CorvelFontWeight::regular),
                                     Color::withOpacity(Color::corvelTextSecondary(), 0.7), m_emptyState),
                          0, Qt::AlignHCenter);
    empty->addLayout(emptyTexts);
    m_list->setPlaceholder(m_emptyState);
    outer->addWidget(m_list, 1);

    // A change that asked for the bottom keeps to it while the range still moves (the
    // viewport narrows when the scroll bar appears and the rows wrap anew), until the user
    // scrolls away or turns auto-scroll off.
    QScrollBar *vertical = m_list->verticalScrollBar();
    connect(vertical, &QScrollBar::rangeChanged, this, [this](int, int maximum) {
        if (m_followBottom && !m_rebuilding)
            followRange(maximum);
    });
    connect(vertical, &QScrollBar::valueChanged, this, [this, vertical](int value) {
        if (!m_settingScroll && value < vertical->maximum()) {
            m_followBottom = false;
            m_scrollMotion.stop();
        }
    });
    // Setting the ends of a stopped animation reports a value too; only a run scrolls.
    connect(&m_scrollMotion, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        if (m_scrollMotion.state() != QAbstractAnimation::Stopped)
            setScrollValue(qRound(value.toReal()));
    });

    connect(&m_manager, &MeetingManager::transcriptSegmentsChanged, this, &TranscriptView::rebuildRows);
    connect(&m_manager, &MeetingManager::currentTranscriptChanged, this, &TranscriptView::rebuildRows);
    connect(&m_manager, &MeetingManager::isRecordingChanged, this, &TranscriptView::rebuildRows);
    for (auto signal : {&MeetingManager::isRecordingChanged, &MeetingManager::selectedEngineChanged,
                        &MeetingManager::recordingClockChanged, &MeetingManager::transcriptSegmentsChanged})
        connect(&m_manager, signal, this, &TranscriptView::refreshHeader);

    setAutoScroll(true);
    rebuildRows();
    // The watched values start from what is shown first; that first display never scrolls.
    m_followBottom = false;
    refreshHeader();
}

void TranscriptView::setAutoScroll(bool on)
{
    // Switching it on does not scroll until the next change.
    m_autoScroll = on;
    m_autoScrollButton->setSymbol(on ? QStringLiteral("arrow.down.circle.fill") : QStringLiteral("arrow.down.circle"));
    m_autoScrollButton->setColor(on ? Color::corvelAccent() : Color::corvelTextSecondary());
    corvelTooltip(m_autoScrollButton,
                  on ? QStringLiteral("Auto-scroll enabled") : QStringLiteral("Auto-scroll disabled"));
    if (!on) {
        m_followBottom = false;
        m_scrollMotion.stop();
    }
}

bool TranscriptView::isShowingEmptyState() const
{
    return m_list->isPlaceholderVisible();
}

qsizetype TranscriptView::rowCount() const
{
    return m_list->count();
}

QList<TranscriptSegmentView *> TranscriptView::rows() const
{
    return m_list->shownRows();
}

QAbstractScrollArea *TranscriptView::scrollArea() const
{
    return m_list;
}

QAbstractButton *TranscriptView::autoScrollButton() const
{
    return m_autoScrollButton;
}

QString TranscriptView::clockText() const
{
    return m_clock->text();
}

bool TranscriptView::isClockShown() const
{
    return !m_clock->isHidden();
}

QString TranscriptView::engineBadgeText() const
{
    return m_engineText->text();
}

QString TranscriptView::engineBadgeIcon() const
{
    return m_engineIcon->symbol();
}

void TranscriptView::rebuildRows()
{
    const QList<TranscriptSegment> segments = m_manager.transcriptSegments();
    // The range grows here; auto-scroll below eases to its new end rather than jump there.
    const int start = m_list->verticalScrollBar()->value();
    m_rebuilding = true;
    m_list->setSegments(segments);
    m_list->setPlaceholderVisible(segments.isEmpty() && !m_manager.isRecording());
    m_rebuilding = false;

    const std::optional<QUuid> lastId = segments.isEmpty() ? std::nullopt : std::optional(segments.last().id);
    const QString transcript = m_manager.currentTranscript();
    const bool changed = segments.size() != m_lastCount || lastId != m_lastId || transcript != m_lastTranscript;
    m_lastCount = segments.size();
    m_lastId = lastId;
    m_lastTranscript = transcript;
    if (changed && m_autoScroll)
        scrollToBottom(start);
    else if (m_followBottom)
        followRange(m_list->verticalScrollBar()->maximum());
}

void TranscriptView::followRange(int maximum)
{
    if (m_scrollMotion.state() == QAbstractAnimation::Stopped)
        setScrollValue(maximum);
    else
        m_scrollMotion.setEndValue(qreal(maximum));
}

void TranscriptView::scrollToBottom(int start)
{
    // Inside a 0.2 s ease-out; a range that grows meanwhile moves the end along.
    m_followBottom = true;
    QScrollBar *vertical = m_list->verticalScrollBar();
    setScrollValue(start);
    m_scrollMotion.setStartValue(qreal(start));
    m_scrollMotion.setEndValue(qreal(vertical->maximum()));
    if (vertical->value() == vertical->maximum())
        m_scrollMotion.stop();
    else if (!CorvelAnimation::start(m_scrollMotion, kAutoScrollMilliseconds, QEasingCurve::OutQuad))
        setScrollValue(vertical->maximum());
}

void TranscriptView::setScrollValue(int value)
{
    m_settingScroll = true;
    m_list->verticalScrollBar()->setValue(value);
    m_settingScroll = false;
}

void TranscriptView::refreshHeader()
{
    const bool recording = m_manager.isRecording();
    m_clockDot->setVisible(recording);
    m_clock->setVisible(recording);
    if (recording)
        m_clock->setText(DurationFormat::clock(m_manager.currentRecordingDuration()));
    const TranscriptionEngine engine = m_manager.selectedEngine();
    m_engineIcon->setSymbol(EngineLabels::icon(engine));
    m_engineText->setText(EngineLabels::itemText(engine));
}
