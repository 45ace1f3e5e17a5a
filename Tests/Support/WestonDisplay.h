#pragma once

// A private Wayland compositor for one test: Debian's weston, listening in the test's own
// XDG_RUNTIME_DIR. Headless for the tests that send no input; on its X11 backend, as one
// window of the test's X server, where the test sends input. That window takes only the
// server's real input (XvfbDisplay's XTEST calls): weston asserts on events sent to it.
//
//     XvfbDisplay x;                        // only for the X11 backend
//     WestonDisplay weston;
//     QVERIFY(weston.startOnX11(runtimeDir, x.display()));
//     weston.applyTo(env);                  // the client's XDG_RUNTIME_DIR, WAYLAND_DISPLAY
//     ... x.findWindow(WestonDisplay::kOutputWindowTitle) ...
//     weston.kill();                        // the compositor dies (SIGKILL)

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSize>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

class WestonDisplay
{
public:
    // The title of the X11 backend's output window (its one output, "screen0").
    static inline const QString kOutputWindowTitle = QStringLiteral("Weston Compositor - screen0");
    // The desktop's colour (0xAARRGGBB) where no window covers it.
    static constexpr quint32 kBackground = 0xff2a4d69;

    ~WestonDisplay() { stop(); }

    // Empty when weston and Qt's Wayland plugin are installed, else what is missing (a skip's reason).
    static QString missing()
    {
        if (program().isEmpty())
            return QStringLiteral("weston is not installed");
        const QString plugin = QLibraryInfo::path(QLibraryInfo::PluginsPath)
                               + QStringLiteral("/platforms/libqwayland-generic.so");
        if (!QFileInfo::exists(plugin))
            return QStringLiteral("Qt's Wayland plugin (qt6-wayland) is not installed");
        return {};
    }
    static QString program() { return QStandardPaths::findExecutable(QStringLiteral("weston")); }

    // An output of `size` in memory; nothing is drawn (weston's renderer for no screen).
    bool startHeadless(const QString &runtimeDir, QSize size = QSize(1100, 650))
    {
        return start(runtimeDir, {QStringLiteral("--backend=headless-backend.so")}, size, {});
    }
    // The output as a window of the X server `xDisplay` (":N"), drawn by the CPU renderer;
    // a window of the output's size opens at its top left, so output and window points agree.
    bool startOnX11(const QString &runtimeDir, const QString &xDisplay, QSize size = QSize(1100, 650))
    {
        return start(runtimeDir, {QStringLiteral("--backend=x11-backend.so"), QStringLiteral("--use-pixman")}, size,
                     xDisplay);
    }

    // The client's environment: the runtime folder and socket, Qt's Wayland platform, no X server.
    void applyTo(QProcessEnvironment &env) const
    {
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDir);
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), m_socket);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        env.remove(QStringLiteral("DISPLAY"));
    }
    // The socket's name in the runtime folder, as WAYLAND_DISPLAY names it.
    QString waylandDisplay() const { return m_socket; }
    QString runtimeDir() const { return m_runtimeDir; }
    qint64 pid() const { return m_pid; }
    bool isRunning() const { return m_weston.state() != QProcess::NotRunning; }
    // What weston wrote, for failure messages.
    QByteArray log()
    {
        m_log += m_weston.readAll();
        return m_log;
    }

    // The compositor dies at once (SIGKILL), as a crashed one or a killed session's.
    void kill()
    {
        if (!isRunning())
            return;
        m_weston.kill();
        m_weston.waitForFinished(5000);
    }
    // Ends weston in order (SIGTERM); its clients lose their connection.
    void stop()
    {
        if (!isRunning())
            return;
        m_weston.terminate();
        if (!m_weston.waitForFinished(5000))
            kill();
    }

private:
    bool start(const QString &runtimeDir, QStringList arguments, QSize size, const QString &xDisplay)
    {
        if (!m_config.isValid())
            return false;
        m_runtimeDir = runtimeDir;
        QDir().mkpath(runtimeDir);
        QFile::setPermissions(runtimeDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // No panel, so a window of the output's size opens at its top left; no animation
        // between a window and its pixels; no lock screen, and no on-screen keyboard.
        QFile config(m_config.filePath(QStringLiteral("weston.ini")));
        if (!config.open(QIODevice::WriteOnly))
            return false;
        config.write("[core]\nidle-time=0\n"
                     "[shell]\npanel-position=none\nlocking=false\nanimation=none\nclose-animation=none\n"
                     "startup-animation=none\nfocus-animation=none\nbackground-color=0x"
                     + QByteArray::number(kBackground, 16)
                     + "\n"
                       "[input-method]\npath=\n");
        config.close();
        arguments << QStringLiteral("--socket=%1").arg(m_socket) << QStringLiteral("--config=%1").arg(config.fileName())
                  << QStringLiteral("--width=%1").arg(size.width()) << QStringLiteral("--height=%1").arg(size.height());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_SOCKET"));
        if (xDisplay.isEmpty())
            env.remove(QStringLiteral("DISPLAY"));
        else
            env.insert(QStringLiteral("DISPLAY"), xDisplay);
        m_weston.setProcessEnvironment(env);
        m_weston.setProcessChannelMode(QProcess::MergedChannels);
        m_weston.start(program(), arguments);
        if (!m_weston.waitForStarted(5000))
            return false;
        m_pid = m_weston.processId();
        // Ready once its socket answers.
        const QString socketPath = QDir(runtimeDir).filePath(m_socket);
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 20000 && isRunning()) {
            if (QFileInfo::exists(socketPath)) {
                QLocalSocket probe;
                probe.connectToServer(socketPath);
                if (probe.waitForConnected(1000)) {
                    probe.disconnectFromServer();
                    return true;
                }
            }
            m_weston.waitForReadyRead(100);
        }
        kill();
        return false;
    }

    QTemporaryDir m_config;
    QProcess m_weston;
    QString m_runtimeDir;
    QString m_socket = QStringLiteral("wayland-test");
    qint64 m_pid = 0;
    QByteArray m_log;
};
