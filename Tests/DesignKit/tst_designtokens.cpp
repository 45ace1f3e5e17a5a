/*
 * Pins the design kit's sizes, colours, fonts, symbols and appearance presets to the values
 * written out in the rows and checks below. Methods ending in _data fill a table, and Qt Test runs
 * the method of the same name once per row, handing the row over through named columns.
 * initTestCase runs before the rest and styles the shared application object, whose palette, style
 * and font are read back at the end. Checks that need installed font files skip themselves when
 * those are absent. The other checks build their own values and labels, so they pass no state to
 * each other.
 */
#include "CorvelAppearancePreset.h"
#include "CorvelApplicationStyle.h"
#include "CorvelDesignSystem.h"
#include "CorvelFontResolver.h"
#include "CorvelSymbols.h"
#include "TestEnvironment.h"

#include <QFile>
#include <QFontInfo>
#include <QLabel>
#include <QProxyStyle>
#include <QRawFont>
#include <QStyle>
#include <QRegularExpression>
#include <QtTest>

#include <optional>

// Row values travel between a _data method and its test through Qt's meta-type system. The
// declarations have to stand at global scope, ahead of the addColumn and QFETCH uses of these
// types.
Q_DECLARE_METATYPE(std::optional<QColor>)
Q_DECLARE_METATYPE(CorvelFontWeight)
Q_DECLARE_METATYPE(CorvelTypography)
Q_DECLARE_METATYPE(CorvelAppearancePreset)
Q_DECLARE_METATYPE(CorvelAppearance)

namespace {
// Components as the design gives them (0 to 1), compared at 8-bit precision.
void compareRgb(const QColor &actual, double r, double g, double b, double a)
{
    // Both sides end up as whole steps of 255, so a colour held at finer precision still matches.
    // For example 0.549 * 255 = 139.995 gives 140, and 0.08 * 255 = 20.4 gives 20. A failed
    // QCOMPARE returns from this helper but not from its caller, so a caller should have nothing
    // after the call that relies on success.
    QCOMPARE(actual.red(), qRound(r * 255));
    QCOMPARE(actual.green(), qRound(g * 255));
    QCOMPARE(actual.blue(), qRound(b * 255));
    QCOMPARE(actual.alpha(), qRound(a * 255));
}
} // namespace

