#pragma once

#include <QColor>
#include <QPainterPath>
#include <QRectF>

class QPainter;

// Drawing primitives shared by the kit's widgets. Corners are circular arcs: Qt has no
// continuous (squircle) corner, and at these radii the difference is under a pixel.
namespace CorvelPainting {

QPainterPath roundedRect(const QRectF &rect, qreal radius);

// Fills the rounded rectangle (radius 0: a plain rectangle).
void fillRounded(QPainter &painter, const QRectF &rect, qreal radius, const QColor &color);

// Strokes the rounded rectangle with the line entirely inside it: the path is inset by
// half the line width, so nothing is drawn outside `rect`.
void strokeInside(QPainter &painter, const QRectF &rect, qreal radius, const QColor &color, qreal width = 1);

// A capsule (radius = half the shorter side).
void fillCapsule(QPainter &painter, const QRectF &rect, const QColor &color);

// The soft halo of a disk of `radius` about `centre`: the disk blurred with a Gaussian of
// standard deviation `sigma`, in `color` (alpha included), as a radial falloff that ends
// 3 sigma beyond the disk's edge. The disk itself is not filled.
void paintGlow(QPainter &painter, const QPointF &centre, qreal radius, qreal sigma, const QColor &color);

} // namespace CorvelPainting
