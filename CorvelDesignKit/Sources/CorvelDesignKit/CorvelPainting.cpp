/*
 * Fills and strokes rounded shapes and paints soft halos for the kit's widgets. The painting
 * functions return early when nothing would show and wrap their changes in save() and restore(),
 * so callers keep their pen, brush and hints. The rectangular shapes share roundedRect() for their
 * outline, and fillCapsule() only picks a radius for fillRounded().
 */
#include "CorvelPainting.h"

#include "CorvelDesignSystem.h"

#include <QPainter>
#include <QRadialGradient>

#include <algorithm>

namespace CorvelPainting {

QPainterPath roundedRect(const QRectF &rect, qreal radius)
{
    QPainterPath path;
    if (radius <= 0)
        path.addRect(rect);
    else
        path.addRoundedRect(rect, radius, radius);
    return path;
}

void fillRounded(QPainter &painter, const QRectF &rect, qreal radius, const QColor &color)
{
    if (color.alpha() == 0)
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPath(roundedRect(rect, radius));
    painter.restore();
}

void strokeInside(QPainter &painter, const QRectF &rect, qreal radius, const QColor &color, qreal width)
{
    if (color.alpha() == 0 || width <= 0)
        return;
    const qreal inset = width / 2;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, width));
    painter.setBrush(Qt::NoBrush);
    // The radius shrinks with the inset so that the stroke's outer edge keeps the requested curve:
    // width 1 and radius 12 give a path of radius 11.5. It is held at 0 for radii below the inset.
    painter.drawPath(roundedRect(rect.adjusted(inset, inset, -inset, -inset), qMax<qreal>(0, radius - inset)));
    painter.restore();
}

void fillCapsule(QPainter &painter, const QRectF &rect, const QColor &color)
{
    fillRounded(painter, rect, qMin(rect.width(), rect.height()) / 2, color);
}

void paintGlow(QPainter &painter, const QPointF &centre, qreal radius, qreal sigma, const QColor &color)
{
    if (color.alpha() == 0 || sigma <= 0)
        return;
    // The gradient runs from 0 at the centre to 1 at this distance. With radius 4 and sigma 2 it
    // is 10, and the stops fall at 0.2, 0.4, 0.6, 0.8 and 1.
    const qreal outer = radius + 3 * sigma;
    QRadialGradient gradient(centre, outer);
    const auto stop = [&](qreal distance, qreal strength) {
        // A halo wider than the disk starts its falloff inside it, before the centre.
        gradient.setColorAt(std::clamp((radius + distance) / outer, 0.0, 1.0), Color::withOpacity(color, strength));
    };
    // The blurred disk: half strength at the edge, then the Gaussian tail.
    gradient.setColorAt(0, Color::withOpacity(color, 0.84));
    stop(-sigma, 0.84);
    stop(0, 0.5);
    stop(sigma, 0.16);
    stop(2 * sigma, 0.023);
    stop(3 * sigma, 0);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawEllipse(centre, outer, outer);
    painter.restore();
}

} // namespace CorvelPainting
