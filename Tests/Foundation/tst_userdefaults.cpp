/*
 * Exercises the settings store on real files, often writing through one instance and reading
 * through another on the same path, so that the value has to pass through the disk. The tests for
 * damaged files run DefaultsProbe, either in this process or through runChild() in a helper
 * process with other rights, and then inspect the folder it left behind. The last two tests cover
 * the application's folders and expect the XDG variables to be set already.
 */
#include "AppPaths.h"
#include "DefaultsProbe.h"
#include "TestEnvironment.h"
#include "UserDefaults.h"

#include <QProcess>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The child switches to this same user id, so files handed to it here belong to it there.
constexpr uid_t kNobody = 65534;

// Creates the file or truncates an existing one. The destructor closes it, so the buffered bytes
// are handed over before the caller goes on.
bool writeFile(const QString &path, const QByteArray &contents)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(contents) == contents.size();
}

QByteArray readFile(const QString &path)
{
    // A failed open returns its reason as text, so it cannot pass for an empty file and shows up
    // in the failed comparison.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "(unreadable: " + f.errorString().toUtf8() + ')';
    return f.readAll();
}

// The probe as defaults_probe_child runs it in mode.
struct ChildRun
{
    // Empty as well when the child ended normally but its output lacked one of the four expected
    // lines.
    std::optional<DefaultsProbe> probe;
    QString cannotArrange; // the machine does not allow the mode: why
    QString failure;
};

// Sorts the outcome into three cases. Callers test cannotArrange first and skip, then require
// probe, and print failure when it is absent; probe is empty in both of the other cases, so the
// order matters.
ChildRun runChild(const QString &mode, const QString &path)
{
    QProcess child;
    child.start(QStringLiteral(CORVEL_DEFAULTS_PROBE_CHILD), {mode, path});
    // Also false when the child could not be started. One still running after 30 seconds is killed
    // by the QProcess destructor.
    if (!child.waitForFinished(30000) || child.exitStatus() != QProcess::NormalExit)
        return {std::nullopt, {}, QStringLiteral("the child did not end normally: ") + child.errorString()};
    const QString error = QString::fromLocal8Bit(child.readAllStandardError().trimmed());
    // The child's code for a mode the machine does not allow. Its stderr text has to be non-empty,
    // because callers recognise this case by that.
    if (child.exitCode() == 77)
        return {std::nullopt, error, {}};
    if (child.exitCode() != 0)
        return {std::nullopt, {}, QStringLiteral("exit code %1: %2").arg(child.exitCode()).arg(error)};
    // stderr is kept even after exit code 0, so there is something to print if fromText() rejects
    // the output.
    ChildRun run{DefaultsProbe::fromText(child.readAllStandardOutput()), {}, error};
    return run;
}

} // namespace

