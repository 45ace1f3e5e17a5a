/*
 * Stacks the notes editor over a placeholder, sets a footer below them and keeps all three in step
 * with the manager's notes. An edit goes from the editor into MeetingManager::setUserNotes, and
 * the manager's userNotesChanged signal leads to notesChanged, which refills the editor and
 * derives the placeholder, the count and the clear button from the stored text. The clear button
 * takes the same road with an empty string. Recording signals need less and run refreshFooter
 * alone.
 */
#include "NotesView.h"

#include "DurationFormat.h"
#include "MeetingManager.h"
#include "NelvoMarkdownEditor.h"

#include "CorvelDesignKit/CorvelDesignKit.h"

#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace {

// The toolkit's default animation: ease-in-out over 0.35 s.
constexpr int kClearMilliseconds = 350;

// The caller names the text format because QLabel would otherwise guess it from the content: a
// hint with tags must be rendered, a literal one must not. Being transparent for the mouse, the
// label lets clicks through to the widget it lies on.
QLabel *makeLabel(const QString &text, const QFont &font, Qt::TextFormat format, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(format);
    label->setText(text);
    label->setFont(font);
    corvelSetForeground(*label, Color::corvelTextTertiary());
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

// The footer's ultra-thin material: a faint veil over whatever is behind the panel.
class NotesFooter final : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    // The fill is the footer's whole background, since a plain QWidget subclass paints none of its
    // own. At 0.35 opacity whatever is behind still shows through.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Color::withOpacity(Color::corvelSurface(), 0.35));
    }
};

} // namespace

NotesView::NotesView(MeetingManager &meetingManager, QWidget *parent)
    : NotesView(meetingManager, Clock::system(), parent)
{
}

