/*
 * Checks the design kit's widgets by what they report and by the pixels they paint. A typical slot
 * puts a component on a solid backdrop window, shows it, grabs the window into an image and
 * compares single pixels with colours worked out by over(), which mixes a translucent layer into
 * the one below it. Others read size hints, fonts and palettes without showing anything, or send
 * hover and mouse events and count callbacks. Slots ending in _data supply the rows for the slot
 * of the same name. Application style, animations, compositor state and tooltip scheduler are
 * shared by the whole run, so initTestCase() sets the common state and slots that change it set it
 * back.
 */
#include "CorvelDesignKit.h"
#include "KitTestSupport.h"
#include "TestEnvironment.h"

#include <QCheckBox>
#include <QEnterEvent>
#include <QMessageBox>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QWindow>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

// QTest::addColumn() and QFETCH need these types known to the meta-type system. The macro has to
// stand outside any namespace and before the first use of the type in a data slot.
Q_DECLARE_METATYPE(CorvelChipStyle)
Q_DECLARE_METATYPE(CorvelPillBadgeStyle)
Q_DECLARE_METATYPE(CorvelFloatingPanelColumn::Edge)
Q_DECLARE_METATYPE(CorvelDesign::Elevation)

using KitTest::backdrop;
using KitTest::enter;
using KitTest::leave;
using KitTest::over;

namespace {
// A desktop theme that puts its stock icons on dialog buttons, as some do.
class IconThemeStyle : public QProxyStyle
{
public:
    using QProxyStyle::QProxyStyle;
    // Answers one hint itself and leaves the others to the base style, so any icon on a dialog
    // button in the test comes from this answer.
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override
    {
        if (hint == SH_DialogButtonBox_ButtonsHaveIcons)
            return 1;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// The largest difference in grey between any pixel of `area` and `background`.
int strongestContrast(const QImage &image, const QRect &area, QColor background)
{
    // The sign is dropped, so lighter and darker pixels count alike. The result runs from 0, no
    // difference at all, to 255, black against white.
    int strongest = 0;
    // QRect's bottom() and right() are the last row and column inside the rectangle, hence the <=
    // in both loops.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            strongest = qMax(strongest, qAbs(qGray(image.pixel(x, y)) - qGray(background.rgb())));
    return strongest;
}
} // namespace

// The backdrop window is the parent of the widgets made with new and deletes them when its
// unique_ptr goes out of scope. Sample points are written as the widget's position plus an offset,
// so moving a widget means moving its points too.
class TestDesignComponents : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        CorvelDesignKit::applyApplicationStyle(*qApp);
        // Grabs and state checks often follow a change at once, with no wait for a transition.
        CorvelAnimation::setEnabled(false);
        // Fixes the answer, so the results don't depend on the desktop the tests run on.
        // transparentWindow() tries both answers and returns to this one.
        CorvelWindowGlass::setCompositorAvailableForTesting(false);
    }

    // Standard controls under the kit's style

