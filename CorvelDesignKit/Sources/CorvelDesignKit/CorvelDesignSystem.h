#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QStringView>

#include <optional>

class QWidget;

// The kit's numeric tokens, in logical pixels (one design point is one Qt logical pixel).
namespace CorvelDesign {

namespace CornerRadius {
inline constexpr qreal panel = 14;
inline constexpr qreal button = 8;
inline constexpr qreal thumbnail = 8;
inline constexpr qreal card = 10;
} // namespace CornerRadius

namespace DotSize {
inline constexpr qreal dense = 6;
inline constexpr qreal standard = 8;
} // namespace DotSize

namespace Spacing {
inline constexpr qreal tight = 4;
inline constexpr qreal standard = 8;
inline constexpr qreal comfortable = 12;
inline constexpr qreal generous = 16;
} // namespace Spacing

namespace IconSize {
inline constexpr qreal small = 12;
inline constexpr qreal standard = 14;
inline constexpr qreal medium = 16;
inline constexpr qreal large = 20;
} // namespace IconSize

namespace Layout {
inline constexpr qreal leftSidebar = 360;
inline constexpr qreal rightSidebar = 330;
} // namespace Layout

enum class Elevation { card, panel, floating };

} // namespace CorvelDesign

// The palette. Each colour is built once and shared; the accent-derived colours are the
// accent at an opacity, so they follow the accent.
namespace Color {

const QColor &corvelAccent();
const QColor &corvelBase();
const QColor &corvelSurface();
const QColor &cyanElectric();
const QColor &timecodeBlue();
const QColor &deepNavy();
const QColor &vibrantBlue();

const QColor &corvelDivider();
const QColor &corvelChipFill();
const QColor &corvelCardFill();
const QColor &corvelCardFillRaised();
const QColor &corvelTextSecondary();
const QColor &corvelTextTertiary();
const QColor &corvelHover();
const QColor &corvelHoverSubtle();
const QColor &corvelSelection();
const QColor &corvelAccentBackground();
const QColor &corvelAccentStroke();
const QColor &corvelAccentStrokeFaint();
const QColor &corvelRecordingGlow();
const QColor &corvelRecording();

// Stand-ins for the platform colours the palette is built on.
const QColor &primary(); // the primary foreground: white in the one dark look
const QColor &red();
const QColor &green();
const QColor &orange();
const QColor &blue();

// The colour at an extra opacity (multiplied with the colour's own alpha).
QColor withOpacity(const QColor &color, qreal opacity);

// The colour for a style sheet: "rgba(r,g,b,a)" with the alpha to three decimals.
QString css(const QColor &color);

// An opaque sRGB colour from six hexadecimal digits. Surrounding whitespace is trimmed and
// every '#' removed; the rest must be exactly six characters, read as a hexadecimal number
// (optional 0x prefix, longest run of digits). Anything else gives no colour.
std::optional<QColor> fromHex(QStringView text);

} // namespace Color

// The five weights of the kit's text face.
enum class CorvelFontWeight { regular, medium, demiBold, bold, heavy };

// The face name the design asks for (the kit resolves it to an installed face).
QString fontName(CorvelFontWeight weight);

// Text styles a font may be set relative to. The desktop offers no text-size preference to
// follow, so these scale by 1; they are kept so that callers name their intent.
enum class CorvelTextStyle { title, title2, headline, body, callout, subheadline, footnote, caption, caption2 };

// The kit's text face at a pixel size. Every font of the kit comes through here.
QFont corvelFont(qreal size, CorvelFontWeight weight);
QFont corvelFont(qreal size, CorvelFontWeight weight, CorvelTextStyle relativeTo);
// Sets the widget's font to corvelFont(size, weight).
void corvelFont(QWidget &widget, qreal size, CorvelFontWeight weight);
void corvelFont(QWidget &widget, qreal size, CorvelFontWeight weight, CorvelTextStyle relativeTo);

// The platform "system font" of the design (a neutral UI face), at a pixel size.
QFont corvelSystemFont(qreal size, QFont::Weight weight = QFont::Normal);

// One typography preset: a font and, for caption and micro, a foreground colour.
struct CorvelTypography
{
    QFont font;
    std::optional<QColor> foreground;
    void applyTo(QWidget &widget) const;
};

CorvelTypography corvelLargeTitle();
CorvelTypography corvelTitle();
CorvelTypography corvelHeadline();
CorvelTypography corvelBody();
CorvelTypography corvelBodySmall();
CorvelTypography corvelControl();
CorvelTypography corvelLabel();
CorvelTypography corvelCaption();
CorvelTypography corvelMicro();

// Sets the foreground (text) colour of a widget through its palette.
void corvelSetForeground(QWidget &widget, const QColor &color);
