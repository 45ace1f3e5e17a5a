#include "CorvelSplitShell.h"

#include "CorvelAnimation.h"
#include "CorvelDesignSystem.h"
#include "CorvelHudBackground.h"
#include "CorvelPainting.h"

#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

// The invisible strip over the card's right padding that takes hover and drag.
class CorvelSplitShellHandle : public QWidget
{
public:
    explicit CorvelSplitShellHandle(CorvelSplitShell *shell)
        : QWidget(shell)
        , m_shell(shell)
    {
        setCursor(Qt::SizeHorCursor);
        setAttribute(Qt::WA_NoSystemBackground);
        // Moves without a button tell of a release that went elsewhere.
        setMouseTracking(true);
    }

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() != Qt::LeftButton)
            return QWidget::mousePressEvent(event);
        m_shell->handlePressed(event->globalPosition().x(), event->globalPosition().y());
    }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        if (event->buttons() & Qt::LeftButton)
            m_shell->handleMoved(event->globalPosition().x(), event->globalPosition().y());
        else
            m_shell->handleReleased(); // the release went elsewhere
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton)
            m_shell->handleReleased();
    }

private:
    CorvelSplitShell *m_shell;
};

CorvelSplitShell::CorvelSplitShell(qreal minSidebarWidth, qreal idealSidebarWidth, qreal maxSidebarWidth,
                                   QWidget *parent)
    : QWidget(parent)
    , m_minWidth(minSidebarWidth)
    , m_maxWidth(maxSidebarWidth)
    , m_sidebarWidth(idealSidebarWidth)
    , m_sidebarHost(new QWidget(this))
    , m_handle(new CorvelSplitShellHandle(this))
{
    auto *hostLayout = new QVBoxLayout(m_sidebarHost);
    hostLayout->setContentsMargins(0, 0, 0, 0);
    hostLayout->setSpacing(0);
    m_revealAnimation.setStartValue(0.0);
    m_revealAnimation.setEndValue(1.0);
    connect(&m_revealAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_reveal = value.toReal();
        relayout();
    });
    relayout();
}

void CorvelSplitShell::setSidebar(QWidget *sidebar)
{
    if (m_sidebar == sidebar)
        return;
    delete m_sidebar;
    m_sidebar = sidebar;
    if (sidebar)
        m_sidebarHost->layout()->addWidget(sidebar);
}

void CorvelSplitShell::setContent(QWidget *content)
{
    if (m_content == content)
        return;
    delete m_content;
    m_content = content;
    if (content) {
        content->setParent(this);
        content->lower();
        content->show();
    }
    relayout();
}

void CorvelSplitShell::setSidebarCollapsed(bool collapsed, bool animated)
{
    if (m_collapsed == collapsed && m_revealAnimation.state() != QAbstractAnimation::Running)
        return;
    m_collapsed = collapsed;
    const qreal target = collapsed ? 0.0 : 1.0;
    if (!animated) {
        m_revealAnimation.stop();
        m_reveal = target;
        relayout();
        return;
    }
    m_revealAnimation.setStartValue(m_reveal);
    m_revealAnimation.setEndValue(target);
    if (!CorvelAnimation::start(m_revealAnimation, CorvelAnimation::kToggleMilliseconds, QEasingCurve::InOutQuad)) {
        m_reveal = target;
        relayout();
    }
}

void CorvelSplitShell::setBase(const QColor &color, qreal opacity)
{
    m_baseColor = color;
    m_baseOpacity = opacity;
    update();
}

void CorvelSplitShell::setSidebarCard(const QColor &color, qreal opacity)
{
    m_cardColor = color;
    m_cardOpacity = opacity;
    update();
}

qreal CorvelSplitShell::revealedExtent() const
{
    // Card, its padding and the one pixel the handle adds to the row.
    return m_sidebarWidth + 2 * kCardPadding + 1;
}

QRectF CorvelSplitShell::sidebarCardRect() const
{
    if (m_reveal <= 0)
        return {};
    const qreal shift = -revealedExtent() * (1 - m_reveal);
    return QRectF(kCardPadding + shift, kCardPadding, m_sidebarWidth, qMax<qreal>(0, height() - 2 * kCardPadding));
}

QRectF CorvelSplitShell::handleRect() const
{
    if (m_reveal <= 0)
        return {};
    const QRectF card = sidebarCardRect();
    return QRectF(card.right(), 0, kHandleWidth, height());
}

QWidget *CorvelSplitShell::resizeHandle() const
{
    return m_handle;
}

void CorvelSplitShell::relayout()
{
    const bool showsSidebar = m_reveal > 0;
    m_sidebarHost->setVisible(showsSidebar);
    m_handle->setVisible(showsSidebar);
    qreal contentX = 0;
    if (showsSidebar) {
        m_sidebarHost->setGeometry(sidebarCardRect().toAlignedRect());
        m_handle->setGeometry(handleRect().toAlignedRect());
        m_handle->raise();
        contentX = revealedExtent() * m_reveal;
    }
    if (m_content)
        m_content->setGeometry(QRectF(contentX, 0, qMax<qreal>(0, width() - contentX), height()).toAlignedRect());
    update();
}

void CorvelSplitShell::handlePressed(qreal globalX, qreal globalY)
{
    // A release that never arrived (lost to another window or a grab) left the last drag's
    // start behind; every press begins afresh from the width shown now.
    m_dragStartWidth.reset();
    m_pressGlobal = QPointF(globalX, globalY);
}

void CorvelSplitShell::handleMoved(qreal globalX, qreal globalY)
{
    if (!m_pressGlobal)
        return;
    const QPointF travel = QPointF(globalX, globalY) - *m_pressGlobal;
    // A drag begins once the pointer has moved at least one pixel from the press.
    if (!m_dragStartWidth && std::hypot(travel.x(), travel.y()) < 1)
        return;
    const qreal start = m_dragStartWidth.value_or(m_sidebarWidth);
    m_dragStartWidth = start;
    // The maximum is applied last, so it wins when the bounds cross.
    const qreal width = std::min(std::max(start + travel.x(), m_minWidth), m_maxWidth);
    if (qFuzzyCompare(width, m_sidebarWidth))
        return;
    m_sidebarWidth = width;
    relayout();
    Q_EMIT sidebarWidthChanged(width);
}

void CorvelSplitShell::handleReleased()
{
    m_pressGlobal.reset();
    m_dragStartWidth.reset();
}

void CorvelSplitShell::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    CorvelHudBackground::paint(painter, *this, m_baseColor, m_baseOpacity);
    const QRectF card = sidebarCardRect();
    if (card.isEmpty())
        return;
    CorvelPainting::fillRounded(painter, card, kCardRadius, Color::withOpacity(m_cardColor, m_cardOpacity));
    CorvelPainting::strokeInside(painter, card, kCardRadius, Color::withOpacity(Qt::white, 0.06));
}

void CorvelSplitShell::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    relayout();
}
