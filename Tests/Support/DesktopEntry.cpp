#include "DesktopEntry.h"

#include <QFile>

namespace DesktopEntry {

std::optional<QMap<QString, QString>> readGroup(const QString &path, const QString &group)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QMap<QString, QString> keys;
    bool found = false;
    bool inGroup = false;
    for (const QByteArray &bytes : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(bytes);
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            inGroup = line.mid(1, line.size() - 2) == group;
            found = found || inGroup;
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (inGroup && equals > 0)
            keys.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    if (!found)
        return std::nullopt;
    return keys;
}

QString stringValue(const QString &raw)
{
    static const QMap<QChar, QChar> escapes{{QLatin1Char('s'), QLatin1Char(' ')},
                                            {QLatin1Char('n'), QLatin1Char('\n')},
                                            {QLatin1Char('t'), QLatin1Char('\t')},
                                            {QLatin1Char('r'), QLatin1Char('\r')},
                                            {QLatin1Char('\\'), QLatin1Char('\\')}};
    QString value;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] == QLatin1Char('\\') && i + 1 < raw.size() && escapes.contains(raw[i + 1]))
            value += escapes.value(raw[++i]);
        else
            value += raw[i];
    }
    return value;
}

std::optional<QStringList> execArguments(const QString &raw)
{
    const QString exec = stringValue(raw);
    static const QString reservedOutside = QStringLiteral("\t\n\"'\\><~|&;$*?#()`");
    static const QString escapableInside = QStringLiteral("\"`$\\");
    QStringList arguments;
    QString current;
    bool inArgument = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        if (c == QLatin1Char(' ')) {
            if (inArgument)
                arguments.append(current);
            current.clear();
            inArgument = false;
        } else if (c == QLatin1Char('"')) {
            if (inArgument)
                return std::nullopt; // a quote must open an argument
            inArgument = true;
            for (++i;; ++i) {
                if (i >= exec.size())
                    return std::nullopt;
                if (exec[i] == QLatin1Char('"'))
                    break;
                if (exec[i] == QLatin1Char('\\')) {
                    if (i + 1 >= exec.size() || !escapableInside.contains(exec[i + 1]))
                        return std::nullopt;
                    ++i;
                } else if (escapableInside.contains(exec[i])) {
                    return std::nullopt; // ` and $ must be escaped inside quotes
                }
                current += exec[i];
            }
            if (i + 1 < exec.size() && exec[i + 1] != QLatin1Char(' '))
                return std::nullopt; // the closing quote ends the argument
        } else if (reservedOutside.contains(c)) {
            return std::nullopt;
        } else {
            inArgument = true;
            current += c;
        }
    }
    if (inArgument)
        arguments.append(current);

    // Field codes last: %% is a literal percent sign, other codes expand to nothing here.
    QStringList expanded;
    for (const QString &argument : std::as_const(arguments)) {
        QString out;
        for (qsizetype i = 0; i < argument.size(); ++i) {
            if (argument[i] != QLatin1Char('%')) {
                out += argument[i];
            } else if (i + 1 < argument.size() && argument[i + 1] == QLatin1Char('%')) {
                out += QLatin1Char('%');
                ++i;
            } else {
                ++i; // a field code such as %f or %U
            }
        }
        if (!out.isEmpty() || argument.isEmpty())
            expanded.append(out);
    }
    return expanded;
}

} // namespace DesktopEntry
