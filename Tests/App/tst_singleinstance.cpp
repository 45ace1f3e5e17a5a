#include "SingleInstance.h"
#include "TestEnvironment.h"

#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {
// The user nobody logs in as: the owner of folders another user made.
constexpr uid_t kOtherUser = 65534;

unsigned modeOf(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? unsigned(info.st_mode & 07777) : 0xffffu;
}

bool makeFolder(const QString &path, mode_t mode, uid_t owner = ::geteuid())
{
    const QByteArray name = QFile::encodeName(path);
    return ::mkdir(name.constData(), 0700) == 0 && ::chmod(name.constData(), mode) == 0
           && (owner == ::geteuid() || ::chown(name.constData(), owner, gid_t(-1)) == 0);
}

// For the cases that need a folder of another user.
bool canActAsAnotherUser()
{
    return ::geteuid() == 0;
}

// The folders a start sees: its runtime folder (unset until made) and the temporary folder
// under which it makes its own, each private to the case.
class Folders
{
public:
    Folders()
        : m_savedRuntime(qgetenv("XDG_RUNTIME_DIR"))
        , m_savedTmp(qgetenv("TMPDIR"))
    {
        qputenv("TMPDIR", QFile::encodeName(temporary()));
        qunsetenv("XDG_RUNTIME_DIR");
    }
    ~Folders()
    {
        // Given away in a case: taken back, so the temporary folder can be removed.
        ::chown(QFile::encodeName(runtime()).constData(), ::geteuid(), gid_t(-1));
        qputenv("XDG_RUNTIME_DIR", m_savedRuntime);
        if (m_savedTmp.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", m_savedTmp);
    }
    QString temporary() const { return m_root.path(); }
    QString runtime() const { return m_root.filePath(QStringLiteral("runtime")); }
    QString own() const
    {
        return temporary() + QStringLiteral("/com.studiocorvel.CorvelMeeting-") + QString::number(::geteuid());
    }
    static QString socketIn(const QString &folder)
    {
        return folder + QStringLiteral("/com.studiocorvel.CorvelMeeting.socket");
    }
    bool makeRuntime(mode_t mode, uid_t owner = ::geteuid())
    {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime()));
        return makeFolder(runtime(), mode, owner);
    }

private:
    QTemporaryDir m_root;
    QByteArray m_savedRuntime;
    QByteArray m_savedTmp;
};

// XDG_ACTIVATION_TOKEN as a launcher sets it for one start, restored afterwards.
class LauncherToken
{
public:
    explicit LauncherToken(const QByteArray &token)
        : m_saved(qgetenv("XDG_ACTIVATION_TOKEN"))
    {
        if (token.isEmpty())
            qunsetenv("XDG_ACTIVATION_TOKEN");
        else
            qputenv("XDG_ACTIVATION_TOKEN", token);
    }
    ~LauncherToken()
    {
        if (m_saved.isNull())
            qunsetenv("XDG_ACTIVATION_TOKEN");
        else
            qputenv("XDG_ACTIVATION_TOKEN", m_saved);
    }

private:
    QByteArray m_saved;
};

// A first start listening in a private runtime folder made for it (members in that order).
struct ListeningHolder
{
    Folders folders;
    const bool made = folders.makeRuntime(0700);
    SingleInstance instance;
    const bool listening = made && instance.claim(0ms) == SingleInstance::Claim::first && instance.listen();
};

enum class Runtime { unset, private0700, open0755, otherUsers };
enum class Own { absent, otherUsers, open0777, link };
enum class Expected { runtime, own, none };
} // namespace

Q_DECLARE_METATYPE(Runtime)
Q_DECLARE_METATYPE(Own)
Q_DECLARE_METATYPE(Expected)