NotesView::NotesView(MeetingManager &meetingManager, Clock &clock, QWidget *parent)
    : QWidget(parent)
    , m_manager(meetingManager)
{
    // The editor takes the panel's whole height, so the footer sits at the panel's foot.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The placeholder lies beneath the editor, which draws no background of its own.
    auto *area = new QWidget(this);
    // The placeholder and the editor's frame both go into cell (0, 0), which makes them overlap.
    // The frame is created later, so it is stacked on top and receives the clicks; swapping the
    // creation order would put the hints over the editor.
    auto *stack = new QGridLayout(area);
    stack->setContentsMargins(0, 0, 0, 0);

    m_placeholder = new QWidget(area);
    m_placeholder->setObjectName(QStringLiteral("notesPlaceholder"));
    auto *hints = new QVBoxLayout(m_placeholder);
    hints->setContentsMargins(16, 16, 16, 16);
    hints->setSpacing(8);
    hints->addWidget(makeLabel(tr("Type your notes here..."), corvelFont(14, CorvelFontWeight::regular), Qt::PlainText,
                               m_placeholder));
    QLabel *supported = makeLabel(tr("Markdown supported:"), corvelFont(11, CorvelFontWeight::regular), Qt::PlainText,
                                  m_placeholder);
    // The 8 pixels add to the layout's spacing of 8, so this heading stands 16 pixels below the
    // first hint.
    supported->setContentsMargins(0, 8, 0, 0);
    hints->addWidget(supported);
    auto *hintLines = new QVBoxLayout;
    hintLines->setSpacing(4);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(11);
    // Our own fixed hints: the inline ones show their formatting, the others literally.
    hintLines->addWidget(makeLabel(tr("# Heading"), mono, Qt::PlainText, m_placeholder));
    hintLines->addWidget(makeLabel(tr("<b>bold</b> or <i>italic</i>"), mono, Qt::RichText, m_placeholder));
    hintLines->addWidget(makeLabel(tr("- bullet points"), mono, Qt::PlainText, m_placeholder));
    hintLines->addWidget(makeLabel(tr("1. numbered lists"), mono, Qt::PlainText, m_placeholder));
    hintLines->addWidget(makeLabel(tr("<code>inline code</code>"), mono, Qt::RichText, m_placeholder));
    hints->addLayout(hintLines);
    hints->addStretch(1);
    // Without the alignment the cell would stretch the placeholder over the whole area instead of
    // leaving it in the top left corner.
    stack->addWidget(m_placeholder, 0, 0, Qt::AlignTop | Qt::AlignLeft);

    m_editor = new NelvoMarkdownEditor(clock, area);
    auto *editorFrame = new QWidget(area);
    auto *editorPadding = new QVBoxLayout(editorFrame);
    editorPadding->setContentsMargins(12, 12, 12, 12);
    editorPadding->addWidget(m_editor);
    stack->addWidget(editorFrame, 0, 0);
    column->addWidget(area, 1);

    auto *footer = new NotesFooter(this);
    auto *row = new QHBoxLayout(footer);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(8);
    m_wordCount = makeLabel(QString(), corvelFont(11, CorvelFontWeight::medium), Qt::PlainText, footer);
    row->addWidget(m_wordCount);
    row->addStretch(1);
    auto *recording = new QHBoxLayout;
    recording->setSpacing(4);
    m_recordingDot = new CorvelStatusDot(Color::corvelRecording(), 8, false, footer);
    recording->addWidget(m_recordingDot);
    m_state = makeLabel(QString(), corvelFont(11, CorvelFontWeight::medium), Qt::PlainText, footer);
    recording->addWidget(m_state);
    row->addLayout(recording);
    m_clearButton = new CorvelSymbolButton(QStringLiteral("trash"), 11, Color::corvelTextSecondary(), footer);
    m_clearButton->setObjectName(QStringLiteral("clearNotesButton"));
    corvelTooltip(m_clearButton, tr("Clear Notes"));
    row->addWidget(m_clearButton);
    column->addWidget(footer);

    // The editor is filled before textEdited is connected, so nothing this first fill might emit
    // is written back to the manager.
    m_editor->setText(m_manager.userNotes());
    connect(m_editor, &NelvoMarkdownEditor::textEdited, this,
            [this](const QString &text) { m_manager.setUserNotes(text); });
    connect(&m_manager, &MeetingManager::userNotesChanged, this, &NotesView::notesChanged);
    connect(m_clearButton, &QAbstractButton::clicked, this, [this] {
        // Cleared at once; the placeholder comes back with the default ease-in-out.
        m_manager.setUserNotes(QString());
        // The fade comes after the notes are emptied, because it is notesChanged, run by the
        // manager's signal, that makes the placeholder visible again.
        CorvelAnimation::fadeIn(*m_placeholder, kClearMilliseconds, QEasingCurve::InOutQuad);
    });
    connect(&m_manager, &MeetingManager::isRecordingChanged, this, &NotesView::refreshFooter);
    connect(&m_manager, &MeetingManager::recordingClockChanged, this, &NotesView::refreshFooter);
    // The signals report later changes only; this call sets the placeholder, count, button and
    // footer for the notes already stored.
    notesChanged();
}

// Counts a piece at its first character, so leading, trailing and doubled spaces add nothing. For
// "a  b\nc", a makes 1 and b makes 2; the line break is no space, so c still belongs to the second
// piece and the result is 2. Empty text gives 0.
int NotesView::wordCount(QStringView notes)
{
    int count = 0;
    bool inWord = false;
    for (QChar c : notes) {
        if (c == u' ') {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++count;
        }
    }
    return count;
}

// Edits typed in the editor arrive here too, with the text it already holds. Everything is read
// from the manager, so it does not matter who changed the notes.
void NotesView::notesChanged()
{
    const QString notes = m_manager.userNotes();
    m_editor->setText(notes);
    // The test is for emptiness, not for words: a single space hides the placeholder and shows the
    // clear button while the count is 0.
    m_placeholder->setVisible(notes.isEmpty());
    m_clearButton->setVisible(!notes.isEmpty());
    m_wordCount->setText(QString::number(wordCount(notes)) + tr(" words"));
    refreshFooter();
}

// Runs on its own for recording changes and at the end of notesChanged, so an edit also brings the
// shown duration up to date.
void NotesView::refreshFooter()
{
    const bool recording = m_manager.isRecording();
    m_recordingDot->setVisible(recording);
    m_state->setText(recording ? QStringLiteral("@ ") + DurationFormat::clock(m_manager.currentRecordingDuration())
                               : tr("Auto-saves"));
}
