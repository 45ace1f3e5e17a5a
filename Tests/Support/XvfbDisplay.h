#pragma once

// A private X server for one test: Xvfb on a free display number, and the few
// requests the test makes of it over xcb (find a window by title, type a key chord into
// it, read its pixels). Input comes two ways: sent to one window as events, or made as
// the server's own devices' (XTEST), which a nested compositor's window takes too.

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QString>
#include <QThread>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>

class XvfbDisplay
{
public:
    ~XvfbDisplay()
    {
        if (m_connection)
            xcb_disconnect(m_connection);
        if (m_server.state() != QProcess::NotRunning) {
            m_server.terminate();
            if (!m_server.waitForFinished(5000))
                m_server.kill();
            m_server.waitForFinished(2000);
        }
    }

    // Starts Xvfb on a display number it picks itself (-displayfd): it skips numbers whose
    // socket is live and reuses those a killed server left behind, where a scan of /tmp's
    // lock files ran out of numbers once enough servers had been killed.
    bool start(const QString &program)
    {
        m_server.setProgram(program);
        m_server.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                               QStringLiteral("0"), QStringLiteral("1400x900x24"), QStringLiteral("-nolisten"),
                               QStringLiteral("tcp")});
        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_server.start();
        if (!m_server.waitForStarted(5000))
            return false;
        m_pid = m_server.processId();
        QByteArray announced;
        QElapsedTimer timer;
        timer.start();
        while (!announced.endsWith('\n') && timer.elapsed() < 20000 && m_server.state() == QProcess::Running) {
            m_server.waitForReadyRead(200);
            announced += m_server.readAllStandardOutput();
        }
        bool ok = false;
        const int number = announced.trimmed().toInt(&ok);
        if (!ok) {
            m_server.kill();
            m_server.waitForFinished(2000);
            return false;
        }
        m_display = QStringLiteral(":%1").arg(number);
        while (timer.elapsed() < 20000 && m_server.state() == QProcess::Running) {
            m_connection = xcb_connect(qPrintable(m_display), nullptr);
            if (!xcb_connection_has_error(m_connection))
                return true;
            xcb_disconnect(m_connection);
            m_connection = nullptr;
            QThread::msleep(100);
        }
        return false;
    }

    // Starts the server and makes it this process's display, over xcb: for a test's main,
    // before the application object exists. Says why when it cannot.
    bool startForThisProcess(const QString &program)
    {
        if (!QFileInfo(program).isExecutable()) {
            qWarning("Xvfb is not installed");
            return false;
        }
        if (!start(program)) {
            qWarning("Xvfb did not start");
            return false;
        }
        qputenv("DISPLAY", display().toLocal8Bit());
        qputenv("QT_QPA_PLATFORM", "xcb");
        qunsetenv("WAYLAND_DISPLAY");
        return true;
    }

    QString display() const { return m_display; }
    qint64 serverPid() const { return m_pid; }

    // The first viewable top-level window titled `title`.
    std::optional<xcb_window_t> findWindow(const QString &title) const
    {
        const xcb_window_t root = screen()->root;
        auto *tree = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, root), nullptr);
        if (!tree)
            return std::nullopt;
        std::optional<xcb_window_t> found;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            auto *attributes = xcb_get_window_attributes_reply(
                m_connection, xcb_get_window_attributes(m_connection, children[i]), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            free(attributes);
            if (viewable && windowTitle(children[i]) == title)
                found = children[i];
        }
        free(tree);
        return found;
    }

    // Gives the window the keyboard and types Ctrl+<key> into it.
    void sendControlChord(xcb_window_t window, char key) const
    {
        xcb_set_input_focus(m_connection, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        sendKey(window, keycodeFor(xcb_keysym_t(key)), XCB_MOD_MASK_CONTROL);
        xcb_flush(m_connection);
    }

    // Types lower-case letters, spaces and line breaks into the window's focus.
    void sendText(xcb_window_t window, const QString &text) const
    {
        for (QChar c : text) {
            const xcb_keysym_t keysym = c == u'\n' ? 0xff0d : xcb_keysym_t(c.unicode());
            sendKey(window, keycodeFor(keysym), 0);
        }
        xcb_flush(m_connection);
    }

    // Types keys by their keysyms (arrows, Return) into the window's focus or open popup.
    void sendKeysyms(xcb_window_t window, std::initializer_list<xcb_keysym_t> keysyms) const
    {
        for (xcb_keysym_t keysym : keysyms)
            sendKey(window, keycodeFor(keysym), 0);
        xcb_flush(m_connection);
    }

    // A left click at a point of the window.
    void sendClick(xcb_window_t window, int x, int y) const
    {
        for (uint8_t type : {uint8_t(XCB_BUTTON_PRESS), uint8_t(XCB_BUTTON_RELEASE)}) {
            xcb_button_press_event_t event{};
            event.response_type = type;
            event.detail = 1;
            event.time = XCB_CURRENT_TIME;
            event.root = screen()->root;
            event.event = window;
            event.child = XCB_NONE;
            event.event_x = int16_t(x);
            event.event_y = int16_t(y);
            event.root_x = int16_t(x);
            event.root_y = int16_t(y);
            event.state = type == XCB_BUTTON_RELEASE ? XCB_BUTTON_MASK_1 : 0;
            event.same_screen = 1;
            xcb_send_event(m_connection, 0, window,
                           type == XCB_BUTTON_PRESS ? XCB_EVENT_MASK_BUTTON_PRESS : XCB_EVENT_MASK_BUTTON_RELEASE,
                           reinterpret_cast<const char *>(&event));
        }
        xcb_flush(m_connection);
    }

    // The server's pointer moved to a point of the screen.
    void movePointerTo(int x, int y) const
    {
        xcb_test_fake_input(m_connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen()->root, int16_t(x),
                            int16_t(y), 0);
        sync();
    }
    // A left click of the server's pointer at a point of the screen; the pointer stays there.
    void pressAt(int x, int y) const
    {
        movePointerTo(x, y);
        for (uint8_t type : {uint8_t(XCB_BUTTON_PRESS), uint8_t(XCB_BUTTON_RELEASE)})
            xcb_test_fake_input(m_connection, type, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }

    // Types on the server's keyboard, into the window with the focus (the one under the
    // pointer, when nothing took it): lower-case letters, spaces and line breaks.
    void typeText(const QString &text) const
    {
        for (QChar c : text)
            typeKeysyms({c == u'\n' ? xcb_keysym_t(0xff0d) : xcb_keysym_t(c.unicode())});
    }
    void typeKeysyms(std::initializer_list<xcb_keysym_t> keysyms) const
    {
        for (xcb_keysym_t keysym : keysyms)
            fakeKey(keycodeFor(keysym), {});
        sync();
    }
    // Ctrl+<key> on the server's keyboard.
    void typeControlChord(char key) const
    {
        fakeKey(keycodeFor(xcb_keysym_t(key)), {keycodeFor(0xffe3 /* Control_L */)});
        sync();
    }

    // The window's pixels as the server holds them.
    QImage grab(xcb_window_t window) const
    {
        auto *geometry = xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr);
        if (!geometry)
            return {};
        const int width = geometry->width, height = geometry->height, depth = geometry->depth;
        free(geometry);
        auto *image = xcb_get_image_reply(
            m_connection, xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, width, height, ~0u),
            nullptr);
        if (!image)
            return {};
        const int length = xcb_get_image_data_length(image);
        QImage result;
        if (length >= width * height * 4)
            result = QImage(xcb_get_image_data(image), width, height, width * 4,
                            depth == 32 ? QImage::Format_ARGB32 : QImage::Format_RGB32)
                         .copy();
        free(image);
        return result;
    }

    // The window shows more than its background: it is drawn and takes keys.
    bool isPainted(xcb_window_t window) const { return isPainted(grab(window)); }
    static bool isPainted(const QImage &shot)
    {
        if (shot.isNull())
            return false;
        const QRgb first = shot.pixel(0, 0);
        for (int y = 0; y < shot.height(); y += 7)
            for (int px = 0; px < shot.width(); px += 7)
                if (shot.pixel(px, y) != first)
                    return true;
        return false;
    }

