#pragma once

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

// The live Markdown styling of the notes editor, as plain data: which font, foreground and
// background each UTF-16 unit of the text gets. The editor turns the runs into display
// formats; the characters are never changed.
//
// Every call styles the whole text from scratch, so nothing of an earlier pass (an inline
// code background, a heading font) survives on text that no longer matches.
namespace NelvoMarkdownStyling {

enum class FontRole : std::uint8_t { base, heading1, heading2, heading3, bold, italic, code };
enum class ColorRole : std::uint8_t { base, headingMarker, emphasisMarker, listMarker };

struct Style
{
    FontRole font = FontRole::base;
    ColorRole color = ColorRole::base;
    bool codeBackground = false;

    bool isBase() const { return font == FontRole::base && color == ColorRole::base && !codeBackground; }
    friend bool operator==(const Style &, const Style &) = default;
};

// A maximal stretch of units with one style, in text positions; base stretches are left out.
struct Run
{
    qsizetype start = 0;
    qsizetype length = 0;
    Style style;
    friend bool operator==(const Run &, const Run &) = default;
};

// The style of every unit of text, after the heading, bold, italic, inline code and list
// marker passes in that order (later passes win per attribute).
std::vector<Style> styleUnits(const QString &text);

// The non-base runs of text, in order.
QList<Run> styleRuns(const QString &text);

} // namespace NelvoMarkdownStyling
