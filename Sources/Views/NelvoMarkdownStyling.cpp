/*
 * Computes the look of Markdown text by running a fixed, ordered table of regular expressions over
 * it. styleUnits() lets each pass paint its capture groups onto an array with one style per UTF-16
 * unit, where a later pass replaces just the attributes it sets. styleRuns() then joins equal
 * neighbours into runs. The table is built on first use and shared by later calls, so its order
 * decides how overlapping constructs look.
 */
#include "NelvoMarkdownStyling.h"

#include <QRegularExpression>

namespace NelvoMarkdownStyling {

namespace {

// Line anchors, "." and "$" follow every Unicode line terminator, and \s, \d the Unicode
// classes, as the editor's Return handling does.
QRegularExpression pattern(const char *source, bool anchorsMatchLines)
{
    QRegularExpression::PatternOptions options = QRegularExpression::UseUnicodePropertiesOption;
    if (anchorsMatchLines)
        options |= QRegularExpression::MultilineOption;
    // PCRE accepts (*ANY) only at the very start of a pattern, so it is put in front here and
    // cannot follow anything in source.
    QRegularExpression expression(QStringLiteral("(*ANY)") + QString::fromLatin1(source), options);
    expression.optimize();
    return expression;
}

// What a pass gives the units of one capture group; nothing set keeps the earlier value.
struct GroupStyle
{
    std::optional<FontRole> font;
    std::optional<ColorRole> color;
    bool codeBackground = false;
};

struct Pass
{
    QRegularExpression expression;
    // Entry i belongs to capture group i + 1; a pattern with a fourth group would need a larger
    // array.
    GroupStyle groups[3];
};

const std::vector<Pass> &passes()
{
    static const std::vector<Pass> all = [] {
        const GroupStyle headingMarker{std::nullopt, ColorRole::headingMarker, false};
        const GroupStyle emphasisMarker{std::nullopt, ColorRole::emphasisMarker, false};
        const GroupStyle listMarker{std::nullopt, ColorRole::listMarker, false};
        const GroupStyle none{std::nullopt, std::nullopt, false};
        auto font = [](FontRole role) { return GroupStyle{role, std::nullopt, false}; };
        std::vector<Pass> list;
        // The whitespace required after the marker keeps the levels apart: in "## x" the first "#"
        // is followed by another one, so the level 1 pattern fails there.
        list.push_back({pattern(R"(^(#{1})\s+(.+)$)", true), {headingMarker, font(FontRole::heading1), none}});
        list.push_back({pattern(R"(^(#{2})\s+(.+)$)", true), {headingMarker, font(FontRole::heading2), none}});
        list.push_back({pattern(R"(^(#{3,})\s+(.+)$)", true), {headingMarker, font(FontRole::heading3), none}});
        list.push_back(
            {pattern(R"((\*\*|__)(.+?)(\*\*|__))", false), {emphasisMarker, font(FontRole::bold), emphasisMarker}});
        // The lookarounds keep single stars from matching inside double ones. In "**a**" the first
        // star is followed by a star and the second preceded by one, so neither opens an italic
        // span.
        list.push_back({pattern(R"((?<!\*)(\*|_)(?!\*|_)(.+?)(?<!\*|_)(\*|_)(?!\*))", false),
                        {emphasisMarker, font(FontRole::italic), emphasisMarker}});
        // Running after bold and italic, this pass replaces their fonts but sets no colour on the
        // content: in `*a*` between backticks, all three inner units get the code font and the
        // stars keep their marker colour.
        list.push_back({pattern(R"((`)((?:[^`])+)(`))", false),
                        {emphasisMarker, {FontRole::code, std::nullopt, true}, emphasisMarker}});
        // The list passes come last so that a leading star read as emphasis, as in "* a *", still
        // ends up with the list marker's colour.
        list.push_back({pattern(R"(^(\s*)([\-\*])\s)", true), {none, listMarker, none}});
        list.push_back({pattern(R"(^(\s*)(\d+\.)\s)", true), {none, listMarker, none}});
        return list;
    }();
    return all;
}

} // namespace

std::vector<Style> styleUnits(const QString &text)
{
    std::vector<Style> units(size_t(text.size()));
    for (const Pass &pass : passes()) {
        if (!pass.expression.isValid())
            continue;
        QRegularExpressionMatchIterator it = pass.expression.globalMatch(text);
        while (it.hasNext()) {
            const QRegularExpressionMatch match = it.next();
            for (int group = 1; group <= 3 && group <= match.lastCapturedIndex(); ++group) {
                const GroupStyle &style = pass.groups[group - 1];
                if (!style.font && !style.color && !style.codeBackground)
                    continue;
                const qsizetype start = match.capturedStart(group);
                const qsizetype end = match.capturedEnd(group);
                // A group that took no part in the match reports -1 for both ends, and then the
                // loop does not run.
                for (qsizetype i = std::max<qsizetype>(start, 0); i < end; ++i) {
                    Style &unit = units[size_t(i)];
                    if (style.font)
                        unit.font = *style.font;
                    if (style.color)
                        unit.color = *style.color;
                    if (style.codeBackground)
                        unit.codeBackground = true;
                }
            }
        }
    }
    return units;
}

QList<Run> styleRuns(const QString &text)
{
    // For "# Hi" the units are marker, base, heading, heading, which gives the runs {0, 1} and {2,
    // 2}; the space between them is left out.
    const std::vector<Style> units = styleUnits(text);
    QList<Run> runs;
    qsizetype i = 0;
    const qsizetype n = qsizetype(units.size());
    while (i < n) {
        qsizetype j = i + 1;
        while (j < n && units[size_t(j)] == units[size_t(i)])
            ++j;
        if (!units[size_t(i)].isBase())
            runs.append({i, j - i, units[size_t(i)]});
        i = j;
    }
    return runs;
}

} // namespace NelvoMarkdownStyling