    // Whatever the desktop theme asks for, OK and Cancel carry no stock icons.
    void dialogButtonsCarryNoStockIcons()
    {
        // A guard rather than a last line, because a failing QCOMPARE returns from the slot early
        // and the test theme would stay on for the slots that follow.
        auto restore = qScopeGuard([] { CorvelDesignKit::applyApplicationStyle(*qApp); });
        // The round without the kit comes first and must find icons. Without it, the second round
        // would also pass if the theme never asked for any.
        for (bool kit : {false, true}) {
            QStyle *theme = new IconThemeStyle(QStyleFactory::create(QStringLiteral("Fusion")));
            // QApplication takes over the style it is given and deletes the one before, so each
            // round builds a new theme instead of reusing the first.
            qApp->setStyle(kit ? new CorvelControlStyle(theme) : theme);
            QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Export"), QStringLiteral("Saved."),
                            QMessageBox::Ok | QMessageBox::Cancel);
            // The theme alone gives them icons; the kit's style takes them away.
            QCOMPARE(box.button(QMessageBox::Ok)->icon().isNull(), kit);
            QCOMPARE(box.button(QMessageBox::Cancel)->icon().isNull(), kit);
        }
    }

    // A message box's icon is the kit's symbol in the kit's colour, not the stock picture.
    void messageBoxIconsAreTheKitSymbols_data()
    {
        QTest::addColumn<int>("icon");
        QTest::addColumn<QColor>("color");
        QTest::newRow("warning") << int(QMessageBox::Warning) << Color::orange();
        QTest::newRow("critical") << int(QMessageBox::Critical) << Color::red();
        QTest::newRow("information") << int(QMessageBox::Information) << Color::blue();
        QTest::newRow("question") << int(QMessageBox::Question) << Color::blue();
    }

    void messageBoxIconsAreTheKitSymbols()
    {
        QFETCH(int, icon);
        QFETCH(QColor, color);
        QMessageBox box(QMessageBox::Icon(icon), QStringLiteral("Title"), QStringLiteral("Text"), QMessageBox::Ok);
        const QImage image = box.iconPixmap().toImage().convertToFormat(QImage::Format_ARGB32);
        // Counts the pixels that were really compared; an empty or fully transparent picture would
        // otherwise pass without a single check.
        int solid = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                // Pixels that are not quite opaque belong to the smoothed outline or the empty
                // surroundings and say nothing about the symbol's colour.
                if (pixel.alpha() < 250)
                    continue;
                ++solid;
                QVERIFY2(KitTest::near(pixel, color, 30), qPrintable(pixel.name() + QStringLiteral(" at %1,%2").arg(x).arg(y)));
            }
        QVERIFY(solid > 20);
    }

    // An empty check box stands out from the dark glass behind it; a checked one shows the
    // accent.
    void checkBoxesReadOnTheGlass_data()
    {
        QTest::addColumn<bool>("checked");
        QTest::newRow("unchecked") << false;
        QTest::newRow("checked") << true;
    }

    void checkBoxesReadOnTheGlass()
    {
        QFETCH(bool, checked);
        // The expected backdrop is worked out first and painted as a solid colour, so the contrast
        // is measured against one known value and not against real translucency.
        const QColor glass = over(Qt::black, Color::withOpacity(Color::corvelBase(), 0.95));
        auto window = backdrop(QSize(200, 40), glass);
        auto *box = new QCheckBox(QStringLiteral("Include a screenshot"), window.get());
        box->setChecked(checked);
        box->move(10, 10);
        box->adjustSize();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        const QImage shown = window->grab().toImage();
        // The style is asked where it draws the indicator, so the test does not depend on the
        // indicator's size. The answer is relative to the check box and is moved by its position,
        // because the image shows the whole window.
        QStyleOptionButton option;
        option.initFrom(box);
        const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box)
                                    .translated(box->pos());
        QVERIFY(indicator.width() >= 10);
        // At least one pixel of the indicator, from its outline or its fill, must differ from the
        // glass by 70 of 255 grey levels.
        QVERIFY2(strongestContrast(shown, indicator, glass) >= 70,
                 qPrintable(QString::number(strongestContrast(shown, indicator, glass))));
        // The sample lies two pixels in from the left edge at half height, past the outline and
        // beside the check mark, where only the accent fill should show.
        if (checked)
            QVERIFY(KitTest::near(shown.pixelColor(indicator.left() + 2, indicator.center().y()),
                                  Color::corvelAccent(), 6));
    }

    // The destructive action of an alert is drawn in red; the others keep the text colour.
    void destructiveButtonIsRed()
    {
        auto window = backdrop(QSize(240, 50), Color::corvelBase());
        auto *remove = new QPushButton(QStringLiteral("Delete"), window.get());
        auto *cancel = new QPushButton(QStringLiteral("Cancel"), window.get());
        corvelMarkDestructive(*remove);
        remove->move(10, 10);
        cancel->move(120, 10);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        const QImage shown = window->grab().toImage();
        // Rates each pixel by how far red exceeds the stronger of green and blue, and keeps the
        // highest. White and grey score 0, and (200, 60, 50) scores 140. The maximum is used
        // because letters cover few pixels and an average would drown in the button's background.
        const auto reddest = [&](QWidget *button) {
            int most = -255;
            for (int y = button->y(); y < button->y() + button->height(); ++y)
                for (int x = button->x(); x < button->x() + button->width(); ++x) {
                    const QColor c = shown.pixelColor(x, y);
                    most = qMax(most, c.red() - qMax(c.green(), c.blue()));
                }
            return most;
        };
        // The limits lie far apart, so smoothing of the letters cannot move one button into the
        // other's range.
        QVERIFY(reddest(remove) > 120);
        QVERIFY(reddest(cancel) < 30);
    }

    // Traffic lights

    void trafficLightsLightUpTogether()
    {
        auto window = backdrop({100, 40});
        auto *lights = new CorvelTrafficLights(window.get());
        lights->move(10, 10);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // Three lights of 12 pixels and two gaps of 8 make 52 by 12.
        QCOMPARE(lights->sizeHint(), QSize(12 * 3 + 8 * 2, 12));
        const auto centreOf = [&](QAbstractButton *b) { return lights->mapTo(window.get(), b->geometry().center()); };
        // The point (2, 6) is 4 pixels from the centre of a 12-pixel light: inside its radius of
        // 6, but to the side of the symbol, so it shows the light's plain colour.
        const auto edgeOf = [&](QAbstractButton *b) {
            return lights->mapTo(window.get(), b->geometry().topLeft() + QPoint(2, 6));
        };
        QImage image = window->grab().toImage();
        // The idle colour is mixed with the black backdrop first, since the grab holds the result
        // of painting and not the colour as defined.
        const QColor idle = over(Qt::black, CorvelTrafficLights::idle());
        for (QAbstractButton *b : {lights->closeButton(), lights->minimizeButton(), lights->zoomButton()}) {
            KIT_VERIFY_NEAR(image.pixelColor(centreOf(b)), idle); // identical, and no symbol
            KIT_VERIFY_NEAR(image.pixelColor(edgeOf(b)), idle);
        }
        // The pointer enters the group, not one of its buttons, and yet the three lights must all
        // take their colours.
        enter(lights);
        QVERIFY(lights->isHovering());
        image = window->grab().toImage();
        KIT_VERIFY_NEAR(image.pixelColor(edgeOf(lights->closeButton())), CorvelTrafficLights::red());
        KIT_VERIFY_NEAR(image.pixelColor(edgeOf(lights->minimizeButton())), CorvelTrafficLights::yellow());
        KIT_VERIFY_NEAR(image.pixelColor(edgeOf(lights->zoomButton())), CorvelTrafficLights::green());
        // The symbol darkens the middle of each light.
        QVERIFY(image.pixelColor(centreOf(lights->closeButton())).red() < CorvelTrafficLights::red().red() - 40);
        leave(lights);
        image = window->grab().toImage();
        KIT_VERIFY_NEAR(image.pixelColor(edgeOf(lights->zoomButton())), idle);
    }

    void trafficLightsActOnTheirWindow()
    {
        auto window = backdrop({300, 200});
        auto *lights = new CorvelTrafficLights(window.get());
        lights->move(10, 10);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QTest::mouseClick(lights->zoomButton(), Qt::LeftButton);
        // The window system changes the state in its own time, so these checks poll; the second
        // click may only come once the window is really maximized.
        QTRY_VERIFY(window->isMaximized());
        QTest::mouseClick(lights->zoomButton(), Qt::LeftButton);
        QTRY_VERIFY(!window->isMaximized());
        QTest::mouseClick(lights->minimizeButton(), Qt::LeftButton);
        QTRY_VERIFY(window->isMinimized());
        // Restored first, so that the close button is clicked in a normal window.
        window->showNormal();
        QTest::mouseClick(lights->closeButton(), Qt::LeftButton);
        // Closing only hides this window, because it is not set to delete itself; the unique_ptr
        // still owns it.
        QVERIFY(!window->isVisible());
    }

    void trafficLightsOutsideAWindowDoNothing()
    {
        // With no parent the group is its own window, so a button that acts on window() would
        // close or maximize the group itself.
        CorvelTrafficLights lights;
        lights.show();
        QVERIFY(QTest::qWaitForWindowExposed(&lights));
        QTest::mouseClick(lights.closeButton(), Qt::LeftButton);
        QTest::mouseClick(lights.zoomButton(), Qt::LeftButton);
        QVERIFY(lights.isVisible());
        QVERIFY(!lights.isMaximized());
    }

    // Status components

    void statusDotGlow_data()
    {
        QTest::addColumn<bool>("glow");
        QTest::addColumn<qreal>("glowRadius");
        QTest::newRow("no glow") << false << 4.0;
        QTest::newRow("glow") << true << 4.0;
        // Wider than the dot: the falloff starts inside it.
        QTest::newRow("glow wider than the dot") << true << 12.0;
    }
    void statusDotGlow()
    {
        QFETCH(bool, glow);
        QFETCH(qreal, glowRadius);
        // Qt only warns about a colour stop outside 0 to 1 and paints on. This turns such a
        // warning into a failure, which matters for the row whose glow is wider than the dot.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("QGradient")));
        auto window = backdrop({40, 40});
        auto *dot = new CorvelStatusDot(QColor(255, 0, 0), 8, glow, window.get());
        dot->setGlowRadius(glowRadius);
        // At (16, 16) the dot covers 16 to 23 in both directions. That makes (20, 20) its middle,
        // (14, 20) a point two pixels outside its left edge, and (4, 20) one twelve pixels
        // outside.
        dot->move(16, 16);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // The glow must not count towards the size, or a glowing dot would take more room in a
        // layout than a plain one.
        QCOMPARE(dot->size(), QSize(8, 8));
        const QImage image = window->grab().toImage();
        KIT_VERIFY_NEAR(image.pixelColor(20, 20), QColor(255, 0, 0));
        // Just outside the dot: a red halo with glow, the plain backdrop without.
        const QColor halo = image.pixelColor(14, 20);
        if (glow)
            QVERIFY2(halo.red() > 20 && halo.green() < 10, qPrintable(halo.name()));
        else
            KIT_VERIFY_NEAR(halo, QColor(Qt::black));
        // Beyond the reach the halo has faded.
        if (glowRadius <= 4)
            QVERIFY(image.pixelColor(4, 20).red() < 12);
    }

    void pillBadge_data()
    {
        QTest::addColumn<CorvelPillBadgeStyle>("style");
        QTest::addColumn<QColor>("fill");
        QTest::addColumn<QColor>("foreground");
        const QColor tint(0, 140, 216);
        QTest::newRow("solid") << CorvelPillBadgeStyle::solid << tint << QColor(Qt::white);
        // Over the black backdrop, 18 percent of (0, 140, 216) comes to about (0, 25, 39).
        QTest::newRow("soft") << CorvelPillBadgeStyle::soft << Color::withOpacity(tint, 0.18) << tint;
    }
    void pillBadge()
    {
        QFETCH(CorvelPillBadgeStyle, style);
        QFETCH(QColor, fill);
        QFETCH(QColor, foreground);
        auto window = backdrop({200, 40});
        auto *badge = new CorvelPillBadge(QStringLiteral("live now"), QColor(0, 140, 216), style, window.get());
        badge->move(10, 10);
        badge->resize(badge->sizeHint());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QCOMPARE(badge->text(), QStringLiteral("live now"));
        // text() keeps the string as given; only the displayed form is in capitals, and that form
        // is the one the width is measured from.
        QCOMPARE(badge->displayedText(), QStringLiteral("LIVE NOW"));
        QCOMPARE(badge->fillColor(), fill);
        QCOMPARE(badge->foregroundColor(), foreground);
        const QFontMetricsF metrics(badge->font());
        // The 12 are the padding, 6 pixels on either side. The metrics come from the badge's own
        // font and so include its letter spacing.
        QCOMPARE(badge->sizeHint().width(), qRound(metrics.horizontalAdvance(QStringLiteral("LIVE NOW")) + 12));
        QVERIFY(qAbs(badge->font().letterSpacing() - 0.3) < 0.01); // kept in 1/64 pixel steps
        QCOMPARE(badge->font().weight(), QFont::Bold);
        const QImage image = window->grab().toImage();
        // Inside the capsule, left of the text (in the 6-pixel padding), mid-height.
        KIT_VERIFY_NEAR(image.pixelColor(10 + 4, 10 + badge->height() / 2), over(Qt::black, fill));
    }

    void divider_data()
    {
        // When true, the divider is made without arguments, and the row's opacity and inset are
        // what its defaults should turn out to be. When false, the same two columns are passed in.
        QTest::addColumn<bool>("kitDefault");
        QTest::addColumn<qreal>("opacity");
        QTest::addColumn<qreal>("inset");
        QTest::addColumn<QSizePolicy::Policy>("horizontal");
        QTest::newRow("kit: short of the edges") << true << 1.0 << 12.0 << QSizePolicy::Expanding;
        QTest::newRow("pane rule") << false << 1.0 << 0.0 << QSizePolicy::Preferred;
        QTest::newRow("faint pane rule") << false << 0.3 << 0.0 << QSizePolicy::Preferred;
    }

    void divider()
    {
        QFETCH(bool, kitDefault);
        QFETCH(qreal, opacity);
        QFETCH(qreal, inset);
        QFETCH(QSizePolicy::Policy, horizontal);
        auto window = backdrop({300, 20});
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto *divider = kitDefault ? new CorvelDivider : new CorvelDivider(opacity, inset);
        layout->addWidget(divider);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // With an inset of 12 the line starts at x 12 and is 276 wide; with 0 it spans the full
        // 300.
        QCOMPARE(divider->lineRect(), QRectF(inset, 0, 300 - 2 * inset, 1));
        QCOMPARE(divider->height(), 1);
        QCOMPARE(divider->sizePolicy().horizontalPolicy(), horizontal);
        const QImage image = window->grab().toImage();
        // The layout decides where the one-pixel widget ends up in the 20-pixel window, so its row
        // is read back instead of assumed.
        const int y = divider->y();
        const QColor line = over(Qt::black, Color::withOpacity(Color::corvelDivider(), opacity));
        KIT_VERIFY_NEAR(image.pixelColor(150, y), line);
        KIT_VERIFY_NEAR(image.pixelColor(int(inset), y), line);
        // Looks at the row above, or at the row below when the divider lies at the very top and
        // has none above it.
        KIT_VERIFY_NEAR(image.pixelColor(150, y > 0 ? y - 1 : y + 1), QColor(Qt::black)); // one pixel high
        // The first pixel of the line was checked above; the one before it must still be backdrop,
        // which pins the inset down exactly.
        if (inset > 0)
            KIT_VERIFY_NEAR(image.pixelColor(int(inset) - 1, y), QColor(Qt::black));
    }

    void countBadge_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0 << "0";
        QTest::newRow("negative") << -42 << "-42";
        QTest::newRow("no grouping") << 12345 << "12345";
    }
    void countBadge()
    {
        QFETCH(int, count);
        QFETCH(QString, text);
        CorvelCountBadge badge(count, Color::corvelAccent());
        QCOMPARE(badge.displayedText(), text);
        QCOMPARE(badge.font().weight(), QFont::DemiBold);
        QCOMPARE(badge.font().pixelSize(), 12);
    }

    void countBadgeDigitsKeepTheirWidth()
    {
        // In many fonts a 1 is narrower than an 8. Equal widths show that the badge gives its
        // digits one common width, so a changing count with the same number of digits does not
        // shift its neighbours.
        CorvelCountBadge ones(11111, Qt::white);
        CorvelCountBadge eights(88888, Qt::white);
        QCOMPARE(ones.sizeHint().width(), eights.sizeHint().width());
        const int before = ones.sizeHint().width();
        ones.setCount(40404);
        QCOMPARE(ones.sizeHint().width(), before);
    }

    void sectionHeaderShowsItsTitleVerbatim()
    {
        CorvelSectionHeader header(QStringLiteral("<b>Notes</b>"));
        QCOMPARE(header.textFormat(), Qt::PlainText);
        QCOMPARE(header.title(), QStringLiteral("<b>Notes</b>"));
        QCOMPARE(header.font().pixelSize(), 13);
        QCOMPARE(header.font().weight(), QFont::Medium);
        QCOMPARE(header.palette().color(QPalette::WindowText), Color::corvelTextSecondary());
        // The free function must give an ordinary label the same font as the header widget, so the
        // two ways of making a header cannot drift apart.
        QLabel other;
        corvelSectionHeader(other);
        QCOMPARE(other.font(), header.font());
    }

    // Chips

    void chipColours_data()
    {
        QTest::addColumn<CorvelChipStyle>("style");
        QTest::addColumn<bool>("selected");
        QTest::addColumn<QColor>("fill");
        QTest::addColumn<QColor>("stroke");
        QTest::addColumn<QColor>("foreground");
        // The same tint is written out again in chipColours(), for the chrome and for the chip;
        // the expected colours hold only while the values agree.
        const QColor tint(10, 200, 30);
        const QColor c(200, 40, 40);
        const QColor clear(Qt::transparent);
        const QColor white(Qt::white);
        const auto at = [](QColor color, qreal a) { return Color::withOpacity(color, a); };
        // The first two rows show the pattern: selection brings the tint in as fill, stroke and
        // text, and an unselected standard chip ignores it.
        QTest::newRow("standard selected") << CorvelChipStyle::standard() << true << at(tint, 0.2) << at(tint, 0.5) << tint;
        QTest::newRow("standard") << CorvelChipStyle::standard() << false << Color::corvelChipFill() << clear
                                  << Color::corvelTextSecondary();
        QTest::newRow("plain selected") << CorvelChipStyle::plain() << true << clear << at(tint, 0.5) << tint;
        QTest::newRow("plain") << CorvelChipStyle::plain() << false << clear << Color::corvelAccentStrokeFaint()
                               << Color::corvelTextSecondary();
        // The colored style goes by its own colour and not by the tint, selected or not.
        QTest::newRow("colored selected") << CorvelChipStyle::colored(c) << true << at(c, 0.9) << clear << white;
        QTest::newRow("colored") << CorvelChipStyle::colored(c) << false << Color::corvelChipFill() << at(c, 0.3) << c;
        QTest::newRow("tabBare selected") << CorvelChipStyle::tabBare() << true << clear << clear << white;
        QTest::newRow("tabBare") << CorvelChipStyle::tabBare() << false << clear << clear
                                 << Color::corvelTextSecondary();
    }
    void chipColours()
    {
        QFETCH(CorvelChipStyle, style);
        QFETCH(bool, selected);
        QFETCH(QColor, fill);
        QFETCH(QColor, stroke);
        QFETCH(QColor, foreground);
        const CorvelChipChrome chrome{selected, QColor(10, 200, 30), style, CorvelChipSize::comfortable};
        // Compared through rgba(), which rounds to 8 bits per channel. QColor's own comparison
        // also sees finer differences in the stored alpha, which no pixel would show.
        QCOMPARE(chrome.fill().rgba(), fill.rgba());
        // Any colour with alpha 0 counts as "no stroke" and is reduced to 0. Without this, a
        // transparent white and a transparent black would compare as different although neither
        // paints anything.
        QCOMPARE(chrome.stroke().alpha() == 0 ? 0u : chrome.stroke().rgba(), stroke.alpha() == 0 ? 0u : stroke.rgba());
        QCOMPARE(chrome.foreground().rgba(), foreground.rgba());
        // Disabled: tertiary text whatever the style; fill and stroke unchanged.
        QCOMPARE(chrome.foreground(true), Color::corvelTextTertiary());

        // The widget must pass on the chrome's text colour. The weight of its label also depends
        // on the selection, while the size does not.
        CorvelChip chip(QStringLiteral("Chip"), std::nullopt, selected, QColor(10, 200, 30), style,
                        CorvelChipSize::comfortable);
        QCOMPARE(chip.foreground().rgba(), foreground.rgba());
        QCOMPARE(chip.labelFont().weight(), selected ? QFont::DemiBold : QFont::Medium);
        QCOMPARE(chip.labelFont().pixelSize(), 14);
    }

    void chipStyleEquality()
    {
        QCOMPARE(CorvelChipStyle::colored(Qt::red), CorvelChipStyle::colored(Qt::red));
        // The colour is part of a colored style's identity, so two of them with different colours
        // are different styles.
        QVERIFY(!(CorvelChipStyle::colored(Qt::red) == CorvelChipStyle::colored(Qt::blue)));
        QVERIFY(!(CorvelChipStyle::plain() == CorvelChipStyle::standard()));
    }

    void chipSizesChangeOnlyThePadding()
    {
        const CorvelChip comfortable(QStringLiteral("Chip"), std::nullopt, false, Qt::white,
                                     CorvelChipStyle::standard(), CorvelChipSize::comfortable);
        const CorvelChip compact(QStringLiteral("Chip"), std::nullopt, false, Qt::white, CorvelChipStyle::standard(),
                                 CorvelChipSize::compact);
        QCOMPARE(comfortable.chrome().padding(), QMargins(10, 6, 10, 6));
        QCOMPARE(compact.chrome().padding(), QMargins(8, 4, 8, 4));
        // The paddings add up to 20 by 12 and 16 by 8, which leaves 4 in each direction. Any other
        // difference would mean that the size also changes the font or the contents.
        QCOMPARE(comfortable.sizeHint() - compact.sizeHint(), QSize(4, 4));
        const CorvelChip withIcon(QStringLiteral("Chip"), QStringLiteral("doc.text"), false, Qt::white,
                                  CorvelChipStyle::standard(), CorvelChipSize::compact);
        // An icon widens the chip by 16 pixels in all; both chips are compact, so the padding
        // cancels out.
        QCOMPARE(withIcon.sizeHint().width() - compact.sizeHint().width(), 12 + 4);
    }

    void disabledChipIgnoresPresses()
    {
        auto window = backdrop({200, 60});
        // One counter serves both chips. The disabled one would add 1 and the enabled one adds 10,
        // so a total of 10 means a single press, from the enabled chip.
        int pressed = 0;
        auto *chip = new CorvelChip(QStringLiteral("Off"), std::nullopt, false, Qt::white, CorvelChipStyle::standard(),
                                    CorvelChipSize::compact, true, nullptr, [&pressed] { ++pressed; }, window.get());
        auto *enabled = new CorvelChip(QStringLiteral("On"), std::nullopt, false, Qt::white,
                                       CorvelChipStyle::standard(), CorvelChipSize::compact, false, nullptr,
                                       [&pressed] { pressed += 10; }, window.get());
        chip->move(10, 10);
        chip->resize(chip->sizeHint());
        enabled->move(100, 10);
        enabled->resize(enabled->sizeHint());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QTest::mouseClick(chip, Qt::LeftButton);
        QCOMPARE(pressed, 0);
        QCOMPARE(chip->foreground(), Color::corvelTextTertiary());
        QTest::mouseClick(enabled, Qt::LeftButton);
        QCOMPARE(pressed, 10);
    }

    void chipPaintsItsFill()
    {
        auto window = backdrop({200, 60});
        const QColor c(200, 40, 40);
        auto *chip = new CorvelChip(QStringLiteral("Red"), std::nullopt, true, Qt::white,
                                    CorvelChipStyle::colored(c), CorvelChipSize::comfortable, false, nullptr, {},
                                    window.get());
        chip->move(10, 10);
        chip->resize(chip->sizeHint());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        const QImage image = window->grab().toImage();
        // Four pixels in lies within the 10-pixel left padding, where no text is drawn. Over
        // black, 90 percent of (200, 40, 40) is (180, 36, 36).
        KIT_VERIFY_NEAR(image.pixelColor(10 + 4, 10 + chip->height() / 2), over(Qt::black, Color::withOpacity(c, 0.9)));
    }

    void chipChromeWrapsAnyWidget()
    {
        QWidget parent;
        auto *layout = new QVBoxLayout(&parent);
        auto *label = new QLabel(QStringLiteral("Custom"));
        layout->addWidget(label);
        QWidget *frame = corvelChipChrome(label, true, QColor(10, 200, 30), CorvelChipStyle::standard(),
                                          CorvelChipSize::compact);
        // The frame takes over the label's place: the label moves into the frame, and the frame
        // stands at the label's old index in the layout. Callers can therefore wrap a widget that
        // is already laid out.
        QCOMPARE(label->parentWidget(), frame);
        QCOMPARE(layout->indexOf(frame), 0);
        QCOMPARE(frame->layout()->contentsMargins(), QMargins(8, 4, 8, 4));
        QCOMPARE(label->palette().color(QPalette::WindowText), QColor(10, 200, 30));
    }

    // Floating panels

    void panelHeaderOrder()
    {
        int expanded = 0;
        int closed = 0;
        auto window = backdrop({600, 400});
        // The first panel gets both callbacks and the second none. An empty function leaves its
        // button out altogether instead of showing one that does nothing.
        auto *both = new CorvelFloatingPanel(
            QStringLiteral("Status"), QStringLiteral("waveform.path.ecg"), [&] { ++expanded; }, [&] { ++closed; },
            new QLabel(QStringLiteral("content")), window.get());
        auto *bare = new CorvelFloatingPanel(QStringLiteral("Notes"), std::nullopt, {}, {},
                                             new QLabel(QStringLiteral("content")), window.get());
        both->setGeometry(10, 10, 280, 200);
        bare->setGeometry(300, 10, 280, 200);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QVERIFY(both->expandButton() && both->closeButton());
        QVERIFY(!bare->expandButton() && !bare->closeButton());
        // Expand before Close, both at the trailing end.
        QVERIFY(both->expandButton()->x() < both->closeButton()->x());
        // QRect's right() is the last column inside, x plus width minus 1, so a 12-pixel margin in
        // a header 280 wide puts it at 267.
        QCOMPARE(both->closeButton()->geometry().right(), both->header()->width() - 12 - 1);
        // Paddings kept without actions, so titles line up.
        const auto titleOf = [](CorvelFloatingPanel *panel) {
            return panel->header()->findChild<CorvelSectionHeader *>();
        };
        QCOMPARE(titleOf(bare)->x(), 12);
        // A header without buttons must be as tall as one with them, or titles of neighbouring
        // panels would sit at different heights.
        QCOMPARE(titleOf(bare)->geometry().center().y(), titleOf(both)->geometry().center().y());
        QCOMPARE(bare->content()->x(), 12);
        QTest::mouseClick(both->expandButton(), Qt::LeftButton);
        QTest::mouseClick(both->closeButton(), Qt::LeftButton);
        QCOMPARE(expanded, 1);
        QCOMPARE(closed, 1);
        // The panel only reports: it is still there.
        QVERIFY(both->isVisible());
    }

    void panelCloseTooltip()
    {
        // Stands in for the timer: the scheduler set below stores the delayed actions here, and
        // the test runs them when it wants the delay to be over.
        std::vector<std::function<void()>> waits;
        CorvelTooltipModifier::setSchedulerForTesting(
            [&](int ms, QObject *, std::function<void()> action) {
                // Inside the lambda, a failed comparison returns from the lambda only. The action
                // is then not stored, and the tooltip never shows.
                QCOMPARE(ms, 350);
                waits.push_back(std::move(action));
            });
        int closed = 0;
        auto window = backdrop({400, 300});
        auto *panel = new CorvelFloatingPanel(QStringLiteral("Status"), std::nullopt, {}, [&] { ++closed; },
                                              new QLabel(QStringLiteral("content")), window.get());
        panel->setGeometry(10, 10, 300, 200);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QAbstractButton *close = panel->closeButton();
        CorvelTooltipModifier *tip = CorvelTooltipModifier::of(close);
        QVERIFY(tip);
        QCOMPARE(tip->text(), QStringLiteral("Close"));
        QCOMPARE(tip->edge(), Qt::BottomEdge);
        enter(close);
        // Runs what hovering has scheduled, as if the 350 milliseconds had passed.
        for (auto &wait : waits)
            wait();
        QVERIFY(tip->isShown());
        // One click has two effects to check: the tooltip goes away, and the panel's close
        // callback still runs.
        QTest::mouseClick(close, Qt::LeftButton);
        QVERIFY(!tip->isShown());
        QCOMPARE(closed, 1);
        // The scheduler is shared by all tooltips and refers to the local list, so it is replaced
        // before that list goes out of scope.
        CorvelTooltipModifier::setSchedulerForTesting({});
    }

    void columnSides_data()
    {
        QTest::addColumn<CorvelFloatingPanelColumn::Edge>("edge");
        QTest::addColumn<int>("panelLeft");
        QTest::newRow("trailing") << CorvelFloatingPanelColumn::Edge::trailing << 0;
        QTest::newRow("leading") << CorvelFloatingPanelColumn::Edge::leading << 8;
    }
    void columnSides()
    {
        QFETCH(CorvelFloatingPanelColumn::Edge, edge);
        QFETCH(int, panelLeft);
        auto window = backdrop({600, 400});
        auto *row = new QHBoxLayout(window.get());
        row->setContentsMargins(0, 0, 0, 0);
        auto *column = new CorvelFloatingPanelColumn(320, edge);
        auto *first = new CorvelGlassSection(QStringLiteral("Notes"), QStringLiteral("note.text"),
                                             new QLabel(QStringLiteral("a")));
        auto *second = new CorvelGlassSection(QStringLiteral("Status"), std::nullopt, new QLabel(QStringLiteral("b")));
        column->addPanel(first);
        column->addPanel(second);
        // The stretching filler takes the other 272 of the 600 pixels, so the column gets just the
        // width it asks for.
        row->addWidget(new QWidget, 1);
        row->addWidget(column);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // The 320-pixel panels plus a gap of 8 on one side. The gap lies at the outer edge: right
        // of the panels when trailing, so they start at x 0, and left of them when leading, so
        // they start at 8.
        QCOMPARE(column->width(), 328);
        const QRect a = first->geometry();
        const QRect b = second->geometry();
        QCOMPARE(a.x(), panelLeft);
        QCOMPARE(a.width(), 320);
        QCOMPARE(a.y(), 8);
        QCOMPARE(b.y() - (a.y() + a.height()), 8);
        // The two panels share the full height: of 400 pixels, 8 go above, 8 between and 8 below,
        // which leaves 376 for both together.
        QCOMPARE(b.y() + b.height(), 400 - 8);

        // Visibility is read right after each call, without a wait; initTestCase() has turned
        // animations off.
        column->setPresented(false, true);
        QVERIFY(!column->isVisible());
        column->setPresented(true, true);
        QVERIFY(column->isVisible());
        QCOMPARE(column->width(), 328);
    }

    void panelToggleShowsItsState()
    {
        int toggled = 0;
        CorvelPanelToggleButton button(QStringLiteral("waveform.path.ecg"), false, QStringLiteral("Status"),
                                       [&] { ++toggled; });
        QCOMPARE(button.color(), Color::corvelTextSecondary());
        QCOMPARE(button.pixelSize(), 13.0);
        button.setActive(true);
        QCOMPARE(button.color(), Color::corvelAccent());
        QCOMPARE(CorvelTooltipModifier::of(&button)->text(), QStringLiteral("Status"));
        // click() works on a button that was never shown. The count of 1 also proves that
        // setActive() did not run the callback, so setting the state from outside cannot loop
        // back.
        button.click();
        QCOMPARE(toggled, 1);
    }

    // Glass, elevation, buttons, window

    void glassLayers_data()
    {
        QTest::addColumn<qreal>("opacity");
        QTest::newRow("clear tint") << 0.0;
        QTest::newRow("half") << 0.5;
        QTest::newRow("solid tint") << 1.0;
    }
    void glassLayers()
    {
        QFETCH(qreal, opacity);
        // On a light grey, both the darkening tint and the untouched surroundings can be told
        // apart; on black, a black tint would not show.
        auto window = backdrop({200, 100}, QColor(200, 200, 200));
        auto *glass = new CorvelGlassBackground(14, opacity, window.get());
        glass->setGeometry(20, 20, 160, 60);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        const QImage image = window->grab().toImage();
        // The layers are mixed in the order they lie: material over the backdrop, then black at
        // the given opacity. At 0 only the material remains, at 0.5 its channels are halved, and
        // at 1 the inside is black whatever lies below.
        const QColor material = over(QColor(200, 200, 200), CorvelGlassBackground::ultraThinMaterial());
        const QColor inside = over(material, Color::withOpacity(Qt::black, opacity));
        KIT_VERIFY_NEAR(image.pixelColor(100, 50), inside);
        // The hairline lies inside the shape: its pixel row is the glass's first row.
        KIT_VERIFY_NEAR(image.pixelColor(100, 20), over(inside, Color::withOpacity(Qt::white, 0.08)));
        // One row above the glass the backdrop is unchanged, so the hairline does not spill
        // outside.
        KIT_VERIFY_NEAR(image.pixelColor(100, 19), QColor(200, 200, 200));
        // Outside the rounded corner nothing is drawn.
        KIT_VERIFY_NEAR(image.pixelColor(20, 20), QColor(200, 200, 200));
    }

    void compactAndEdgeToEdgeGlass()
    {
        auto window = backdrop({200, 100}, QColor(200, 200, 200));
        // Full opacity makes the surface black, so the 10 percent white hairline stands alone and
        // comes out at about 26 in each channel.
        auto *compact = new CorvelGlassBackgroundCompact(10, 1.0, window.get());
        compact->setGeometry(0, 0, 100, 100);
        auto *edge = new CorvelGlassBackgroundEdgeToEdge(1.0, window.get());
        edge->setGeometry(100, 0, 100, 100);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        const QImage image = window->grab().toImage();
        KIT_VERIFY_NEAR(image.pixelColor(50, 0), over(Qt::black, Color::withOpacity(Qt::white, 0.1)));
        KIT_VERIFY_NEAR(image.pixelColor(100, 0), QColor(Qt::black)); // no corner, no hairline
        KIT_VERIFY_NEAR(image.pixelColor(199, 99), QColor(Qt::black));
    }

    void elevation_data()
    {
        QTest::addColumn<CorvelDesign::Elevation>("level");
        QTest::addColumn<qreal>("opacity");
        QTest::addColumn<qreal>("radius");
        QTest::addColumn<qreal>("y");
        QTest::newRow("card") << CorvelDesign::Elevation::card << 0.2 << 4.0 << 1.0;
        QTest::newRow("panel") << CorvelDesign::Elevation::panel << 0.3 << 10.0 << 3.0;
        QTest::newRow("floating") << CorvelDesign::Elevation::floating << 0.4 << 20.0 << 8.0;
    }
    void elevation()
    {
        QFETCH(CorvelDesign::Elevation, level);
        QFETCH(qreal, opacity);
        QFETCH(qreal, radius);
        QFETCH(qreal, y);
        const CorvelShadow shadow = corvelShadow(level);
        QCOMPARE(shadow.opacity, opacity);
        QCOMPARE(shadow.radius, radius);
        QCOMPARE(shadow.x, 0.0);
        QCOMPARE(shadow.y, y);
        QWidget widget;
        corvelElevation(widget, level);
        auto *effect = qobject_cast<QGraphicsDropShadowEffect *>(widget.graphicsEffect());
        QVERIFY(effect);
        QCOMPARE(effect->offset(), QPointF(0, y));
        // The effect holds its strength as the alpha of its colour: 0.2 becomes 51 and 0.4 becomes
        // 102.
        QCOMPARE(effect->color().alpha(), qRound(opacity * 255));
    }

    void textButtonStates()
    {
        auto window = backdrop({200, 60});
        auto *button = new CorvelButton(QStringLiteral("Summarize"), true, window.get());
        button->move(10, 10);
        button->resize(button->sizeHint());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        const QFontMetricsF metrics(button->font());
        QCOMPARE(button->font().pixelSize(), 14);
        QCOMPARE(button->font().weight(), QFont::Medium);
        // The text plus 12 pixels of padding on either side.
        QCOMPARE(button->sizeHint().width(), qRound(metrics.horizontalAdvance(QStringLiteral("Summarize")) + 24));
        // One point in the left padding, clear of the text, and one in the top row at half width,
        // away from the rounded corners.
        const QPoint inside(10 + 4, 10 + button->height() / 2);
        const QPoint hairline(10 + button->width() / 2, 10);
        QImage image = window->grab().toImage();
        const QColor active = over(Qt::black, Color::corvelAccentBackground());
        KIT_VERIFY_NEAR(image.pixelColor(inside), active);
        KIT_VERIFY_NEAR(image.pixelColor(hairline), over(active, Color::withOpacity(Qt::white, 0.08)));
        // setDown() gives the pressed look without a mouse event, so it lasts while the window is
        // grabbed and no click follows.
        button->setDown(true);
        image = window->grab().toImage();
        // Pressed: brighter hairline, and the whole button at 0.8.
        const QColor pressedFill = over(Qt::black, Color::withOpacity(Color::corvelAccentBackground(), 0.8));
        KIT_VERIFY_NEAR(image.pixelColor(inside), pressedFill);
        // The 0.8 applies to each layer as it is drawn, so the line is mixed over the fill that is
        // already faded.
        const QColor pressedLine =
            over(pressedFill, Color::withOpacity(Color::withOpacity(Qt::white, 0.15), 0.8));
        KIT_VERIFY_NEAR(image.pixelColor(hairline), pressedLine);
    }

    void iconButtonIsAFixedCircle()
    {
        CorvelIconButton standard(QStringLiteral("gearshape.fill"));
        QCOMPARE(standard.size(), QSize(32, 32));
        CorvelIconButton big(QStringLiteral("gearshape.fill"), 44);
        QCOMPARE(big.size(), QSize(44, 44));
    }

    void transparentWindow_data()
    {
        QTest::addColumn<bool>("compositor");
        QTest::newRow("compositor") << true;
        QTest::newRow("no compositor") << false;
    }
    void transparentWindow()
    {
        QFETCH(bool, compositor);
        CorvelWindowGlass::setCompositorAvailableForTesting(compositor);
        QWidget window;
        auto *child = new QWidget(&window);
        // Called on a child on purpose: the flags and the minimum size have to land on the window
        // that contains it.
        corvelTransparentWindow(*child, QSize(800, 550));
        QVERIFY(window.windowFlags() & Qt::FramelessWindowHint);
        QCOMPARE(window.testAttribute(Qt::WA_TranslucentBackground), compositor);
        QCOMPARE(window.minimumSize(), QSize(800, 550));
        // Applied once: a second call changes nothing, a later minimum size stays.
        window.setMinimumSize(300, 200);
        corvelTransparentWindow(window, QSize(900, 600));
        QCOMPARE(window.minimumSize(), QSize(300, 200));
        QWidget other;
        // Without a size argument, the minimum size stays at Qt's default of zero.
        corvelTransparentWindow(other);
        QCOMPARE(other.minimumSize(), QSize(0, 0));
        // Back to the value from initTestCase(), which the remaining slots count on.
        CorvelWindowGlass::setCompositorAvailableForTesting(false);
    }

    void frameResizesFromItsEdgesAndZoomsOnDoubleClick()
    {
        QWidget window;
        window.resize(400, 300);
        auto *child = new QPushButton(QStringLiteral("child"), &window);
        child->setGeometry(0, 100, 100, 40); // reaches the left edge band
        corvelTransparentWindow(window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The native window exists only once the widget has been shown, so this cannot move
        // further up.
        QWindow *handle = window.windowHandle();
        // The move goes to the native window and not to a widget, so Qt picks the receiver by
        // position as with a real pointer. Over the child, that shows whether the frame still
        // notices its edge.
        const auto cursorAt = [&](QPoint pos) {
            QTest::mouseMove(handle, pos);
            return window.cursor().shape();
        };
        QCOMPARE(cursorAt({200, 150}), Qt::ArrowCursor);
        QCOMPARE(cursorAt({2, 120}), Qt::SizeHorCursor); // over the child, still the window's edge
        // In a window of 400 by 300 this is 3 pixels from the right edge. The next points are 2
        // from the bottom, then in the top left and top right corners, whose cursors follow
        // opposite diagonals.
        QCOMPARE(cursorAt({397, 150}), Qt::SizeHorCursor);
        QCOMPARE(cursorAt({200, 298}), Qt::SizeVerCursor);
        QCOMPARE(cursorAt({1, 1}), Qt::SizeFDiagCursor);
        QCOMPARE(cursorAt({398, 1}), Qt::SizeBDiagCursor);
        // Back in the middle: the cursor must also be reset after an edge, not just set there.
        QCOMPARE(cursorAt({200, 150}), Qt::ArrowCursor);
        // The child keeps its clicks away from the edge band.
        QSignalSpy clicks(child, &QPushButton::clicked);
        // The point (50, 20) of the child is (50, 120) in the window, well inside the left edge.
        QTest::mouseClick(child, Qt::LeftButton, {}, QPoint(50, 20));
        QCOMPARE(clicks.size(), 1);
        // A double-click on the window's own background zooms, and again restores.
        QTest::mouseDClick(&window, Qt::LeftButton, {}, QPoint(200, 150));
        QTRY_VERIFY(window.isMaximized());
        QTest::mouseDClick(&window, Qt::LeftButton, {}, QPoint(200, 150));
        QTRY_VERIFY(!window.isMaximized());
    }

    void hudTintMultipliesOpacities()
    {
        auto window = backdrop({100, 100});
        // The tint brings an alpha of 128 of its own. Half of that is 64, so about a quarter of
        // red lies over the material; using 0.5 alone would give twice as much.
        auto *hud = new CorvelHudBackground(QColor(255, 0, 0, 128), 0.5, window.get());
        hud->setGeometry(0, 0, 100, 100);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        const QImage image = window->grab().toImage();
        const QColor material = CorvelVisualEffectView::materialColor(
            CorvelVisualEffectView::Material::hudWindow, CorvelVisualEffectView::BlendingMode::behindWindow, false);
        KIT_VERIFY_NEAR(image.pixelColor(50, 50), over(material, QColor(255, 0, 0, qRound(128 * 0.5))));
    }

    // Menus: the current item carries a trailing check mark; the rest of its row is drawn
    // as any other row (no sunken frame around its icon).
    void menuMarksTheCurrentItemAfterItsText()
    {
        QMenu menu;
        CorvelMenuStyle::apply(menu);
        QList<QAction *> items;
        for (const char *name : {"mic.fill", "speaker.wave.2.fill", "sparkles"}) {
            QAction *item = menu.addAction(CorvelSymbols::icon(QString::fromLatin1(name), 14, Qt::white),
                                           QString::fromLatin1(name));
            // The items are checkable before the first grab, so the two images differ only in
            // which item is checked.
            item->setCheckable(true);
            items.append(item);
        }
        // popup() returns at once, where exec() would block until the menu closes.
        menu.popup(QPoint(0, 0));
        QVERIFY(QTest::qWaitForWindowExposed(&menu));
        const QImage plain = menu.grab().toImage();
        items[1]->setChecked(true);
        const QImage marked = menu.grab().toImage();
        // Checking an item must not resize the menu; the pixel-by-pixel comparison below needs
        // equal images as well.
        QCOMPARE(marked.size(), plain.size());
        // Row rectangles are in widget coordinates and the grabs in device pixels, so coordinates
        // are multiplied by this factor.
        const int dpr = qRound(marked.devicePixelRatio());
        const auto differs = [&](const QRect &area) {
            int count = 0;
            for (int y = area.top() * dpr; y <= area.bottom() * dpr; ++y)
                for (int x = area.left() * dpr; x <= area.right() * dpr; ++x)
                    count += plain.pixel(x, y) != marked.pixel(x, y);
            return count;
        };
        for (int i = 0; i < items.size(); ++i) {
            const QRect row = menu.actionGeometry(items[i]);
            // Splits each row in two: everything up to the check column, which must stay the same
            // in every row, and the last kCheckColumn pixels, where only the checked row may
            // change.
            const QRect lead = row.adjusted(0, 0, -CorvelMenuStyle::kCheckColumn, 0);
            const QRect trail = row.adjusted(row.width() - CorvelMenuStyle::kCheckColumn, 0, 0, 0);
            QVERIFY2(differs(lead) == 0, qPrintable(QStringLiteral("row %1").arg(i)));
            // Item 1 is the one checked between the grabs.
            if (i == 1)
                QVERIFY(differs(trail) > 10);
            else
                QCOMPARE(differs(trail), 0);
        }
        // The mark follows the row's text, on the trailing side of the widest text.
        QVERIFY(menu.width() >= menu.fontMetrics().horizontalAdvance(QStringLiteral("speaker.wave.2.fill"))
                                    + CorvelMenuStyle::kCheckColumn);
        menu.hide();
    }
};

// The class with Q_OBJECT lives in a .cpp file, so its moc output is included here at the end,
// after the definition it needs.
CORVEL_TEST_WIDGETS_MAIN(TestDesignComponents)
#include "tst_designcomponents.moc"
