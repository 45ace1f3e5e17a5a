#pragma once

#include "CorvelDesignSystem.h"

#include <QColor>
#include <QWidget>

class QPainter;

// Glass surfaces: the ultra-thin material, a black tint at `opacity` and a white hairline.
// Each is a container widget that paints the surface behind its children; give it a layout
// or use the corvelGlass…() wrappers, which put an existing widget inside one.
class CorvelGlassBackground : public QWidget
{
    Q_OBJECT

public:
    explicit CorvelGlassBackground(qreal cornerRadius = CorvelDesign::CornerRadius::panel, qreal opacity = 0.3,
                                   QWidget *parent = nullptr);

    qreal cornerRadius() const { return m_cornerRadius; }
    void setCornerRadius(qreal radius);
    qreal opacity() const { return m_opacity; }
    void setOpacity(qreal opacity);

    // The three layers, for widgets that paint glass themselves.
    static void paint(QPainter &painter, const QRectF &rect, qreal cornerRadius, qreal opacity, qreal hairlineOpacity);

    // The stand-in for the platform's ultra-thin blurring material inside a window.
    static QColor ultraThinMaterial();

protected:
    CorvelGlassBackground(qreal cornerRadius, qreal opacity, qreal hairlineOpacity, QWidget *parent);
    void paintEvent(QPaintEvent *event) override;

private:
    qreal m_cornerRadius;
    qreal m_opacity;
    qreal m_hairlineOpacity;
};

// The same with a brighter hairline (white at 0.1).
class CorvelGlassBackgroundCompact : public CorvelGlassBackground
{
    Q_OBJECT

public:
    explicit CorvelGlassBackgroundCompact(qreal cornerRadius = CorvelDesign::CornerRadius::card, qreal opacity = 0.3,
                                          QWidget *parent = nullptr);
};

// Material and tint as plain rectangles, no corners and no hairline, edge to edge.
class CorvelGlassBackgroundEdgeToEdge : public CorvelGlassBackground
{
    Q_OBJECT

public:
    explicit CorvelGlassBackgroundEdgeToEdge(qreal opacity = 0.3, QWidget *parent = nullptr);
};

// Wrappers: put `content` inside a new glass container (which takes `content`'s place in
// its parent's layout when it has one) and return the container.
CorvelGlassBackground *corvelGlass(QWidget *content, qreal cornerRadius, qreal opacity);
CorvelGlassBackground *corvelGlassCompact(QWidget *content, qreal cornerRadius, qreal opacity);
CorvelGlassBackground *corvelGlassEdgeToEdge(QWidget *content, qreal opacity);

// Puts `content` into `container` (margins 0) in content's place; used by the wrappers.
void corvelWrap(QWidget *container, QWidget *content);

// One drop shadow per elevation level.
struct CorvelShadow
{
    qreal opacity; // of black
    qreal radius;  // blur radius as the design gives it
    qreal x;
    qreal y;
};
CorvelShadow corvelShadow(CorvelDesign::Elevation level);

// Gives the widget the level's shadow (a drop-shadow effect; replaces any effect it had).
void corvelElevation(QWidget &widget, CorvelDesign::Elevation level);