class TestUserDefaults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void typesSurviveReload()
    {
        const QString path = QDir::temp().filePath(QStringLiteral("types.json"));
        QFile::remove(path);
        {
            // The inner scope destroys the writer before the second instance loads, so the values
            // compared below can only come from the file.
            UserDefaults d(path);
            QVERIFY(d.setBool(QStringLiteral("flagOff"), false));
            QVERIFY(d.setBool(QStringLiteral("flagOn"), true));
            // This is 2^53 + 1, which a double cannot hold: stored as a floating-point JSON number
            // it would come back as 9007199254740992.
            QVERIFY(d.setInteger(QStringLiteral("big"), Q_INT64_C(9007199254740993)));
            QVERIFY(d.setDouble(QStringLiteral("duration"), 12.75));
            QVERIFY(d.setString(QStringLiteral("notes"), QStringLiteral("a \"quote\"\n\u00A0ü")));
            // The length is given because the data starts with a zero byte, where a plain C string
            // would end. The byte 0xff is not valid UTF-8, so the blob cannot be stored as plain
            // text.
            QVERIFY(d.setData(QStringLiteral("blob"), QByteArray("\x00\x01\xff", 3)));
        }
        UserDefaults d(path);
        QCOMPARE(d.boolValue(QStringLiteral("flagOff")), std::optional(false));
        QCOMPARE(d.boolValue(QStringLiteral("flagOn")), std::optional(true));
        QCOMPARE(d.integerValue(QStringLiteral("big")), std::optional<qint64>(Q_INT64_C(9007199254740993)));
        QCOMPARE(d.doubleValue(QStringLiteral("duration")), std::optional(12.75));
        QCOMPARE(d.stringValue(QStringLiteral("notes")), std::optional(QStringLiteral("a \"quote\"\n\u00A0ü")));
        QCOMPARE(d.dataValue(QStringLiteral("blob")), std::optional(QByteArray("\x00\x01\xff", 3)));
        QVERIFY(!d.contains(QStringLiteral("missing")));
        QCOMPARE(d.boolValue(QStringLiteral("missing")), std::nullopt);
    }

    // A getter does not convert between text and other types: the string "true" is no bool, and
    // the integer 3 is no string. The one conversion accepted here is from integer to double.
    void mistypedValueIsAbsent()
    {
        UserDefaults d(QDir::temp().filePath(QStringLiteral("mistyped.json")));
        d.setString(QStringLiteral("launchAtLogin"), QStringLiteral("true"));
        QCOMPARE(d.boolValue(QStringLiteral("launchAtLogin")), std::nullopt);
        // boolForKey() turns an absent or mistyped value into false, where boolValue() keeps the
        // difference as nullopt.
        QCOMPARE(d.boolForKey(QStringLiteral("launchAtLogin")), false);
        QCOMPARE(d.typeOf(QStringLiteral("launchAtLogin")), std::optional(UserDefaults::Type::String));
        d.setInteger(QStringLiteral("count"), 3);
        QCOMPARE(d.doubleValue(QStringLiteral("count")), std::optional(3.0));
        QCOMPARE(d.stringValue(QStringLiteral("count")), std::nullopt);
    }

    void everySetReachesTheFile()
    {
        const QString path = QDir::temp().filePath(QStringLiteral("live.json"));
        UserDefaults writer(path);
        writer.setString(QStringLiteral("currentSessionNotes"), QStringLiteral("first"));
        // A second reader sees the value without any flush or destruction of the writer.
        QCOMPARE(UserDefaults(path).stringValue(QStringLiteral("currentSessionNotes")), std::optional(QStringLiteral("first")));
        // Removing has to rewrite the file as well, or the next reader would still find the key.
        writer.remove(QStringLiteral("currentSessionNotes"));
        QVERIFY(!UserDefaults(path).contains(QStringLiteral("currentSessionNotes")));
        // The masked bits must all be clear: neither the group nor others may read the settings,
        // and others may not write them.
        QCOMPARE(QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteOther),
                 QFileDevice::Permissions());
    }

    void nonFiniteDoubleIsRefused()
    {
        UserDefaults d(QDir::temp().filePath(QStringLiteral("nonfinite.json")));
        d.setDouble(QStringLiteral("x"), 1.0);
        // JSON has no number for infinity. The set returns false and leaves the earlier 1.0 in
        // place.
        QVERIFY(!d.setDouble(QStringLiteral("x"), std::numeric_limits<double>::infinity()));
        QCOMPARE(d.doubleValue(QStringLiteral("x")), std::optional(1.0));
    }

    // The settings, the templates and the crash backup live in the file: one that cannot be
    // read is kept aside for a person to look at, never replaced by the next set.
    void damagedFileIsKeptAside_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<bool>("readable");
        QTest::newRow("not json") << QByteArray("{not json") << true;
        QTest::newRow("not an object") << QByteArray("[\"currentSessionNotes\"]") << true;
        QTest::newRow("cut short") << QByteArray("{\"currentSessionNotes\":{\"type\":\"string\",\"value\":\"half") << true;
        // The contents are a valid object, so only the failed read can make the load move this
        // file.
        QTest::newRow("no read permission") << QByteArray("{}") << false;
    }

    void damagedFileIsKeptAside()
    {
        QFETCH(QByteArray, contents);
        QFETCH(bool, readable);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("defaults.json"));
        QVERIFY(writeFile(path, contents));
        // Filled early only when the child does the load; otherwise the probe runs in this process
        // further down.
        std::optional<DefaultsProbe> probe;
        if (!readable) {
            QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));
            // Root reads any file: the reader runs as nobody, owning the folder and the file.
            if (::geteuid() == 0) {
                // The folder changes hands too, since renaming a file needs write permission on
                // its folder, and QTemporaryDir opens that to its owner alone.
                for (const QString &owned : {dir.path(), path})
                    QCOMPARE(::chown(QFile::encodeName(owned).constData(), kNobody, kNobody), 0);
                const ChildRun child = runChild(QStringLiteral("unprivileged"), path);
                if (!child.cannotArrange.isEmpty())
                    QSKIP(qPrintable(QStringLiteral("cannot run as nobody: ") + child.cannotArrange));
                QVERIFY2(child.probe, qPrintable(child.failure));
                probe = child.probe;
            }
        }
        // Taken by the readable rows, and by the permission row when the tests do not run as root.
        if (!probe)
            probe = DefaultsProbe::run(path);

        QVERIFY2(probe->keptAs.startsWith(path + QStringLiteral(".unreadable-")), qPrintable(probe->keptAs));
        QVERIFY(!probe->existsAfterLoad);
        // Moving a file keeps its mode, so the one from the permission row is still write-only and
        // must be opened up before its contents can be compared.
        QVERIFY(QFile::setPermissions(probe->keptAs, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QCOMPARE(readFile(probe->keptAs), contents);

        // Settings start afresh in a new file; the kept one stays as it was.
        QVERIFY(probe->setWritten);
        QCOMPARE(UserDefaults(path).boolValue(DefaultsProbe::key()), std::optional(true));
        // The second load finds a sound file and moves nothing, which leaves just the kept file
        // and the new one.
        QVERIFY(UserDefaults(path).unreadableFileKeptAs().isEmpty());
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 2);
    }

    // When the damaged file cannot be moved aside, it is never replaced, not even once the
    // folder can be written again: the values live in memory only for the rest of the run.
    // The folder is read-only for the load alone (a bind mount in a mount namespace), which
    // holds for root too.
    void fileThatCannotBeMovedAsideIsNeverReplaced_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::newRow("not json") << QByteArray("{not json \"showMenuBarIcon\"");
        QTest::newRow("not an object") << QByteArray("[{\"type\":\"bool\",\"value\":false}]");
    }

    void fileThatCannotBeMovedAsideIsNeverReplaced()
    {
        QFETCH(QByteArray, contents);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("defaults.json"));
        QVERIFY(writeFile(path, contents));
        // The inode number is noted before the load, because equal contents alone would not reveal
        // a file rewritten with the same bytes.
        struct stat before {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &before), 0);

        const ChildRun child = runChild(QStringLiteral("read-only-folder"), path);
        if (!child.cannotArrange.isEmpty())
            QSKIP(qPrintable(QStringLiteral("no mount namespace here: ") + child.cannotArrange));
        QVERIFY2(child.probe, qPrintable(child.failure));
        const std::optional<DefaultsProbe> &probe = child.probe;
        QVERIFY2(probe->keptAs.isEmpty(), qPrintable(probe->keptAs));
        QVERIFY(probe->existsAfterLoad);
        // The child lifts the read-only mount before the set, so this false comes from the
        // instance's own refusal and not from the folder.
        QVERIFY(!probe->setWritten);
        QVERIFY(probe->valueInMemory);

        QCOMPARE(readFile(path), contents);
        struct stat after {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &after), 0);
        QCOMPARE(after.st_ino, before.st_ino); // the same file, not a copy put in its place
        // Hidden files are listed too, so a leftover temporary file with a leading dot would also
        // fail the test.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("defaults.json")});
    }

    void emptyOrMissingFileIsNoDamage()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("defaults.json"));
        // Nothing exists at the path yet; the next lines create a file of zero bytes there for the
        // second case.
        QVERIFY(UserDefaults(path).unreadableFileKeptAs().isEmpty());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        QVERIFY(UserDefaults(path).unreadableFileKeptAs().isEmpty());
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("defaults.json")});
    }

    // Folders the application makes are 0700 whatever the umask, and one made by an earlier
    // build with the default mode is closed.
    void applicationFoldersArePrivate()
    {
        // With a mask of 0 no permission bits are removed for the code, so a 0700 found below was
        // set on purpose. The umask belongs to the whole process, and the guard restores it even
        // when a check returns early.
        const mode_t previous = ::umask(0);
        auto restore = qScopeGuard([previous] { ::umask(previous); });
        const QString config = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/CorvelMeeting");
        QVERIFY(QDir().mkpath(config));
        // Opens the existing folder to 0755, the state that the call to configDirectory() has to
        // tighten.
        QVERIFY(QFile::setPermissions(config, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                  | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                                  | QFileDevice::ReadOther | QFileDevice::ExeOther));
        const QString data = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/CorvelMeeting");
        // Removed so that the data folder is made anew, while the configuration folder covers the
        // case of one that already exists.
        QDir(data).removeRecursively();
        for (const QString &folder : {AppPaths::configDirectory(), AppPaths::applicationSupportDirectory(),
                                      AppPaths::applicationSupportSubdirectory(QStringLiteral("ParakeetModels"))}) {
            struct stat info {};
            QCOMPARE(::stat(QFile::encodeName(folder).constData(), &info), 0);
            // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so those
            // must be clear as well.
            QCOMPARE(unsigned(info.st_mode & 07777), 0700u);
        }
        QCOMPARE(AppPaths::configDirectory(), config);
        QCOMPARE(AppPaths::applicationSupportDirectory(), data);
    }

    void standardLocationFollowsXdg()
    {
        QVERIFY(UserDefaults::standardFilePath().startsWith(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/CorvelMeeting/")));
        QCOMPARE(AppPaths::applicationSupportDirectory(), qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/CorvelMeeting"));
        // Asking for the subdirectory is expected to leave it in place, with no separate step to
        // create it.
        QVERIFY(QDir(AppPaths::applicationSupportSubdirectory(QStringLiteral("VadModels"))).exists());
    }
};

CORVEL_TEST_GUILESS_MAIN(TestUserDefaults)
#include "tst_userdefaults.moc"
