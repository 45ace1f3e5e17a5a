#pragma once

// A stand-in xdg-open first on PATH for the life of the object: it records each argument
// vector it is started with and exits with the given status (3 is xdg-open's "no method
// available").

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

class StandInOpener
{
public:
    explicit StandInOpener(int exitStatus) : m_oldPath(qgetenv("PATH"))
    {
        QFile script(m_dir.filePath(QStringLiteral("xdg-open")));
        if (!script.open(QIODevice::WriteOnly))
            qFatal("cannot write the stand-in xdg-open");
        script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '%1'\nexit %2\n")
                         .arg(callsPath())
                         .arg(exitStatus)
                         .toUtf8());
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("PATH", QFile::encodeName(m_dir.path()) + ':' + m_oldPath);
    }
    ~StandInOpener() { qputenv("PATH", m_oldPath); }
    StandInOpener(const StandInOpener &) = delete;
    StandInOpener &operator=(const StandInOpener &) = delete;

    // The argument vectors of the calls so far, in order.
    QList<QStringList> calls() const
    {
        QFile file(callsPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
        QList<QStringList> calls;
        while (!lines.isEmpty() && !lines.first().isEmpty()) {
            const int count = lines.takeFirst().toInt();
            calls.append(lines.mid(0, count));
            lines = lines.mid(count);
        }
        return calls;
    }

private:
    QString callsPath() const { return m_dir.filePath(QStringLiteral("calls")); }

    QTemporaryDir m_dir;
    QByteArray m_oldPath;
};
