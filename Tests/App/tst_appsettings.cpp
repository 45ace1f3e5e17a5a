#include "AppSettings.h"
#include "DesktopEntry.h"
#include "LoginItem.h"
#include "Log.h"
#include "TestEnvironment.h"
#include "UserDefaults.h"

#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

namespace {
// Permission answers from a thread of their own, as the platform gives them.
class FakePermissions final : public PermissionProvider
{
public:
    AudioCaptureAuthorization microphone = AudioCaptureAuthorization::authorized;
    SpeechAuthorization speech = SpeechAuthorization::authorized;
    SpeechAuthorization speechAnswer = SpeechAuthorization::authorized;
    int microphoneRequests = 0;
    int speechRequests = 0;
    // Answers whose callback has returned, i.e. whose hop to the GUI thread is posted.
    std::shared_ptr<std::atomic<int>> answered = std::make_shared<std::atomic<int>>(0);

    AudioCaptureAuthorization microphoneStatus() override { return microphone; }
    SpeechAuthorization speechStatus() override { return speech; }
    void requestMicrophoneAccess(std::function<void(bool)> answer) override
    {
        ++microphoneRequests;
        std::thread([answer = std::move(answer), granted = microphone == AudioCaptureAuthorization::authorized,
                     answered = answered] {
            answer(granted);
            ++*answered;
        }).detach();
    }
    void requestSpeechAuthorization(std::function<void(SpeechAuthorization)> answer) override
    {
        ++speechRequests;
        speech = speechAnswer; // the platform keeps the decision it answers with
        std::thread([answer = std::move(answer), status = speechAnswer, answered = answered] {
            answer(status);
            ++*answered;
        }).detach();
    }
};

QStringList g_logged;
void captureLog(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    if (QByteArray(context.category) == Log::category().categoryName())
        g_logged.append(message);
}
} // namespace

