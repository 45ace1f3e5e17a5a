#include "FeedbackService.h"

#include "LLMProvider.h"
#include "LLMService.h"
#include "NetworkErrorText.h"
#include "ParakeetService.h"
#include "ReplyLimits.h"
#include "SendOnce.h"
#include "SpeechEngine.h"
#include "SummaryProviders.h"
#include "UserDefaults.h"
#include "VadEnhancedParakeetService.h"

#include <QCoreApplication>
#include <QCoro/QCoroNetworkReply>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringConverter>
#include <QSysInfo>
#include <QUrl>
#include <QUuid>
#include <QVersionNumber>

#include <memory>

namespace {

std::optional<FeedbackService::DiagnosticsState::Summary> &summaryProbe()
{
    static std::optional<FeedbackService::DiagnosticsState::Summary> probe;
    return probe;
}

std::function<FeedbackService::AccessStates()> &accessStateReader()
{
    static std::function<FeedbackService::AccessStates()> reader;
    return reader;
}

// Only HTTPS with a host; everything else is refused before any traffic.
bool isAcceptedEndpoint(const QUrl &url)
{
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

QString optionalString(const QJsonObject &object, const QString &key, bool *ok)
{
    const QJsonValue value = object.value(key);
    if (!value.isString()) {
        *ok = false;
        return {};
    }
    return value.toString();
}

QString yesNo(bool value)
{
    return value ? QStringLiteral("yes") : QStringLiteral("no");
}

// The text fields of both wire forms, in their order: the record id when there is one,
// then the seven of every record.
QList<std::pair<QString, QString>> wireFields(const FeedbackService::Payload &payload)
{
    QList<std::pair<QString, QString>> fields;
    if (payload.recordId)
        fields.append({QStringLiteral("id"), *payload.recordId});
    fields += QList<std::pair<QString, QString>>{
        {QStringLiteral("text"), payload.text},
        {QStringLiteral("user_name"), payload.userName},
        {QStringLiteral("app_version"), payload.appVersion},
        {QStringLiteral("os_version"), payload.osVersion},
        {QStringLiteral("app_module"), payload.appModule},
        {QStringLiteral("diagnose"), payload.diagnose},
        {QStringLiteral("submitter_email"), payload.submitterEmail.value_or(QString())},
    };
    return fields;
}

// PocketBase's answer to a create whose id is taken: HTTP 400 naming the id field as not unique.
bool refusesTakenId(int status, const QByteArray &answer)
{
    const QJsonValue code = QJsonDocument::fromJson(answer)
                                .object()
                                .value(QStringLiteral("data"))
                                .toObject()
                                .value(QStringLiteral("id"))
                                .toObject()
                                .value(QStringLiteral("code"));
    return status == 400 && code.toString() == QLatin1String("validation_not_unique");
}

// Network objects go on the event loop: the send resumes inside the reply's finished signal.
struct LaterDeleter
{
    void operator()(QObject *object) const { object->deleteLater(); }
};

QString utf8OrEmpty(const QByteArray &bytes)
{
    auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(bytes);
    return decoder.hasError() ? QString() : text;
}

} // namespace

QString FeedbackError::description() const
{
    switch (kind) {
    case Kind::httpError: return QStringLiteral("HTTP %1: %2").arg(status).arg(body.left(200));
    case Kind::invalidURL: return QStringLiteral("Invalid feedback URL");
    case Kind::invalidResponse: return QStringLiteral("Invalid response from feedback server");
    case Kind::transport:
    case Kind::json: return detail;
    }
    return detail;
}

QJsonObject FeedbackService::Payload::toJson() const
{
    QJsonObject object{
        {QStringLiteral("text"), text},
        {QStringLiteral("userName"), userName},
        {QStringLiteral("appVersion"), appVersion},
        {QStringLiteral("osVersion"), osVersion},
        {QStringLiteral("appModule"), appModule},
        {QStringLiteral("diagnose"), diagnose},
    };
    if (submitterEmail)
        object.insert(QStringLiteral("submitterEmail"), *submitterEmail);
    if (screenshotPNG)
        object.insert(QStringLiteral("screenshotPNG"), QString::fromLatin1(screenshotPNG->toBase64()));
    if (recordId)
        object.insert(QStringLiteral("recordId"), *recordId);
    return object;
}

std::optional<FeedbackService::Payload> FeedbackService::Payload::fromJson(const QJsonObject &object)
{
    bool ok = true;
    Payload payload;
    payload.text = optionalString(object, QStringLiteral("text"), &ok);
    payload.userName = optionalString(object, QStringLiteral("userName"), &ok);
    payload.appVersion = optionalString(object, QStringLiteral("appVersion"), &ok);
    payload.osVersion = optionalString(object, QStringLiteral("osVersion"), &ok);
    payload.appModule = optionalString(object, QStringLiteral("appModule"), &ok);
    payload.diagnose = optionalString(object, QStringLiteral("diagnose"), &ok);
    if (object.contains(QStringLiteral("submitterEmail")))
        payload.submitterEmail = optionalString(object, QStringLiteral("submitterEmail"), &ok);
    if (object.contains(QStringLiteral("screenshotPNG"))) {
        const QByteArray encoded = optionalString(object, QStringLiteral("screenshotPNG"), &ok).toLatin1();
        auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return std::nullopt;
        payload.screenshotPNG = *decoded;
    }
    if (object.contains(QStringLiteral("recordId")))
        payload.recordId = optionalString(object, QStringLiteral("recordId"), &ok);
    if (!ok)
        return std::nullopt;
    return payload;
}

FeedbackService::FeedbackService(QString endpoint)
    : m_endpoint(std::move(endpoint))
{
}

QString FeedbackService::recordsEndpoint(const QString &origin)
{
    QString trimmed = origin.trimmed();
    if (trimmed.isEmpty())
        return {};
    while (trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    return trimmed + kRecordsPath;
}

FeedbackService FeedbackService::fromSettings(UserDefaults &defaults)
{
    return FeedbackService(recordsEndpoint(defaults.stringForKey(kServerOriginKey)));
}

QString FeedbackService::configuredHost(UserDefaults &defaults)
{
    const QUrl url(defaults.stringForKey(kServerOriginKey).trimmed(), QUrl::StrictMode);
    return isAcceptedEndpoint(url) ? url.host() : QString();
}

QByteArray FeedbackService::jsonBody(const Payload &payload)
{
    QJsonObject object;
    for (const auto &[name, value] : wireFields(payload))
        object.insert(name, value);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray FeedbackService::buildMultipart(const Payload &payload, const QByteArray &screenshot,
                                           const QString &boundary)
{
    const QByteArray crlf("\r\n");
    const QByteArray delimiter = "--" + boundary.toUtf8() + crlf;
    QByteArray body;
    for (const auto &[name, value] : wireFields(payload)) {
        body += delimiter;
        body += "Content-Disposition: form-data; name=\"" + name.toUtf8() + "\"" + crlf + crlf;
        body += value.toUtf8();
        body += crlf;
    }
    body += delimiter;
    body += "Content-Disposition: form-data; name=\"screenshot\"; filename=\"feedback.png\"" + crlf;
    body += "Content-Type: image/png" + crlf + crlf;
    body += screenshot;
    body += crlf;
    body += "--" + boundary.toUtf8() + "--" + crlf;
    return body;
}

QString FeedbackService::recordIdFor(const QUuid &entryId)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const QByteArray digest = QCryptographicHash::hash(entryId.toRfc4122(), QCryptographicHash::Sha256);
    QString id;
    for (int i = 0; i < 15; ++i)
        id += QLatin1Char(alphabet[quint8(digest[i]) % 36]);
    return id;
}

QString FeedbackService::makeBoundary()
{
    return QStringLiteral("----CVFeedback-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QCoro::Task<FeedbackService::Result> FeedbackService::sendNow(Payload payload) const
{
    // Copied before the first suspension: the service may be gone by the time we resume.
    const QUrl url(m_endpoint, QUrl::StrictMode);
    const QSslConfiguration ssl = m_ssl;
    const auto timeout = m_timeout;
    if (!isAcceptedEndpoint(url))
        co_return Result{std::nullopt, FeedbackError::invalidURL()};

    QNetworkRequest request(url);
    request.setSslConfiguration(ssl);
    request.setTransferTimeout(int(timeout.count()));
    // A redirect could carry the record to another host; its 3xx answer is an error instead.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    QByteArray body;
    if (payload.screenshotPNG) {
        const QString boundary = makeBoundary();
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QStringLiteral("multipart/form-data; boundary=") + boundary);
        body = buildMultipart(payload, *payload.screenshotPNG, boundary);
    } else {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        body = jsonBody(payload);
    }

    std::unique_ptr<QNetworkAccessManager, LaterDeleter> network(new QNetworkAccessManager);
    std::unique_ptr<QNetworkReply, LaterDeleter> reply(postOnce(*network, request, body));
    const auto verdict = ReplyLimits{kMaxReplyBytes, timeout}.apply(reply.get());
    co_await qCoro(reply.get()).waitForFinished();

    if (verdict->oversized)
        co_return Result{std::nullopt, FeedbackError::invalidResponse()};
    if (verdict->timedOut) // also when the status line came and the body trickles
        co_return Result{std::nullopt, FeedbackError{FeedbackError::Kind::transport, 0, {}, networkErrorText(*reply)}};
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttribute.isValid()) {
        if (reply->error() != QNetworkReply::NoError)
            co_return Result{std::nullopt,
                             FeedbackError{FeedbackError::Kind::transport, 0, {}, networkErrorText(*reply)}};
        co_return Result{std::nullopt, FeedbackError::invalidResponse()};
    }
    const int status = statusAttribute.toInt();
    const QByteArray answer = reply->readAll();
    if (payload.recordId && refusesTakenId(status, answer))
        co_return Result{*payload.recordId, std::nullopt};
    if (status < 200 || status > 299)
        co_return Result{std::nullopt, FeedbackError::httpError(status, utf8OrEmpty(answer))};

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(answer, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        co_return Result{std::nullopt, FeedbackError{FeedbackError::Kind::json, 0, {}, parseError.errorString()}};
    const QJsonValue id = document.object().value(QStringLiteral("id"));
    if (!document.isObject() || !id.isString())
        co_return Result{std::nullopt, FeedbackError::invalidResponse()};
    co_return Result{id.toString(), std::nullopt};
}

QString FeedbackService::appVersionText(const QString &shortVersion, const QString &build)
{
    const QString version = shortVersion.isEmpty() ? QStringLiteral("0") : shortVersion;
    const QString number = build.isEmpty() ? QStringLiteral("0") : build;
    return version + QStringLiteral(" (") + number + QStringLiteral(")");
}

QString FeedbackService::appVersion()
{
    // Linux builds carry no separate build number, so the parentheses hold "0".
    return appVersionText(QCoreApplication::applicationVersion(), QString());
}

QString FeedbackService::osVersion()
{
    const QVersionNumber kernel = QVersionNumber::fromString(QSysInfo::kernelVersion());
    QString text = QStringLiteral("Linux %1.%2.%3")
                       .arg(kernel.majorVersion())
                       .arg(kernel.minorVersion())
                       .arg(kernel.microVersion());
    const QString distribution = QSysInfo::prettyProductName();
    if (!distribution.isEmpty())
        text += QStringLiteral(" (") + distribution + QStringLiteral(")");
    return text;
}

void FeedbackService::setAccessStateReader(std::function<AccessStates()> reader)
{
    accessStateReader() = std::move(reader);
}

FeedbackService::DiagnosticsState FeedbackService::currentDiagnosticsState()
{
    DiagnosticsState state;
    if (LLMService *summary = LLMService::sharedIfCreated()) {
        DiagnosticsState::Summary s;
        s.providerRawValue = rawValue(summary->selectedProvider());
        s.ollamaRunning = summary->isOllamaRunning();
        s.ollamaModel = summary->selectedOllamaModel();
        s.ollamaModelCount = int(summary->availableOllamaModels().size());
        state.summary = s;
    } else
        state.summary = summaryProbe();
    // A recognizer not created yet has loaded nothing; its files are only looked up.
    if (ParakeetService *parakeet = ParakeetService::sharedIfCreated())
        state.parakeet = DiagnosticsState::Parakeet{parakeet->isModelLoaded(), parakeet->modelsExist()};
    else
        state.parakeet = DiagnosticsState::Parakeet{
            false,
            SpeechEngine::shared().modelsExist(ParakeetService::modelStorageDirectory(), ParakeetModelVersion::v3)};
    VadEnhancedParakeetService *vad = VadEnhancedParakeetService::sharedIfCreated();
    state.vadParakeetLoaded = vad && vad->isModelLoaded();
    if (accessStateReader()) {
        const AccessStates access = accessStateReader()();
        state.microphoneGranted = access.microphoneGranted;
        state.speechGranted = access.speechGranted;
    }
    return state;
}

QCoro::Task<FeedbackService::DiagnosticsState::Summary> FeedbackService::probeSummary(
    std::shared_ptr<SecretStore> secrets, std::shared_ptr<OllamaClient> ollama, QString ollamaBaseURL,
    QString selectedOllamaModel)
{
    DiagnosticsState::Summary summary;
    summary.ollamaModel = selectedOllamaModel;
    const QUrl tags(ollamaBaseURL + QStringLiteral("/api/tags"));
    if (tags.isValid() && !tags.scheme().isEmpty() && !tags.host().isEmpty()) {
        const OllamaModelList list = co_await ollama->listModels(tags);
        // Read as the summary service reads the same answer.
        summary.ollamaRunning = list.status == OllamaModelList::Status::models
                                || list.status == OllamaModelList::Status::otherShape;
        if (list.status == OllamaModelList::Status::models)
            summary.ollamaModelCount = int(list.names.size());
    }
    const auto stored = [&secrets](const QString &account) {
        return !secrets->loadString(account).value_or(QString()).isEmpty();
    };
    LLMProvider provider = LLMProvider::mlx;
    if (stored(QStringLiteral("claudeApiKey")))
        provider = LLMProvider::claude;
    else if (stored(QStringLiteral("geminiApiKey")))
        provider = LLMProvider::gemini;
    else if (summary.ollamaRunning && summary.ollamaModelCount > 0)
        provider = LLMProvider::ollama;
    summary.providerRawValue = rawValue(provider);
    co_return summary;
}

QCoro::Task<> FeedbackService::refreshSummaryProbe()
{
    const QString model = UserDefaults::standard()
                              .stringValue(QStringLiteral("selectedOllamaModel"))
                              .value_or(LLMService::defaultOllamaModel);
    setSummaryProbe(
        co_await probeSummary(makeKeychainSecretStore(), makeOllamaClient(), ollamaBaseURLSetting(), model));
}

void FeedbackService::setSummaryProbe(std::optional<DiagnosticsState::Summary> probe)
{
    summaryProbe() = std::move(probe);
}

QString FeedbackService::diagnosticsReport(const DiagnosticsState &state, const QDateTime &now,
                                           const QString &appVersionText, const QString &osVersionText)
{
    const QString notStarted = QStringLiteral("not started");
    const QLocale locale;
    QStringList lines;
    lines << QStringLiteral("=== CorvelMeeting Diagnostics ===");
    lines << QStringLiteral("Date: ") + locale.toString(now.date(), QLocale::ShortFormat) + QLatin1Char(' ')
                 + locale.toString(now.time(), QLocale::ShortFormat);
    lines << QStringLiteral("App: ") + appVersionText + QStringLiteral(" · ") + osVersionText;
    if (state.summary) {
        lines << QStringLiteral("\nLLM provider: ") + state.summary->providerRawValue;
        lines << QStringLiteral("Ollama running: ") + yesNo(state.summary->ollamaRunning);
        if (state.summary->ollamaRunning) {
            lines << QStringLiteral("Ollama model: ") + state.summary->ollamaModel;
            lines << QStringLiteral("Ollama models available: ") + QString::number(state.summary->ollamaModelCount);
        }
    } else {
        lines << QStringLiteral("\nLLM provider: ") + notStarted;
        lines << QStringLiteral("Ollama running: unknown");
    }
    if (state.parakeet)
        lines << QStringLiteral("\nParakeet loaded: ") + yesNo(state.parakeet->loaded) + QStringLiteral(" (present: ")
                     + yesNo(state.parakeet->present) + QStringLiteral(")");
    else
        lines << QStringLiteral("\nParakeet loaded: ") + notStarted;
    lines << QStringLiteral("VAD-Parakeet loaded: ")
                 + (state.vadParakeetLoaded ? yesNo(*state.vadParakeetLoaded) : notStarted);
    const auto granted = [](bool value) { return value ? QStringLiteral("granted") : QStringLiteral("not granted"); };
    lines << QStringLiteral("\nMicrophone: ") + granted(state.microphoneGranted);
    lines << QStringLiteral("Speech recognition: ") + granted(state.speechGranted);
    return lines.join(QLatin1Char('\n'));
}

QString FeedbackService::sammeleDiagnose()
{
    return diagnosticsReport(currentDiagnosticsState(), QDateTime::currentDateTime(), appVersion(), osVersion());
}
