/*
 * Builds the summary service and keeps its provider, key, local-server and on-device model state.
 * Construction reads the stored settings, moves old keys into the secret store and starts a
 * coroutine that checks the local server before it picks a provider. The coroutines share the
 * member fields and can interleave wherever they suspend, so they hold a QPointer to the service
 * and test it before touching a field again. Fields that change together are collected with
 * assign() and announced by one notify() call. Only one on-device load runs at a time, and
 * mlxLoadEnded wakes the callers that wait for it.
 */
#include "LLMService.h"

#include "Log.h"
#include "UserDefaults.h"

#include <QCoro/QCoroSignal>
#include <QCoreApplication>
#include <QPointer>
#include <QThread>

namespace {

// Account names in the secret store. The old settings entries moved by migrateKeyIfNeeded() bear
// the same names, and keys already stored are found by them, so a renamed account would read as
// empty.
const QString claudeAccount = QStringLiteral("claudeApiKey");
const QString geminiAccount = QStringLiteral("geminiApiKey");
const QString ollamaModelKey = QStringLiteral("selectedOllamaModel");

// Stays null until shared() has built the service. It is kept apart from the static inside
// shared() because reaching that one would run its initialiser.
LLMService *sharedInstance = nullptr;

} // namespace

LLMService *LLMService::sharedIfCreated()
{
    return sharedInstance;
}

LLMService &LLMService::shared()
{
    // Function-local static: built once, safe against concurrent first use; never released.
    static LLMService *instance = [] {
        // A QObject belongs to the thread that creates it, so the first call has to come from the
        // application's main thread. Without an application object there is nothing to compare
        // with and the check passes.
        Q_ASSERT(!QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread());
        LLMServiceDependencies deps;
        deps.defaults = &UserDefaults::standard();
        deps.secrets = makeKeychainSecretStore();
        deps.claude = makeClaudeClient();
        deps.gemini = makeGeminiClient();
        deps.ollama = makeOllamaClient();
        deps.onDevice = makeOnDeviceModelProvider();
        deps.ollamaBaseURL = ollamaBaseURLSetting();
        // The pointer is assigned after the constructor returns, so sharedIfCreated() still gives
        // null while the start-up task runs to its first suspension.
        sharedInstance = new LLMService(std::move(deps));
        return sharedInstance;
    }();
    return *instance;
}

LLMService::LLMService(LLMServiceDependencies dependencies, QObject *parent)
    : QObject(parent)
    , m_deps(std::move(dependencies))
{
    // These six are used without a null check from here on, so whoever builds the service must
    // fill in all of them.
    Q_ASSERT(m_deps.defaults && m_deps.secrets && m_deps.claude && m_deps.gemini && m_deps.ollama && m_deps.onDevice);
    // The fields are set directly, without signals, since no observer can be connected during
    // construction.
    auto [templates, selection] = loadTemplatesAndSelection(*m_deps.defaults);
    m_templates = templates;
    m_selectedTemplateID = selection;
    m_claudeApiKey = migrateKeyIfNeeded(claudeAccount, QStringLiteral("claudeApiKey"));
    m_geminiApiKey = migrateKeyIfNeeded(geminiAccount, QStringLiteral("geminiApiKey"));
    // The default covers a missing entry only. A stored name that the server does not list is
    // replaced later by refreshOllamaModels().
    m_selectedOllamaModel = m_deps.defaults->stringValue(ollamaModelKey).value_or(defaultOllamaModel);
    // Has to come last: a QCoro task starts at once and runs inside this constructor up to its
    // first suspension, reading the fields set above. Dropping the returned task does not stop it.
    runStartup();
}

LLMService::~LLMService() = default;

