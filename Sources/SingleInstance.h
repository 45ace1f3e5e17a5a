#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

// One running application per user session: a second start finds the first through a local
// socket in $XDG_RUNTIME_DIR, asks it to come forward and exits, so the store is never
// opened twice.
class SingleInstance final : public QObject
{
    Q_OBJECT

public:
    explicit SingleInstance(QObject *parent = nullptr);

    QString socketPath() const { return m_path; }
    // True when another instance answered and was asked to show itself.
    bool activateRunningInstance();
    // Starts answering later starts; false when the socket cannot be made.
    bool listen();

Q_SIGNALS:
    void activationRequested();

private:
    QString m_path;
    QLocalServer *m_server = nullptr;
};
