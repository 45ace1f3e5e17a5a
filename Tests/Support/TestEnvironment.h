#pragma once

#include <QString>
#include <QTemporaryDir>

// Points HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR at a
// fresh temporary folder for as long as it lives, so tests never touch the user's files.
// The audio and keyring daemons are reached through PULSE_SERVER and
// DBUS_SESSION_BUS_ADDRESS, which the test script sets and this leaves alone.
class TestEnvironment
{
public:
    TestEnvironment();
    ~TestEnvironment();

    QString root() const { return m_dir.path(); }
    QString dataHome() const { return root() + QStringLiteral("/data"); }
    QString configHome() const { return root() + QStringLiteral("/config"); }
    QString cacheHome() const { return root() + QStringLiteral("/cache"); }
    QString runtimeDir() const { return root() + QStringLiteral("/runtime"); }

private:
    QTemporaryDir m_dir;
    QByteArray m_saved[5];
};

// QTest main functions that set the environment up before the application object exists.
#define CORVEL_TEST_ENV_MAIN(TestObject, AppClass)                                                                    \
    int main(int argc, char *argv[])                                                                                  \
    {                                                                                                                 \
        TestEnvironment corvelTestEnvironment;                                                                        \
        AppClass app(argc, argv);                                                                                     \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                                      \
        TestObject tc;                                                                                                \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                    \
        return QTest::qExec(&tc, argc, argv);                                                                         \
    }

#define CORVEL_TEST_GUILESS_MAIN(TestObject) CORVEL_TEST_ENV_MAIN(TestObject, QCoreApplication)
#define CORVEL_TEST_GUI_MAIN(TestObject) CORVEL_TEST_ENV_MAIN(TestObject, QGuiApplication)
#define CORVEL_TEST_WIDGETS_MAIN(TestObject) CORVEL_TEST_ENV_MAIN(TestObject, QApplication)
