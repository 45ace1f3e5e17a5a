/*
 * Paints translucent glass panels and wraps existing widgets in them. Repaints go through the
 * static paint(), which stacks material, tint and hairline in that order, so widgets that draw
 * their own glass get the same look. The subclasses add no painting of their own and differ in the
 * numbers they pass to the protected constructor. The wrapper functions build a parentless
 * container and leave it to corvelWrap() to give it the content's parent and place. Shadows are
 * separate: corvelElevation() turns a level into a graphics effect.
 */
#include "CorvelGlassBackground.h"

#include "CorvelPainting.h"

#include <QBoxLayout>
#include <QGraphicsDropShadowEffect>
#include <QLayout>
#include <QPainter>

CorvelGlassBackground::CorvelGlassBackground(qreal cornerRadius, qreal opacity, QWidget *parent)
    : CorvelGlassBackground(cornerRadius, opacity, 0.08, parent)
{
}

CorvelGlassBackground::CorvelGlassBackground(qreal cornerRadius, qreal opacity, qreal hairlineOpacity, QWidget *parent)
    : QWidget(parent)
    , m_cornerRadius(cornerRadius)
    , m_opacity(opacity)
    , m_hairlineOpacity(hairlineOpacity)
{
    setAttribute(Qt::WA_TranslucentBackground);
}

void CorvelGlassBackground::setCornerRadius(qreal radius)
{
    // The comparison is relative, so against 0 only an exact 0 counts as equal; a near miss merely
    // costs one repaint.
    if (qFuzzyCompare(m_cornerRadius, radius))
        return;
    m_cornerRadius = radius;
    update();
}

void CorvelGlassBackground::setOpacity(qreal opacity)
{
    if (qFuzzyCompare(m_opacity, opacity))
        return;
    m_opacity = opacity;
    update();
}

QColor CorvelGlassBackground::ultraThinMaterial()
{
    // Inside a window there is nothing of the desktop to blur; a thin neutral veil gives the
    // same lift over the dark base.
    return QColor::fromRgbF(0.16f, 0.16f, 0.17f, 0.35f);
}

void CorvelGlassBackground::paint(QPainter &painter, const QRectF &rect, qreal cornerRadius, qreal opacity,
                                  qreal hairlineOpacity)
{
    CorvelPainting::fillRounded(painter, rect, cornerRadius, ultraThinMaterial());
    CorvelPainting::fillRounded(painter, rect, cornerRadius, Color::withOpacity(Qt::black, opacity));
    // Skipped at 0, which is how the edge-to-edge variant goes without a border.
    if (hairlineOpacity > 0)
        CorvelPainting::strokeInside(painter, rect, cornerRadius, Color::withOpacity(Qt::white, hairlineOpacity));
}

void CorvelGlassBackground::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paint(painter, rect(), m_cornerRadius, m_opacity, m_hairlineOpacity);
}

CorvelGlassBackgroundCompact::CorvelGlassBackgroundCompact(qreal cornerRadius, qreal opacity, QWidget *parent)
    : CorvelGlassBackground(cornerRadius, opacity, 0.1, parent)
{
}

CorvelGlassBackgroundEdgeToEdge::CorvelGlassBackgroundEdgeToEdge(qreal opacity, QWidget *parent)
    : CorvelGlassBackground(0, opacity, 0, parent)
{
}

void corvelWrap(QWidget *container, QWidget *content)
{
    if (!content)
        return;
    if (QWidget *parent = content->parentWidget()) {
        container->setParent(parent);
        // Swapped while content still sits in the old layout, since addWidget() below reparents
        // it. replaceWidget() hands back the old layout item for the caller to delete, or null if
        // content was not in that layout; deleting the item leaves content alone.
        if (QLayout *layout = parent->layout())
            delete layout->replaceWidget(content, container);
        else
            container->setGeometry(content->geometry());
    }
    auto *layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(content);
    // setParent() hides a widget, so the container has to be shown again.
    container->show();
}

CorvelGlassBackground *corvelGlass(QWidget *content, qreal cornerRadius, qreal opacity)
{
    auto *glass = new CorvelGlassBackground(cornerRadius, opacity);
    corvelWrap(glass, content);
    return glass;
}

CorvelGlassBackground *corvelGlassCompact(QWidget *content, qreal cornerRadius, qreal opacity)
{
    auto *glass = new CorvelGlassBackgroundCompact(cornerRadius, opacity);
    corvelWrap(glass, content);
    return glass;
}

CorvelGlassBackground *corvelGlassEdgeToEdge(QWidget *content, qreal opacity)
{
    auto *glass = new CorvelGlassBackgroundEdgeToEdge(opacity);
    corvelWrap(glass, content);
    return glass;
}

CorvelShadow corvelShadow(CorvelDesign::Elevation level)
{
    switch (level) {
    case CorvelDesign::Elevation::card: return {0.2, 4, 0, 1};
    case CorvelDesign::Elevation::panel: return {0.3, 10, 0, 3};
    case CorvelDesign::Elevation::floating: return {0.4, 20, 0, 8};
    }
    // Levels without a case get no visible shadow.
    return {0, 0, 0, 0};
}

void corvelElevation(QWidget &widget, CorvelDesign::Elevation level)
{
    const CorvelShadow shadow = corvelShadow(level);
    // The widget takes ownership of the effect. For panel, the design radius 10 becomes a blur
    // radius of 20, offset 3 down, in black at 0.3.
    auto *effect = new QGraphicsDropShadowEffect(&widget);
    effect->setColor(Color::withOpacity(Qt::black, shadow.opacity));
    // The design's radius is the blur's reach; Qt's blur radius spreads about half as far.
    effect->setBlurRadius(shadow.radius * 2);
    effect->setOffset(shadow.x, shadow.y);
    widget.setGraphicsEffect(effect);
}
