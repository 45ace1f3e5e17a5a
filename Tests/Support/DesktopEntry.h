#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

// Reads desktop entries the way a launcher or session manager does, so tests can check what
// an entry would start rather than how its text looks.
namespace DesktopEntry {

// The keys of one group ("Desktop Entry" unless named) with their raw values; nullopt when
// the file cannot be read or the group is missing.
std::optional<QMap<QString, QString>> readGroup(const QString &path,
                                                const QString &group = QStringLiteral("Desktop Entry"));

// A string value with its escapes (\s \n \t \r \\) resolved.
QString stringValue(const QString &raw);

// The argument vector an Exec value starts: string escapes first, then the quoting rules
// (blank-separated arguments, double quotes with \" \` \$ \\ inside), then %% as a literal %.
// Other field codes are dropped. nullopt for a value a launcher must reject: an unclosed
// quote, a reserved character outside quotes, a bad escape inside them.
std::optional<QStringList> execArguments(const QString &raw);

} // namespace DesktopEntry
