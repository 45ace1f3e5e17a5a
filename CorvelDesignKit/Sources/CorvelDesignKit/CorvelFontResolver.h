#pragma once

#include <QFont>
#include <QString>

// Finds the kit's faces once and hands every font request the same answer. The design's
// text face (Avenir Next) is not free, so the closest installed face stands in for it:
// Manrope, then Inter, then the default face. The design's "system font" is Inter, and
// symbols come from the Material Icons font.
namespace CorvelFontResolver {

// Registers the installed face files with Qt (safe to call more than once; the first call
// does the work). Returns whether the text face and the symbol font were both found.
bool loadFonts();

QString textFamily();
QString systemFamily();
QString symbolFamily();

// A font of `family` at a pixel size and weight; the single place fonts are built.
QFont resolve(const QString &family, qreal pixelSize, QFont::Weight weight);

} // namespace CorvelFontResolver