// Returns the key to use in this run. A non-empty key in the secret store wins and the settings
// are not looked at; an empty one counts as missing. Otherwise the settings value is returned even
// when the move fails, so the key works now and the move is tried again at the next start.
QString LLMService::migrateKeyIfNeeded(const QString &account, const QString &legacyKey)
{
    const std::optional<QString> stored = m_deps.secrets->loadString(account);
    if (stored && !stored->isEmpty())
        return *stored;
    const std::optional<QString> legacy = m_deps.defaults->stringValue(legacyKey);
    if (!legacy || legacy->isEmpty())
        return QString();
    // The settings entry goes only once the keychain is known to hold the key; otherwise
    // a failing keychain would lose it.
    if (m_deps.secrets->save(*legacy, account) && m_deps.secrets->loadString(account) == legacy) {
        m_deps.defaults->remove(legacyKey);
        Log::debug(QStringLiteral("Migrated ") + legacyKey + QStringLiteral(" from UserDefaults to Keychain"));
    } else {
        Log::error(QStringLiteral("Could not move ") + legacyKey
                   + QStringLiteral(" into the keychain; it stays in the settings file for now"));
    }
    return *legacy;
}

QCoro::Task<> LLMService::runStartup()
{
    // The service can be destroyed while the coroutine is suspended. The QPointer then turns null,
    // and no member may be touched after that.
    QPointer<LLMService> self(this);
    co_await refreshOllamaModels();
    if (!self)
        co_return;
    // Made once per launch, after the first server check; it replaces whatever was picked
    // before it and is never stored.
    LLMProvider choice = LLMProvider::mlx;
    // A cloud key wins over a local server, and the server counts only when it runs and lists a
    // model. With no Claude key, a Gemini key and a server with two models the choice is gemini;
    // without the Gemini key it is ollama, and with an empty model list it stays mlx.
    if (!m_claudeApiKey.isEmpty())
        choice = LLMProvider::claude;
    else if (!m_geminiApiKey.isEmpty())
        choice = LLMProvider::gemini;
    else if (m_isOllamaRunning && !m_availableOllamaModels.isEmpty())
        choice = LLMProvider::ollama;
    QList<Notify> pending;
    assign(m_selectedProvider, choice, &LLMService::selectedProviderChanged, pending);
    // Only the on-device provider has a load step here, so the others count as loaded at once. For
    // mlx the flag waits for loadMLXModel().
    if (choice != LLMProvider::mlx)
        assign(m_isModelLoaded, true, &LLMService::isModelLoadedChanged, pending);
    notify(pending);
    // Set before the signal, so an observer that reads isProviderChoiceMade gets true. If that
    // observer calls prepareSelectedModel(), the load starts there and the call below joins it
    // while it is still running.
    m_providerChoiceMade = true;
    Q_EMIT providerChoiceMade();
    if (choice == LLMProvider::mlx && m_modelWanted)
        co_await loadMLXModel();
}

void LLMService::prepareSelectedModel()
{
    // Remembered for the case that the choice is still open; runStartup() reads it once the choice
    // is made. The other checks only spare a needless coroutine, as loadMLXModel() repeats the
    // loaded and running tests itself.
    m_modelWanted = true;
    if (m_providerChoiceMade && m_selectedProvider == LLMProvider::mlx && !m_loadRunning
        && !m_deps.onDevice->isLoaded())
        loadMLXModel();
}

