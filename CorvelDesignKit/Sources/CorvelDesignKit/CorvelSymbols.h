#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QStringView>

#include <span>

class QPainter;

// The design names its icons by the platform's symbol names ("xmark", "waveform.path.ecg").
// One table maps each to an icon of the installed Material Icons font.
namespace CorvelSymbols {

struct Entry
{
    const char *symbolName;   // the design's name
    const char *materialName; // the icon's name in the Material Icons set
    char32_t codepoint;       // its codepoint in the Material Icons font
};

// The whole table, for checks against the installed font.
std::span<const Entry> table();

// The codepoint for a symbol name; 0 when the name is not in the table.
char32_t codepoint(QStringView symbolName);

// The glyph as text to draw with symbolFont(); empty for an unknown name.
QString text(QStringView symbolName);

// The symbol font at a pixel size. The icon font has one weight, so weights are not offered.
QFont symbolFont(qreal pixelSize);

// The square a symbol widget takes: the glyph's em square and a pixel each side.
QSize boxSize(qreal pixelSize);

// Draws the symbol centred in `rect`; an unknown name draws nothing.
void paint(QPainter &painter, const QRectF &rect, QStringView symbolName, qreal pixelSize, const QColor &color);

// The symbol as an icon (square, `pixelSize` logical pixels, drawn at the given device
// pixel ratio so that it stays sharp on scaled screens).
QIcon icon(QStringView symbolName, qreal pixelSize, const QColor &color, qreal devicePixelRatio = 2.0);

} // namespace CorvelSymbols
