#include "KeychainHelper.h"
#include "KeychainProbe.h"
#include "TemplateEditorView.h"
#include "TestEnvironment.h"
#include "ViewFixture.h"

#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

namespace {

const QString claudeAccount = QStringLiteral("claudeApiKey");
const QString geminiAccount = QStringLiteral("geminiApiKey");

// The real keychain, under account names of this test run only, so that tests running
// beside it never meet its items. A write can be made to fail, as a locked or refusing
// keyring would.
class RunKeychain final : public SecretStore
{
public:
    const QString prefix = QStringLiteral("tst_llmkeys-") + QUuid::createUuid().toString(QUuid::WithoutBraces) + u'-';
    std::optional<QString> refusedAccount; // "*" refuses every write
    QStringList writes;

    bool save(const QString &value, const QString &key) override
    {
        writes.append(key);
        if (refusedAccount && (*refusedAccount == u'*' || *refusedAccount == key))
            return false;
        return KeychainHelper::shared().save(value, prefix + key);
    }
    std::optional<QString> loadString(const QString &key) override
    {
        return KeychainHelper::shared().loadString(prefix + key);
    }
    void removeAll()
    {
        KeychainHelper::shared().remove(prefix + claudeAccount);
        KeychainHelper::shared().remove(prefix + geminiAccount);
    }
};

struct KeysFixture
{
    ServiceFixture service;
    std::shared_ptr<SecretStore> secrets;
    std::unique_ptr<LLMService> llm;
    std::unique_ptr<TemplateEditorView> sheet;

    explicit KeysFixture(std::shared_ptr<SecretStore> store)
        : secrets(std::move(store))
    {
        restartService();
    }
    // A new service over the same keychain, as at the next launch.
    void restartService()
    {
        sheet.reset();
        LLMServiceDependencies deps;
        deps.defaults = service.defaults.get();
        deps.secrets = secrets;
        deps.claude = service.claude;
        deps.gemini = service.gemini;
        deps.ollama = service.ollama;
        deps.onDevice = service.onDevice;
        llm = std::make_unique<LLMService>(std::move(deps));
    }
    void open()
    {
        sheet = std::make_unique<TemplateEditorView>(*llm);
        sheet->show();
        QApplication::setActiveWindow(sheet.get());
    }
    QLineEdit *claudeField() const { return child<QLineEdit>(sheet.get(), QStringLiteral("claudeKeyField")); }
    QLineEdit *geminiField() const { return child<QLineEdit>(sheet.get(), QStringLiteral("geminiKeyField")); }
    bool checkShown(const QString &name) const { return isShown(child(sheet.get(), name)); }
    static void retype(QLineEdit *field, const QString &text)
    {
        field->selectAll();
        field->del();
        QTest::keyClicks(field, text);
    }
    void pressSave() const { child<QPushButton>(sheet.get(), QStringLiteral("saveButton"))->click(); }
};

} // namespace

class TestLLMKeys : public QObject
{
    Q_OBJECT

    bool m_expectNoKeychain = qEnvironmentVariableIsSet("CORVEL_EXPECT_NO_KEYCHAIN");

private Q_SLOTS:
    void initTestCase()
    {
        if (m_expectNoKeychain)
            return;
        CORVEL_REQUIRE_KEYCHAIN();
    }

    void saveChangeOneClearOne()
    {
        if (m_expectNoKeychain)
            QSKIP("keychain switched off for this run");
        auto keychain = std::make_shared<RunKeychain>();
        KeysFixture f(keychain);
        f.open();
        QCOMPARE(f.claudeField()->text(), QString());
        QCOMPARE(f.claudeField()->echoMode(), QLineEdit::Password);
        QCOMPARE(f.claudeField()->placeholderText(), QStringLiteral("sk-ant-..."));
        QVERIFY(!f.checkShown(QStringLiteral("claudeKeyCheck")));
        QVERIFY(!f.checkShown(QStringLiteral("geminiKeyCheck")));

        QTest::keyClicks(f.claudeField(), QStringLiteral("sk-ant-one"));
        QTest::keyClicks(f.geminiField(), QStringLiteral("AIza-two "));
        QVERIFY(f.checkShown(QStringLiteral("claudeKeyCheck")));
        QVERIFY(f.checkShown(QStringLiteral("geminiKeyCheck")));
        QCOMPARE(f.llm->claudeApiKey(), QString()); // buffered until Save
        f.pressSave();
        QCOMPARE(f.sheet->result(), int(QDialog::Accepted));
        QVERIFY(!f.sheet->isVisible());
        QCOMPARE(keychain->loadString(claudeAccount), std::optional(QStringLiteral("sk-ant-one")));
        QCOMPARE(keychain->loadString(geminiAccount), std::optional(QStringLiteral("AIza-two "))); // the space stays
        QCOMPARE(f.llm->geminiApiKey(), QStringLiteral("AIza-two "));

        // Change one: only that one is written.
        f.open();
        QCOMPARE(f.claudeField()->text(), QStringLiteral("sk-ant-one"));
        QVERIFY(f.checkShown(QStringLiteral("claudeKeyCheck")));
        keychain->writes.clear();
        KeysFixture::retype(f.geminiField(), QStringLiteral("AIza-three"));
        QTest::keyClick(f.geminiField(), Qt::Key_Return, Qt::ControlModifier);
        QVERIFY(!f.sheet->isVisible());
        QCOMPARE(keychain->writes, QStringList{geminiAccount});
        QCOMPARE(keychain->loadString(claudeAccount), std::optional(QStringLiteral("sk-ant-one")));
        QCOMPARE(keychain->loadString(geminiAccount), std::optional(QStringLiteral("AIza-three")));

        // Save without changes writes nothing.
        f.open();
        keychain->writes.clear();
        f.pressSave();
        QVERIFY(!f.sheet->isVisible());
        QCOMPARE(keychain->writes, QStringList());

        // Clear one: its item goes, the other stays.
        f.open();
        KeysFixture::retype(f.claudeField(), QString());
        QVERIFY(!f.checkShown(QStringLiteral("claudeKeyCheck")));
        f.pressSave();
        QCOMPARE(keychain->loadString(claudeAccount), std::nullopt);
        QCOMPARE(f.llm->claudeApiKey(), QString());

        // The next launch reads what the keychain holds.
        f.restartService();
        QCOMPARE(f.llm->claudeApiKey(), QString());
        QCOMPARE(f.llm->geminiApiKey(), QStringLiteral("AIza-three"));
        keychain->removeAll();
    }

