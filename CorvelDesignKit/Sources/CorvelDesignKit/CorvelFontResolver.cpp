#include "CorvelFontResolver.h"

#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>

namespace {

struct Families
{
    QString text;
    QString system;
    QString symbols;
    bool complete = false;
};

// Debian's font packages install here; fontconfig normally finds them too, but registering
// the files keeps the look when the fontconfig cache is stale or the files sit elsewhere.
const char *const kFontFolders[] = {
    "/usr/share/fonts/truetype/manrope",
    "/usr/share/fonts/opentype/inter",
    "/usr/share/fonts/truetype/material-design-icons-iconfont",
};

QString firstAvailable(const QStringList &candidates, const QStringList &available)
{
    for (const QString &candidate : candidates) {
        if (available.contains(candidate, Qt::CaseInsensitive))
            return candidate;
    }
    return {};
}

Families findFamilies()
{
    Families families;
    for (const char *folder : kFontFolders) {
        const QDir dir(QString::fromLatin1(folder));
        const QStringList files = dir.entryList({QStringLiteral("*.ttf"), QStringLiteral("*.otf")}, QDir::Files);
        for (const QString &file : files) {
            // Skip italics and the display cut: the kit never asks for them.
            if (file.contains(QLatin1String("Italic")) || file.startsWith(QLatin1String("InterDisplay")))
                continue;
            QFontDatabase::addApplicationFont(dir.filePath(file));
        }
    }
    const QStringList available = QFontDatabase::families();
    families.text = firstAvailable({QStringLiteral("Manrope"), QStringLiteral("Inter")}, available);
    families.system = firstAvailable({QStringLiteral("Inter"), QStringLiteral("Manrope")}, available);
    families.symbols = firstAvailable({QStringLiteral("Material Icons")}, available);
    families.complete = !families.text.isEmpty() && !families.symbols.isEmpty();
    if (families.text.isEmpty())
        families.text = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    if (families.system.isEmpty())
        families.system = families.text;
    return families;
}

const Families &families()
{
    // Fonts can only be looked up once the application object exists; an earlier call gets
    // the empty answer without spoiling the one kept for the rest of the run.
    static const Families none;
    if (!QGuiApplication::instance())
        return none;
    static const Families found = findFamilies();
    return found;
}

} // namespace

namespace CorvelFontResolver {

bool loadFonts()
{
    return families().complete;
}

QString textFamily()
{
    return families().text;
}

QString systemFamily()
{
    return families().system;
}

QString symbolFamily()
{
    return families().symbols;
}

QFont resolve(const QString &family, qreal pixelSize, QFont::Weight weight)
{
    QFont font(family);
    font.setFamilies({family});
    font.setStyleStrategy(QFont::PreferAntialias);
    font.setHintingPreference(QFont::PreferNoHinting);
    // setPixelSize takes whole pixels; a fractional size (6.5) goes through points at the
    // screen's logical dpi so that one design point stays one logical pixel.
    if (qFuzzyCompare(pixelSize, qreal(qRound(pixelSize)))) {
        font.setPixelSize(qMax(1, qRound(pixelSize)));
    } else {
        const QScreen *screen = QGuiApplication::primaryScreen();
        const qreal dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
        font.setPointSizeF(pixelSize * 72.0 / dpi);
    }
    font.setWeight(weight);
    return font;
}

} // namespace CorvelFontResolver