private:
    xcb_screen_t *screen() const { return xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data; }

    void sendKey(xcb_window_t window, xcb_keycode_t code, uint16_t state) const
    {
        for (uint8_t type : {uint8_t(XCB_KEY_PRESS), uint8_t(XCB_KEY_RELEASE)}) {
            xcb_key_press_event_t event{};
            event.response_type = type;
            event.detail = code;
            event.time = XCB_CURRENT_TIME;
            event.root = screen()->root;
            event.event = window;
            event.child = XCB_NONE;
            event.event_x = event.event_y = 10;
            event.state = state;
            event.same_screen = 1;
            xcb_send_event(m_connection, 0, window,
                           type == XCB_KEY_PRESS ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE,
                           reinterpret_cast<const char *>(&event));
        }
    }

    // Presses the modifiers, taps the key, and lets go in the reverse order.
    void fakeKey(xcb_keycode_t code, std::initializer_list<xcb_keycode_t> modifiers) const
    {
        for (xcb_keycode_t modifier : modifiers)
            xcb_test_fake_input(m_connection, XCB_KEY_PRESS, modifier, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(m_connection, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(m_connection, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        for (auto it = std::rbegin(modifiers); it != std::rend(modifiers); ++it)
            xcb_test_fake_input(m_connection, XCB_KEY_RELEASE, *it, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }

    // Waits until the server has taken everything sent so far.
    void sync() const { free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr)); }

    // WM_NAME, or _NET_WM_NAME for a window that sets only that (weston's output).
    QString windowTitle(xcb_window_t window) const
    {
        const QString title = textProperty(window, XCB_ATOM_WM_NAME);
        if (!title.isEmpty())
            return title;
        auto *atom = xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 1, 12, "_NET_WM_NAME"), nullptr);
        if (!atom)
            return {};
        const xcb_atom_t netName = atom->atom;
        free(atom);
        return netName == XCB_ATOM_NONE ? QString() : textProperty(window, netName);
    }

    QString textProperty(xcb_window_t window, xcb_atom_t property) const
    {
        auto *reply = xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
            nullptr);
        if (!reply)
            return {};
        const QString text = QString::fromUtf8(static_cast<const char *>(xcb_get_property_value(reply)),
                                               xcb_get_property_value_length(reply));
        free(reply);
        return text;
    }

    xcb_keycode_t keycodeFor(xcb_keysym_t keysym) const
    {
        const xcb_setup_t *setup = xcb_get_setup(m_connection);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto *mapping = xcb_get_keyboard_mapping_reply(
            m_connection, xcb_get_keyboard_mapping(m_connection, setup->min_keycode, count), nullptr);
        if (!mapping)
            return 0;
        const xcb_keysym_t *keysyms = xcb_get_keyboard_mapping_keysyms(mapping);
        const int perCode = mapping->keysyms_per_keycode;
        xcb_keycode_t found = 0;
        for (int i = 0; i < count && !found; ++i)
            for (int j = 0; j < perCode && !found; ++j)
                if (keysyms[i * perCode + j] == keysym)
                    found = xcb_keycode_t(setup->min_keycode + i);
        free(mapping);
        return found;
    }

    QProcess m_server;
    qint64 m_pid = 0;
    QString m_display;
    xcb_connection_t *m_connection = nullptr;
};