class TestAppSettings : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_defaultsPath;
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<XdgAutostartLoginItem> m_loginItem;
    FakePermissions m_permissions;

    QString autostartDir() const { return m_dir.filePath(QStringLiteral("autostart-") + QTest::currentTestFunction()); }
    std::unique_ptr<AppSettings> makeSettings()
    {
        m_defaults = std::make_unique<UserDefaults>(m_defaultsPath);
        return std::make_unique<AppSettings>(*m_defaults, *m_loginItem, m_permissions);
    }
    QString applicationsDir() const
    {
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/applications");
    }
    // A shell script at `path` that writes the path it was started by to $CORVEL_MARKER.
    static bool writeProgram(const QString &path)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile script(path);
        if (!script.open(QIODevice::WriteOnly))
            return false;
        script.write("#!/bin/sh\nprintf '%s' \"$0\" > \"$CORVEL_MARKER\"\n");
        script.close();
        return script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // The arguments the written autostart entry starts, as a session manager reads them.
    QStringList autostartArguments() const
    {
        const auto entry = DesktopEntry::readGroup(m_loginItem->desktopFilePath());
        if (!entry)
            return {};
        return DesktopEntry::execArguments(entry->value(QStringLiteral("Exec"))).value_or(QStringList());
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Only what a test puts into its own data folder counts as installed, not the machine's.
        qputenv("XDG_DATA_DIRS", QFile::encodeName(m_dir.filePath(QStringLiteral("no-system-data"))));
    }

    void cleanup() { QDir(applicationsDir()).removeRecursively(); }
    void init()
    {
        m_defaultsPath = m_dir.filePath(QStringLiteral("%1.json").arg(QTest::currentTestFunction()));
        QFile::remove(m_defaultsPath);
        m_loginItem = std::make_unique<XdgAutostartLoginItem>(QStringLiteral("/opt/Corvel Meeting/bin/corvel"), autostartDir());
        m_permissions = FakePermissions();
        g_logged.clear();
    }

    void freshDefaultsAndRequestAtLaunch()
    {
        auto settings = makeSettings();
        QCOMPARE(settings->hasRequestedPermissions(), false);
        QCOMPARE(settings->launchAtLogin(), false);
        QCOMPARE(settings->showMenuBarIcon(), true);
        QCOMPARE(settings->microphonePermission(), AudioCaptureAuthorization::authorized);
        settings->requestPermissionsIfNeeded();
        QCOMPARE(m_permissions.microphoneRequests, 0); // both granted: nothing to ask
        QCOMPARE(m_permissions.speechRequests, 0);
        QCOMPARE(UserDefaults(m_defaultsPath).boolValue(AppSettings::kHasRequestedPermissionsKey), std::optional(true));
    }

    void valuesSurviveRestart()
    {
        {
            auto settings = makeSettings();
            settings->setShowMenuBarIcon(false);
            settings->setHasRequestedPermissions(true);
            settings->setLaunchAtLogin(true);
        }
        QVERIFY(QFile::remove(m_loginItem->desktopFilePath()));
        auto settings = makeSettings();
        QCOMPARE(settings->showMenuBarIcon(), false);
        QCOMPARE(settings->hasRequestedPermissions(), true);
        QCOMPARE(settings->launchAtLogin(), true);
        // The stored flag is not re-applied at start.
        QVERIFY(!QFile::exists(m_loginItem->desktopFilePath()));
    }

    void nonBoolMenuBarValueReadsTrue()
    {
        UserDefaults(m_defaultsPath).setString(AppSettings::kShowMenuBarIconKey, QStringLiteral("false"));
        QCOMPARE(makeSettings()->showMenuBarIcon(), true);
    }

    void equalWriteStoresKeyWithoutTellingObservers_data()
    {
        QTest::addColumn<QString>("key");
        QTest::newRow("showMenuBarIcon") << AppSettings::kShowMenuBarIconKey;
        QTest::newRow("launchAtLogin") << AppSettings::kLaunchAtLoginKey;
        QTest::newRow("hasRequestedPermissions") << AppSettings::kHasRequestedPermissionsKey;
    }

    void equalWriteStoresKeyWithoutTellingObservers()
    {
        QFETCH(QString, key);
        auto settings = makeSettings();
        const QMetaProperty property = settings->metaObject()->property(settings->metaObject()->indexOfProperty(key.toLatin1()));
        QSignalSpy spy(settings.get(), property.notifySignal());
        const bool current = property.read(settings.get()).toBool();
        QVERIFY(!UserDefaults(m_defaultsPath).contains(key));
        QVERIFY(property.write(settings.get(), current));
        QCOMPARE(spy.size(), 0);
        QCOMPARE(UserDefaults(m_defaultsPath).boolValue(key), std::optional(current));
        QVERIFY(property.write(settings.get(), !current));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(UserDefaults(m_defaultsPath).boolValue(key), std::optional(!current));
    }

    void loginItemFileAndRemoval()
    {
        auto settings = makeSettings();
        settings->setLaunchAtLogin(true);
        QFile file(m_loginItem->desktopFilePath());
        QVERIFY(file.fileName().endsWith(QStringLiteral("/com.studiocorvel.CorvelMeeting.desktop")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString contents = QString::fromUtf8(file.readAll());
        QVERIFY(contents.startsWith(QStringLiteral("[Desktop Entry]\n")));
        QVERIFY2(contents.contains(QStringLiteral("\nExec=\"/opt/Corvel Meeting/bin/corvel\"\n")), qPrintable(contents));
        settings->setLaunchAtLogin(false);
        QVERIFY(!QFile::exists(m_loginItem->desktopFilePath()));
        QVERIFY(g_logged.isEmpty());
    }

    void execLineQuoting_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("exec");
        QTest::newRow("plain") << QStringLiteral("/usr/bin/corvel") << QStringLiteral("\"/usr/bin/corvel\"");
        QTest::newRow("blank") << QStringLiteral("/a b/c") << QStringLiteral("\"/a b/c\"");
        QTest::newRow("quote") << QStringLiteral("/a\"b") << QStringLiteral("\"/a\\\\\"b\"");
        QTest::newRow("dollar backtick") << QStringLiteral("/$x`y`") << QStringLiteral("\"/\\\\$x\\\\`y\\\\`\"");
        QTest::newRow("backslash") << QStringLiteral("/a\\b") << QStringLiteral("\"/a\\\\\\\\b\"");
        QTest::newRow("percent") << QStringLiteral("/100%/app") << QStringLiteral("\"/100%%/app\"");
    }

    void execLineQuoting()
    {
        QFETCH(QString, path);
        QFETCH(QString, exec);
        QCOMPARE(XdgAutostartLoginItem::execLine(path), exec);
        QCOMPARE(DesktopEntry::execArguments(exec), std::optional(QStringList{path}));
    }

    void autostartEntryStartsTheProgram_data()
    {
        QTest::addColumn<QString>("relativePath");
        QTest::newRow("blanks and quotes") << QStringLiteral("Corvel \"Meeting\" Notes/bin/corvel meeting");
        QTest::newRow("shell characters") << QStringLiteral("$HOME `id` 'x' (a);b/corvel");
        QTest::newRow("backslash") << QStringLiteral("back\\slash \\s/corvel");
        QTest::newRow("percent") << QStringLiteral("100% %U %%/corvel");
    }

    void autostartEntryStartsTheProgram()
    {
        QFETCH(QString, relativePath);
        const QString program = m_dir.filePath(QStringLiteral("programs/") + relativePath);
        QVERIFY(writeProgram(program));
        m_loginItem = std::make_unique<XdgAutostartLoginItem>(program, autostartDir());
        QString error;
        QVERIFY2(m_loginItem->registerItem(&error), qPrintable(error));
        const QStringList arguments = autostartArguments();
        QCOMPARE(arguments, QStringList{program});

        const QString marker = m_dir.filePath(QStringLiteral("started-") + QTest::currentDataTag());
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("CORVEL_MARKER"), marker);
        process.setProcessEnvironment(env);
        process.start(arguments.first(), arguments.mid(1));
        QVERIFY2(process.waitForFinished(30000), qPrintable(process.errorString()));
        QCOMPARE(process.exitCode(), 0);
        QFile started(marker);
        QVERIFY(started.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromLocal8Bit(started.readAll()), program);
    }

    void installedProgramIsPreferred_data()
    {
        QTest::addColumn<bool>("installedExists");
        QTest::newRow("installed program present") << true;
        QTest::newRow("installed program gone") << false;
    }

    void installedProgramIsPreferred()
    {
        QFETCH(bool, installedExists);
        const QString installed = m_dir.filePath(QStringLiteral("prefix %1/bin/Corvel\\Meeting").arg(installedExists));
        if (installedExists)
            QVERIFY(writeProgram(installed));
        QVERIFY(QDir().mkpath(applicationsDir()));
        QFile launcher(applicationsDir() + QStringLiteral("/com.studiocorvel.CorvelMeeting.desktop"));
        QVERIFY(launcher.open(QIODevice::WriteOnly));
        QString tryExec = installed;
        launcher.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Corvel Meeting Notes\nTryExec=%1\nExec=%2\n")
                           .arg(tryExec.replace(QLatin1Char('\\'), QStringLiteral("\\\\")),
                                XdgAutostartLoginItem::execLine(installed))
                           .toUtf8());
        launcher.close();

        auto settings = makeSettings();
        settings->setLaunchAtLogin(true);
        const QString expected = installedExists ? installed : QStringLiteral("/opt/Corvel Meeting/bin/corvel");
        QCOMPARE(autostartArguments(), QStringList{expected});
        QVERIFY(g_logged.isEmpty());
    }

    void failingLoginItemKeepsFlagAndLogsOnce()
    {
        // A plain file where the autostart folder should be: the item cannot be written.
        QFile blocker(autostartDir());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QLoggingCategory::setFilterRules(QStringLiteral("com.studiocorvel.CorvelMeeting.app.debug=true"));
        const QtMessageHandler previous = qInstallMessageHandler(captureLog);
        auto settings = makeSettings();
        settings->setLaunchAtLogin(true);
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());
        QCOMPARE(settings->launchAtLogin(), true);
        QCOMPARE(UserDefaults(m_defaultsPath).boolValue(AppSettings::kLaunchAtLoginKey), std::optional(true));
        QCOMPARE(g_logged.size(), 1);
        QVERIFY(g_logged[0].startsWith(QStringLiteral("Failed to update launch at login: ")));
    }

    void deniedAccessAsksAgainAndAnswersArriveOnGuiThread()
    {
        m_permissions.microphone = AudioCaptureAuthorization::denied;
        m_permissions.speech = SpeechAuthorization::notDetermined;
        m_permissions.speechAnswer = SpeechAuthorization::denied;
        auto settings = makeSettings();
        QCOMPARE(settings->microphonePermission(), AudioCaptureAuthorization::denied);
        QSignalSpy speechChanged(settings.get(), &AppSettings::speechPermissionChanged);
        settings->requestPermissionsIfNeeded();
        QCOMPARE(settings->hasRequestedPermissions(), true); // at once, before any answer
        QCOMPARE(m_permissions.microphoneRequests, 1);
        QCOMPARE(m_permissions.speechRequests, 1);
        QTRY_COMPARE(settings->speechPermission(), SpeechAuthorization::denied);
        QCOMPARE(speechChanged.size(), 1);
        QCOMPARE(settings->microphonePermission(), AudioCaptureAuthorization::denied);

        // An answer arriving after the settings store is gone is dropped.
        QTRY_COMPARE_WITH_TIMEOUT(m_permissions.answered->load(), 2, 10000);
        settings->requestPermissionsIfNeeded();
        settings.reset();
        QTRY_COMPARE_WITH_TIMEOUT(m_permissions.answered->load(), 4, 30000);
        QCoreApplication::sendPostedEvents(); // runs the two hops, which find the store gone
        QCOMPARE(speechChanged.size(), 1);
    }

    void stateNumbersFollowThePlatform()
    {
        QCOMPARE(int(AudioCaptureAuthorization::restricted), 1);
        QCOMPARE(int(AudioCaptureAuthorization::denied), 2);
        QCOMPARE(int(SpeechAuthorization::denied), 1);
        QCOMPARE(int(SpeechAuthorization::restricted), 2);
        QCOMPARE(int(SpeechAuthorization::authorized), 3);
    }

    void realSoundServer()
    {
        if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
            QSKIP("no private PulseAudio server (PULSE_SERVER unset); run through scripts/test.sh");
        PermissionProvider &platform = PermissionProvider::system();
        QCOMPARE(platform.microphoneStatus(), AudioCaptureAuthorization::authorized);
        QCOMPARE(platform.speechStatus(), SpeechAuthorization::authorized);
        const QByteArray saved = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", QFile::encodeName(m_dir.filePath(QStringLiteral("no-such-server"))));
        const AudioCaptureAuthorization unreachable = platform.microphoneStatus();
        qputenv("PULSE_SERVER", saved);
        QCOMPARE(unreachable, AudioCaptureAuthorization::denied);
    }
};

CORVEL_TEST_GUILESS_MAIN(TestAppSettings)
#include "tst_appsettings.moc"
