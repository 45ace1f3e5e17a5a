/*
 * Runs the summary service against fake cloud, Ollama, on-device and storage back ends and checks
 * which provider it picks, when it loads the on-device model, how it falls back when a provider
 * fails, and how it keeps keys and settings. A test sets replies and gates on a ServiceFixture,
 * makes the service, and waits for isProviderChoiceMade before it selects a provider, because the
 * start-up choice overwrites an earlier one. It then compares the service's state with the calls
 * and prompts the fakes recorded. The last test uses the real keychain instead of the fake store
 * and skips when there is none.
 */
#include "KeychainHelper.h"
#include "LogCapture.h"
#include "SummaryFakes.h"
#include "TestEnvironment.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// A server that is reachable but lists no model is kept apart from one that is down: the start-up
// choice passes over both, yet the first still counts as running and can serve as a fallback.
enum class Server { down, noModels, models };
// Which provider's text a request returned.
using Source = SummarySource;

// Tells the sources apart by marker words in the text. Claude and Gemini share one marker, so a
// test that must know which of the two answered also compares actualProviderUsed.
Source sourceOf(const std::optional<QString> &summary)
{
    return summarySource(
        summary, [](const QString &text) { return text.contains(QStringLiteral("CLOUD ANSWER")); },
        [](const QString &text) { return text.contains(QStringLiteral("OLLAMA ANSWER")); });
}

// Has to be called before the service is made if it is to affect the start-up choice, since the
// service asks for the model list when it starts.
void setServer(ServiceFixture &f, Server server)
{
    if (server == Server::down)
        f.ollama->list = {OllamaModelList::Status::transferFailed, {}};
    else
        f.setOllamaRunning(server == Server::models ? QStringList{QStringLiteral("llama3:8b")} : QStringList{});
}

// Runs one request to its end, turning the event loop while it waits. Without a list in streamed
// the token callback stays empty; with one, each piece is appended to the caller's list, which
// must outlive the call.
std::optional<QString> summarise(LLMService &service, QStringList *streamed = nullptr,
                                 const QString &notes = QStringLiteral("Budget freigeben."))
{
    std::function<void(const QString &)> onToken;
    if (streamed)
        onToken = [streamed](const QString &piece) { streamed->append(piece); };
    return QCoro::waitFor(service.generateSummary(QStringLiteral("Wir haben den Plan besprochen. Anna liefert den Bericht"),
                                                  QStringLiteral("[00:01] Wir haben den Plan besprochen."),
                                                  QStringLiteral("Weekly"), notes, QString(), onToken));
}

} // namespace

// The macro has to stand at global scope, outside the unnamed namespace above; it lets the data
// tables carry these types in their columns.
Q_DECLARE_METATYPE(Server)
Q_DECLARE_METATYPE(Source)
Q_DECLARE_METATYPE(CloudReply::Status)
Q_DECLARE_METATYPE(OllamaReply::Status)

