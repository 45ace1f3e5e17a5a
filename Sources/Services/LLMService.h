#pragma once

#include "LLMProvider.h"
#include "SummaryInterfaces.h"
#include "SummaryProviders.h"
#include "SummaryPrompt.h"
#include "SummaryTemplate.h"

#include <QDateTime>
#include <QObject>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class UserDefaults;

// What LLMService is built with. The application's instance uses the keychain, the
// standard user defaults and the real provider clients; tests hand it fakes.
struct LLMServiceDependencies
{
    UserDefaults *defaults = nullptr; // not owned; must outlive the service
    std::shared_ptr<SecretStore> secrets;
    std::shared_ptr<CloudSummaryClient> claude;
    std::shared_ptr<CloudSummaryClient> gemini;
    std::shared_ptr<OllamaClient> ollama;
    std::shared_ptr<OnDeviceModelProvider> onDevice;
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
    QString ollamaBaseURL = QStringLiteral("http://127.0.0.1:11434");
};

// The one summary service: provider choice, keys, the local server's state, the on-device
// model's loading state, templates, and the summary request with its fallback chain.
// Lives on the GUI thread; every property notifies only on a real change. Writes that the
// settings keep (keys, Ollama model, templates, selection) happen on every set.
class LLMService : public QObject, public SummaryServiceInterface
{
    Q_OBJECT
    Q_PROPERTY(bool isModelLoaded READ isModelLoaded NOTIFY isModelLoadedChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(double loadingProgress READ loadingProgress NOTIFY loadingProgressChanged)
    Q_PROPERTY(QString loadingStatus READ loadingStatus NOTIFY loadingStatusChanged)
    Q_PROPERTY(std::optional<QString> errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(
        LLMProvider selectedProvider READ selectedProvider WRITE setSelectedProvider NOTIFY selectedProviderChanged)
    Q_PROPERTY(std::optional<LLMProvider> actualProviderUsed READ actualProviderUsed NOTIFY actualProviderUsedChanged)
    Q_PROPERTY(QStringList availableOllamaModels READ availableOllamaModels NOTIFY availableOllamaModelsChanged)
    Q_PROPERTY(QString selectedOllamaModel READ selectedOllamaModel WRITE setSelectedOllamaModel NOTIFY
                   selectedOllamaModelChanged)
    Q_PROPERTY(bool isOllamaRunning READ isOllamaRunning NOTIFY isOllamaRunningChanged)
    Q_PROPERTY(QString claudeApiKey READ claudeApiKey WRITE setClaudeApiKey NOTIFY claudeApiKeyChanged)
    Q_PROPERTY(QString geminiApiKey READ geminiApiKey WRITE setGeminiApiKey NOTIFY geminiApiKeyChanged)
    Q_PROPERTY(QList<SummaryTemplate> templates READ templates WRITE setTemplates NOTIFY templatesChanged)
    Q_PROPERTY(std::optional<QUuid> selectedTemplateID READ selectedTemplateID WRITE setSelectedTemplateID NOTIFY
                   selectedTemplateIDChanged)
    Q_PROPERTY(bool isProviderChoiceMade READ isProviderChoiceMade NOTIFY providerChoiceMade)

public:
    static inline const QString mlxModelId = QStringLiteral("mlx-community/Qwen2.5-1.5B-Instruct-4bit");
    static inline const QString defaultOllamaModel = QStringLiteral("qwen3.5:9b");
    // Where an unreadable stored template list is kept before the defaults replace it.
    static inline const QString templatesBackupKey = QStringLiteral("summaryTemplatesBackup");

    // Built on first use (GUI thread) with the keychain, the standard defaults and the
    // application's provider clients.
    static LLMService &shared();
    // The shared instance when it has been created in this run, else null; creates nothing
    // (the feedback diagnostics report what exists).
    static LLMService *sharedIfCreated();

    // Loads templates, keys and the Ollama model, then starts the start-up task (local
    // server check, then the provider choice).
    explicit LLMService(LLMServiceDependencies dependencies, QObject *parent = nullptr);
    ~LLMService() override;

    bool isModelLoaded() const { return m_isModelLoaded; }
    bool isLoading() const { return m_isLoading; }
    double loadingProgress() const { return m_loadingProgress; }
    QString loadingStatus() const { return m_loadingStatus; }
    std::optional<QString> errorMessage() const { return m_errorMessage; }
    LLMProvider selectedProvider() const { return m_selectedProvider; }
    std::optional<LLMProvider> actualProviderUsed() const { return m_actualProviderUsed; }
    QStringList availableOllamaModels() const { return m_availableOllamaModels; }
    QString selectedOllamaModel() const { return m_selectedOllamaModel; }
    bool isOllamaRunning() const { return m_isOllamaRunning; }
    QString claudeApiKey() const { return m_claudeApiKey; }
    QString geminiApiKey() const { return m_geminiApiKey; }
    QList<SummaryTemplate> templates() const { return m_templates; }
    std::optional<QUuid> selectedTemplateID() const { return m_selectedTemplateID; }
    QString ollamaBaseURL() const { return m_deps.ollamaBaseURL; }
    // True once the start-up task has chosen the provider.
    bool isProviderChoiceMade() const { return m_providerChoiceMade; }

    // Starts nothing; the next summary request uses it.
    void setSelectedProvider(LLMProvider provider);
    void setSelectedOllamaModel(const QString &model);
    // Saved to the keychain on every set; an empty key removes the item.
    void setClaudeApiKey(const QString &key);
    void setGeminiApiKey(const QString &key);
    // The keys sheet's Save of one cloud key (provider claude or gemini): the keychain is
    // written only when the key differs from the current one, replacing the item in one
    // step (an empty key removes it), and the service takes the key only once the keychain
    // took it. False when the keychain refused; the old key then stays everywhere.
    bool storeApiKey(LLMProvider provider, const QString &key);
    // Saved on every set; observers hear of real changes only.
    void setTemplates(const QList<SummaryTemplate> &templates);
    // An edit of the list in place (a name, a section, a raw prompt): saved at once and
    // always announced.
    void editTemplates(const std::function<void(QList<SummaryTemplate> &)> &edit);
    void setSelectedTemplateID(const std::optional<QUuid> &id);

    // The template a summary follows: the selected one, else the first, else the built-in.
    SummaryTemplate selectedTemplate() const;
    SummaryTemplate addTemplate(const QString &name);
    std::optional<SummaryTemplate> duplicateTemplate(const QUuid &id);
    void deleteTemplate(const QUuid &id);
    void resetBuiltInTemplate(const QUuid &id);

    // The stored template list and selection; writes the first-run list when none is usable.
    static std::pair<QList<SummaryTemplate>, std::optional<QUuid>> loadTemplatesAndSelection(UserDefaults &defaults);

    // Asks the local server for its models and updates isOllamaRunning,
    // availableOllamaModels and selectedOllamaModel.
    QCoro::Task<> refreshOllamaModels();
    QCoro::Task<bool> checkOllamaAvailability();

    // For the summary pane: the on-device model is needed now. Loads it when it is the
    // chosen provider, or as soon as the start-up choice settles on it. Merely creating the
    // service (feedback diagnostics) loads nothing.
    void prepareSelectedModel();

    // The summary request with its fallback chain; nullopt when no provider produced text.
    QCoro::Task<std::optional<QString>> generateSummary(QString transcript, QString timestampedTranscript,
                                                        QString meetingTitle, QString notes, QString timestampedNotes,
                                                        std::function<void(const QString &)> onToken) override;

Q_SIGNALS:
    void isModelLoadedChanged();
    void isLoadingChanged();
    void loadingProgressChanged();
    void loadingStatusChanged();
    void errorMessageChanged();
    void selectedProviderChanged();
    void actualProviderUsedChanged();
    void availableOllamaModelsChanged();
    void selectedOllamaModelChanged();
    void isOllamaRunningChanged();
    void claudeApiKeyChanged();
    void geminiApiKeyChanged();
    void templatesChanged();
    void selectedTemplateIDChanged();
    void providerChoiceMade();
    // Internal: one on-device load ended (waiters of a concurrent load resume).
    void mlxLoadEnded();

private:
    using Texts = SummaryPrompt::Texts;

    QCoro::Task<> runStartup();
    QCoro::Task<> loadMLXModel();

    QCoro::Task<std::optional<QString>> generateWithCloud(LLMProvider provider, Texts texts);
    QCoro::Task<std::optional<QString>> generateWithOllama(Texts texts, std::function<void(const QString &)> onToken);
    QCoro::Task<std::optional<QString>> generateWithMLX(Texts texts);
    QString generateBasicSummary(const QString &transcript, const QString &notes);
    QString generateSmartExtractSummary(const QString &transcript, const QString &notes,
                                        const QString &timestampedNotes);

    QString migrateKeyIfNeeded(const QString &account, const QString &legacyKey);
    void saveTemplates(const QList<SummaryTemplate> &templates);
    void writeSelectedTemplateID();

    // Several fields that change together are all set before any observer hears of them.
    using Notify = void (LLMService::*)();
    template <typename T>
    void assign(T &field, const T &value, Notify signal, QList<Notify> &pending)
    {
        if (field == value)
            return;
        field = value;
        pending.append(signal);
    }
    void notify(const QList<Notify> &pending);

    void setIsModelLoaded(bool value);
    void setLoadingProgress(double value);
    void setLoadingStatus(const QString &value);
    void setErrorMessage(const std::optional<QString> &value);
    void setActualProviderUsed(std::optional<LLMProvider> value);

    LLMServiceDependencies m_deps;

    bool m_isModelLoaded = false;
    bool m_isLoading = false;
    double m_loadingProgress = 0.0;
    QString m_loadingStatus;
    std::optional<QString> m_errorMessage;
    LLMProvider m_selectedProvider = LLMProvider::mlx;
    std::optional<LLMProvider> m_actualProviderUsed;
    QStringList m_availableOllamaModels;
    QString m_selectedOllamaModel;
    bool m_isOllamaRunning = false;
    QString m_claudeApiKey;
    QString m_geminiApiKey;
    QList<SummaryTemplate> m_templates;
    std::optional<QUuid> m_selectedTemplateID;

    bool m_providerChoiceMade = false;
    bool m_modelWanted = false; // a view asked for the on-device model
    bool m_loadRunning = false;
};
