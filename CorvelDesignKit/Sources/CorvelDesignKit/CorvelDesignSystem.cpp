/*
 * Builds the kit's colours, fonts and text presets and applies them to widgets. Palette colours
 * are made on first use and then shared by reference, while fonts and presets are built anew on
 * each call. A preset passes its weight and size through corvelFont to the font resolver, and the
 * finished font reaches the widget through setFont. A text colour takes a separate path, through
 * the widget's palette.
 */
#include "CorvelDesignSystem.h"

#include "CorvelFontResolver.h"

#include <QPalette>
#include <QTextBoundaryFinder>
#include <QWidget>

namespace Color {

namespace {
QColor rgb(qreal r, qreal g, qreal b)
{
    return QColor::fromRgbF(float(r), float(g), float(b), 1.0f);
}
} // namespace

// Works on a copy, so a shared palette colour passed in stays unchanged. Opacities stack:
// corvelTextSecondary at 0.5 ends up with an alpha of about 0.7 * 0.5 = 0.35. The product must
// stay within 0 to 1, the range setAlphaF takes.
QColor withOpacity(const QColor &color, qreal opacity)
{
    QColor result = color;
    result.setAlphaF(float(color.alphaF() * opacity));
    return result;
}

QString css(const QColor &color)
{
    // The channels are integers from 0 to 255 but the alpha is a fraction, so white at 0.06
    // becomes rgba(255,255,255,0.060). QString::number ignores the locale, which keeps the decimal
    // separator a point.
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(QString::number(color.alphaF(), 'f', 3));
}

// A local static is initialised once, on the first call, even with several threads. A derived
// colour such as corvelSelection therefore builds corvelAccent at that moment if nothing has asked
// for it yet, and no initialisation order between files matters.
#define CORVEL_COLOR(name, expression)                                                                                 \
    const QColor &name()                                                                                               \
    {                                                                                                                  \
        static const QColor value = expression;                                                                        \
        return value;                                                                                                  \
    }

CORVEL_COLOR(primary, rgb(1, 1, 1))
CORVEL_COLOR(red, rgb(1, 0.231, 0.188))
CORVEL_COLOR(green, rgb(0.204, 0.780, 0.349))
CORVEL_COLOR(orange, rgb(1, 0.584, 0))
CORVEL_COLOR(blue, rgb(0, 0.478, 1))

CORVEL_COLOR(corvelAccent, rgb(0, 0.549, 0.847))
CORVEL_COLOR(corvelBase, rgb(0.06, 0.07, 0.09))
CORVEL_COLOR(corvelSurface, rgb(0.1, 0.11, 0.13))
CORVEL_COLOR(cyanElectric, rgb(0, 0.85, 1))
CORVEL_COLOR(timecodeBlue, rgb(0.4, 0.6, 1))
CORVEL_COLOR(deepNavy, rgb(0.05, 0.1, 0.2))
CORVEL_COLOR(vibrantBlue, rgb(0.2, 0.4, 0.9))

CORVEL_COLOR(corvelDivider, withOpacity(Qt::white, 0.08))
CORVEL_COLOR(corvelChipFill, withOpacity(Qt::white, 0.06))
CORVEL_COLOR(corvelCardFill, withOpacity(Qt::white, 0.05))
CORVEL_COLOR(corvelCardFillRaised, withOpacity(Qt::white, 0.1))
CORVEL_COLOR(corvelTextSecondary, withOpacity(Qt::white, 0.7))
CORVEL_COLOR(corvelTextTertiary, withOpacity(Qt::white, 0.5))
CORVEL_COLOR(corvelHover, withOpacity(primary(), 0.05))
CORVEL_COLOR(corvelHoverSubtle, withOpacity(primary(), 0.03))
CORVEL_COLOR(corvelSelection, withOpacity(corvelAccent(), 0.25))
CORVEL_COLOR(corvelAccentBackground, withOpacity(corvelAccent(), 0.2))
CORVEL_COLOR(corvelAccentStroke, withOpacity(corvelAccent(), 0.5))
CORVEL_COLOR(corvelAccentStrokeFaint, withOpacity(corvelAccent(), 0.3))
CORVEL_COLOR(corvelRecordingGlow, withOpacity(red(), 0.3))
CORVEL_COLOR(corvelRecording, red())

#undef CORVEL_COLOR

namespace {
int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// Characters as a reader perceives them (grapheme clusters): "e" with a combining accent
// or an emoji counts once, as the six-character rule wants.
qsizetype perceivedLength(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    // The finder returns -1 once it is past the end, which stops the loop; an empty text counts as
    // 0.
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}
} // namespace

std::optional<QColor> fromHex(QStringView text)
{
    QString cleaned = text.trimmed().toString();
    cleaned.remove(QLatin1Char('#'));
    if (perceivedLength(cleaned) != 6)
        return std::nullopt;
    qsizetype pos = 0;
    // The prefix counts towards the six characters, so "0x12AB" leaves four digits and is read as
    // 0x0012AB: red 0, green 18, blue 171.
    if (cleaned.size() >= 2 && cleaned.at(0) == QLatin1Char('0')
        && (cleaned.at(1) == QLatin1Char('x') || cleaned.at(1) == QLatin1Char('X')))
        pos = 2;
    quint64 value = 0;
    qsizetype digits = 0;
    for (; pos < cleaned.size(); ++pos) {
        const int digit = hexDigit(cleaned.at(pos));
        // The first non-digit ends the number instead of rejecting the text: "12zz34" is read as
        // 0x12, which gives blue 18 and no red or green. The length check leaves at most six
        // digits, or 24 bits, so the value cannot overflow.
        if (digit < 0)
            break;
        value = (value << 4) | quint64(digit);
        ++digits;
    }
    // Without this check a text with no leading digit, such as "zzzzzz", would come out as black.
    if (digits == 0)
        return std::nullopt;
    // Red sits in the highest of the three bytes: "#1E90FF" gives red 30, green 144 and blue 255.
    const int r = int((value >> 16) & 0xff);
    const int g = int((value >> 8) & 0xff);
    const int b = int(value & 0xff);
    return QColor::fromRgbF(float(r / 255.0), float(g / 255.0), float(b / 255.0), 1.0f);
}

} // namespace Color