class TestLLMService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The order tested is Claude key, Gemini key, Ollama with at least one model, then the
    // on-device model. Only the last is not ready after start-up, because choosing it does not
    // load it.
    void providerChoiceAtStartUp_data()
    {
        QTest::addColumn<QString>("claudeKey");
        QTest::addColumn<QString>("geminiKey");
        QTest::addColumn<Server>("server");
        QTest::addColumn<LLMProvider>("expected");
        QTest::addColumn<bool>("ready");
        QTest::newRow("both keys") << "sk-c" << "g-1" << Server::models << LLMProvider::claude << true;
        QTest::newRow("gemini key only") << "" << "g-1" << Server::models << LLMProvider::gemini << true;
        // A single space is not empty, so it is taken as a key and Claude is chosen.
        QTest::newRow("blank key counts") << " " << "" << Server::down << LLMProvider::claude << true;
        QTest::newRow("ollama with a model") << "" << "" << Server::models << LLMProvider::ollama << true;
        QTest::newRow("ollama without models") << "" << "" << Server::noModels << LLMProvider::mlx << false;
        QTest::newRow("nothing") << "" << "" << Server::down << LLMProvider::mlx << false;
    }

    // Holds back the server's answer to see the service before its choice, then lets it through
    // and compares the outcome. A second service made from the same fixture must reach the same
    // choice.
    void providerChoiceAtStartUp()
    {
        QFETCH(QString, claudeKey);
        QFETCH(QString, geminiKey);
        QFETCH(Server, server);
        QFETCH(LLMProvider, expected);
        QFETCH(bool, ready);
        ServiceFixture f;
        // An empty column stands for no stored item at all, not for an item with empty text.
        if (!claudeKey.isEmpty())
            f.secrets->items.insert(QStringLiteral("claudeApiKey"), claudeKey);
        if (!geminiKey.isEmpty())
            f.secrets->items.insert(QStringLiteral("geminiApiKey"), geminiKey);
        setServer(f, server);
        // While this gate is shut the model list does not arrive. The choice waits for it even in
        // the rows with a key, which is why the checks below find the on-device default and no
        // choice made in each row.
        f.ollama->listGate.isOpen = false;
        auto service = f.make();
        QCOMPARE(service->selectedProvider(), LLMProvider::mlx);
        QVERIFY(!service->isProviderChoiceMade());
        // A choice the user makes before the server check ends is overwritten by the start-up choice.
        service->setSelectedProvider(LLMProvider::basicFormat);
        f.ollama->listGate.open();
        QTRY_VERIFY(service->isProviderChoiceMade());
        QCOMPARE(service->selectedProvider(), expected);
        QCOMPARE(service->isModelLoaded(), ready);
        // Running means only that the server could be reached, so the row without models expects
        // true here although Ollama was not chosen.
        QCOMPARE(service->isOllamaRunning(), server != Server::down);
        // Nobody needs the on-device model yet: nothing is downloaded or loaded.
        QCOMPARE(f.onDevice->loadCalls, 0);
        QVERIFY(!service->isLoading());
        // The choice is never stored.
        QVERIFY(!QFile::exists(f.dir.filePath(QStringLiteral("x"))));
        // The gate is open by now, so this service goes through its start-up unhindered. The basic
        // format selected on the first service must not show up here.
        auto next = f.make();
        QTRY_VERIFY(next->isProviderChoiceMade());
        QCOMPARE(next->selectedProvider(), expected);
    }

    // Goes through three cases, each with its own fixture so that the load counts start at zero: a
    // need after the choice, a need before the choice, and a need while a cloud provider is
    // selected.
    void onDeviceModelLoadsOnlyWhenNeeded()
    {
        // Created for diagnostics only: the on-device model is chosen but not loaded.
        ServiceFixture f;
        auto service = f.make();
        QTRY_VERIFY(service->isProviderChoiceMade());
        QCOMPARE(service->selectedProvider(), LLMProvider::mlx);
        QCOMPARE(f.onDevice->loadCalls, 0);
        // The summary pane needs it.
        service->prepareSelectedModel();
        QTRY_VERIFY(service->isModelLoaded());
        QCOMPARE(f.onDevice->loadCalls, 1);
        // The model is loaded already, so a second request must not start another load.
        service->prepareSelectedModel();
        QCOMPARE(f.onDevice->loadCalls, 1);

        // Asked for before the choice is made: the load follows the choice.
        ServiceFixture early;
        early.ollama->listGate.isOpen = false;
        auto pending = early.make();
        // At this point the on-device model is merely the initial value, not the choice. Loading
        // now would be wasted if the server's answer led to another provider, so the request is
        // remembered until the choice is made.
        pending->prepareSelectedModel();
        QCOMPARE(early.onDevice->loadCalls, 0);
        early.ollama->listGate.open();
        QTRY_VERIFY(pending->isModelLoaded());
        QCOMPARE(early.onDevice->loadCalls, 1);

        // Another provider chosen: the pane's request loads nothing.
        ServiceFixture cloud;
        cloud.secrets->items.insert(QStringLiteral("geminiApiKey"), QStringLiteral("g"));
        auto gemini = cloud.make();
        QTRY_VERIFY(gemini->isProviderChoiceMade());
        gemini->prepareSelectedModel();
        QCOMPARE(cloud.onDevice->loadCalls, 0);
    }

    // The status shows the last report cut to whole percent, never rounded up.
    void loadingStateAndProgress_data()
    {
        // 0.456 gives 45.6 and shows as 45, and 0.999 shows as 99, so 100% appears only when the
        // report itself reaches 1.0.
        QTest::addColumn<QList<double>>("reports");
        QTest::addColumn<QString>("status");
        QTest::newRow("0.456") << QList<double>{0.456} << QStringLiteral("Loading model: 45%");
        QTest::newRow("0.999") << QList<double>{0.999} << QStringLiteral("Loading model: 99%");
        QTest::newRow("1.0") << QList<double>{1.0} << QStringLiteral("Loading model: 100%");
        QTest::newRow("reports in order") << QList<double>{0.1, 0.456} << QStringLiteral("Loading model: 45%");
    }

    // Keeps the load open behind a gate so that the status during the load can be seen, then opens
    // it and compares the end state and the signals sent on the way.
    void loadingStateAndProgress()
    {
        QFETCH(QList<double>, reports);
        QFETCH(QString, status);
        ServiceFixture f;
        f.onDevice->progressFromWorker = reports;
        f.onDevice->loadGate.isOpen = false;
        auto service = f.make();
        QTRY_VERIFY(service->isProviderChoiceMade());
        // Connected only after the start-up choice, so the count below covers the load alone.
        QSignalSpy statusSpy(service.get(), &LLMService::loadingStatusChanged);
        // Observers of the end of a load see the whole end state at once.
        QStringList seenAtLoadingChange;
        // Records the other state at the moment isLoading changes. Reading it after the load would
        // not show whether an observer had been told too early, with an old status or the model
        // still marked as not loaded.
        connect(service.get(), &LLMService::isLoadingChanged, this, [&] {
            seenAtLoadingChange.append(service->loadingStatus() + QLatin1Char('|') + (service->isModelLoaded() ? "loaded" : "not loaded"));
        });
        service->prepareSelectedModel();
        QVERIFY(service->isLoading());
        // Polls with the event loop running, since the reports need not have arrived when
        // prepareSelectedModel returns.
        QTRY_COMPARE(service->loadingStatus(), status);
        // The progress keeps the exact value, such as 0.456; only the status text is cut to whole
        // percent.
        QCOMPARE(service->loadingProgress(), reports.last());
        f.onDevice->loadGate.open();
        QTRY_VERIFY(!service->isLoading());
        QVERIFY(service->isModelLoaded());
        QCOMPARE(service->loadingStatus(), QString());
        QCOMPARE(service->loadingProgress(), reports.last()); // kept once the load ends
        // With the reports 0.1 and 0.456 this makes four changes: the opening text, 10%, 45% and
        // the empty text at the end.
        QCOMPARE(statusSpy.count(), 2 + reports.size()); // "Loading MLX model...", each report, empty
        // Exactly two changes are expected. The status is already set when the first is sent, and
        // it is cleared and the model marked as loaded before the second.
        QCOMPARE(seenAtLoadingChange, (QStringList{"Loading MLX model...|not loaded", "|loaded"}));
        QCOMPARE(f.onDevice->loadCalls, 1);
    }

    // Requests that arrive while a load runs wait for it instead of loading again, then each
    // goes on with that load's outcome.
    void overlappingRequestsShareOneLoad_data()
    {
        // prepares counts the calls the pane makes before the summaries; summaries counts the
        // requests started while the load is held back.
        QTest::addColumn<int>("prepares");
        QTest::addColumn<int>("summaries");
        QTest::addColumn<bool>("loads");
        QTest::newRow("pane, then a summary") << 1 << 1 << true;
        QTest::newRow("pane twice, then a summary") << 2 << 1 << true;
        QTest::newRow("two summaries") << 0 << 2 << true;
        QTest::newRow("two summaries, load fails") << 0 << 2 << false;
    }

    // Starts all requests behind a closed load gate, checks that a single load is running, then
    // opens the gate and takes the result of each request in turn.
    void overlappingRequestsShareOneLoad()
    {
        QFETCH(int, prepares);
        QFETCH(int, summaries);
        QFETCH(bool, loads);
        ServiceFixture f;
        f.onDevice->loadGate.isOpen = false;
        f.onDevice->loadResult = {loads, QStringLiteral("no network")};
        auto service = f.make();
        QTRY_VERIFY(service->isProviderChoiceMade());
        for (int i = 0; i < prepares; ++i)
            service->prepareSelectedModel();
        std::vector<QCoro::Task<std::optional<QString>>> requests;
        // Each call runs until it has to wait for the load and then hands back its task. The tasks
        // are kept so that their results can be collected after the gate opens.
        for (int i = 0; i < summaries; ++i)
            requests.push_back(service->generateSummary(QStringLiteral("t"), {}, QStringLiteral("m"), QStringLiteral("n"), {}, {}));
        // In the rows without a pane request this shows that the first summary started the load by
        // itself, before anything waited for its task.
        QVERIFY(service->isLoading());
        QCOMPARE(f.onDevice->loadCalls, 1);
        // No prompt may reach the model before it is loaded.
        QVERIFY(f.onDevice->prompts.isEmpty());
        f.onDevice->loadGate.open();
        for (auto &request : requests)
            QCOMPARE(sourceOf(QCoro::waitFor(request)), loads ? Source::mlx : Source::basic);
        QCOMPARE(f.onDevice->loadCalls, 1);
        // The load is shared but the generation is not: two summaries give two prompts after a
        // good load and none after a failed one.
        QCOMPARE(f.onDevice->prompts.size(), loads ? summaries : 0);
        QVERIFY(!service->isLoading());
        QCOMPARE(service->isModelLoaded(), loads);
        // The load's own reason, "no network", does not remain: a summary that finds no model puts
        // its own message in place of it.
        QCOMPARE(service->errorMessage(), loads ? std::nullopt : std::optional(QStringLiteral("MLX model not loaded")));
    }

    // The pane's request fails first, then a summary tries the load again and fails too. The
    // summary still returns text, because the basic format needs no model.
    void failedLoadIsRetried()
    {
        // A failed load leaves its message and the next need tries again.
        ServiceFixture failing;
        failing.onDevice->loadResult = {false, QStringLiteral("no network")};
        auto broken = failing.make();
        QTRY_VERIFY(broken->isProviderChoiceMade());
        broken->prepareSelectedModel();
        QTRY_COMPARE(broken->errorMessage(), std::optional(QStringLiteral("MLX error: no network")));
        QVERIFY(!broken->isModelLoaded());
        QVERIFY(!broken->isLoading());
        QCOMPARE(broken->loadingStatus(), QString());
        QCOMPARE(summarise(*broken).has_value(), true);
        // One load from the pane's request and one from the summary: a failure is not remembered
        // as final.
        QCOMPARE(failing.onDevice->loadCalls, 2);
        // The summary's message replaces the "MLX error: no network" the first load left.
        QCOMPARE(broken->errorMessage(), std::optional(QStringLiteral("MLX model not loaded")));
    }

    // Each row sets the selected provider, what every back end would reply, and the expected
    // outcome: the source of the text, the message left behind, the provider reported as used and
    // the number of streamed pieces. A back end that would succeed but is not the expected source
    // shows that the chain must not reach it.
    void fallbackChain_data()
    {
        QTest::addColumn<LLMProvider>("selected");
        QTest::addColumn<bool>("withKeys");
        QTest::addColumn<CloudReply>("cloudReply");
        QTest::addColumn<Server>("server");
        QTest::addColumn<OllamaReply>("ollamaReply");
        QTest::addColumn<bool>("mlxLoads");
        QTest::addColumn<bool>("mlxGenerates");
        QTest::addColumn<Source>("source");
        QTest::addColumn<QString>("error"); // empty: no message
        QTest::addColumn<std::optional<LLMProvider>>("actual");
        QTest::addColumn<int>("streamedPieces");

        using CS = CloudReply::Status;
        using OS = OllamaReply::Status;
        const CloudReply answer{CS::answer, QStringLiteral("CLOUD ANSWER"), {}, 200, {}};
        const CloudReply badAddress{CS::invalidAddress, {}, {}, 0, {}};
        const CloudReply transport{CS::failed, {}, QStringLiteral("The request timed out."), 0, {}};
        // The provider's own message, when there is one, goes into the error shown to the user;
        // the next reply has none, so the HTTP status is shown instead.
        const CloudReply refused{CS::httpError, {}, {}, 401, QStringLiteral("invalid x-api-key")};
        const CloudReply tooMany{CS::httpError, {}, {}, 429, std::nullopt};
        const CloudReply noText{CS::noAnswer, {}, {}, 200, {}};
        const OllamaReply ollamaText{OS::finished, QStringLiteral("OLLAMA ANSWER"), {}};
        // A finished reply without text is not a failure: the chain stops there, returns no
        // summary and still names Ollama as the provider used.
        const OllamaReply ollamaEmpty{OS::finished, QString(), {}};
        const OllamaReply ollamaRefused{OS::failed, {}, QStringLiteral("Connection refused")};
        const OllamaReply ollamaStatus{OS::httpError, {}, {}};
        const auto C = LLMProvider::claude, G = LLMProvider::gemini, O = LLMProvider::ollama, M = LLMProvider::mlx,
                   B = LLMProvider::basicFormat;
        // Turns the plain arguments into the exact column types, a QString and an optional,
        // because Qt Test requires each value streamed into a row to have the type its column was
        // declared with.
        auto row = [&](const char *name, LLMProvider selected, bool keys, CloudReply cloud, Server server, OllamaReply ollama,
                       bool loads, bool generates, Source source, const char *error, LLMProvider actual, int pieces) {
            QTest::newRow(name) << selected << keys << cloud << server << ollama << loads << generates << source
                                << QString::fromUtf8(error) << std::optional(actual) << pieces;
        };
        // Cloud without a key: Ollama when it runs (no streaming), else the on-device model, then the basic format.
        row("claude no key, ollama", C, false, answer, Server::models, ollamaText, true, true, Source::ollama, "Claude API key not set", O, 0);
        // The fallback asks only whether the server is running, not whether it lists a model.
        row("claude no key, ollama with no models still runs", C, false, answer, Server::noModels, ollamaText, true, true, Source::ollama, "Claude API key not set", O, 0);
        // The on-device model answers, so no message about the missing key remains, unlike the
        // rows in which Ollama steps in.
        row("claude no key, model loads", C, false, answer, Server::down, ollamaText, true, true, Source::mlx, "", M, 0);
        // The message of the last step that failed is the one kept, here the load and not the
        // missing key.
        row("claude no key, load fails", C, false, answer, Server::down, ollamaText, false, true, Source::basic, "MLX model not loaded", B, 0);
        row("gemini no key, generation fails", G, false, answer, Server::down, ollamaText, true, false, Source::basic, "MLX generation failed: out of memory", B, 0);
        // The on-device model would load and answer here, but an empty Ollama reply ends the
        // chain.
        row("gemini no key, ollama empty", G, false, answer, Server::models, ollamaEmpty, true, true, Source::none, "Gemini API key not set", O, 0);
        // Cloud requests.
        row("claude answer", C, true, answer, Server::models, ollamaText, true, true, Source::cloud, "", C, 0);
        row("gemini answer", G, true, answer, Server::down, ollamaText, true, true, Source::cloud, "", G, 0);
        // A bad address ends the request at once: Ollama is running and would answer, yet no
        // fallback is tried and Claude stays the provider reported.
        row("claude bad address", C, true, badAddress, Server::models, ollamaText, true, true, Source::none, "Invalid Claude API URL", C, 0);
        row("gemini bad address", G, true, badAddress, Server::down, ollamaText, true, true, Source::none, "Invalid Gemini API URL", G, 0);
        row("claude transport, ollama", C, true, transport, Server::models, ollamaText, true, true, Source::ollama, "Claude error: The request timed out.", O, 0);
        // After a failed cloud request the on-device model is left out, though it would load here.
        // It stands in only when the key is missing.
        row("claude transport, no ollama", C, true, transport, Server::down, ollamaText, true, true, Source::basic, "Claude error: The request timed out.", B, 0);
        row("claude refused", C, true, refused, Server::down, ollamaText, true, true, Source::basic, "Claude API error: invalid x-api-key", B, 0);
        row("gemini 429", G, true, tooMany, Server::down, ollamaText, true, true, Source::basic, "Gemini API error: HTTP 429", B, 0);
        // A reply without answer text falls back like a failure but leaves no message.
        row("claude no answer text", C, true, noText, Server::down, ollamaText, true, true, Source::basic, "", B, 0);
        row("gemini no answer, ollama", G, true, noText, Server::models, ollamaText, true, true, Source::ollama, "", O, 0);
        row("claude fails, ollama fails", C, true, transport, Server::models, ollamaRefused, true, true, Source::extract, "Ollama error: Connection refused", B, 0);
        // An empty Ollama reply sets no message of its own, so the one from the cloud request
        // stays.
        row("claude fails, ollama empty", C, true, tooMany, Server::models, ollamaEmpty, true, true, Source::none, "Claude API error: HTTP 429", O, 0);
        // Ollama selected: it streams; its failures end in the extract.
        row("ollama answer streams", O, false, answer, Server::models, ollamaText, true, true, Source::ollama, "", O, 2);
        // Ollama is asked even though the server check found it down, so the message comes from
        // the request itself.
        row("ollama not running", O, false, answer, Server::down, ollamaRefused, true, true, Source::extract, "Ollama error: Connection refused", B, 0);
        row("ollama http error", O, false, answer, Server::models, ollamaStatus, true, true, Source::extract, "Ollama HTTP error", B, 0);
        row("ollama empty", O, false, answer, Server::models, ollamaEmpty, true, true, Source::none, "", O, 0);
        // On-device model selected.
        row("mlx answer", M, true, answer, Server::models, ollamaText, true, true, Source::mlx, "", M, 0);
        // Both cloud keys are set and Ollama is running, yet a failing on-device model goes
        // straight to the basic format: a local choice is never passed on to another provider.
        row("mlx load fails", M, true, answer, Server::models, ollamaText, false, true, Source::basic, "MLX model not loaded", B, 0);
        row("mlx generation fails", M, true, answer, Server::down, ollamaText, true, false, Source::basic, "MLX generation failed: out of memory", B, 0);
        row("basic format", B, true, answer, Server::models, ollamaText, true, true, Source::basic, "", B, 0);
    }

    // Sets up the back ends from the row, runs one request and compares its outcome, then sends a
    // second request that succeeds, to show that nothing of the first is left over.
    void fallbackChain()
    {
        QFETCH(LLMProvider, selected);
        QFETCH(bool, withKeys);
        QFETCH(CloudReply, cloudReply);
        QFETCH(Server, server);
        QFETCH(OllamaReply, ollamaReply);
        QFETCH(bool, mlxLoads);
        QFETCH(bool, mlxGenerates);
        QFETCH(Source, source);
        QFETCH(QString, error);
        QFETCH(std::optional<LLMProvider>, actual);
        QFETCH(int, streamedPieces);

        ServiceFixture f;
        setServer(f, server);
        f.claude->reply = cloudReply;
        // Both cloud back ends get the same reply, so a row needs only one column for whichever is
        // selected.
        f.gemini->reply = cloudReply;
        f.ollama->reply = ollamaReply;
        f.onDevice->loadResult = {mlxLoads, QStringLiteral("hub unreachable")};
        f.onDevice->generation = {mlxGenerates, QStringLiteral("MLX ANSWER"), QStringLiteral("out of memory")};
        auto service = f.make();
        QTRY_VERIFY(service->isProviderChoiceMade());
        // The keys are set after the start-up choice, so they do not influence it; the selection
        // below must follow the choice or it would be overwritten.
        if (withKeys) {
            service->setClaudeApiKey(QStringLiteral("sk-claude"));
            service->setGeminiApiKey(QStringLiteral("g-key"));
        }
        service->setSelectedProvider(selected);
        // A message of an earlier request never survives into this one.
        QStringList streamed;
        const std::optional<QString> summary = summarise(*service, &streamed);

        QCOMPARE(sourceOf(summary), source);
        QCOMPARE(service->errorMessage(), error.isEmpty() ? std::nullopt : std::optional(error));
        QCOMPARE(service->actualProviderUsed(), actual);
        // The callback is passed in each row, but only Ollama as the selected provider hands out
        // pieces. As a fallback it returns its text in one go, so those rows expect 0.
        QCOMPARE(streamed.size(), streamedPieces);
        // Text from a model must open with the date line and a blank line. The basic format and
        // the extract are not held to this here.
        if (source == Source::cloud || source == Source::ollama || source == Source::mlx)
            QVERIFY(summary->startsWith(QStringLiteral("**Date:** 05.03.2025 14:07\n\n")));
        // The basic format never reaches a model.
        if (selected == LLMProvider::basicFormat) {
            QVERIFY(f.claude->prompts.isEmpty() && f.gemini->prompts.isEmpty() && f.ollama->prompts.isEmpty());
            QVERIFY(f.onDevice->prompts.isEmpty());
        }
        // The key travels exactly as stored.
        for (const QString &key : f.claude->keys)
            QCOMPARE(key, QStringLiteral("sk-claude"));

        // The same request again starts from a clean message.
        f.claude->reply = {CloudReply::Status::answer, QStringLiteral("CLOUD ANSWER"), {}, 200, {}};
        f.gemini->reply = f.claude->reply;
        // The rows without keys need one now, or Claude would fall back again. The loop above has
        // already compared the recorded keys, so a different key does no harm.
        service->setClaudeApiKey(QStringLiteral("k"));
        service->setSelectedProvider(LLMProvider::claude);
        QCOMPARE(sourceOf(summarise(*service)), Source::cloud);
        QCOMPARE(service->errorMessage(), std::nullopt);
        QCOMPARE(service->actualProviderUsed(), std::optional(LLMProvider::claude));
    }

    // The notes are cut to 6000 characters for Ollama, 25000 for Claude and 1500 for the on-device
    // model. Each part uses notes longer than the limit of the provider that gets the prompt.
    void eachProviderUsesItsOwnLimits()
    {
        ServiceFixture f;
        f.setOllamaRunning({QStringLiteral("llama3:8b")});
        auto service = f.make();
        QTRY_VERIFY(service->isProviderChoiceMade());
        service->setSelectedProvider(LLMProvider::claude); // no key: falls back to Ollama
        // 7000 lies between Ollama's limit and Claude's. If the fallback kept the limit of the
        // selected provider, all 7000 would reach Ollama.
        const QString notes = QString(7000, QLatin1Char('n'));
        const auto summary = summarise(*service, nullptr, notes);
        QCOMPARE(sourceOf(summary), Source::ollama);
        QCOMPARE(f.ollama->prompts.size(), 1);
        QVERIFY(f.ollama->prompts.first().contains(QString(6000, QLatin1Char('n')) + SummaryPrompt::notesMarker));
        // The check above would also match a longer run, since that ends in 6000 letters and the
        // marker too; this one rules it out.
        QVERIFY(!f.ollama->prompts.first().contains(QString(6001, QLatin1Char('n'))));
        // The default model is not in the server's list, so the one that is listed was selected
        // and is the one asked for.
        QCOMPARE(f.ollama->models, QStringList{QStringLiteral("llama3:8b")});
        QCOMPARE(f.ollama->addresses.last(), QUrl(QStringLiteral("http://127.0.0.1:11434/api/generate")));

        // Claude gets 25000; a failed request hands the basic formatter the whole notes.
        ServiceFixture c;
        auto cloud = c.make();
        QTRY_VERIFY(cloud->isProviderChoiceMade());
        cloud->setClaudeApiKey(QStringLiteral("k"));
        cloud->setSelectedProvider(LLMProvider::claude);
        c.claude->reply = {CloudReply::Status::failed, {}, QStringLiteral("offline"), 0, {}};
        const QString longNotes = QString(25001, QLatin1Char('x'));
        const auto basic = summarise(*cloud, nullptr, longNotes);
        QVERIFY(c.claude->prompts.first().contains(QString(25000, QLatin1Char('x')) + SummaryPrompt::notesMarker));
        // All 25001 characters must be here: the cut belongs to the prompt, not to the notes
        // themselves.
        QVERIFY(basic->contains(QStringLiteral("## Notes\n\n") + longNotes + QStringLiteral("\n\n")));

        // The on-device model gets 1500.
        ServiceFixture m;
        auto local = m.make();
        QTRY_VERIFY(local->isProviderChoiceMade());
        // No provider is selected in this part: without keys the start-up choice is the on-device
        // model, and the summary loads it by itself.
        summarise(*local, nullptr, QString(1501, QLatin1Char('y')));
        QVERIFY(m.onDevice->prompts.first().contains(QString(1500, QLatin1Char('y')) + SummaryPrompt::notesMarker));
    }

    // An address that cannot be parsed must neither block the start-up choice nor send anything. A
    // later request reports it and ends in the extract, like other Ollama failures.
    void invalidOllamaAddress()
    {
        ServiceFixture f;
        f.ollamaBaseURL = QStringLiteral("::not a url");
        // The fake server would answer with a model, so the state "not running" below can come
        // only from the address.
        f.setOllamaRunning({QStringLiteral("m")});
        auto service = f.make();
        QTRY_VERIFY(service->isProviderChoiceMade());
        QCOMPARE(f.ollama->listCalls, 0);
        QVERIFY(!service->isOllamaRunning());
        service->setSelectedProvider(LLMProvider::ollama);
        const auto summary = summarise(*service);
        QCOMPARE(sourceOf(summary), Source::extract);
        QCOMPARE(service->errorMessage(), std::optional(QStringLiteral("Invalid Ollama URL")));
        QCOMPARE(service->actualProviderUsed(), std::optional(LLMProvider::basicFormat));
    }

    // A list replaces the old one, and a failed transfer or a reply that is not JSON clears it. A
    // reply that arrives but cannot be used keeps the server running and the old list in place.
    void refreshUpdatesServerState_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<bool>("running");
        QTest::addColumn<QStringList>("models");
        QTest::addColumn<QString>("selectedModel");
        using S = OllamaModelList::Status;
        // Before each row: running with ["old"], selected model "qwen3.5:9b".
        QTest::newRow("models without the chosen one") << int(S::models) << QStringList{"a", "b"} << true << QStringList{"a", "b"} << "a";
        // The selected model is kept when it is listed, even if it is not the first; the row above
        // takes the first because it is missing.
        QTest::newRow("models with the chosen one") << int(S::models) << QStringList{"x", "qwen3.5:9b"} << true << QStringList{"x", "qwen3.5:9b"} << "qwen3.5:9b";
        // An empty list offers nothing to switch to, so the selection stays.
        QTest::newRow("no models") << int(S::models) << QStringList{} << true << QStringList{} << "qwen3.5:9b";
        QTest::newRow("transfer failed") << int(S::transferFailed) << QStringList{} << false << QStringList{} << "qwen3.5:9b";
        // An answer with another status still proves that a server is there, so only the list
        // fails to update.
        QTest::newRow("status not 200") << int(S::notOk) << QStringList{} << true << QStringList{"old"} << "qwen3.5:9b";
        QTest::newRow("not JSON") << int(S::notJson) << QStringList{} << false << QStringList{} << "qwen3.5:9b";
        QTest::newRow("other shape") << int(S::otherShape) << QStringList{} << true << QStringList{"old"} << "qwen3.5:9b";
    }

    // Brings the service into one known state first, so that a row can tell old values that were
    // kept from new ones that were read.
    void refreshUpdatesServerState()
    {
        QFETCH(int, status);
        QFETCH(QStringList, names);
        QFETCH(bool, running);
        QFETCH(QStringList, models);
        QFETCH(QString, selectedModel);
        ServiceFixture f;
        // Stored before the service is made, so that it starts with this selection.
        f.defaults->setString(QStringLiteral("selectedOllamaModel"), QStringLiteral("qwen3.5:9b"));
        f.setOllamaRunning({QStringLiteral("old"), QStringLiteral("qwen3.5:9b")});
        auto service = f.make();
        QTRY_VERIFY(service->isProviderChoiceMade());
        QCOMPARE(service->selectedProvider(), LLMProvider::ollama);
        // Bring the state to running with ["old"].
        f.ollama->list = {OllamaModelList::Status::models, {QStringLiteral("old")}};
        QCoro::waitFor(service->refreshOllamaModels());
        // The refresh with only "old" in the list has moved the selection to "old", so it is put
        // back before the actual check.
        service->setSelectedOllamaModel(QStringLiteral("qwen3.5:9b"));
        f.ollama->list = {OllamaModelList::Status(status), names};
        const bool available = QCoro::waitFor(service->checkOllamaAvailability());
        QCOMPARE(service->isOllamaRunning(), running);
        QCOMPARE(service->availableOllamaModels(), models);
        QCOMPARE(service->selectedOllamaModel(), selectedModel);
        // A selection the service changes by itself is stored as well, not only one the user
        // makes.
        QCOMPARE(f.defaults->stringValue(QStringLiteral("selectedOllamaModel")), std::optional(selectedModel));
        // Available asks for more than running: at least one model must be known. After a status
        // other than 200 the kept list ["old"] is enough.
        QCOMPARE(available, running && !models.isEmpty());
    }

    // The old settings entry may be deleted only when the keychain really holds the key. In both
    // failing cases the service goes on using the old key and the entry stays for another attempt.
    void keyMigration_data()
    {
        QTest::addColumn<QString>("keychain"); // empty: no item
        QTest::addColumn<QString>("legacy");   // empty: no entry
        QTest::addColumn<int>("keychainBehaviour"); // 0 works, 1 save fails, 2 save claims success but keeps nothing
        QTest::addColumn<QString>("expectedKey");
        QTest::addColumn<bool>("legacyRemains");
        QTest::addColumn<QString>("logged");
        // With a key in the keychain the old entry is ignored: it is neither moved nor removed,
        // and nothing is logged.
        QTest::newRow("keychain wins") << "kc" << "old" << 0 << "kc" << true << "";
        QTest::newRow("legacy moved") << "" << "old" << 0 << "old" << false << "Migrated claudeApiKey from UserDefaults to Keychain";
        QTest::newRow("spaces are a key") << "" << "  " << 0 << "  " << false << "Migrated claudeApiKey from UserDefaults to Keychain";
        QTest::newRow("save fails: legacy kept") << "" << "old" << 1 << "old" << true << "Could not move claudeApiKey into the keychain";
        // The save reports success here, so its result alone cannot justify deleting the old
        // entry; the key has to be found in the keychain afterwards.
        QTest::newRow("save lies: legacy kept") << "" << "old" << 2 << "old" << true << "Could not move claudeApiKey into the keychain";
        QTest::newRow("nothing anywhere") << "" << "" << 0 << "" << false << "";
    }

    // Fills the keychain and the settings as the row says, makes the service, and compares the key
    // it uses, what remains in the settings and what was logged.
    void keyMigration()
    {
        QFETCH(QString, keychain);
        QFETCH(QString, legacy);
        QFETCH(int, keychainBehaviour);
        QFETCH(QString, expectedKey);
        QFETCH(bool, legacyRemains);
        QFETCH(QString, logged);
        ServiceFixture f;
        if (!keychain.isEmpty())
            f.secrets->items.insert(QStringLiteral("claudeApiKey"), keychain);
        if (!legacy.isEmpty())
            f.defaults->setString(QStringLiteral("claudeApiKey"), legacy);
        f.secrets->saveWorks = keychainBehaviour != 1;
        f.secrets->saveClaimsSuccessButDropsValue = keychainBehaviour == 2;
        // Declared outside the block so that the service outlives the log capture, which covers
        // only its creation. The migration has to happen in that time.
        std::unique_ptr<LLMService> service;
        {
            LogCapture capture;
            service = f.make();
        }
        QCOMPARE(service->claudeApiKey(), expectedKey);
        QCOMPARE(f.defaults->contains(QStringLiteral("claudeApiKey")), legacyRemains);
        // In the failing rows the keychain holds nothing, so its content is compared only when
        // saving works.
        if (keychainBehaviour == 0 && !expectedKey.isEmpty())
            QCOMPARE(f.secrets->items.value(QStringLiteral("claudeApiKey")), expectedKey);
        if (logged.isEmpty()) {
            QVERIFY2(!LogCapture::text().contains(QStringLiteral("claudeApiKey")), qPrintable(LogCapture::text()));
        } else {
            // Exactly one line: a second one would mean that the move was tried or reported twice.
            QCOMPARE(LogCapture::text().count(logged), qsizetype(1));
        }
        // The key itself never reaches the log.
        if (!legacy.trimmed().isEmpty())
            QVERIFY(!LogCapture::text().contains(legacy));
    }

    // Setting a value writes it each time, even if it is unchanged, while the change signal is
    // sent only for a real change. The writing matters because the stored value may have been
    // altered in the meantime.
    void settersWriteOnEverySet()
    {
        ServiceFixture f;
        auto service = f.make();
        QSignalSpy keySpy(service.get(), &LLMService::claudeApiKeyChanged);
        QSignalSpy modelSpy(service.get(), &LLMService::selectedOllamaModelChanged);
        QCOMPARE(service->selectedOllamaModel(), QStringLiteral("qwen3.5:9b"));
        // The default model is only in memory until something sets it.
        QCOMPARE(f.defaults->contains(QStringLiteral("selectedOllamaModel")), false);

        service->setClaudeApiKey(QStringLiteral("sk"));
        service->setClaudeApiKey(QStringLiteral("sk"));
        QCOMPARE(f.secrets->saveCalls, 2);
        QCOMPARE(keySpy.count(), 1);
        // Setting an empty key removes the item instead of storing an empty one.
        service->setClaudeApiKey(QString());
        QVERIFY(!f.secrets->items.contains(QStringLiteral("claudeApiKey")));

        service->setSelectedOllamaModel(QStringLiteral("qwen3.5:9b"));
        QCOMPARE(f.defaults->stringValue(QStringLiteral("selectedOllamaModel")), std::optional(QStringLiteral("qwen3.5:9b")));
        QCOMPARE(modelSpy.count(), 0);
        // A second settings object on the same file plays another writer. The service still holds
        // the old value and has to write it again, though nothing changed from its point of view.
        UserDefaults(f.defaults->filePath()).setString(QStringLiteral("selectedOllamaModel"), QStringLiteral("elsewhere"));
        service->setSelectedOllamaModel(QStringLiteral("qwen3.5:9b"));
        // Read through a new object, so that the value comes from the file and not from what an
        // existing one remembers.
        QCOMPARE(UserDefaults(f.defaults->filePath()).stringValue(QStringLiteral("selectedOllamaModel")),
                 std::optional(QStringLiteral("qwen3.5:9b")));
        QCOMPARE(f.make()->selectedOllamaModel(), QStringLiteral("qwen3.5:9b"));

        // A removed key is not chosen at the next start.
        service->setGeminiApiKey(QStringLiteral("g"));
        service->setGeminiApiKey(QString());
        auto next = f.make();
        QTRY_VERIFY(next->isProviderChoiceMade());
        QCOMPARE(next->selectedProvider(), LLMProvider::mlx);
        // Views may read the state through the property system too.
        QCOMPARE(next->property("selectedProvider").value<LLMProvider>(), LLMProvider::mlx);
        QCOMPARE(next->property("errorMessage").value<std::optional<QString>>(), std::nullopt);
        QCOMPARE(next->property("templates").value<QList<SummaryTemplate>>(), next->templates());
        // Selecting a provider starts nothing.
        next->setSelectedProvider(LLMProvider::ollama);
        // Going to Ollama and back makes the on-device model the selected one again; even so, it
        // loads only for the pane or a summary.
        next->setSelectedProvider(LLMProvider::mlx);
        QCOMPARE(f.onDevice->loadCalls, 0);
    }

    // Repeats the move of an old key with the real Secret Service, which the fake store cannot
    // stand in for. A trial save comes first, so that a session without a working service skips
    // the test instead of failing it.
    void legacyKeyMovesIntoTheRealKeychain()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("no D-Bus session with a Secret Service (run through scripts/test.sh)");
        const QString account = QStringLiteral("geminiApiKey");
        KeychainHelper::shared().remove(account);
        const bool saved = KeychainHelper::shared().save(QStringLiteral("probe"), account);
        // The test script has already stored an item there itself: a failure now is ours.
        if (!saved && qEnvironmentVariableIsSet("CORVEL_SECRET_SERVICE"))
            QFAIL("the test script's Secret Service works, yet the keychain could not save");
        if (!saved)
            QSKIP("the Secret Service does not accept items here");
        // The probe must go before the service is made: a key in the keychain wins over the old
        // entry, so the move would not happen.
        KeychainHelper::shared().remove(account);

        ServiceFixture f;
        // Drops the fake store; the dependencies are put together by hand below because this
        // service needs the real one.
        f.secrets.reset();
        // The letter outside ASCII shows whether the text survives being stored and read back.
        f.defaults->setString(account, QStringLiteral("gm-legacy-\u00E9"));
        LLMServiceDependencies deps;
        // A bare pointer: the fixture keeps the settings, and since it is declared before the
        // service it is destroyed after it.
        deps.defaults = f.defaults.get();
        deps.secrets = makeKeychainSecretStore();
        deps.claude = f.claude;
        deps.gemini = f.gemini;
        deps.ollama = f.ollama;
        deps.onDevice = f.onDevice;
        LLMService service(deps);
        QCOMPARE(service.geminiApiKey(), QStringLiteral("gm-legacy-\u00E9"));
        QVERIFY(!f.defaults->contains(account));
        // Asks the keychain directly, since the service could return the right key from memory
        // without having stored it.
        QCOMPARE(KeychainHelper::shared().loadString(account), std::optional(QStringLiteral("gm-legacy-\u00E9")));
        // Clearing the key removes the item, which also leaves nothing of this test behind in the
        // keychain.
        service.setGeminiApiKey(QString());
        QCOMPARE(KeychainHelper::shared().loadString(account), std::nullopt);
    }
};

CORVEL_TEST_GUILESS_MAIN(TestLLMService)
#include "tst_llmservice.moc"
