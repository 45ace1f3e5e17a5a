#include "TranscriptView.h"

#include "CorvelDesignKit/CorvelDesignKit.h"
#include "DurationFormat.h"
#include "EngineStatus.h"
#include "MeetingManager.h"
#include "ViewParts.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {
class HorizontalRule : public QWidget
{
public:
    explicit HorizontalRule(QWidget *parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Color::withOpacity(Color::corvelDivider(), 0.3));
    }
};
} // namespace

QString TranscriptSegmentView::formatTime(const QDateTime &timestamp)
{
    return timestamp.toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

TranscriptSegmentView::TranscriptSegmentView(const TranscriptSegment &segment, QWidget *parent)
    : QWidget(parent), m_segment(segment)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(12);
    m_time = plainLabel(formatTime(segment.timestamp), corvelFont(11, CorvelFontWeight::regular),
                        Color::withOpacity(Color::corvelTextSecondary(), 0.6), this);
    m_time->setFixedWidth(60);
    row->addWidget(m_time, 0, Qt::AlignTop);

    auto *column = new QVBoxLayout;
    column->setSpacing(4);
    if (segment.speaker)
        column->addWidget(plainLabel(*segment.speaker, corvelFont(13, CorvelFontWeight::demiBold),
                                     Color::corvelAccent(), this));
    m_text = plainLabel(segment.text, corvelFont(15, CorvelFontWeight::regular),
                        segment.isFinal ? Color::primary() : Color::corvelTextSecondary(), this);
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    column->addWidget(m_text);
    row->addLayout(column, 1);

    if (!segment.isFinal) {
        auto *dim = new QGraphicsOpacityEffect(this);
        dim->setOpacity(0.7);
        setGraphicsEffect(dim);
    }
}

QString TranscriptSegmentView::timeText() const
{
    return m_time->text();
}

TranscriptView::TranscriptView(MeetingManager &manager, QWidget *parent) : QWidget(parent), m_manager(manager)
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
    m_clockBox = new QWidget(this);
    auto *clockRow = new QHBoxLayout(m_clockBox);
    clockRow->setContentsMargins(0, 0, 0, 0);
    clockRow->setSpacing(6);
    clockRow->addWidget(new CorvelStatusDot(Color::corvelRecording(), 8, true, m_clockBox));
    m_clock = plainLabel(QString(), corvelFont(11, CorvelFontWeight::regular), Color::corvelTextSecondary(), m_clockBox);
    clockRow->addWidget(m_clock);
    line->addWidget(m_clockBox);
    auto *badge = new RoundedFill(Color::corvelHover(), 6, this);
    auto *badgeRow = new QHBoxLayout(badge);
    badgeRow->setContentsMargins(8, 4, 8, 4);
    badgeRow->setSpacing(4);
    m_engineIcon = new CorvelSymbolView(QString(), 10, Color::corvelTextSecondary(), badge);
    m_engineText = plainLabel(QString(), corvelFont(11, CorvelFontWeight::regular), Color::corvelTextSecondary(), badge);
    badgeRow->addWidget(m_engineIcon);
    badgeRow->addWidget(m_engineText);
    line->addWidget(badge);
    line->addStretch();
    titles->addLayout(line);
    header->addLayout(titles);
    header->addStretch();
    m_autoScrollButton = new CorvelSymbolButton(QStringLiteral("arrow.down.circle.fill"), 16, Color::corvelAccent(), this);
    m_autoScrollButton->setObjectName(QStringLiteral("autoScrollButton"));
    connect(m_autoScrollButton, &QAbstractButton::clicked, this, [this] { setAutoScroll(!m_autoScroll); });
    header->addWidget(m_autoScrollButton);
    outer->addLayout(header);
    outer->addWidget(new HorizontalRule(this));

    // The list.
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list = new QWidget(m_scroll);
    // The glass shows through the list.
    for (QWidget *layer : {static_cast<QWidget *>(m_scroll), m_scroll->viewport(), m_list}) {
        QPalette palette = layer->palette();
        palette.setColor(QPalette::Base, Qt::transparent);
        palette.setColor(QPalette::Window, Qt::transparent);
        layer->setPalette(palette);
        layer->setAutoFillBackground(false);
    }
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(20, 20, 20, 20);
    m_listLayout->setSpacing(12);

    m_emptyState = new QWidget(m_list);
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
    m_listLayout->addWidget(m_emptyState);

    m_anchor = new QWidget(m_list);
    m_anchor->setObjectName(QStringLiteral("bottom"));
    m_anchor->setFixedHeight(1);
    m_listLayout->addWidget(m_anchor);
    m_listLayout->addStretch();
    m_scroll->setWidget(m_list);
    outer->addWidget(m_scroll, 1);

    // Word-wrapped rows take their height over several layout passes: once a change has
    // asked for the bottom, the view keeps to it as the range grows, until the user scrolls
    // away or turns auto-scroll off.
    QScrollBar *vertical = m_scroll->verticalScrollBar();
    connect(vertical, &QScrollBar::rangeChanged, this, [this](int, int maximum) {
        if (m_followBottom)
            setScrollValue(maximum);
    });
    connect(vertical, &QScrollBar::valueChanged, this, [this, vertical](int value) {
        if (!m_settingScroll && value < vertical->maximum())
            m_followBottom = false;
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
    corvelTooltip(m_autoScrollButton, on ? QStringLiteral("Auto-scroll enabled") : QStringLiteral("Auto-scroll disabled"));
    if (!on)
        m_followBottom = false;
}

bool TranscriptView::isShowingEmptyState() const
{
    return !m_emptyState->isHidden();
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
    return !m_clockBox->isHidden();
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

    // Rows whose segments are unchanged stay; a replaced partial and newer rows are rebuilt.
    qsizetype keep = 0;
    while (keep < m_rows.size() && keep < segments.size() && m_rows[keep]->segment() == segments[keep])
        ++keep;
    while (m_rows.size() > keep)
        delete m_rows.takeLast();
    for (qsizetype i = keep; i < segments.size(); ++i) {
        auto *row = new TranscriptSegmentView(segments[i], m_list);
        m_listLayout->insertWidget(m_listLayout->indexOf(m_anchor), row);
        m_rows.append(row);
    }
    m_emptyState->setVisible(segments.isEmpty() && !m_manager.isRecording());

    const std::optional<QUuid> lastId = segments.isEmpty() ? std::nullopt : std::optional(segments.last().id);
    const QString transcript = m_manager.currentTranscript();
    const bool changed = segments.size() != m_lastCount || lastId != m_lastId || transcript != m_lastTranscript;
    m_lastCount = segments.size();
    m_lastId = lastId;
    m_lastTranscript = transcript;
    if (changed && m_autoScroll)
        scrollToBottom();
}

void TranscriptView::scrollToBottom()
{
    m_followBottom = true;
    setScrollValue(m_scroll->verticalScrollBar()->maximum());
}

void TranscriptView::setScrollValue(int value)
{
    m_settingScroll = true;
    m_scroll->verticalScrollBar()->setValue(value);
    m_settingScroll = false;
}

void TranscriptView::refreshHeader()
{
    const bool recording = m_manager.isRecording();
    m_clockBox->setVisible(recording);
    if (recording)
        m_clock->setText(DurationFormat::clock(m_manager.currentRecordingDuration()));
    const TranscriptionEngine engine = m_manager.selectedEngine();
    m_engineIcon->setSymbol(EngineLabels::icon(engine));
    m_engineText->setText(EngineLabels::itemText(engine));
}
