/*
 * Builds cards with a header and content, and a column that stacks them and slides them in and
 * out. The column keeps its panels in an inner widget of constant width and changes only its own
 * width, driven by a progress from 0 (out) to 1 (fully in). setPresented chooses the target, and
 * either the running animation or a direct call feeds applyProgress, which turns the progress into
 * width, visibility and position. Panels and toggle buttons only hand clicks on to the callables
 * they were given.
 */
#include "CorvelFloatingPanel.h"

#include "CorvelAnimation.h"
#include "CorvelDesignSystem.h"
#include "CorvelPainting.h"
#include "CorvelStatusComponents.h"
#include "CorvelSymbolView.h"
#include "CorvelTooltip.h"

#include <QBoxLayout>
#include <QPainter>

namespace {
constexpr qreal kPanelRadius = CorvelDesign::CornerRadius::panel;

CorvelSymbolButton *headerButton(const QString &symbol, const QString &tooltip, CorvelFloatingPanel::Action action,
                                 QWidget *parent)
{
    auto *button = new CorvelSymbolButton(symbol, 11, Color::corvelTextTertiary(), parent);
    // The button is also the connection's context, so the stored action goes away with it. The
    // action must not be empty, since calling an empty std::function throws; the constructor below
    // checks before it calls this function.
    QObject::connect(button, &QAbstractButton::clicked, button, [action = std::move(action)] { action(); });
    corvelTooltip(button, tooltip, std::nullopt, Qt::BottomEdge);
    return button;
}
} // namespace

// m_header has to be declared before m_title, because members are initialised in declaration order
// and the title is created as the header's child.
CorvelFloatingPanel::CorvelFloatingPanel(const QString &title, const std::optional<QString> &icon, Action onExpand,
                                         Action onClose, QWidget *content, QWidget *parent)
    : QWidget(parent)
    , m_header(new QWidget(this))
    , m_title(new CorvelSectionHeader(title, m_header))
    , m_content(content)
{
    auto *headerRow = new QHBoxLayout(m_header);
    headerRow->setContentsMargins(12, 12, 12, 8);
    headerRow->setSpacing(8);
    if (icon)
        headerRow->addWidget(new CorvelSymbolView(*icon, 12, Color::corvelTextSecondary(), m_header));
    headerRow->addWidget(m_title);
    // Takes the spare width, which pushes the buttons to the far end of the row.
    headerRow->addStretch(1);
    if (onExpand) {
        m_expandButton = headerButton(QStringLiteral("arrow.up.left.and.arrow.down.right"), QStringLiteral("Expand"),
                                      std::move(onExpand), m_header);
        headerRow->addWidget(m_expandButton);
    }
    if (onClose) {
        m_closeButton = headerButton(QStringLiteral("xmark"), QStringLiteral("Close"), std::move(onClose), m_header);
        headerRow->addWidget(m_closeButton);
    }

    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(m_header);
    if (content) {
        auto *contentBox = new QVBoxLayout;
        contentBox->setContentsMargins(12, 0, 12, 12);
        contentBox->addWidget(content);
        // Content that wants height takes it; other content stays at the top and the
        // spacer below takes the rest.
        const bool grows = content->sizePolicy().verticalPolicy() & QSizePolicy::ExpandFlag;
        // Expanding content gets the factors 1 and 0, Preferred content 0 and 1, so exactly one of
        // the two items claims the spare height.
        stack->addLayout(contentBox, grows ? 1 : 0);
        stack->addStretch(grows ? 0 : 1);
    } else {
        stack->addStretch(1);
    }
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
}

QString CorvelFloatingPanel::title() const
{
    return m_title->title();
}

void CorvelFloatingPanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    CorvelPainting::fillRounded(painter, rect(), kPanelRadius, Color::corvelCardFill());
    CorvelPainting::strokeInside(painter, rect(), kPanelRadius, Color::withOpacity(Qt::white, 0.06));
}

CorvelGlassSection::CorvelGlassSection(const QString &title, const std::optional<QString> &icon, QWidget *content,
                                       QWidget *parent)
    : CorvelFloatingPanel(title, icon, {}, {}, content, parent)
{
}

