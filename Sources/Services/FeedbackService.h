#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QJsonObject>
#include <QSslConfiguration>
#include <QString>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class OllamaClient;
class SecretStore;
class UserDefaults;

// Why one feedback send failed. HTTP answers outside 2xx, an endpoint we refuse, an answer
// without a record id, a transport failure of the network layer (no connection, time-out,
// TLS) or an answer that is not JSON.
struct FeedbackError
{
    enum class Kind { httpError, invalidURL, invalidResponse, transport, json };

    Kind kind = Kind::invalidResponse;
    int status = 0; // httpError: the HTTP status
    QString body;   // httpError: the answer's body as UTF-8 text ("" when it is not UTF-8)
    QString detail; // transport and json: the layer's own message

    static FeedbackError httpError(int status, QString body) { return {Kind::httpError, status, std::move(body), {}}; }
    static FeedbackError invalidURL() { return {Kind::invalidURL, 0, {}, {}}; }
    static FeedbackError invalidResponse() { return {Kind::invalidResponse, 0, {}, {}}; }

    // The user-facing text: "HTTP 500: " and the first 200 characters of the body,
    // "Invalid feedback URL", "Invalid response from feedback server", or the layer's message.
    QString description() const;
};

// Turns one feedback record into one HTTPS POST to the feedback server's records collection
// and answers the id of the created record. Keeps nothing but its endpoint and transport
// settings; copies are cheap. Requests run on the calling thread's event loop.
//
// Only HTTPS endpoints are used and redirects are never followed: a 3xx answer is an HTTP
// error. Certificates are always verified; tests hand in a configuration that trusts their
// own certificate authority.
class FeedbackService
{
public:
    // The feedback record. Its own JSON coding (toJson/fromJson) is what the retry queue
    // stores; the wire forms differ (snake_case names, the screenshot as a file part).
    struct Payload
    {
        QString text;
        QString userName;
        QString appVersion;
        QString osVersion;
        QString appModule;
        QString diagnose;
        std::optional<QString> submitterEmail;
        std::optional<QByteArray> screenshotPNG;
        // The id the server gives the created record (15 characters, a-z and 0-9), so that a
        // send repeated after a lost answer cannot make a second record; none lets the
        // server choose. The retry queue derives it from its entry.
        std::optional<QString> recordId;

        // Optional members only when present; binary data as Base64 text.
        QJsonObject toJson() const;
        // None when a required member is missing or has the wrong type.
        static std::optional<Payload> fromJson(const QJsonObject &object);

        friend bool operator==(const Payload &, const Payload &) = default;
    };

    // Either the created record's id or the failure.
    struct Result
    {
        std::optional<QString> recordId;
        std::optional<FeedbackError> error;
    };

    // The user-defaults key of the feedback server's origin ("https://host[:port]").
    static inline const QString kServerOriginKey = QStringLiteral("feedbackServerOrigin");
    static inline const QString kRecordsPath = QStringLiteral("/api/collections/feedback/records");
    static constexpr std::chrono::milliseconds kRequestTimeout{60000}; // the whole request
    // The server answers with a small record; a larger body is cut as it arrives.
    static constexpr qint64 kMaxReplyBytes = 256 * 1024;

    explicit FeedbackService(QString endpoint);

    // The records URL of an origin: the origin without a trailing "/" followed by the fixed
    // path. An empty origin gives an empty endpoint (sends fail with invalidURL).
    static QString recordsEndpoint(const QString &origin);
    // A service for the origin stored in the defaults.
    static FeedbackService fromSettings(UserDefaults &defaults);
    // The host named in the privacy policy; empty when none is configured.
    static QString configuredHost(UserDefaults &defaults);

    QString endpoint() const { return m_endpoint; }
    void setSslConfiguration(const QSslConfiguration &configuration) { m_ssl = configuration; }
    void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }

    // Posts the record: JSON without a screenshot, multipart form data with one. With a
    // record id, the server's refusal of that id as taken means an earlier send of the same
    // record arrived: it answers that id as delivered.
    QCoro::Task<Result> sendNow(Payload payload) const;

    // A record id made from a retry-queue entry's id: the same entry always gives the same.
    static QString recordIdFor(const QUuid &entryId);

    // The wire bodies, byte for byte.
    static QByteArray jsonBody(const Payload &payload);
    static QByteArray buildMultipart(const Payload &payload, const QByteArray &screenshot, const QString &boundary);
    // "----CVFeedback-" and a fresh upper-case UUID.
    static QString makeBoundary();

    // "<version> (<build>)"; a missing value reads "0".
    static QString appVersion();
    static QString appVersionText(const QString &shortVersion, const QString &build);
    // "Linux " and the kernel's major.minor.patch, then the distribution's name in
    // parentheses when known.
    static QString osVersion();

    // What the diagnostics report reads. Services that have not been created in this run
    // are absent and reported as such; building the report creates none of them.
    struct DiagnosticsState
    {
        struct Summary
        {
            QString providerRawValue;
            bool ollamaRunning = false;
            QString ollamaModel;
            int ollamaModelCount = 0;
        };
        struct Parakeet
        {
            bool loaded = false;
            bool present = false;
        };
        std::optional<Summary> summary;
        std::optional<Parakeet> parakeet;
        std::optional<bool> vadParakeetLoaded;
        bool microphoneGranted = false;
        bool speechGranted = false;
    };

    // The settings store's two access states, true when authorized. The settings store lives
    // above this library, so the application hands in how to read them at start-up; until
    // then both read as not granted.
    struct AccessStates
    {
        bool microphoneGranted = false;
        bool speechGranted = false;
    };
    static void setAccessStateReader(std::function<AccessStates()> reader);

    // The state of the services that exist now and of the settings store. GUI thread. A
    // summary service not created yet is reported from the last summary probe; recognizer
    // services not created yet as not loaded, with their model files looked up on disk.
    static DiagnosticsState currentDiagnosticsState();

    // What the summary service would report, read without creating it: the provider its
    // start-up would pick (a stored Claude key, else a Gemini key, else a local server that
    // lists models, else the on-device model) and whether the local server answers at
    // `ollamaBaseURL`. Nothing is loaded.
    static QCoro::Task<DiagnosticsState::Summary> probeSummary(std::shared_ptr<SecretStore> secrets,
                                                               std::shared_ptr<OllamaClient> ollama,
                                                               QString ollamaBaseURL, QString selectedOllamaModel);
    // The same with the application's keychain, local-server client and settings; the result
    // is kept for currentDiagnosticsState. The feedback sheet runs it when it opens.
    static QCoro::Task<> refreshSummaryProbe();
    static void setSummaryProbe(std::optional<DiagnosticsState::Summary> probe);
    static QString diagnosticsReport(const DiagnosticsState &state, const QDateTime &now, const QString &appVersionText,
                                     const QString &osVersionText);
    // The report of the running system.
    static QString sammeleDiagnose();

private:
    QString m_endpoint;
    QSslConfiguration m_ssl = QSslConfiguration::defaultConfiguration();
    std::chrono::milliseconds m_timeout = kRequestTimeout;
};