QCoro::Task<> LLMService::refreshOllamaModels()
{
    QPointer<LLMService> self(this);
    const QUrl address(m_deps.ollamaBaseURL + QStringLiteral("/api/tags"));
    // QUrl also accepts relative addresses as valid, so scheme and host are tested too. An empty
    // base would leave "/api/tags", which is valid but has no host: no request is sent and the
    // server is marked as not running.
    if (!address.isValid() || address.scheme().isEmpty() || address.host().isEmpty()) {
        QList<Notify> pending;
        assign(m_isOllamaRunning, false, &LLMService::isOllamaRunningChanged, pending);
        notify(pending);
        co_return;
    }
    // The local shared_ptr keeps the client alive through the wait, even if the service and its
    // dependencies are destroyed meanwhile.
    const std::shared_ptr<OllamaClient> client = m_deps.ollama;
    const OllamaModelList list = co_await client->listModels(address);
    if (!self)
        co_return;
    QList<Notify> pending;
    // A failed transfer or a reply that is not JSON means no server, and the model list is
    // cleared. notOk leaves both fields as they were, otherShape marks the server as running but
    // keeps the old list, and models replaces the list.
    switch (list.status) {
    case OllamaModelList::Status::transferFailed:
    case OllamaModelList::Status::notJson:
        assign(m_isOllamaRunning, false, &LLMService::isOllamaRunningChanged, pending);
        assign(m_availableOllamaModels, QStringList(), &LLMService::availableOllamaModelsChanged, pending);
        break;
    case OllamaModelList::Status::notOk: break;
    case OllamaModelList::Status::otherShape:
        assign(m_isOllamaRunning, true, &LLMService::isOllamaRunningChanged, pending);
        break;
    case OllamaModelList::Status::models:
        assign(m_isOllamaRunning, true, &LLMService::isOllamaRunningChanged, pending);
        assign(m_availableOllamaModels, list.names, &LLMService::availableOllamaModelsChanged, pending);
        // A selection the server does not list gives way to the first entry: with "a" selected and
        // the list "b", "c", the name "b" is stored and announced. An empty list leaves the
        // selection alone.
        if (!list.names.isEmpty()) {
            if (!list.names.contains(m_selectedOllamaModel)) {
                m_deps.defaults->setString(ollamaModelKey, list.names.first());
                assign(m_selectedOllamaModel, list.names.first(), &LLMService::selectedOllamaModelChanged, pending);
            }
            if (m_selectedProvider == LLMProvider::ollama)
                assign(m_isModelLoaded, true, &LLMService::isModelLoadedChanged, pending);
        }
        break;
    }
    notify(pending);
}

QCoro::Task<bool> LLMService::checkOllamaAvailability()
{
    QPointer<LLMService> self(this);
    co_await refreshOllamaModels();
    if (!self)
        co_return false;
    // A running server without a model cannot answer a request, so both conditions have to hold.
    co_return m_isOllamaRunning && !m_availableOllamaModels.isEmpty();
}

// Gives no result: it ends after a success, a failure or a wait for another caller's load. Callers
// that need the model must ask the provider's isLoaded() afterwards, as generateWithMLX() does.
QCoro::Task<> LLMService::loadMLXModel()
{
    QPointer<LLMService> self(this);
    const std::shared_ptr<OnDeviceModelProvider> provider = m_deps.onDevice;
    if (provider->isLoaded()) {
        setIsModelLoaded(true);
        co_return;
    }
    // One load at a time: a second caller waits for the running one, so exactly one model
    // ends up loaded.
    if (m_loadRunning) {
        co_await qCoro(this, &LLMService::mlxLoadEnded);
        co_return;
    }
    // There is no suspension between the test above and this line, so two callers on the GUI
    // thread cannot both start a load.
    m_loadRunning = true;
    QList<Notify> started;
    assign(m_isLoading, true, &LLMService::isLoadingChanged, started);
    assign(m_loadingStatus, QStringLiteral("Loading MLX model..."), &LLMService::loadingStatusChanged, started);
    assign(m_errorMessage, std::optional<QString>(), &LLMService::errorMessageChanged, started);
    notify(started);

    // Reports come from the runtime's threads: the service is looked at only once the
    // report has reached the GUI thread, through the application object that outlives it.
    auto onProgress = [guard = QPointer<LLMService>(this)](double fraction) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, fraction] {
                // A report that arrives after its load ended changes nothing.
                if (!guard || !guard->m_loadRunning)
                    return;
                guard->setLoadingProgress(fraction);
                // The conversion to int cuts off decimals: a fraction of 0.427 shows as 42%, and
                // 100% appears only when the fraction reaches 1.
                guard->setLoadingStatus(QStringLiteral("Loading model: ") + QString::number(int(fraction * 100))
                                        + QStringLiteral("%"));
            },
            Qt::QueuedConnection);
    };
    const OnDeviceLoadResult result = co_await provider->load(onProgress);
    if (!self)
        co_return;
    // Cleared before any signal goes out, so progress reports still in the queue are dropped.
    // mlxLoadEnded comes last, when the fields already show the outcome to the callers it resumes.
    m_loadRunning = false;
    QList<Notify> ended;
    if (result.loaded)
        assign(m_isModelLoaded, true, &LLMService::isModelLoadedChanged, ended);
    else
        assign(m_errorMessage, std::optional(QStringLiteral("MLX error: ") + result.description),
               &LLMService::errorMessageChanged, ended);
    assign(m_loadingStatus, QString(), &LLMService::loadingStatusChanged, ended);
    assign(m_isLoading, false, &LLMService::isLoadingChanged, ended);
    notify(ended);
    Q_EMIT mlxLoadEnded();
}

