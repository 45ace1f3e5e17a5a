#include "DesktopEntry.h"
#include "LoginItem.h"
#include "TestEnvironment.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <QtTest>

#include <csignal>

namespace {
constexpr int kTimeoutMs = 30000;
constexpr int kStartTimeoutMs = 90000; // the whole application starting on a busy machine
const QString kAppId = QStringLiteral("com.studiocorvel.CorvelMeeting");

struct Run
{
    bool finished = false;
    int exitCode = -1;
    QString output;
};

Run runTool(const QString &program, const QStringList &arguments, const QProcessEnvironment &env = {})
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!env.isEmpty())
        process.setProcessEnvironment(env);
    process.start(program, arguments);
    Run run;
    run.finished = process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit;
    run.exitCode = process.exitCode();
    run.output = QString::fromLocal8Bit(process.readAll());
    return run;
}
} // namespace

class TestInstall : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_prefix;

    QString installed(const QString &relative) const { return m_prefix + QLatin1Char('/') + relative; }
    QString program() const { return installed(QStringLiteral("bin/corvelmeeting")); }
    QString desktopEntry() const { return installed(QStringLiteral("share/applications/%1.desktop").arg(kAppId)); }
    QString metainfo() const { return installed(QStringLiteral("share/metainfo/%1.metainfo.xml").arg(kAppId)); }
    QString icon() const { return installed(QStringLiteral("share/icons/hicolor/scalable/apps/%1.svg").arg(kAppId)); }

