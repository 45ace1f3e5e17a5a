#include "KeychainHelper.h"
#include "TestEnvironment.h"

#include <QtTest>

// With no Secret Service the calls fail, quietly, and no secret lands anywhere on disk.
class TestKeychainUnreachable : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void failsQuietlyAndWritesNothing()
    {
        auto &keychain = KeychainHelper::shared();
        const QString secret = QStringLiteral("sk-ant-must-not-leak-7f3a");
        QVERIFY(!keychain.save(secret, QStringLiteral("claudeApiKey")));
        QCOMPARE(keychain.loadString(QStringLiteral("claudeApiKey")), std::nullopt);
        QVERIFY(!keychain.remove(QStringLiteral("claudeApiKey")));

        const QString home = qEnvironmentVariable("HOME");
        QDirIterator it(home, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY2(!file.readAll().contains(secret.toUtf8()), qPrintable(file.fileName()));
        }
    }
};

CORVEL_TEST_GUILESS_MAIN(TestKeychainUnreachable)
#include "tst_keychain_unreachable.moc"
