#pragma once

#include <QColor>
#include <QList>
#include <QString>

#include <optional>

// A named bundle of the window glass's darkness and tint. Presets are constants; the
// settings window copies one into the four stored appearance settings.
struct CorvelAppearancePreset
{
    QString id;
    QString name;
    double baseDarkness = 0;
    double sidebarDarknessDelta = 0;
    QString baseColorHex;
    std::optional<QString> sidebarColorHex;
    std::optional<QString> selectionColorHex; // carried, read by nothing

    // All seven fields.
    friend bool operator==(const CorvelAppearancePreset &, const CorvelAppearancePreset &) = default;

    static const CorvelAppearancePreset &deepBlack();
    static const CorvelAppearancePreset &soft();
    static const CorvelAppearancePreset &claudeColors();
    // deepBlack, soft, claudeColors: the settings picker's order.
    static const QList<CorvelAppearancePreset> &builtIn();
    // The first built-in preset with that id, or none.
    static std::optional<CorvelAppearancePreset> builtInWithID(const QString &id);
};

// The user-defaults keys of the appearance. The first four are written by the settings
// window and read by the main window; the preset id is the settings window's alone.
namespace CorvelAppearanceKeys {
inline constexpr char windowGlassDarkness[] = "windowGlassDarkness";
inline constexpr char baseColorHex[] = "corvelBaseColorHex";
inline constexpr char sidebarColorHex[] = "corvelSidebarColorHex";
inline constexpr char sidebarDarknessDelta[] = "corvelSidebarDarknessDelta";
inline constexpr char presetID[] = "corvelAppearancePresetID";
} // namespace CorvelAppearanceKeys

// The four stored appearance values and the colours the window glass takes from them.
// Defaults are those of claudeColors.
struct CorvelAppearance
{
    double glassDarkness = CorvelAppearancePreset::claudeColors().baseDarkness;
    QString baseColorHex = CorvelAppearancePreset::claudeColors().baseColorHex;
    QString sidebarColorHex = CorvelAppearancePreset::claudeColors().sidebarColorHex.value_or(QString());
    double sidebarDarknessDelta = CorvelAppearancePreset::claudeColors().sidebarDarknessDelta;

    // The values a preset writes: its sidebar colour, or the empty string when it has none.
    static CorvelAppearance fromPreset(const CorvelAppearancePreset &preset);

    // The base hex colour, black when it does not parse (opaque; the tint's opacity is
    // glassDarkness).
    QColor baseColor() const;
    // The sidebar hex colour when non-empty and parsing, else baseColor().
    QColor sidebarCardColor() const;
    // glassDarkness when a sidebar colour is set (parsing or not), else
    // max(glassDarkness - sidebarDarknessDelta, 0).
    double sidebarCardOpacity() const;

    friend bool operator==(const CorvelAppearance &, const CorvelAppearance &) = default;
};
