/*
 * Adapts the shared KeychainHelper to the SecretStore interface, so the summary service can read
 * and write its keys without depending on the keychain directly.
 */
#include "KeychainHelper.h"
#include "SummaryProviders.h"

namespace {

class KeychainSecretStore : public SecretStore
{
public:
    bool save(const QString &value, const QString &key) override { return KeychainHelper::shared().save(value, key); }
    std::optional<QString> loadString(const QString &key) override { return KeychainHelper::shared().loadString(key); }
};

} // namespace

std::shared_ptr<SecretStore> makeKeychainSecretStore()
{
    return std::make_shared<KeychainSecretStore>();
}
