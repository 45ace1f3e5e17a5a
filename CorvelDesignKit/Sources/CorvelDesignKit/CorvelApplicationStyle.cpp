#include "CorvelApplicationStyle.h"

#include "CorvelControlStyle.h"
#include "CorvelDesignSystem.h"
#include "CorvelFontResolver.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

namespace CorvelDesignKit {

QPalette darkPalette()
{
    const QColor window = Color::corvelBase();
    const QColor surface = Color::corvelSurface();
    const QColor text = Color::primary();
    const QColor disabledText = Color::corvelTextTertiary();

    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, surface);
    palette.setColor(QPalette::AlternateBase, window.lighter(115));
    palette.setColor(QPalette::ToolTipBase, QColor::fromRgbF(0.17f, 0.17f, 0.18f));
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, Color::corvelTextTertiary());
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, surface);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Color::red());
    palette.setColor(QPalette::Light, surface.lighter(150));
    palette.setColor(QPalette::Midlight, surface.lighter(125));
    palette.setColor(QPalette::Mid, surface.darker(120));
    palette.setColor(QPalette::Dark, window.darker(150));
    palette.setColor(QPalette::Shadow, Qt::black);
    palette.setColor(QPalette::Highlight, Color::corvelAccent());
    palette.setColor(QPalette::HighlightedText, text);
    palette.setColor(QPalette::Link, Color::corvelAccent());
    palette.setColor(QPalette::LinkVisited, Color::timecodeBlue());
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, disabledText);
    palette.setColor(QPalette::Disabled, QPalette::Highlight, surface.lighter(130));
    return palette;
}

void applyApplicationStyle(QApplication &application)
{
    CorvelFontResolver::loadFonts();
    // Fusion draws every standard control from the palette alone, so the desktop theme
    // cannot bring a light look back in.
    // The kit's thin dark scroll bars replace Fusion's light arrow buttons; its own symbols
    // and check boxes replace the stock icons and the box that vanishes on the glass.
    if (QStyle *style = QStyleFactory::create(QStringLiteral("Fusion")))
        application.setStyle(new CorvelControlStyle(style));
    application.setPalette(darkPalette());
    application.setFont(corvelSystemFont(13));
}

} // namespace CorvelDesignKit