QString fontName(CorvelFontWeight weight)
{
    switch (weight) {
    case CorvelFontWeight::regular: return QStringLiteral("AvenirNext-Regular");
    case CorvelFontWeight::medium: return QStringLiteral("AvenirNext-Medium");
    case CorvelFontWeight::demiBold: return QStringLiteral("AvenirNext-DemiBold");
    case CorvelFontWeight::bold: return QStringLiteral("AvenirNext-Bold");
    case CorvelFontWeight::heavy: return QStringLiteral("AvenirNext-Heavy");
    }
    // Reached only by a value outside the enum. The switch has no default, so compilers can warn
    // when a new weight lacks a case.
    return QStringLiteral("AvenirNext-Regular");
}

namespace {
QFont::Weight qtWeight(CorvelFontWeight weight)
{
    switch (weight) {
    case CorvelFontWeight::regular: return QFont::Normal;
    case CorvelFontWeight::medium: return QFont::Medium;
    case CorvelFontWeight::demiBold: return QFont::DemiBold;
    case CorvelFontWeight::bold: return QFont::Bold;
    // ExtraBold is one step below Qt's heaviest named weight, Black.
    case CorvelFontWeight::heavy: return QFont::ExtraBold;
    }
    return QFont::Normal;
}
} // namespace

QFont corvelFont(qreal size, CorvelFontWeight weight)
{
    // The resolver has no family to give until the QGuiApplication exists, so fonts and presets
    // should be requested after that.
    return CorvelFontResolver::resolve(CorvelFontResolver::textFamily(), size, qtWeight(weight));
}

QFont corvelFont(qreal size, CorvelFontWeight weight, CorvelTextStyle)
{
    return corvelFont(size, weight);
}

void corvelFont(QWidget &widget, qreal size, CorvelFontWeight weight)
{
    widget.setFont(corvelFont(size, weight));
}

void corvelFont(QWidget &widget, qreal size, CorvelFontWeight weight, CorvelTextStyle relativeTo)
{
    widget.setFont(corvelFont(size, weight, relativeTo));
}

QFont corvelSystemFont(qreal size, QFont::Weight weight)
{
    return CorvelFontResolver::resolve(CorvelFontResolver::systemFamily(), size, weight);
}

void corvelSetForeground(QWidget &widget, const QColor &color)
{
    // Widgets read their text colour from different roles: labels from WindowText, edit fields
    // from Text, buttons from ButtonText. Setting a colour without a group covers all groups, so
    // disabled text takes it too.
    QPalette palette = widget.palette();
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(role, color);
    widget.setPalette(palette);
}

void CorvelTypography::applyTo(QWidget &widget) const
{
    widget.setFont(font);
    // A preset without a colour leaves the palette alone. Applying corvelBody after corvelCaption
    // therefore changes the font but keeps the caption's colour.
    if (foreground)
        corvelSetForeground(widget, *foreground);
}

namespace {
CorvelTypography preset(CorvelFontWeight weight, qreal size, CorvelTextStyle style,
                        std::optional<QColor> foreground = std::nullopt)
{
    return {corvelFont(size, weight, style), foreground};
}
} // namespace

CorvelTypography corvelLargeTitle()
{
    return preset(CorvelFontWeight::demiBold, 22, CorvelTextStyle::title);
}
CorvelTypography corvelTitle()
{
    return preset(CorvelFontWeight::demiBold, 20, CorvelTextStyle::title2);
}
CorvelTypography corvelHeadline()
{
    return preset(CorvelFontWeight::demiBold, 18, CorvelTextStyle::headline);
}
CorvelTypography corvelBody()
{
    return preset(CorvelFontWeight::regular, 17, CorvelTextStyle::body);
}
CorvelTypography corvelBodySmall()
{
    return preset(CorvelFontWeight::regular, 16, CorvelTextStyle::callout);
}
CorvelTypography corvelControl()
{
    return preset(CorvelFontWeight::medium, 14, CorvelTextStyle::subheadline);
}
CorvelTypography corvelLabel()
{
    // Gives the same font as corvelControl, because the two differ only in their text style and
    // that does not affect the size.
    return preset(CorvelFontWeight::medium, 14, CorvelTextStyle::footnote);
}
CorvelTypography corvelCaption()
{
    return preset(CorvelFontWeight::regular, 13, CorvelTextStyle::caption, Color::corvelTextSecondary());
}
CorvelTypography corvelMicro()
{
    return preset(CorvelFontWeight::regular, 12, CorvelTextStyle::caption2, Color::corvelTextTertiary());
}
