#pragma once

#include <QObject>
#include <QString>

#include <chrono>

class QLocalServer;

// One running application per user: the first start holds an exclusive lock on a file in
// the application-support folder (beside the store) for its whole run; a later start finds
// it held, asks the holder to come forward through a local socket in $XDG_RUNTIME_DIR and
// exits, so the store and the user defaults are never opened twice. The kernel drops the
// lock with the process, so a crashed run leaves nothing that blocks the next start.
class SingleInstance final : public QObject
{
    Q_OBJECT

public:
    enum class Claim {
        first,      // the lock is ours: go on, open the store, listen()
        handedOver, // another instance holds it and was asked to show itself
        noAnswer,   // another instance holds it and did not take the request in time
    };

    explicit SingleInstance(QObject *parent = nullptr);
    ~SingleInstance() override;

    QString socketPath() const { return m_socketPath; }
    QString lockPath() const { return m_lockPath; }

    // Takes the lock, or hands the activation to its holder. The holder may still be
    // starting and not answer yet, so its socket is tried again until `patience` has passed;
    // should the holder end meanwhile, the lock is taken after all.
    Claim claim(std::chrono::milliseconds patience = std::chrono::seconds(20));
    // Starts answering later starts; only after claim() returned first. False when the
    // socket cannot be made.
    bool listen();

Q_SIGNALS:
    void activationRequested();

private:
    bool tryLock();
    bool askHolderToActivate();

    QString m_socketPath;
    QString m_lockPath;
    int m_lockFd = -1;
    QLocalServer *m_server = nullptr;
};