// Sends the signals in the order assign() collected them; a field that kept its value has added
// none.
void LLMService::notify(const QList<Notify> &pending)
{
    for (Notify signal : pending)
        (this->*signal)();
}

// Setters ---------------------------------------------------------------------------------

void LLMService::setSelectedProvider(LLMProvider provider)
{
    if (m_selectedProvider == provider)
        return;
    m_selectedProvider = provider;
    Q_EMIT selectedProviderChanged();
}

void LLMService::setSelectedOllamaModel(const QString &model)
{
    // Compared before the assignment, because afterwards the two values would be equal. The other
    // setters that save on every call do the same.
    const bool changed = m_selectedOllamaModel != model;
    m_selectedOllamaModel = model;
    m_deps.defaults->setString(ollamaModelKey, model);
    if (changed)
        Q_EMIT selectedOllamaModelChanged();
}

void LLMService::setClaudeApiKey(const QString &key)
{
    const bool changed = m_claudeApiKey != key;
    m_claudeApiKey = key;
    // A failed save keeps the key for this run only; the keychain reports nothing to the user.
    m_deps.secrets->save(key, claudeAccount);
    if (changed)
        Q_EMIT claudeApiKeyChanged();
}

void LLMService::setGeminiApiKey(const QString &key)
{
    const bool changed = m_geminiApiKey != key;
    m_geminiApiKey = key;
    m_deps.secrets->save(key, geminiAccount);
    if (changed)
        Q_EMIT geminiApiKeyChanged();
}

bool LLMService::storeApiKey(LLMProvider provider, const QString &key)
{
    // The choice below is two-way and treats everything except claude as gemini, so another
    // provider would overwrite the Gemini key.
    Q_ASSERT(provider == LLMProvider::claude || provider == LLMProvider::gemini);
    const bool isClaude = provider == LLMProvider::claude;
    // A reference to the member itself, so one path serves both keys. It is written only after the
    // save below has succeeded.
    QString &current = isClaude ? m_claudeApiKey : m_geminiApiKey;
    if (current == key)
        return true;
    const QString &account = isClaude ? claudeAccount : geminiAccount;
    if (!m_deps.secrets->save(key, account)) {
        Log::error(QStringLiteral("The keychain refused to store ") + account);
        return false;
    }
    current = key;
    if (isClaude)
        Q_EMIT claudeApiKeyChanged();
    else
        Q_EMIT geminiApiKeyChanged();
    return true;
}

void LLMService::setIsModelLoaded(bool value)
{
    if (m_isModelLoaded == value)
        return;
    m_isModelLoaded = value;
    Q_EMIT isModelLoadedChanged();
}

void LLMService::setLoadingProgress(double value)
{
    // Exact comparison is enough for a double here, as it only has to silence a repeated value.
    if (m_loadingProgress == value)
        return;
    m_loadingProgress = value;
    Q_EMIT loadingProgressChanged();
}

void LLMService::setLoadingStatus(const QString &value)
{
    if (m_loadingStatus == value)
        return;
    m_loadingStatus = value;
    Q_EMIT loadingStatusChanged();
}

void LLMService::setErrorMessage(const std::optional<QString> &value)
{
    if (m_errorMessage == value)
        return;
    m_errorMessage = value;
    Q_EMIT errorMessageChanged();
}

void LLMService::setActualProviderUsed(std::optional<LLMProvider> value)
{
    if (m_actualProviderUsed == value)
        return;
    m_actualProviderUsed = value;
    Q_EMIT actualProviderUsedChanged();
}