private Q_SLOTS:
    void initTestCase()
    {
        // Blanks and a quote in the prefix: every path the install writes must survive them.
        m_prefix = m_dir.filePath(QStringLiteral("Corvel \"Meeting\" prefix"));
        const Run install = runTool(QStringLiteral(CORVEL_CMAKE_COMMAND),
                                    {QStringLiteral("--install"), QStringLiteral(CORVEL_BUILD_DIR),
                                     QStringLiteral("--prefix"), m_prefix});
        QVERIFY2(install.finished && install.exitCode == 0, qPrintable(install.output));
    }

    void installedFiles()
    {
        const QFileInfo executable(program());
        QVERIFY(executable.isFile() && executable.isExecutable());
        QVERIFY(QFileInfo(desktopEntry()).isFile());
        QVERIFY(QFileInfo(metainfo()).isFile());
        QSvgRenderer renderer(icon());
        QVERIFY(renderer.isValid());
        QCOMPARE(renderer.defaultSize(), QSize(128, 128));
        // The window shows the drawing the icon theme gets.
        QFile built(QStringLiteral(":/icons/%1.svg").arg(kAppId));
        QFile theme(icon());
        QVERIFY(built.open(QIODevice::ReadOnly) && theme.open(QIODevice::ReadOnly));
        QCOMPARE(built.readAll(), theme.readAll());
    }

    // The voice-activity model travels with the program, where the program looks for it.
    void carriesTheSileroModel()
    {
        QFile model(installed(QStringLiteral("share/corvelmeeting/silero-vad/silero_vad.onnx")));
        QVERIFY2(model.open(QIODevice::ReadOnly), qPrintable(model.fileName()));
        QCOMPARE(QCryptographicHash::hash(model.readAll(), QCryptographicHash::Sha256).toHex(),
                 QByteArray("1a153a22f4509e292a94e67d6f9b85e8deb25b4988682b7e174c65279d8788e3"));
    }

    // The install carries the engines: the installed program finds them inside the prefix,
    // not in the Python environment the build read them from.
    void enginesResolveInsideThePrefix_data()
    {
        QTest::addColumn<QString>("library");
        for (const char *library : {CORVEL_INSTALLED_ENGINES})
            QTest::newRow(library) << QString::fromLatin1(library);
    }

    void enginesResolveInsideThePrefix()
    {
        QFETCH(QString, library);
        const Run ldd = runTool(QStringLiteral("ldd"), {program()});
        QVERIFY2(ldd.finished && ldd.exitCode == 0, qPrintable(ldd.output));
        QVERIFY2(!ldd.output.contains(QStringLiteral("not found")), qPrintable(ldd.output));
        const QRegularExpression line(QStringLiteral("^\\s*%1 => (.+) \\(0x").arg(QRegularExpression::escape(library)),
                                      QRegularExpression::MultilineOption);
        const QRegularExpressionMatch match = line.match(ldd.output);
        QVERIFY2(match.hasMatch(), qPrintable(ldd.output));
        const QString resolved = QFileInfo(match.captured(1)).canonicalFilePath();
        const QString engines = QFileInfo(installed(QStringLiteral(CORVEL_PRIVATE_LIBDIR))).canonicalFilePath();
        QVERIFY2(!engines.isEmpty(), CORVEL_PRIVATE_LIBDIR " was not installed");
        QCOMPARE(resolved, engines + QLatin1Char('/') + library);
    }

    // The program loads Debian's BLAS and LAPACK for pocketsphinx, and those take mlx's calls,
    // so the install carries no second copy and mlx asks for Debian's by name.
    void mlxUsesDebiansLinearAlgebra_data()
    {
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<QString>("library");
        QTest::newRow("matrix product") << QStringLiteral("cblas_sgemm") << QStringLiteral("libblas.so.3");
        QTest::newRow("eigenvalues") << QStringLiteral("ssyevd_") << QStringLiteral("liblapack.so.3");
        QTest::newRow("singular values") << QStringLiteral("sgesdd_") << QStringLiteral("liblapack.so.3");
    }

    void mlxUsesDebiansLinearAlgebra()
    {
        QFETCH(QString, symbol);
        QFETCH(QString, library);
        if (!QStringList{CORVEL_INSTALLED_ENGINES}.contains(QStringLiteral("libmlx.so")))
            QSKIP("this build has no mlx");
        const QDir engines(installed(QStringLiteral(CORVEL_PRIVATE_LIBDIR)));
        const QStringList wheelCopies =
            engines.entryList({QStringLiteral("libblas*"), QStringLiteral("liblapack*"), QStringLiteral("libgfortran*"),
                               QStringLiteral("libquadmath*")},
                              QDir::Files);
        QVERIFY2(wheelCopies.isEmpty(), qPrintable(wheelCopies.join(QLatin1Char(' '))));

        // Every call bound at start, and the dynamic linker says where each one went.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LD_BIND_NOW"), QStringLiteral("1"));
        env.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("bindings"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        const Run run = runTool(program(), {QStringLiteral("--version")}, env);
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.output.right(2000)));
        const QRegularExpression binding(
            QStringLiteral("binding file (.+/libmlx\\.so) \\[0\\] to (\\S+) \\[0\\]: normal symbol `%1'")
                .arg(QRegularExpression::escape(symbol)));
        const QRegularExpressionMatch match = binding.match(run.output);
        QVERIFY2(match.hasMatch(), qPrintable(symbol + QStringLiteral(" was not bound for libmlx.so")));
        QCOMPARE(QFileInfo(match.captured(1)).canonicalFilePath(), engines.canonicalPath() + QStringLiteral("/libmlx.so"));
        const QString systemLibraries = QStringLiteral("/usr/") + QFileInfo(QStringLiteral(CORVEL_PRIVATE_LIBDIR)).path();
        const QString debians = QFileInfo(systemLibraries + QLatin1Char('/') + library).canonicalFilePath();
        QVERIFY2(!debians.isEmpty(), qPrintable(library + QStringLiteral(" is not installed")));
        QCOMPARE(QFileInfo(match.captured(2)).canonicalFilePath(), debians);
    }

    void validatorsAccept_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("desktop entry") << QStringLiteral("desktop-file-validate") << QStringList{desktopEntry()};
        QTest::newRow("metainfo") << QStringLiteral("appstreamcli")
                                  << QStringList{QStringLiteral("validate"), QStringLiteral("--no-net"), metainfo()};
    }

    void validatorsAccept()
    {
        QFETCH(QString, tool);
        QFETCH(QStringList, arguments);
        const QString path = QStandardPaths::findExecutable(tool);
        QVERIFY2(!path.isEmpty(), qPrintable(tool + QStringLiteral(" missing: run scripts/setup.sh")));
        const Run run = runTool(path, arguments);
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.output));
    }

    void desktopEntryNamesTheInstalledProgram()
    {
        const auto entry = DesktopEntry::readGroup(desktopEntry());
        QVERIFY(entry);
        QCOMPARE(entry->value(QStringLiteral("Type")), QStringLiteral("Application"));
        QCOMPARE(entry->value(QStringLiteral("Name")), QStringLiteral("Corvel Meeting Notes"));
        QCOMPARE(entry->value(QStringLiteral("Icon")), kAppId);
        QCOMPARE(entry->value(QStringLiteral("Categories")).split(QLatin1Char(';'), Qt::SkipEmptyParts),
                 (QStringList{QStringLiteral("AudioVideo"), QStringLiteral("Audio"), QStringLiteral("Recorder")}));
        QCOMPARE(DesktopEntry::execArguments(entry->value(QStringLiteral("Exec"))), std::optional(QStringList{program()}));
        QCOMPARE(DesktopEntry::stringValue(entry->value(QStringLiteral("TryExec"))), program());
    }

    // Menus file an entry under each main category it names, so a second one shows it twice.
    // Audio and Video count as parts of AudioVideo, which they must come with.
    void desktopEntryHasOneMainCategory()
    {
        static const QStringList mainCategories{
            QStringLiteral("AudioVideo"), QStringLiteral("Development"), QStringLiteral("Education"),
            QStringLiteral("Game"),       QStringLiteral("Graphics"),    QStringLiteral("Network"),
            QStringLiteral("Office"),     QStringLiteral("Science"),     QStringLiteral("Settings"),
            QStringLiteral("System"),     QStringLiteral("Utility")};
        const auto entry = DesktopEntry::readGroup(desktopEntry());
        QVERIFY(entry);
        const QStringList categories = entry->value(QStringLiteral("Categories")).split(QLatin1Char(';'), Qt::SkipEmptyParts);
        QStringList main;
        for (const QString &category : categories) {
            if (mainCategories.contains(category))
                main << category;
        }
        QVERIFY2(main.size() == 1, qPrintable(main.join(QLatin1Char(' '))));
    }

    void loginItemStartsTheInstalledProgram_data()
    {
        QTest::addColumn<bool>("installVisible");
        QTest::newRow("install in the data folders") << true;
        QTest::newRow("no install found") << false;
    }

    void loginItemStartsTheInstalledProgram()
    {
        QFETCH(bool, installVisible);
        const QByteArray saved = qgetenv("XDG_DATA_DIRS");
        qputenv("XDG_DATA_DIRS", QFile::encodeName(installVisible ? installed(QStringLiteral("share"))
                                                                  : m_dir.filePath(QStringLiteral("elsewhere"))));
        XdgAutostartLoginItem item(QStringLiteral(CORVEL_APP_EXECUTABLE),
                                   m_dir.filePath(QStringLiteral("autostart-%1").arg(int(installVisible))));
        QString error;
        const bool registered = item.registerItem(&error);
        qputenv("XDG_DATA_DIRS", saved);
        QVERIFY2(registered, qPrintable(error));

        const Run validate = runTool(QStringLiteral("desktop-file-validate"), {item.desktopFilePath()});
        QVERIFY2(validate.finished && validate.exitCode == 0, qPrintable(validate.output));
        const auto entry = DesktopEntry::readGroup(item.desktopFilePath());
        QVERIFY(entry);
        const QString expected = installVisible ? program() : QStringLiteral(CORVEL_APP_EXECUTABLE);
        QCOMPARE(DesktopEntry::execArguments(entry->value(QStringLiteral("Exec"))), std::optional(QStringList{expected}));
    }

    // The installed program on an X server of its own: its window's class is the one the
    // launcher entry promises, so docks group the window under the entry, and it has an icon.
    void windowMatchesTheEntry()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        const QString xwininfo = QStandardPaths::findExecutable(QStringLiteral("xwininfo"));
        const QString xprop = QStandardPaths::findExecutable(QStringLiteral("xprop"));
        QVERIFY2(!xvfb.isEmpty() && !xwininfo.isEmpty() && !xprop.isEmpty(), "Xvfb, xwininfo, xprop: run scripts/setup.sh");

        QProcess server;
        server.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                            QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                            QStringLiteral("1280x800x24")});
        QVERIFY(server.waitForStarted(kTimeoutMs));
        QTRY_VERIFY_WITH_TIMEOUT(server.canReadLine() || server.state() == QProcess::NotRunning, kTimeoutMs);
        const QString display = QLatin1Char(':') + QString::fromLatin1(server.readLine()).trimmed();
        QVERIFY2(display.size() > 1, qPrintable(QString::fromLocal8Bit(server.readAllStandardError())));

        QTemporaryDir home;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            env.insert(QString::fromLatin1(name), home.filePath(QString::fromLatin1(name)));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
        env.insert(QStringLiteral("DISPLAY"), display);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        QProcess app;
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::ForwardedChannels);
        app.start(program(), {});
        QVERIFY(app.waitForStarted(kTimeoutMs));

        QProcessEnvironment xenv = QProcessEnvironment::systemEnvironment();
        xenv.insert(QStringLiteral("DISPLAY"), display);
        // xwininfo -tree prints each window as: 0x1a00003 "title": ("instance" "class") ...
        static const QRegularExpression mainWindow(
            QStringLiteral("^\\s*(0x[0-9a-f]+) \"Corvel Meeting Notes\": \\(\"([^\"]*)\" \"([^\"]*)\"\\)"),
            QRegularExpression::MultilineOption);
        QRegularExpressionMatch match;
        QTRY_VERIFY_WITH_TIMEOUT((match = mainWindow.match(runTool(xwininfo, {QStringLiteral("-root"), QStringLiteral("-tree")}, xenv).output)).hasMatch()
                                     || app.state() == QProcess::NotRunning,
                                 kStartTimeoutMs);
        const QString windowId = match.captured(1);
        const QString windowClass = match.captured(3);
        const QString iconProperty = runTool(xprop, {QStringLiteral("-id"), windowId, QStringLiteral("_NET_WM_ICON")}, xenv).output;

        const bool appRan = app.state() == QProcess::Running;
        if (appRan)
            ::kill(pid_t(app.processId()), SIGTERM);
        const bool appEnded = appRan && app.waitForFinished(kTimeoutMs) && app.exitCode() == 0;
        server.terminate();
        server.waitForFinished(kTimeoutMs);

        QVERIFY2(match.hasMatch(), "the main window did not appear");
        QVERIFY(appEnded);
        const auto entry = DesktopEntry::readGroup(desktopEntry());
        QVERIFY(entry);
        QCOMPARE(windowClass, entry->value(QStringLiteral("StartupWMClass")));
        QVERIFY2(iconProperty.contains(QStringLiteral("_NET_WM_ICON(CARDINAL) =")), qPrintable(iconProperty));
    }
};

CORVEL_TEST_GUI_MAIN(TestInstall)
#include "tst_install.moc"
