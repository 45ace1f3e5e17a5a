#pragma once

#include "UserDefaults.h"

#include <QFileInfo>
#include <QString>
#include <QStringList>

// What a settings file's first reader does with it: loads it, then sets one value. Run in
// the test itself or in a child whose rights differ, and reported as "name=value" lines.
struct DefaultsProbe
{
    QString keptAs;              // where an unreadable file was moved; empty when it was not
    bool existsAfterLoad = false;
    bool setWritten = false;     // the set's result: whether the file was written
    bool valueInMemory = false;  // the set value reads back from the instance

    static QString key() { return QStringLiteral("showMenuBarIcon"); }

    // between runs after the load and before the set (the child lifts its locks there).
    template<typename Between>
    static DefaultsProbe run(const QString &path, Between between)
    {
        DefaultsProbe probe;
        UserDefaults defaults(path);
        probe.keptAs = defaults.unreadableFileKeptAs();
        probe.existsAfterLoad = QFileInfo::exists(path);
        between();
        probe.setWritten = defaults.setBool(key(), true);
        probe.valueInMemory = defaults.boolValue(key()) == std::optional(true);
        return probe;
    }
    static DefaultsProbe run(const QString &path)
    {
        return run(path, [] {});
    }

    QByteArray toText() const
    {
        return "keptAs=" + keptAs.toUtf8() + "\nexistsAfterLoad=" + QByteArray::number(existsAfterLoad)
               + "\nsetWritten=" + QByteArray::number(setWritten) + "\nvalueInMemory="
               + QByteArray::number(valueInMemory) + '\n';
    }
    static std::optional<DefaultsProbe> fromText(const QByteArray &text)
    {
        DefaultsProbe probe;
        int seen = 0;
        for (const QByteArray &line : text.split('\n')) {
            const qsizetype equals = line.indexOf('=');
            if (equals < 0)
                continue;
            const QByteArray name = line.left(equals);
            const QByteArray value = line.mid(equals + 1);
            if (name == "keptAs")
                probe.keptAs = QString::fromUtf8(value);
            else if (name == "existsAfterLoad")
                probe.existsAfterLoad = value == "1";
            else if (name == "setWritten")
                probe.setWritten = value == "1";
            else if (name == "valueInMemory")
                probe.valueInMemory = value == "1";
            else
                continue;
            ++seen;
        }
        if (seen != 4)
            return std::nullopt;
        return probe;
    }
};