class TestSingleInstance : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The socket goes into the runtime folder where it is the user's alone, else into a
    // folder the start makes for the user in the temporary folder, never into one another
    // user could enter or have made; without such a folder there is no socket.
    void socketIsMadeOnlyInAPrivateFolder_data()
    {
        QTest::addColumn<Runtime>("runtime");
        QTest::addColumn<Own>("own");
        QTest::addColumn<Expected>("expected");
        QTest::newRow("runtime folder") << Runtime::private0700 << Own::absent << Expected::runtime;
        QTest::newRow("no runtime folder") << Runtime::unset << Own::absent << Expected::own;
        QTest::newRow("runtime folder open to others") << Runtime::open0755 << Own::absent << Expected::own;
        QTest::newRow("runtime folder of another user") << Runtime::otherUsers << Own::absent << Expected::own;
        QTest::newRow("own folder made by another user") << Runtime::unset << Own::otherUsers << Expected::none;
        QTest::newRow("own folder open to others") << Runtime::open0755 << Own::open0777 << Expected::none;
        QTest::newRow("own folder a link") << Runtime::unset << Own::link << Expected::none;
    }

    void socketIsMadeOnlyInAPrivateFolder()
    {
        QFETCH(Runtime, runtime);
        QFETCH(Own, own);
        QFETCH(Expected, expected);
        if ((runtime == Runtime::otherUsers || own == Own::otherUsers) && !canActAsAnotherUser())
            QSKIP("making a folder of another user needs root");
        Folders folders;
        switch (runtime) {
        case Runtime::unset: break;
        case Runtime::private0700: QVERIFY(folders.makeRuntime(0700)); break;
        case Runtime::open0755: QVERIFY(folders.makeRuntime(0755)); break;
        case Runtime::otherUsers: QVERIFY(folders.makeRuntime(0700, kOtherUser)); break;
        }
        switch (own) {
        case Own::absent: break;
        case Own::otherUsers: QVERIFY(makeFolder(folders.own(), 0700, kOtherUser)); break;
        case Own::open0777: QVERIFY(makeFolder(folders.own(), 0777)); break;
        case Own::link:
            QVERIFY(makeFolder(folders.temporary() + QStringLiteral("/elsewhere"), 0700));
            QVERIFY(QFile::link(folders.temporary() + QStringLiteral("/elsewhere"), folders.own()));
            break;
        }
        const unsigned runtimeMode = modeOf(folders.runtime());

        if (expected == Expected::none)
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("instance socket")));
        SingleInstance instance;
        QCOMPARE(instance.claim(0ms), SingleInstance::Claim::first);
        switch (expected) {
        case Expected::runtime: QCOMPARE(instance.socketPath(), Folders::socketIn(folders.runtime())); break;
        case Expected::own:
            QCOMPARE(instance.socketPath(), Folders::socketIn(folders.own()));
            QCOMPARE(modeOf(folders.own()), 0700u);
            break;
        case Expected::none:
            QVERIFY2(instance.socketPath().isEmpty(), qPrintable(instance.socketPath()));
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("Later starts cannot reach")));
            QVERIFY(!instance.listen());
            break;
        }
        if (expected != Expected::none) {
            QVERIFY(instance.listen());
            QVERIFY(QFileInfo::exists(instance.socketPath()));
        }
        // The runtime folder is used as it is or not at all, never mended.
        QCOMPARE(modeOf(folders.runtime()), runtimeMode);
    }

    // A later start asks nobody whose socket lies in a folder that is no longer private:
    // whoever listens there now may be another user. It then gets no answer instead of
    // leaving unseen.
    void laterStartTrustsNoSocketInAFolderOthersCanEnter_data()
    {
        QTest::addColumn<bool>("openedWhileStarting");
        QTest::addColumn<bool>("givenToAnotherUser");
        QTest::newRow("opened before the later start") << false << false;
        QTest::newRow("opened while it starts") << true << false;
        QTest::newRow("given to another user while it starts") << true << true;
    }

    void laterStartTrustsNoSocketInAFolderOthersCanEnter()
    {
        QFETCH(bool, openedWhileStarting);
        QFETCH(bool, givenToAnotherUser);
        if (givenToAnotherUser && !canActAsAnotherUser())
            QSKIP("giving a folder to another user needs root");
        ListeningHolder holder;
        QVERIFY(holder.listening);
        QSignalSpy asked(&holder.instance, &SingleInstance::activationRequested);

        const QByteArray runtime = QFile::encodeName(holder.folders.runtime());
        auto openUp = [&runtime, givenToAnotherUser] {
            return givenToAnotherUser ? ::chown(runtime.constData(), kOtherUser, gid_t(-1)) == 0
                                      : ::chmod(runtime.constData(), 0755) == 0;
        };
        std::optional<SingleInstance> later;
        if (openedWhileStarting) {
            later.emplace();
            QVERIFY(openUp());
        } else {
            QVERIFY(openUp());
            later.emplace();
        }
        QCOMPARE(later->claim(0ms), SingleInstance::Claim::noAnswer);
        QCoreApplication::processEvents();
        QCOMPARE(asked.count(), 0);
    }

    // Where the socket cannot be made the run says so, and a later start is not answered.
    void socketThatCannotBeMadeIsReported()
    {
        Folders folders;
        QVERIFY(folders.makeRuntime(0700));
        // Something that is no socket, and no leftover one to remove, holds the name.
        QVERIFY(QDir().mkdir(Folders::socketIn(folders.runtime())));
        SingleInstance instance;
        QCOMPARE(instance.claim(0ms), SingleInstance::Claim::first);
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("Later starts cannot reach this run")));
        QVERIFY(!instance.listen());
        SingleInstance later;
        QCOMPARE(later.claim(0ms), SingleInstance::Claim::noAnswer);
    }

    // What a later start hands over: its launcher's activation token, if it had one. The
    // form without a token, which earlier builds send, still brings the holder forward.
    void laterStartHandsOverItsActivationToken_data()
    {
        QTest::addColumn<QByteArray>("launcherToken");
        QTest::addColumn<QList<QByteArray>>("sentByHand");
        QTest::addColumn<QString>("expected");
        const QList<QByteArray> none;
        QTest::newRow("token") << QByteArray("weston-7f3a_9:2.b") << none << QStringLiteral("weston-7f3a_9:2.b");
        QTest::newRow("no token") << QByteArray() << none << QString();
        QTest::newRow("not a token: a space") << QByteArray("two words") << none << QString();
        QTest::newRow("not a token: too long") << QByteArray(300, 'x') << none << QString();
        QTest::newRow("the earlier form") << QByteArray() << QList<QByteArray>{"activate\n"} << QString();
        QTest::newRow("in pieces") << QByteArray() << QList<QByteArray>{"tok", "en abc\nacti", "vate\n"}
                                   << QStringLiteral("abc");
    }

    void laterStartHandsOverItsActivationToken()
    {
        QFETCH(QByteArray, launcherToken);
        QFETCH(QList<QByteArray>, sentByHand);
        QFETCH(QString, expected);
        ListeningHolder holder;
        QVERIFY(holder.listening);
        QSignalSpy asked(&holder.instance, &SingleInstance::activationRequested);

        if (sentByHand.isEmpty()) {
            const LauncherToken token(launcherToken);
            SingleInstance later;
            QCOMPARE(later.claim(0ms), SingleInstance::Claim::handedOver);
        } else {
            QLocalSocket socket;
            socket.connectToServer(holder.instance.socketPath());
            QVERIFY(socket.waitForConnected(5000));
            for (const QByteArray &piece : sentByHand) {
                socket.write(piece);
                QVERIFY(socket.waitForBytesWritten(5000));
                // Each piece reaches the holder on its own.
                QTest::qWait(20);
            }
        }
        QTRY_COMPARE(asked.count(), 1);
        QCOMPARE(asked.first().first().toString(), expected);
    }

    void requestsAreReadStrictly_data()
    {
        QTest::addColumn<QByteArray>("received");
        QTest::addColumn<int>("request");
        QTest::addColumn<QString>("token");
        const int activate = int(SingleInstance::Request::activate);
        const int incomplete = int(SingleInstance::Request::incomplete);
        const int invalid = int(SingleInstance::Request::invalid);
        QTest::newRow("activate") << QByteArray("activate\n") << activate << QString();
        QTest::newRow("token, activate") << QByteArray("token t-1\nactivate\n") << activate << QStringLiteral("t-1");
        QTest::newRow("token only so far") << QByteArray("token t-1\n") << incomplete << QString();
        QTest::newRow("half a line") << QByteArray("activ") << incomplete << QString();
        QTest::newRow("something else") << QByteArray("quit\n") << invalid << QString();
        QTest::newRow("two tokens") << QByteArray("token a\ntoken b\nactivate\n") << invalid << QString();
        QTest::newRow("empty token") << QByteArray("token \nactivate\n") << invalid << QString();
        QTest::newRow("control character") << QByteArray("token a\tb\nactivate\n") << invalid << QString();
        QTest::newRow("endless line") << QByteArray(5000, 'a') << invalid << QString();
    }

    void requestsAreReadStrictly()
    {
        QFETCH(QByteArray, received);
        QFETCH(int, request);
        QFETCH(QString, token);
        QString read = QStringLiteral("left over");
        QCOMPARE(int(SingleInstance::readActivationMessage(received, &read)), request);
        if (request == int(SingleInstance::Request::activate))
            QCOMPARE(read, token);
    }
};

CORVEL_TEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
