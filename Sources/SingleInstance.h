#pragma once

#include <QObject>
#include <QString>

#include <chrono>

class QLocalServer;

// One running application per user: the first start holds an exclusive lock on a file in
// the application-support folder (beside the store) for its whole run; a later start finds
// it held, asks the holder to come forward through a local socket and exits, so the store
// and the user defaults are never opened twice. The kernel drops the lock with the process,
// so a crashed run leaves nothing that blocks the next start.
//
// The socket lives in a folder only this user can enter (owned by the user, mode 0700):
// $XDG_RUNTIME_DIR where it is one, else a folder of our own in the temporary folder. Only
// then can whoever answers on it be trusted to be this user's run; where no such folder
// can be had there is no socket, and a later start reports that the run does not answer.
//
// A later start passes on the activation token its launcher gave it (XDG_ACTIVATION_TOKEN),
// which a Wayland compositor asks for before it lets the running window come forward.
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

    // Empty where no private folder could be had.
    QString socketPath() const { return m_socketPath; }
    QString lockPath() const { return m_lockPath; }

    // Takes the lock, or hands the activation to its holder. The holder may still be
    // starting and not answer yet, so its socket is tried again until `patience` has passed;
    // should the holder end meanwhile, the lock is taken after all.
    Claim claim(std::chrono::milliseconds patience = std::chrono::seconds(20));
    // Starts answering later starts; only after claim() returned first. False, and said on
    // the error output, when the socket cannot be made.
    bool listen();

    // The request a later start sends: the line "token <token>" when it has one, then the
    // line "activate". A token that is not one (too long, spaces or control characters in
    // it) is left out.
    static QByteArray activationMessage(const QString &activationToken);
    enum class Request { incomplete, activate, invalid };
    // Reads what a later start sent so far; *activationToken is set with activate.
    static Request readActivationMessage(const QByteArray &received, QString *activationToken);

Q_SIGNALS:
    // activationToken is empty when the later start had none.
    void activationRequested(const QString &activationToken);

private:
    bool tryLock();
    bool askHolderToActivate();

    QString m_socketFolder;
    QString m_socketPath;
    QString m_lockPath;
    int m_lockFd = -1;
    QLocalServer *m_server = nullptr;
};