// Test methods must stay private slots, since Qt Test finds them that way. A column name in a
// _data method must match the QFETCH variable in its partner, and so must the type: a mismatch is
// found at run time, not by the compiler.
class TestDesignTokens : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this once before the first test method. applicationLookIsDark depends on it,
    // because it inspects qApp without applying the style itself.
    void initTestCase()
    {
        CorvelDesignKit::applyApplicationStyle(*qApp);
    }

    void tokens_data()
    {
        // Both columns are qreal and rows are type-checked when filled, so expected values are
        // written as 14.0, not 14. A token changed to int or float would stop the run here instead
        // of being converted.
        QTest::addColumn<qreal>("actual");
        QTest::addColumn<qreal>("expected");
        using namespace CorvelDesign;
        QTest::newRow("radius panel") << CornerRadius::panel << 14.0;
        QTest::newRow("radius button") << CornerRadius::button << 8.0;
        QTest::newRow("radius thumbnail") << CornerRadius::thumbnail << 8.0;
        QTest::newRow("radius card") << CornerRadius::card << 10.0;
        QTest::newRow("dot dense") << DotSize::dense << 6.0;
        QTest::newRow("dot standard") << DotSize::standard << 8.0;
        QTest::newRow("spacing tight") << Spacing::tight << 4.0;
        QTest::newRow("spacing standard") << Spacing::standard << 8.0;
        QTest::newRow("spacing comfortable") << Spacing::comfortable << 12.0;
        QTest::newRow("spacing generous") << Spacing::generous << 16.0;
        QTest::newRow("icon small") << IconSize::small << 12.0;
        QTest::newRow("icon standard") << IconSize::standard << 14.0;
        QTest::newRow("icon medium") << IconSize::medium << 16.0;
        QTest::newRow("icon large") << IconSize::large << 20.0;
        QTest::newRow("left sidebar") << Layout::leftSidebar << 360.0;
        QTest::newRow("right sidebar") << Layout::rightSidebar << 330.0;
    }
    void tokens()
    {
        QFETCH(qreal, actual);
        QFETCH(qreal, expected);
        QCOMPARE(actual, expected);
    }

    void palette_data()
    {
        QTest::addColumn<QColor>("color");
        QTest::addColumn<double>("r");
        QTest::addColumn<double>("g");
        QTest::addColumn<double>("b");
        QTest::addColumn<double>("a");
        // The two recording colours are measured against Color::red() instead of fixed numbers.
        // Changing that red moves the expected values too; what stays pinned is that both follow
        // it, with alpha 1.0 and 0.3.
        const QColor red = Color::red();
        const double rr = red.redF(), rg = red.greenF(), rb = red.blueF();
        QTest::newRow("accent") << Color::corvelAccent() << 0.0 << 0.549 << 0.847 << 1.0;
        QTest::newRow("base") << Color::corvelBase() << 0.06 << 0.07 << 0.09 << 1.0;
        QTest::newRow("surface") << Color::corvelSurface() << 0.1 << 0.11 << 0.13 << 1.0;
        QTest::newRow("cyanElectric") << Color::cyanElectric() << 0.0 << 0.85 << 1.0 << 1.0;
        QTest::newRow("timecodeBlue") << Color::timecodeBlue() << 0.4 << 0.6 << 1.0 << 1.0;
        QTest::newRow("deepNavy") << Color::deepNavy() << 0.05 << 0.1 << 0.2 << 1.0;
        QTest::newRow("vibrantBlue") << Color::vibrantBlue() << 0.2 << 0.4 << 0.9 << 1.0;
        QTest::newRow("divider") << Color::corvelDivider() << 1.0 << 1.0 << 1.0 << 0.08;
        QTest::newRow("chipFill") << Color::corvelChipFill() << 1.0 << 1.0 << 1.0 << 0.06;
        QTest::newRow("cardFill") << Color::corvelCardFill() << 1.0 << 1.0 << 1.0 << 0.05;
        QTest::newRow("cardFillRaised") << Color::corvelCardFillRaised() << 1.0 << 1.0 << 1.0 << 0.1;
        QTest::newRow("textSecondary") << Color::corvelTextSecondary() << 1.0 << 1.0 << 1.0 << 0.7;
        QTest::newRow("textTertiary") << Color::corvelTextTertiary() << 1.0 << 1.0 << 1.0 << 0.5;
        QTest::newRow("hover") << Color::corvelHover() << 1.0 << 1.0 << 1.0 << 0.05;
        QTest::newRow("hoverSubtle") << Color::corvelHoverSubtle() << 1.0 << 1.0 << 1.0 << 0.03;
        // Selection and the accent variants below repeat the accent's red, green and blue and
        // differ in alpha alone. A new accent therefore means editing these rows together with the
        // "accent" row.
        QTest::newRow("selection") << Color::corvelSelection() << 0.0 << 0.549 << 0.847 << 0.25;
        QTest::newRow("accentBackground") << Color::corvelAccentBackground() << 0.0 << 0.549 << 0.847 << 0.2;
        QTest::newRow("accentStroke") << Color::corvelAccentStroke() << 0.0 << 0.549 << 0.847 << 0.5;
        QTest::newRow("accentStrokeFaint") << Color::corvelAccentStrokeFaint() << 0.0 << 0.549 << 0.847 << 0.3;
        QTest::newRow("recordingGlow") << Color::corvelRecordingGlow() << rr << rg << rb << 0.3;
        QTest::newRow("recording") << Color::corvelRecording() << rr << rg << rb << 1.0;
    }
    void palette()
    {
        QFETCH(QColor, color);
        QFETCH(double, r);
        QFETCH(double, g);
        QFETCH(double, b);
        QFETCH(double, a);
        compareRgb(color, r, g, b, a);
    }

    // Compares addresses, not colours: two calls must return a reference to the same object.
    // Returning by value would no longer compile here, as a temporary has no address to take.
    void coloursAreShared()
    {
        QCOMPARE(&Color::corvelAccent(), &Color::corvelAccent());
        QCOMPARE(&Color::corvelSelection(), &Color::corvelSelection());
    }

    void hex_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QColor>>("expected");
        // Builds an expected colour from one channel value, for instance hex 0D is 13 and 45 is
        // 69. The explicit optional type is needed because the column's type is
        // std::optional<QColor>, not QColor.
        const auto grey = [](int v) { return std::optional<QColor>(QColor(v, v, v)); };
        const std::optional<QColor> none;
        // The rows together describe the order of work: outer white space and hashes anywhere go
        // first, then exactly six characters must remain, then the leading hex digits are read as
        // one number.
        QTest::newRow("0D0D0D") << "#0D0D0D" << grey(13);
        QTest::newRow("121212") << "#121212" << grey(18);
        QTest::newRow("454545") << "#454545" << grey(69);
        QTest::newRow("no hash") << "0d0d0d" << grey(13);
        QTest::newRow("lower equals upper") << "#abcdef" << std::optional<QColor>(QColor(0xab, 0xcd, 0xef));
        QTest::newRow("spaces and newline") << "  #ABCDEF\n" << std::optional<QColor>(QColor(0xab, 0xcd, 0xef));
        QTest::newRow("two leading hashes") << "##102030" << std::optional<QColor>(QColor(0x10, 0x20, 0x30));
        QTest::newRow("hash in the middle") << "10#2030" << std::optional<QColor>(QColor(0x10, 0x20, 0x30));
        // Short forms and forms with alpha are refused, not expanded: after the hash is dropped,
        // three, seven or eight characters are left where six are required.
        QTest::newRow("3 digits") << "#fff" << none;
        QTest::newRow("8 digits") << "#ff0000ff" << none;
        QTest::newRow("7 digits") << "#1234567" << none;
        QTest::newRow("empty") << "" << none;
        QTest::newRow("only hashes") << "###" << none;
        // The prefix counts towards the six characters but adds no digits, so 0x1234 is read as
        // 001234, giving red 0, green 0x12 and blue 0x34.
        QTest::newRow("0x prefix, four digits") << "0x1234" << std::optional<QColor>(QColor(0, 0x12, 0x34));
        QTest::newRow("0X prefix") << "0XFFFF" << std::optional<QColor>(QColor(0, 0xff, 0xff));
        // Reading stops at the first character that is not a hex digit and keeps what came before.
        // "12zzzz" yields the number 0x12, which lands in the blue channel. With no leading digit,
        // as in "z12345", there is no number and no colour.
        QTest::newRow("trailing non-hex") << "12zzzz" << std::optional<QColor>(QColor(0, 0, 0x12));
        QTest::newRow("leading non-hex") << "z12345" << none;
        QTest::newRow("invalid text") << "purple" << none;
        QTest::newRow("space inside") << "12 456" << std::optional<QColor>(QColor(0, 0, 0x12));
        // The accent mark joins its letter: length counts what a reader sees.
        QTest::newRow("six code units, five characters") << QString::fromUtf8("abcde\xcc\x81") << none;
        // The combining mark merges with the 6, so the length test sees six characters and passes.
        // Parsing then stops at the mark, after 123456 has been read.
        QTest::newRow("seven code units, six characters")
            << QString::fromUtf8("123456\xcc\x81") << std::optional<QColor>(QColor(0x12, 0x34, 0x56));
    }
    void hex()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<QColor>, expected);
        const std::optional<QColor> actual = Color::fromHex(text);
        // Comparing presence first ends the test on a mismatch, so actual is not dereferenced
        // while empty in the block below.
        QCOMPARE(actual.has_value(), expected.has_value());
        if (expected) {
            QCOMPARE(actual->rgba(), expected->rgba());
            // rgba() converts to RGB before comparing and would hide a colour stored as HSV or
            // another model, so the storage model is checked separately.
            QCOMPARE(actual->spec(), QColor::Rgb);
        }
    }

    // Style sheets get the colour in one form, which Qt reads back as the same colour (its
    // parser truncates the alpha, which may cost one step of 255).
    void styleSheetColor_data()
    {
        QTest::addColumn<QColor>("color");
        QTest::addColumn<QString>("expected");
        QTest::newRow("opaque") << QColor(0, 140, 216) << "rgba(0,140,216,1.000)";
        QTest::newRow("chip fill") << Color::corvelChipFill() << "rgba(255,255,255,0.060)";
        QTest::newRow("secondary text") << Color::corvelTextSecondary() << "rgba(255,255,255,0.700)";
        // withOpacity multiplies the alpha already present instead of replacing it: 0.08 * 0.3 =
        // 0.024. Three decimals are enough to show the difference.
        QTest::newRow("faint divider") << Color::withOpacity(Color::corvelDivider(), 0.3) << "rgba(255,255,255,0.024)";
        QTest::newRow("transparent") << QColor(Qt::transparent) << "rgba(0,0,0,0.000)";
    }
    void styleSheetColor()
    {
        QFETCH(QColor, color);
        QFETCH(QString, expected);
        QCOMPARE(Color::css(color), expected);
        QLabel label;
        label.setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(Color::css(color)));
        // A style sheet reaches a widget's palette when the widget is polished, which normally
        // waits until it is shown. This label is never shown, so polishing is forced before the
        // palette is read.
        label.ensurePolished();
        QCOMPARE(label.palette().color(QPalette::WindowText).rgb(), color.rgb());
        // The secondary text colour needs the tolerance: 0.7 * 255 = 178.5 rounds to 179 in the
        // colour but is cut to 178 by the parser. rgb() ignores alpha, so the line above stays
        // exact.
        QVERIFY(qAbs(label.palette().color(QPalette::WindowText).alpha() - color.alpha()) <= 1);
    }

    void fontNames_data()
    {
        QTest::addColumn<CorvelFontWeight>("weight");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("qtWeight");
        // The weight column is int, hence the casts from Qt's enum.
        QTest::newRow("regular") << CorvelFontWeight::regular << "AvenirNext-Regular" << int(QFont::Normal);
        QTest::newRow("medium") << CorvelFontWeight::medium << "AvenirNext-Medium" << int(QFont::Medium);
        QTest::newRow("demiBold") << CorvelFontWeight::demiBold << "AvenirNext-DemiBold" << int(QFont::DemiBold);
        QTest::newRow("bold") << CorvelFontWeight::bold << "AvenirNext-Bold" << int(QFont::Bold);
        // Heavy maps to Qt's ExtraBold, not to Black, the next weight up.
        QTest::newRow("heavy") << CorvelFontWeight::heavy << "AvenirNext-Heavy" << int(QFont::ExtraBold);
    }
    void fontNames()
    {
        QFETCH(CorvelFontWeight, weight);
        QFETCH(QString, name);
        QFETCH(int, qtWeight);
        // The kit's font name and the QFont family are separate things. The name is a fixed
        // AvenirNext text per weight, while the QFont built below takes its family from the
        // resolver and carries the weight as a property.
        QCOMPARE(fontName(weight), name);
        const QFont font = corvelFont(15, weight);
        QCOMPARE(font.pixelSize(), 15);
        QCOMPARE(int(font.weight()), qtWeight);
        QCOMPARE(font.family(), CorvelFontResolver::textFamily());
    }

    // A QFont reports what was requested even when no such face exists. This test needs the real
    // fonts, so it ends as skipped, not failed, where they cannot be loaded.
    void installedFacesResolve()
    {
        if (!CorvelFontResolver::loadFonts())
            QSKIP("fonts-manrope or fonts-material-design-icons-iconfont is not installed");
        QCOMPARE(CorvelFontResolver::textFamily(), QStringLiteral("Manrope"));
        QCOMPARE(CorvelFontResolver::systemFamily(), QStringLiteral("Inter"));
        // The face Qt actually matched, not only the one asked for.
        const QFontInfo info(corvelFont(14, CorvelFontWeight::demiBold));
        QCOMPARE(info.family(), QStringLiteral("Manrope"));
        QCOMPARE(info.pixelSize(), 14);
        QCOMPARE(QFontInfo(corvelFont(14, CorvelFontWeight::bold)).weight(), int(QFont::Bold));
        QCOMPARE(QFontInfo(CorvelSymbols::symbolFont(12)).family(), QStringLiteral("Material Icons"));
    }

    void fractionalSizeStaysInPixels()
    {
        // 6.5 has no whole pixel size; one design point must still be one logical pixel.
        const QFont font = corvelFont(6.5, CorvelFontWeight::heavy);
        // QFontInfo reports whole pixels, so 6 and 7 both pass. Had the size been taken as
        // typographic points, a 96 dpi screen would give 6.5 * 96 / 72, about 8.7 pixels, and
        // fail.
        QVERIFY(qAbs(QFontInfo(font).pixelSize() - 6.5) <= 0.5);
    }

    void typography_data()
    {
        QTest::addColumn<CorvelTypography>("preset");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("weight");
        QTest::addColumn<std::optional<QColor>>("foreground");
        // An empty optional means the preset sets no text colour and leaves the label's own in
        // place. Caption and micro are the two rows that carry one.
        const std::optional<QColor> unchanged;
        QTest::newRow("largeTitle") << corvelLargeTitle() << 22 << int(QFont::DemiBold) << unchanged;
        QTest::newRow("title") << corvelTitle() << 20 << int(QFont::DemiBold) << unchanged;
        QTest::newRow("headline") << corvelHeadline() << 18 << int(QFont::DemiBold) << unchanged;
        QTest::newRow("body") << corvelBody() << 17 << int(QFont::Normal) << unchanged;
        QTest::newRow("bodySmall") << corvelBodySmall() << 16 << int(QFont::Normal) << unchanged;
        QTest::newRow("control") << corvelControl() << 14 << int(QFont::Medium) << unchanged;
        QTest::newRow("label") << corvelLabel() << 14 << int(QFont::Medium) << unchanged;
        QTest::newRow("caption") << corvelCaption() << 13 << int(QFont::Normal)
                                 << std::optional<QColor>(Color::corvelTextSecondary());
        QTest::newRow("micro") << corvelMicro() << 12 << int(QFont::Normal)
                               << std::optional<QColor>(Color::corvelTextTertiary());
    }
    void typography()
    {
        QFETCH(CorvelTypography, preset);
        QFETCH(int, size);
        QFETCH(int, weight);
        QFETCH(std::optional<QColor>, foreground);
        QCOMPARE(preset.font.pixelSize(), size);
        QCOMPARE(int(preset.font.weight()), weight);
        QCOMPARE(preset.foreground.has_value(), foreground.has_value());

        QLabel label;
        // Red is planted first so that an untouched colour can be told from one the preset wrote.
        // For body, which has no foreground, red must survive applyTo; for caption it must give
        // way to the secondary text colour.
        corvelSetForeground(label, Qt::red);
        preset.applyTo(label);
        QCOMPARE(label.font().pixelSize(), size);
        const QColor expected = foreground.value_or(QColor(Qt::red));
        QCOMPARE(label.palette().color(QPalette::WindowText), expected);
    }

    void symbolTableMatchesInstalledFont()
    {
        const QString fontFile =
            QStringLiteral("/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf");
        if (!QFile::exists(fontFile))
            QSKIP("fonts-material-design-icons-iconfont is not installed");
        // Loading the file directly avoids font matching and fallback, so a glyph supplied by some
        // other installed font cannot make a missing codepoint look supported.
        const QRawFont raw(fontFile, 16);
        QVERIFY(raw.isValid());
        // The package's own name list, read in place to check our table against it.
        QFile names(QStringLiteral("/usr/share/fonts-material-design-icons-iconfont/scss/_variables.scss"));
        // If the name list cannot be opened, the text stays empty and the comparison of names is
        // left out below. The glyph, duplicate and lookup checks still run.
        const QString list = names.open(QIODevice::ReadOnly) ? QString::fromUtf8(names.readAll()) : QString();
        QSet<QString> seen;
        for (const CorvelSymbols::Entry &entry : CorvelSymbols::table()) {
            const QString symbol = QLatin1String(entry.symbolName);
            // Lookup goes by symbol name, so a name listed twice would make one of its entries
            // unreachable.
            QVERIFY2(!seen.contains(symbol), qPrintable(symbol));
            seen.insert(symbol);
            QVERIFY2(raw.supportsCharacter(uint(entry.codepoint)), qPrintable(symbol));
            QCOMPARE(CorvelSymbols::codepoint(symbol), entry.codepoint);
            if (!list.isEmpty()) {
                // Rebuilds the line as the list writes it, with the codepoint in lower-case hex
                // without prefix: 0xe5cd becomes e5cd. The opening quote and closing comma keep a
                // name or number that is merely part of a longer one from matching.
                const QString line = QStringLiteral("\"%1\": %2,")
                                         .arg(QLatin1String(entry.materialName))
                                         .arg(uint(entry.codepoint), 0, 16);
                QVERIFY2(list.contains(line), qPrintable(line));
            }
        }
        // Zero is the answer for an unknown name, and the text form is then empty, so a caller
        // draws nothing instead of a wrong glyph. symbolsTheViewsName relies on the same zero to
        // detect a missing entry.
        QCOMPARE(CorvelSymbols::codepoint(u"no.such.symbol"), char32_t(0));
        QVERIFY(CorvelSymbols::text(u"no.such.symbol").isEmpty());
    }

    void symbolsTheViewsName()
    {
        // This list is kept by hand. A symbol name added to a view is covered once it is added
        // here as well; the name doubles as the failure message.
        const char *const used[] = {"xmark", "minus", "arrow.up.left.and.arrow.down.right", "note.text",
                                    "waveform.path.ecg", "sidebar.left", "sidebar.leading", "waveform.circle.fill"};
        for (const char *name : used)
            QVERIFY2(CorvelSymbols::codepoint(QString::fromLatin1(name)) != 0, name);
    }

    void presets_data()
    {
        QTest::addColumn<CorvelAppearancePreset>("preset");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<double>("baseDarkness");
        QTest::addColumn<double>("delta");
        QTest::addColumn<QString>("baseHex");
        QTest::addColumn<QString>("sidebarHex"); // "" for none
        QTest::addColumn<QString>("selectionHex");
        QTest::newRow("deepBlack") << CorvelAppearancePreset::deepBlack() << "deepBlack" << "Deep Black" << 0.7
                                   << 0.05 << "#000000" << "" << "";
        QTest::newRow("soft") << CorvelAppearancePreset::soft() << "soft" << "Soft" << 0.4 << 0.05 << "#000000" << ""
                              << "";
        QTest::newRow("claudeColors") << CorvelAppearancePreset::claudeColors() << "claudeColors" << "Claude Colors"
                                      << 0.95 << 0.0 << "#0D0D0D" << "#121212" << "#454545";
    }
    void presets()
    {
        QFETCH(CorvelAppearancePreset, preset);
        QFETCH(QString, id);
        QFETCH(QString, name);
        QFETCH(double, baseDarkness);
        QFETCH(double, delta);
        QFETCH(QString, baseHex);
        QFETCH(QString, sidebarHex);
        QFETCH(QString, selectionHex);
        QCOMPARE(preset.id, id);
        QCOMPARE(preset.name, name);
        QCOMPARE(preset.baseDarkness, baseDarkness);
        QCOMPARE(preset.sidebarDarknessDelta, delta);
        QCOMPARE(preset.baseColorHex, baseHex);
        // An absent sidebar colour and an empty one both become "" here, so the next line checks
        // presence on its own.
        QCOMPARE(preset.sidebarColorHex.value_or(QString()), sidebarHex);
        QCOMPARE(preset.sidebarColorHex.has_value(), !sidebarHex.isEmpty());
        QCOMPARE(preset.selectionColorHex.value_or(QString()), selectionHex);
        // Looks the preset up by its ID and compares it as a whole, which ties the list of
        // built-ins to the separate factory functions.
        QCOMPARE(CorvelAppearancePreset::builtInWithID(id), std::optional(preset));
    }

    void builtInOrderAndDefaults()
    {
        const QList<CorvelAppearancePreset> &list = CorvelAppearancePreset::builtIn();
        QCOMPARE(list.size(), 3);
        QCOMPARE(list.at(0).id, QStringLiteral("deepBlack"));
        QCOMPARE(list.at(1).id, QStringLiteral("soft"));
        QCOMPARE(list.at(2).id, QStringLiteral("claudeColors"));
        QVERIFY(!CorvelAppearancePreset::builtInWithID(QStringLiteral("nope")));
        // The stored appearance defaults are claudeColors'.
        QCOMPARE(CorvelAppearance(), CorvelAppearance::fromPreset(CorvelAppearancePreset::claudeColors()));
        QCOMPARE(QString::fromLatin1(CorvelAppearanceKeys::windowGlassDarkness), QStringLiteral("windowGlassDarkness"));
        // The text of this key differs from the constant's name, so renaming the constant must not
        // alter the string.
        QCOMPARE(QString::fromLatin1(CorvelAppearanceKeys::presetID), QStringLiteral("corvelAppearancePresetID"));
    }

    void presetEquality()
    {
        CorvelAppearancePreset renamed = CorvelAppearancePreset::soft();
        QCOMPARE(renamed, CorvelAppearancePreset::soft());
        // Equality covers the display name as well as the ID, so a renamed copy no longer equals
        // the built-in.
        renamed.name = QStringLiteral("Softer");
        QVERIFY(renamed != CorvelAppearancePreset::soft());
        CorvelAppearancePreset withSidebar = CorvelAppearancePreset::soft();
        // Assigning a null QString still fills the optional, which makes it differ from soft's
        // missing value.
        withSidebar.sidebarColorHex = QString();
        QVERIFY(withSidebar != CorvelAppearancePreset::soft()); // present-but-empty is not absent
    }

    void appearance_data()
    {
        QTest::addColumn<CorvelAppearance>("appearance");
        QTest::addColumn<QColor>("base");
        QTest::addColumn<QColor>("sidebar");
        QTest::addColumn<double>("sidebarOpacity");
        // Without a sidebar colour of its own the card takes the base colour, and the delta is
        // subtracted from the darkness: 0.7 - 0.05 = 0.65, and 0.4 - 0.05 = 0.35 for soft.
        QTest::newRow("deepBlack") << CorvelAppearance::fromPreset(CorvelAppearancePreset::deepBlack())
                                   << QColor(Qt::black) << QColor(Qt::black) << 0.65;
        QTest::newRow("soft") << CorvelAppearance::fromPreset(CorvelAppearancePreset::soft()) << QColor(Qt::black)
                              << QColor(Qt::black) << 0.35;
        QTest::newRow("claudeColors") << CorvelAppearance::fromPreset(CorvelAppearancePreset::claudeColors())
                                      << QColor(13, 13, 13) << QColor(18, 18, 18) << 0.95;
        // Clearing the sidebar text brings the delta into play, and 0.5 - 0.7 = -0.2 must stop at
        // 0. The base stays at the default #0D0D0D, which is 13 per channel.
        CorvelAppearance negative;
        negative.sidebarColorHex.clear();
        negative.glassDarkness = 0.5;
        negative.sidebarDarknessDelta = 0.7;
        QTest::newRow("delta beyond darkness") << negative << QColor(13, 13, 13) << QColor(13, 13, 13) << 0.0;
        // A sidebar text that is present but unreadable still falls back to the base colour, yet
        // the delta is not applied: the result is 0.8, not 0.8 - 0.3 = 0.5. What decides is
        // whether the text is empty, not whether it parses. The unreadable base itself becomes
        // black.
        CorvelAppearance unparsable;
        unparsable.baseColorHex = QStringLiteral("nothex");
        unparsable.sidebarColorHex = QStringLiteral("zz");
        unparsable.glassDarkness = 0.8;
        unparsable.sidebarDarknessDelta = 0.3;
        QTest::newRow("unparsable sidebar: base colour, no delta")
            << unparsable << QColor(Qt::black) << QColor(Qt::black) << 0.8;
    }
    void appearance()
    {
        QFETCH(CorvelAppearance, appearance);
        QFETCH(QColor, base);
        QFETCH(QColor, sidebar);
        QFETCH(double, sidebarOpacity);
        QCOMPARE(appearance.baseColor().rgba(), base.rgba());
        QCOMPARE(appearance.sidebarCardColor().rgba(), sidebar.rgba());
        // qFuzzyCompare works relative to the size of its arguments and is of no use near zero,
        // which one row expects. Adding 1 to both sides gives it a usable scale.
        QVERIFY(qFuzzyCompare(1 + appearance.sidebarCardOpacity(), 1 + sidebarOpacity));
    }

    void deepBlackAfterClaudeClearsSidebar()
    {
        // Default members hold claudeColors' sidebar colour, so fromPreset has to write an empty
        // text when the preset has none. Skipping the absent value would leave #121212 behind and
        // the card would not follow the base colour.
        const CorvelAppearance after = CorvelAppearance::fromPreset(CorvelAppearancePreset::deepBlack());
        QCOMPARE(after.sidebarColorHex, QString());
        QCOMPARE(after.sidebarCardColor().rgba(), after.baseColor().rgba());
    }

    void applicationLookIsDark()
    {
        // Fusion draws every control, under the kit's own scroll bars.
        auto *kitStyle = qobject_cast<QProxyStyle *>(qApp->style());
        QVERIFY(kitStyle);
        QCOMPARE(kitStyle->baseStyle()->name().toLower(), QStringLiteral("fusion"));
        QCOMPARE(qApp->palette().color(QPalette::Window), Color::corvelBase());
        QCOMPARE(qApp->palette().color(QPalette::WindowText), Color::primary());
        QCOMPARE(qApp->palette().color(QPalette::Highlight), Color::corvelAccent());
        // The application font uses the system family, not the text family that corvelFont uses.
        QCOMPARE(qApp->font().family(), CorvelFontResolver::systemFamily());
    }
};

// Q_OBJECT sits in a .cpp file here, so the generated moc source has to be included at the end,
// after the full class definition it refers to.
CORVEL_TEST_WIDGETS_MAIN(TestDesignTokens)
#include "tst_designtokens.moc"