    void refusedWriteKeepsTheOldKey()
    {
        if (m_expectNoKeychain)
            QSKIP("keychain switched off for this run");
        auto keychain = std::make_shared<RunKeychain>();
        KeysFixture f(keychain);
        QVERIFY(f.llm->storeApiKey(LLMProvider::claude, QStringLiteral("sk-ant-old")));
        QVERIFY(f.llm->storeApiKey(LLMProvider::gemini, QStringLiteral("AIza-old")));

        // Both changed, the Gemini write refused: Claude is stored, Gemini keeps its key.
        f.open();
        keychain->refusedAccount = geminiAccount;
        KeysFixture::retype(f.claudeField(), QStringLiteral("sk-ant-new"));
        KeysFixture::retype(f.geminiField(), QStringLiteral("AIza-new"));
        QSignalSpy geminiChanged(f.llm.get(), &LLMService::geminiApiKeyChanged);
        f.pressSave();
        QVERIFY(f.sheet->isVisible());
        QVERIFY(f.sheet->keyFailureText().contains(QStringLiteral("Gemini")));
        QVERIFY(!f.sheet->keyFailureText().contains(QStringLiteral("Claude")));
        QVERIFY(!f.sheet->keyFailureText().contains(QStringLiteral("AIza")));
        QCOMPARE(keychain->loadString(claudeAccount), std::optional(QStringLiteral("sk-ant-new")));
        QCOMPARE(keychain->loadString(geminiAccount), std::optional(QStringLiteral("AIza-old")));
        QCOMPARE(f.llm->geminiApiKey(), QStringLiteral("AIza-old"));
        QCOMPARE(geminiChanged.count(), 0);
        QCOMPARE(f.geminiField()->text(), QStringLiteral("AIza-new")); // still typed, to try again

        // A refused removal keeps the key as well.
        keychain->refusedAccount = QStringLiteral("*");
        KeysFixture::retype(f.geminiField(), QString());
        f.pressSave();
        QVERIFY(f.sheet->isVisible());
        QCOMPARE(keychain->loadString(geminiAccount), std::optional(QStringLiteral("AIza-old")));

        // Once the keychain takes it, Save stores it and closes.
        keychain->refusedAccount.reset();
        KeysFixture::retype(f.geminiField(), QStringLiteral("AIza-new"));
        f.pressSave();
        QVERIFY(!f.sheet->isVisible());
        QCOMPARE(keychain->loadString(geminiAccount), std::optional(QStringLiteral("AIza-new")));
        keychain->removeAll();
    }

    void cancelAndReturnStoreNothing()
    {
        if (m_expectNoKeychain)
            QSKIP("keychain switched off for this run");
        auto keychain = std::make_shared<RunKeychain>();
        KeysFixture f(keychain);
        QVERIFY(f.llm->storeApiKey(LLMProvider::claude, QStringLiteral("sk-ant-kept")));
        f.open();
        keychain->writes.clear();
        KeysFixture::retype(f.claudeField(), QStringLiteral("sk-ant-typed"));
        QTest::keyClick(f.claudeField(), Qt::Key_Return);
        QVERIFY(f.sheet->isVisible()); // Return in a key field does nothing
        QTest::keyClick(f.claudeField(), Qt::Key_Escape, Qt::ControlModifier);
        QVERIFY(!f.sheet->isVisible());
        QCOMPARE(f.sheet->result(), int(QDialog::Rejected));
        QCOMPARE(keychain->writes, QStringList());
        f.open();
        QCOMPARE(f.claudeField()->text(), QStringLiteral("sk-ant-kept"));
        QCOMPARE(keychain->loadString(claudeAccount), std::optional(QStringLiteral("sk-ant-kept")));
        keychain->removeAll();
    }

    // Run on its own with no Secret Service reachable: the real keychain refuses.
    void refusedByUnreachableKeychain()
    {
        if (!m_expectNoKeychain)
            QSKIP("runs as tst_llmkeys_unreachable, with no Secret Service");
        struct Real final : SecretStore
        {
            bool save(const QString &value, const QString &key) override { return KeychainHelper::shared().save(value, key); }
            std::optional<QString> loadString(const QString &key) override { return KeychainHelper::shared().loadString(key); }
        };
        KeysFixture f(std::make_shared<Real>());
        f.open();
        QTest::keyClicks(f.claudeField(), QStringLiteral("sk-ant-nowhere"));
        f.pressSave();
        QVERIFY(f.sheet->isVisible());
        QVERIFY(f.sheet->keyFailureText().contains(QStringLiteral("Claude")));
        QCOMPARE(f.llm->claudeApiKey(), QString());
    }
};

CORVEL_TEST_WIDGETS_MAIN(TestLLMKeys)
#include "tst_llmkeys.moc"
