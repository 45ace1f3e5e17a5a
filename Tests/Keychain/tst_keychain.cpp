#include "KeychainHelper.h"
#include "KeychainProbe.h"
#include "TestEnvironment.h"

#include <QtTest>

#include <libsecret/secret.h>

namespace {

// Counts the items of our service and this account, straight from the Secret Service.
int itemCount(const QString &account)
{
    GHashTable *attributes = g_hash_table_new(g_str_hash, g_str_equal);
    const QByteArray service = KeychainHelper::shared().service().toUtf8();
    const QByteArray acc = account.toUtf8();
    g_hash_table_insert(attributes, const_cast<char *>("service"), const_cast<char *>(service.constData()));
    g_hash_table_insert(attributes, const_cast<char *>("account"), const_cast<char *>(acc.constData()));
    GError *error = nullptr;
    GList *items = secret_service_search_sync(nullptr, nullptr, attributes,
                                              SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr,
                                              &error);
    g_hash_table_unref(attributes);
    if (error) {
        g_error_free(error);
        return -1;
    }
    const int n = int(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    return n;
}

} // namespace

class TestKeychain : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        CORVEL_REQUIRE_KEYCHAIN();
    }

    void roundTripAndReplace()
    {
        auto &keychain = KeychainHelper::shared();
        const QString key = QStringLiteral("claudeApiKey");
        QVERIFY(keychain.save(QStringLiteral("sk-ant-first"), key));
        QCOMPARE(keychain.loadString(key), std::optional(QStringLiteral("sk-ant-first")));
        QVERIFY(keychain.save(QStringLiteral("sk-ant-sécond ✓"), key));
        QCOMPARE(keychain.loadString(key), std::optional(QStringLiteral("sk-ant-sécond ✓")));
        QCOMPARE(itemCount(key), 1);
        QVERIFY(keychain.remove(key));
    }

    void emptyValueRemoves()
    {
        auto &keychain = KeychainHelper::shared();
        const QString key = QStringLiteral("geminiApiKey");
        QVERIFY(keychain.save(QStringLiteral("AIza-value"), key));
        QCOMPARE(itemCount(key), 1);
        QVERIFY(keychain.save(QString(), key));
        QCOMPARE(keychain.loadString(key), std::nullopt);
        QCOMPARE(itemCount(key), 0);
    }

    void missingKeyAndExactCase()
    {
        auto &keychain = KeychainHelper::shared();
        QCOMPARE(keychain.loadString(QStringLiteral("neverSaved")), std::nullopt);
        QVERIFY(keychain.remove(QStringLiteral("neverSaved")));
        QVERIFY(keychain.save(QStringLiteral("lower"), QStringLiteral("claudeApiKey")));
        QCOMPARE(keychain.loadString(QStringLiteral("ClaudeApiKey")), std::nullopt);
        QVERIFY(keychain.remove(QStringLiteral("claudeApiKey")));
    }

    void itemsCarryServiceAndAccount()
    {
        QCOMPARE(KeychainHelper::shared().service(), QStringLiteral("com.studiocorvel.CorvelMeeting"));
        QVERIFY(KeychainHelper::shared().save(QStringLiteral("v"), QStringLiteral("attrCheck")));
        // Found by service and account alone, as any Secret Service client would look it up.
        QCOMPARE(itemCount(QStringLiteral("attrCheck")), 1);
        KeychainHelper::shared().remove(QStringLiteral("attrCheck"));
    }
};

CORVEL_TEST_GUILESS_MAIN(TestKeychain)
#include "tst_keychain.moc"
