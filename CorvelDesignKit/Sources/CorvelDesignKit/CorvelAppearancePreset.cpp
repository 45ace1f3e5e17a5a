#include "CorvelAppearancePreset.h"

#include "CorvelDesignSystem.h"

#include <algorithm>

const CorvelAppearancePreset &CorvelAppearancePreset::deepBlack()
{
    static const CorvelAppearancePreset preset{QStringLiteral("deepBlack"),
                                               QStringLiteral("Deep Black"),
                                               0.7,
                                               0.05,
                                               QStringLiteral("#000000"),
                                               std::nullopt,
                                               std::nullopt};
    return preset;
}

const CorvelAppearancePreset &CorvelAppearancePreset::soft()
{
    static const CorvelAppearancePreset preset{QStringLiteral("soft"),    QStringLiteral("Soft"), 0.4,         0.05,
                                               QStringLiteral("#000000"), std::nullopt,           std::nullopt};
    return preset;
}

const CorvelAppearancePreset &CorvelAppearancePreset::claudeColors()
{
    static const CorvelAppearancePreset preset{
        QStringLiteral("claudeColors"), QStringLiteral("Claude Colors"), 0.95, 0.0, QStringLiteral("#0D0D0D"),
        QStringLiteral("#121212"),      QStringLiteral("#454545")};
    return preset;
}

const QList<CorvelAppearancePreset> &CorvelAppearancePreset::builtIn()
{
    static const QList<CorvelAppearancePreset> presets{deepBlack(), soft(), claudeColors()};
    return presets;
}

std::optional<CorvelAppearancePreset> CorvelAppearancePreset::builtInWithID(const QString &id)
{
    for (const CorvelAppearancePreset &preset : builtIn()) {
        if (preset.id == id)
            return preset;
    }
    return std::nullopt;
}

CorvelAppearance CorvelAppearance::fromPreset(const CorvelAppearancePreset &preset)
{
    CorvelAppearance appearance;
    appearance.glassDarkness = preset.baseDarkness;
    appearance.baseColorHex = preset.baseColorHex;
    appearance.sidebarColorHex = preset.sidebarColorHex.value_or(QString());
    appearance.sidebarDarknessDelta = preset.sidebarDarknessDelta;
    return appearance;
}

QColor CorvelAppearance::baseColor() const
{
    return Color::fromHex(baseColorHex).value_or(QColor(Qt::black));
}

QColor CorvelAppearance::sidebarCardColor() const
{
    if (!sidebarColorHex.isEmpty()) {
        if (const std::optional<QColor> color = Color::fromHex(sidebarColorHex))
            return *color;
    }
    return baseColor();
}

double CorvelAppearance::sidebarCardOpacity() const
{
    if (!sidebarColorHex.isEmpty())
        return glassDarkness;
    return std::max(glassDarkness - sidebarDarknessDelta, 0.0);
}