CorvelFloatingPanelColumn::CorvelFloatingPanelColumn(qreal width, Edge edge, QWidget *parent)
    : QWidget(parent)
    , m_width(width)
    , m_edge(edge)
    , m_inner(new QWidget(this))
    , m_stack(new QVBoxLayout(m_inner))
{
    // No layout of the column holds m_inner; its geometry is set by hand, because a layout would
    // squeeze it as the column narrows.
    m_stack->setSpacing(8);
    if (edge == Edge::leading)
        m_stack->setContentsMargins(8, 8, 0, 8);
    else
        m_stack->setContentsMargins(0, 8, 8, 8);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    m_slide.setStartValue(0.0);
    m_slide.setEndValue(1.0);
    connect(&m_slide, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { applyProgress(value.toReal()); });
    applyProgress(1);
}

qreal CorvelFloatingPanelColumn::fullWidth() const
{
    // The stack has a side margin of 8 on one side only, so a column of 360 takes 368 and leaves
    // its panels exactly 360.
    return m_width + 8;
}

void CorvelFloatingPanelColumn::addPanel(QWidget *panel)
{
    m_stack->addWidget(panel);
}

void CorvelFloatingPanelColumn::insertPanel(int index, QWidget *panel)
{
    m_stack->insertWidget(index, panel);
}

void CorvelFloatingPanelColumn::removePanel(QWidget *panel)
{
    m_stack->removeWidget(panel);
    // Deletes at once, so the pointer is invalid on return and the panel's own handlers must have
    // finished.
    delete panel;
}

void CorvelFloatingPanelColumn::setPresented(bool presented, bool animated)
{
    // A repeated request is ignored only when nothing is moving. During a slide it goes through,
    // so setPresented(true, false) can cut a slide in short and jump to its end.
    if (m_presented == presented && m_slide.state() != QAbstractAnimation::Running)
        return;
    m_presented = presented;
    const qreal target = presented ? 1 : 0;
    if (presented)
        show();
    if (!animated) {
        // A slide left running would overwrite the target with its next value.
        m_slide.stop();
        applyProgress(target);
        return;
    }
    // Starting from the current progress avoids a jump on reversal: dismissed at 0.4 of the way
    // in, the column runs from 0.4 back to 0.
    m_slide.setStartValue(m_progress);
    m_slide.setEndValue(target);
    // When start returns false, the end state is applied here instead.
    if (!CorvelAnimation::start(m_slide, CorvelAnimation::kToggleMilliseconds, QEasingCurve::InOutQuad))
        applyProgress(target);
}

void CorvelFloatingPanelColumn::applyProgress(qreal progress)
{
    m_progress = progress;
    // For a full width of 368, half progress gives 184. A leading column then places the inner
    // widget at 184 - 368 = -184 and shows its right half; a trailing one keeps it at 0 and shows
    // the left half.
    const int width = qRound(fullWidth() * progress);
    setFixedWidth(width);
    // At progress 0 the column stays visible if it is on its way in and hides if it has been
    // dismissed.
    setVisible(progress > 0 || m_presented);
    // sizeHint depends on m_progress, so the parent's layout has to be told to ask again.
    updateGeometry();
    // The panels keep their full width and ride on the column's own side, so the column
    // slides in from that side rather than squeezing them.
    const int x = m_edge == Edge::trailing ? 0 : width - qRound(fullWidth());
    m_inner->setGeometry(x, 0, qRound(fullWidth()), height());
}

QSize CorvelFloatingPanelColumn::sizeHint() const
{
    return QSize(qRound(fullWidth() * m_progress), m_inner->sizeHint().height());
}

void CorvelFloatingPanelColumn::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // A height change from the parent arrives only here, so the placement is repeated with the
    // actual size. It must stay in step with applyProgress.
    const int x = m_edge == Edge::trailing ? 0 : width() - qRound(fullWidth());
    m_inner->setGeometry(x, 0, qRound(fullWidth()), height());
}

CorvelPanelToggleButton::CorvelPanelToggleButton(const QString &icon, bool isActive, const QString &helpText,
                                                 std::function<void()> action, QWidget *parent)
    : CorvelSymbolButton(icon, 13, isActive ? Color::corvelAccent() : Color::corvelTextSecondary(), parent)
    , m_isActive(isActive)
    , m_helpText(helpText)
{
    if (action)
        connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
    corvelTooltip(this, helpText, std::nullopt, Qt::BottomEdge);
}

void CorvelPanelToggleButton::setActive(bool active)
{
    // A click does not call this; the owner does, once the panel's state has changed.
    if (m_isActive == active)
        return;
    m_isActive = active;
    setColor(active ? Color::corvelAccent() : Color::corvelTextSecondary());
}
