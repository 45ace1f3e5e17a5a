#include "FeedbackRetryQueue.h"
#include "FeedbackService.h"
#include "LLMService.h"
#include "LoopbackHttpServer.h"
#include "OllamaHttpClient.h"
#include "SummaryProviders.h"
#include "ParakeetService.h"
#include "TestEnvironment.h"
#include "FeedbackServerStandIn.h"
#include "VadEnhancedParakeetService.h"

#include <QCoro/QCoroTask>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QtTest>

namespace {

// Serves both as the route key on the server and as the path expected in the recorded request.
// refusedEndpoints_data() spells the same path out in its URLs, so change the two together.
const QByteArray kPath = "/api/collections/feedback/records";

// A payload with only the six required fields set; tests add the reply address, screenshot or
// record id themselves. The text has outer blanks, quotes, a dash outside ASCII and a final
// newline, so comparing it after a round trip shows any trimming or wrong encoding.
FeedbackService::Payload samplePayload()
{
    FeedbackService::Payload payload;
    payload.text = QStringLiteral("  The clock stops — \"sometimes\"\n");
    payload.userName = QStringLiteral("tovin");
    payload.appVersion = QStringLiteral("2.1 (57)");
    payload.osVersion = QStringLiteral("Linux 6.1.0");
    payload.appModule = QStringLiteral("CorvelMeeting – Settings");
    payload.diagnose = QStringLiteral("=== CorvelMeeting Diagnostics ===\nline");
    return payload;
}

// Runs the send to completion on this thread's event loop.
FeedbackService::Result send(const FeedbackService &service, const FeedbackService::Payload &payload)
{
    return QCoro::waitFor(service.sendNow(payload));
}

// One part of a multipart body as raw bytes, so that binary values can be compared exactly.
struct MultipartPart
{
    // The header lines without the blank line that ends them. Several headers stay joined by CRLF,
    // as in the screenshot part.
    QByteArray headers;
    // Everything between the blank line and the CRLF before the next delimiter; that CRLF belongs
    // to the delimiter and is left out.
    QByteArray value;
};

// Strict splitter that walks from delimiter to delimiter. Returns an empty list as soon as the
// body departs from the expected form, and sets closed only if the closing delimiter is the very
// end of the body. Callers must check closed as well as the parts, since a complete list may still
// be followed by stray bytes.
QList<MultipartPart> splitMultipart(const QByteArray &body, const QByteArray &boundary, bool *closed)
{
    QList<MultipartPart> parts;
    // The delimiter in the body is the boundary from the Content-Type header with two more dashes
    // in front: boundary "B" is written "--B".
    const QByteArray delimiter = "--" + boundary;
    qsizetype position = 0;
    *closed = false;
    for (;;) {
        // At the top of each round position must stand on a delimiter. Past the end of the body
        // mid() gives an empty array, which fails this test too, so a truncated body ends the
        // loop.
        if (body.mid(position, delimiter.size()) != delimiter)
            return {};
        position += delimiter.size();
        // Two dashes after the delimiter mark the last one. With body "--B--\r\n" position is 3
        // here, and 3 + 4 equals the size of 7, so closed becomes true; one more byte would leave
        // it false.
        if (body.mid(position, 4) == "--\r\n") {
            *closed = position + 4 == body.size();
            return parts;
        }
        position += 2; // CRLF
        const qsizetype headersEnd = body.indexOf("\r\n\r\n", position);
        // Looks for CRLF plus delimiter, not the delimiter alone, so a value that merely contains
        // "--" text is not cut. If headersEnd is -1 this search means nothing, but the check below
        // rejects that case before the result is used.
        const qsizetype next = body.indexOf("\r\n" + delimiter, headersEnd);
        if (headersEnd < 0 || next < 0)
            return {};
        // The 4 is the length of the CRLF pair that ends the headers. For an empty value next
        // equals headersEnd + 4, so the length comes out as 0 and the part is kept with an empty
        // value.
        parts.append({body.mid(position, headersEnd - position), body.mid(headersEnd + 4, next - headersEnd - 4)});
        // Skips only the CRLF, leaving position on the delimiter that the next round checks.
        position = next + 2;
    }
}

} // namespace

class TestFeedbackService : public QObject
{
    Q_OBJECT

private:
    // Declared before the two references below, which bind to its members.
    FeedbackServerStandIn m_standIn;
    LoopbackHttpServer &m_server = m_standIn.server;
    // Refers to the owning pointer itself, not to the object behind it, so it follows the pointer
    // if that is set after construction.
    std::unique_ptr<TlsRelay> &m_front = m_standIn.front;

    FeedbackService trustedService() const { return m_standIn.trustedService(); }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_standIn.start(&error), qPrintable(error));
    }

    // Qt Test calls this before every test and every data row, so request counts such as 1 or 0
    // refer to the current row alone.
    void init() { m_server.clearRequests(); }

    // Without a screenshot the payload goes out as one compact JSON object. The reply has more
    // members than the id, and only the id is taken from it.
    void jsonWithoutScreenshot()
    {
        m_server.route("POST", kPath, LoopbackHttpServer::Response::json(R"({"id":"r4nd0m1d","collectionName":"feedback"})", 201));
        const FeedbackService::Result result = send(trustedService(), samplePayload());
        QVERIFY2(!result.error, qPrintable(result.error ? result.error->description() : QString()));
        QCOMPARE(result.recordId, QStringLiteral("r4nd0m1d"));

        QCOMPARE(m_server.requests().size(), 1);
        const LoopbackHttpServer::Request request = m_server.lastRequest();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, kPath);
        QCOMPARE(request.header("content-type"), QByteArray("application/json"));
        QVERIFY(!request.headers.contains("authorization"));
        // The sample text and diagnostics both contain newlines, but JSON writes these as an
        // escape. A raw newline byte could therefore come only from indented output.
        QVERIFY(!request.body.contains('\n')); // compact

        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        QStringList keys = body.keys();
        keys.sort();
        // Comparing the full list catches an extra field as well as a missing one. These names
        // with underscores are the server's; the local form checked in payloadCoding() uses other
        // names, such as userName.
        QCOMPARE(keys, QStringList({"app_module", "app_version", "diagnose", "os_version", "submitter_email", "text",
                                    "user_name"}));
        const FeedbackService::Payload payload = samplePayload();
        QCOMPARE(body.value("text").toString(), payload.text);
        QCOMPARE(body.value("user_name").toString(), payload.userName);
        QCOMPARE(body.value("app_version").toString(), payload.appVersion);
        QCOMPARE(body.value("os_version").toString(), payload.osVersion);
        QCOMPARE(body.value("app_module").toString(), payload.appModule);
        QCOMPARE(body.value("diagnose").toString(), payload.diagnose);
        // No reply address: present, empty.
        QVERIFY(body.value("submitter_email").isString());
        QCOMPARE(body.value("submitter_email").toString(), QString());
    }

    // A screenshot switches the request to multipart. The test checks the body twice: against
    // buildMultipart() with the boundary that was sent, and by splitting it, so a fault in the
    // builder cannot hide behind the first comparison.
    void multipartWithScreenshot()
    {
        m_server.route("POST", kPath, LoopbackHttpServer::Response::json(R"({"id":"withshot"})", 200));
        FeedbackService::Payload payload = samplePayload();
        payload.submitterEmail = QStringLiteral("reply@example.org");
        QByteArray png("\x89PNG\r\n\x1a\n", 8);
        // The image bytes include CRLF, a line that looks like a delimiter, a zero byte and a byte
        // that is not valid UTF-8, so cutting or converting the data would show up. The length is
        // given because a zero byte would otherwise end the string.
        png += QByteArray("\r\n--not-a-boundary\r\n\0\xff", 23);
        payload.screenshotPNG = png;

        const FeedbackService::Result result = send(trustedService(), payload);
        QVERIFY2(!result.error, qPrintable(result.error ? result.error->description() : QString()));
        QCOMPARE(result.recordId, QStringLiteral("withshot"));

        const LoopbackHttpServer::Request request = m_server.lastRequest();
        const QByteArray type = request.header("content-type");
        // The boundary is random, so the pattern fixes its form, a prefix plus a UUID in
        // upper-case hex, and captures it for splitting the body.
        static const QRegularExpression pattern(
            QStringLiteral("^multipart/form-data; boundary=(----CVFeedback-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})$"));
        const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(type));
        QVERIFY2(match.hasMatch(), type.constData());
        const QByteArray boundary = match.captured(1).toLatin1();
        QCOMPARE(request.body, FeedbackService::buildMultipart(payload, png, QString::fromLatin1(boundary)));

        bool closed = false;
        const QList<MultipartPart> parts = splitMultipart(request.body, boundary, &closed);
        QVERIFY(closed);
        // Seven text fields and the screenshot, which comes last.
        QCOMPARE(parts.size(), 8);
        const QList<QByteArray> names{"text", "user_name", "app_version", "os_version", "app_module", "diagnose",
                                      "submitter_email"};
        // The exact match also shows that text parts carry no Content-Type header, and that the
        // order of the fields is fixed.
        for (int i = 0; i < names.size(); ++i)
            QCOMPARE(parts[i].headers, "Content-Disposition: form-data; name=\"" + names[i] + "\"");
        QCOMPARE(parts[0].value, payload.text.toUtf8());
        QCOMPARE(parts[4].value, payload.appModule.toUtf8());
        QCOMPARE(parts[6].value, QByteArray("reply@example.org"));
        QCOMPARE(parts[7].headers,
                 QByteArray("Content-Disposition: form-data; name=\"screenshot\"; filename=\"feedback.png\"\r\n"
                            "Content-Type: image/png"));
        QCOMPARE(parts[7].value, png);
        // No JSON object may be mixed into the form: the bytes {" would be the start of one, and
        // nothing in the payload contains them.
        QVERIFY(!request.body.contains("{\""));
    }

    // The prefix "----CVFeedback-" has 15 characters and a UUID without braces has 36, which makes
    // 51. Two calls in a row must differ.
    void boundariesAreFresh()
    {
        const QString first = FeedbackService::makeBoundary();
        QCOMPARE(first.size(), 15 + 36);
        QVERIFY(first != FeedbackService::makeBoundary());
    }

    // The field is still written when there is no reply address: its blank line is followed at
    // once by the CRLF of the next delimiter. A short fixed boundary makes the expected bytes
    // readable.
    void multipartWithoutReplyAddressHasEmptyField()
    {
        FeedbackService::Payload payload = samplePayload();
        const QByteArray body = FeedbackService::buildMultipart(payload, "PNG", QStringLiteral("B"));
        QVERIFY(body.contains("--B\r\nContent-Disposition: form-data; name=\"submitter_email\"\r\n\r\n\r\n--B\r\n"));
        QVERIFY(body.endsWith("\r\nPNG\r\n--B--\r\n"));
    }

    // Pairs of server reply and expected outcome. For a failure the row gives the error kind, its
    // text and whether the retry queue should treat it as permanent; for a success the last two
    // columns are not read.
    void answers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("recordId");
        QTest::addColumn<int>("kind"); // -1: success
        QTest::addColumn<QString>("description");
        QTest::addColumn<bool>("permanent");

        const QByteArray longBody(1000, 'x');
        QTest::newRow("201 with string id") << 201 << QByteArray(R"({"id":"abc123"})") << "abc123" << -1 << QString() << false;
        // Valid JSON is not enough: the reply must be an object whose id is a string. A number or
        // an enclosing array gives invalidResponse, while a body that does not parse gives the
        // separate kind json.
        QTest::newRow("200 numeric id") << 200 << QByteArray(R"({"id":5})") << QString() << int(FeedbackError::Kind::invalidResponse)
                                        << "Invalid response from feedback server" << false;
        QTest::newRow("200 array") << 200 << QByteArray(R"([{"id":"a"}])") << QString() << int(FeedbackError::Kind::invalidResponse)
                                   << "Invalid response from feedback server" << false;
        QTest::newRow("200 not json") << 200 << QByteArray("<html>ok</html>") << QString() << int(FeedbackError::Kind::json)
                                      << QString() << false;
        // Only the first 200 characters of the 1000 in the body reach the description, so a long
        // error page cannot flood it.
        QTest::newRow("500 long body") << 500 << longBody << QString() << int(FeedbackError::Kind::httpError)
                                       << "HTTP 500: " + QString(200, 'x') << false;
        // A body that is not valid UTF-8 adds nothing to the description, which then ends after
        // "HTTP 500: ".
        QTest::newRow("500 not utf-8") << 500 << QByteArray("\xff\xfe\xfd bad") << QString()
                                       << int(FeedbackError::Kind::httpError) << "HTTP 500: " << false;
        // From here on the rows separate refusals that a repeat would not change (400, 403, 404,
        // 409, 422) from those that may pass later (401, 429, 503). Only the first group is
        // permanent.
        QTest::newRow("400") << 400 << QByteArray(R"({"message":"Failed to create record."})") << QString()
                             << int(FeedbackError::Kind::httpError) << R"(HTTP 400: {"message":"Failed to create record."})" << true;
        QTest::newRow("401") << 401 << QByteArray("no") << QString() << int(FeedbackError::Kind::httpError) << "HTTP 401: no" << false;
        QTest::newRow("403") << 403 << QByteArray("") << QString() << int(FeedbackError::Kind::httpError) << "HTTP 403: " << true;
        QTest::newRow("404") << 404 << QByteArray("gone") << QString() << int(FeedbackError::Kind::httpError) << "HTTP 404: gone" << true;
        QTest::newRow("409") << 409 << QByteArray("dup") << QString() << int(FeedbackError::Kind::httpError) << "HTTP 409: dup" << true;
        QTest::newRow("422") << 422 << QByteArray("bad") << QString() << int(FeedbackError::Kind::httpError) << "HTTP 422: bad" << true;
        QTest::newRow("429") << 429 << QByteArray("slow") << QString() << int(FeedbackError::Kind::httpError) << "HTTP 429: slow" << false;
        QTest::newRow("503") << 503 << QByteArray("later") << QString() << int(FeedbackError::Kind::httpError) << "HTTP 503: later" << false;
    }

    // Sends the same payload for each row, so the outcome depends on the reply alone.
    void answers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, recordId);
        QFETCH(int, kind);
        QFETCH(QString, description);
        QFETCH(bool, permanent);
        // The type is application/json even for rows whose body is not JSON, so those failures
        // come from the body and not from the header.
        m_server.route("POST", kPath, LoopbackHttpServer::Response::text(body, status, "application/json"));

        const FeedbackService::Result result = send(trustedService(), samplePayload());
        // Exactly one request per send: the service itself does not repeat a failed one, even for
        // a status the retry queue would try again.
        QCOMPARE(m_server.requests().size(), 1);
        if (kind < 0) {
            QVERIFY(!result.error);
            QCOMPARE(result.recordId, recordId);
            return;
        }
        QVERIFY(!result.recordId);
        QVERIFY(result.error);
        QCOMPARE(int(result.error->kind), kind);
        if (kind == int(FeedbackError::Kind::json))
            QVERIFY(!result.error->description().isEmpty()); // the parser's own message
        else
            QCOMPARE(result.error->description(), description);
        QCOMPARE(FeedbackRetryQueue::classify(*result.error).permanent, permanent);
    }

    // A record id goes out as the record's "id", first of the text fields in both forms; the
    // server's refusal of that id as taken means the record is there already.
    void recordIdOnTheWire_data()
    {
        QTest::addColumn<bool>("withScreenshot");
        QTest::newRow("json") << false;
        QTest::newRow("multipart") << true;
    }

    void recordIdOnTheWire()
    {
        QFETCH(bool, withScreenshot);
        m_server.route("POST", kPath, LoopbackHttpServer::Response::json(R"({"id":"abcdefghij12345"})", 200));
        FeedbackService::Payload payload = samplePayload();
        payload.recordId = QStringLiteral("abcdefghij12345");
        if (withScreenshot)
            payload.screenshotPNG = QByteArray("\x89PNG", 4);
        const FeedbackService::Result result = send(trustedService(), payload);
        QCOMPARE(result.recordId, QStringLiteral("abcdefghij12345"));
        const LoopbackHttpServer::Request request = m_server.lastRequest();
        if (!withScreenshot) {
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            // The seven usual fields plus the id.
            QCOMPARE(body.size(), 8);
            QCOMPARE(body.value("id").toString(), QStringLiteral("abcdefghij12345"));
            return;
        }
        // The boundary is what follows the only equals sign in the header; its own characters are
        // dashes, letters and digits.
        const QByteArray boundary = request.header("content-type").split('=').last();
        bool closed = false;
        const QList<MultipartPart> parts = splitMultipart(request.body, boundary, &closed);
        QVERIFY(closed);
        // The id, the seven text fields and the screenshot. Checking the first two parts below
        // shows that the id comes before the text.
        QCOMPARE(parts.size(), 9);
        QCOMPARE(parts[0].headers, QByteArray("Content-Disposition: form-data; name=\"id\""));
        QCOMPARE(parts[0].value, QByteArray("abcdefghij12345"));
        QCOMPARE(parts[1].headers, QByteArray("Content-Disposition: form-data; name=\"text\""));
    }

    // Only one case turns a 400 into a delivery: the payload carried a record id and the server
    // reports that very field as not unique. The second row sends no id and the third has the same
    // code on another field, so both stay errors.
    void takenRecordIdIsDelivered_data()
    {
        QTest::addColumn<bool>("withRecordId");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("delivered");
        const QByteArray taken = R"({"data":{"id":{"code":"validation_not_unique","message":"Value must be unique."}},"message":"Failed to create record.","status":400})";
        const QByteArray otherField = R"({"data":{"text":{"code":"validation_not_unique","message":"Value must be unique."}},"status":400})";
        QTest::newRow("our id is taken") << true << taken << true;
        QTest::newRow("without an id of ours") << false << taken << false;
        QTest::newRow("another field refused") << true << otherField << false;
    }

    void takenRecordIdIsDelivered()
    {
        QFETCH(bool, withRecordId);
        QFETCH(QByteArray, body);
        QFETCH(bool, delivered);
        m_server.route("POST", kPath, LoopbackHttpServer::Response::json(body, 400));
        FeedbackService::Payload payload = samplePayload();
        if (withRecordId)
            payload.recordId = QStringLiteral("abcdefghij12345");
        const FeedbackService::Result result = send(trustedService(), payload);
        QCOMPARE(!result.error, delivered);
        // The refusal contains no record id, so the one in the result has to be the id that was
        // sent.
        if (delivered)
            QCOMPARE(result.recordId, QStringLiteral("abcdefghij12345"));
        else
            QCOMPARE(result.error->status, 400);
    }

    // Fifteen of a-z and 0-9 as PocketBase takes them, the same for the same entry.
    void recordIdFromTheEntry()
    {
        static const QRegularExpression shape(QStringLiteral("^[a-z0-9]{15}$"));
        const QUuid entry = QUuid::fromString(QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964ff"));
        const QString id = FeedbackService::recordIdFor(entry);
        QVERIFY2(shape.match(id).hasMatch(), qPrintable(id));
        // The UUID is rebuilt from its text, so the id must come from the value and not from a
        // particular object.
        QCOMPARE(FeedbackService::recordIdFor(QUuid(entry.toString())), id);
        QSet<QString> ids{id};
        for (int i = 0; i < 1000; ++i) {
            const QString other = FeedbackService::recordIdFor(QUuid::createUuid());
            QVERIFY2(shape.match(other).hasMatch(), qPrintable(other));
            ids.insert(other);
        }
        // The fixed entry plus 1000 random ones. Two entries sharing an id would collapse in the
        // set and leave fewer than 1001.
        QCOMPARE(ids.size(), 1001);
    }

    // The redirect's target would answer with a valid 201 and an id, so following it would look
    // like a success. The test expects the 302 itself as the error, no request at the target, and
    // a failure that may be retried.
    void redirectsAreNotFollowed()
    {
        m_server.route("POST", kPath,
                       LoopbackHttpServer::Response{302, {{"Location", m_standIn.url("/elsewhere").toLatin1()}}, "moved"});
        m_server.route("POST", "/elsewhere", LoopbackHttpServer::Response::json(R"({"id":"stolen"})", 201));
        const FeedbackService::Result result = send(trustedService(), samplePayload());
        QVERIFY(result.error);
        QCOMPARE(result.error->description(), QStringLiteral("HTTP 302: moved"));
        QCOMPARE(m_server.requestCount("/elsewhere"), 0);
        QVERIFY(!FeedbackRetryQueue::classify(*result.error).permanent);
    }

    // The time-out bounds the whole request: a server that trickles one byte a second never
    // falls silent for it, and still runs out of time.
    void timeoutIsATransportError_data()
    {
        QTest::addColumn<bool>("trickle");
        QTest::addColumn<int>("timeoutMs");
        QTest::newRow("no answer") << false << 300;
        QTest::newRow("trickles past the deadline") << true << 2500;
    }
    void timeoutIsATransportError()
    {
        QFETCH(bool, trickle);
        QFETCH(int, timeoutMs);
        LoopbackHttpServer::Response hang;
        hang.hang = true;
        // The trickled reply is valid and has status 201, so it would succeed if it were allowed
        // to finish. At one byte per second its roughly 40 bytes take far longer than the 2500 ms
        // allowed.
        m_server.route("POST", kPath, trickle ? LoopbackHttpServer::Response::trickle(R"({"id":"late","collectionName":"feedback"})", 1000, 201) : hang);
        FeedbackService service = trustedService();
        service.setTimeout(std::chrono::milliseconds(timeoutMs));
        const FeedbackService::Result result = send(service, samplePayload());
        QVERIFY(result.error);
        QCOMPARE(result.error->kind, FeedbackError::Kind::transport);
        // Both rows must give the same text, so a silent server and a slow one look alike to the
        // user.
        QCOMPARE(result.error->description(), QStringLiteral("The request timed out."));
        QVERIFY(!FeedbackRetryQueue::classify(*result.error).permanent);
    }

    // A server that sends more than the cap and holds the connection open is cut off at
    // the cap, long before the deadline would end the request.
    void replyIsCutAtItsCap()
    {
        LoopbackHttpServer::Response endless;
        endless.status = 201;
        // The first chunk is sent at once and is already over the cap: 7 bytes of JSON opening
        // plus kMaxReplyBytes of filler. The closing bytes are held back for 600000 ms, so the
        // reply does not complete during the test.
        endless.chunks = {{"{\"id\":\"" + QByteArray(FeedbackService::kMaxReplyBytes, 'x'), 0}, {"\"}", 600000}};
        m_server.route("POST", kPath, endless);
        FeedbackService service = trustedService();
        // Ten minutes, far beyond the 20 seconds the test waits, so a result in time can only come
        // from the cap and not from the deadline.
        service.setTimeout(std::chrono::minutes(10));
        std::optional<FeedbackService::Result> result;
        // Started without send(), which would block until the request ends. The callback stores
        // the result so that the wait below can have a limit of its own.
        auto done = service.sendNow(samplePayload()).then([&result](FeedbackService::Result r) { result = r; });
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 20000);
        QVERIFY(!result->recordId);
        QVERIFY(result->error);
        QCOMPARE(result->error->kind, FeedbackError::Kind::invalidResponse);
    }

    void untrustedCertificateIsRefused()
    {
        m_server.route("POST", kPath, LoopbackHttpServer::Response::json(R"({"id":"x"})", 201));
        // The system's authorities only: the test authority's certificate does not verify.
        FeedbackService service(m_standIn.url(QString::fromLatin1(kPath)));
        const FeedbackService::Result result = send(service, samplePayload());
        QVERIFY(result.error);
        QCOMPARE(result.error->kind, FeedbackError::Kind::transport);
        // The handshake fails before any HTTP is exchanged, so the feedback text has not left the
        // client.
        QCOMPARE(m_server.requests().size(), 0);
    }

    // Endpoints that must be refused before any connection is made. %1 stands for the port, which
    // is known only once the server runs.
    void refusedEndpoints_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::newRow("empty") << QString();
        QTest::newRow("not a url") << QStringLiteral("::not a url::");
        // The server really listens on this port without TLS, so a service that accepted plain
        // http would get a 201 and leave a recorded request.
        QTest::newRow("plain http on loopback") << QStringLiteral("http://127.0.0.1:%1/api/collections/feedback/records");
        QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1:%1/api/collections/feedback/records");
        QTest::newRow("https without host") << QStringLiteral("https:///api/collections/feedback/records");
    }

    void refusedEndpoints()
    {
        QFETCH(QString, endpoint);
        if (endpoint.contains(QLatin1String("%1")))
            endpoint = endpoint.arg(m_server.port());
        m_server.route("POST", kPath, LoopbackHttpServer::Response::json(R"({"id":"x"})", 201));
        // init() clears the recorded requests but not this count, so it is compared with its value
        // before the send. No change means that not even a TLS connection was opened.
        const int handshakes = m_front->relayedConnections();
        const FeedbackService::Result result = send(FeedbackService(endpoint), samplePayload());
        QVERIFY(result.error);
        QCOMPARE(result.error->description(), QStringLiteral("Invalid feedback URL"));
        QCOMPARE(m_server.requests().size(), 0);
        QCOMPARE(m_front->relayedConnections(), handshakes);
    }

    // An origin with or without a final slash gives the same endpoint, with no doubled slash
    // before the path.
    void endpointFromOrigin_data()
    {
        QTest::addColumn<QString>("origin");
        QTest::addColumn<QString>("endpoint");
        QTest::newRow("bare") << "https://feedback.example.org" << "https://feedback.example.org/api/collections/feedback/records";
        QTest::newRow("slash") << "https://feedback.example.org/" << "https://feedback.example.org/api/collections/feedback/records";
        QTest::newRow("empty") << "" << "";
    }

    void endpointFromOrigin()
    {
        QFETCH(QString, origin);
        QFETCH(QString, endpoint);
        QCOMPARE(FeedbackService::recordsEndpoint(origin), endpoint);
    }

    // Round trip of the payload's own JSON form, which is not the one sent to the server. Here
    // unset optional fields are left out, whereas the request always carries submitter_email.
    void payloadCoding()
    {
        FeedbackService::Payload payload = samplePayload();
        QJsonObject json = payload.toJson();
        QCOMPARE(json.keys().size(), 6);
        QVERIFY(!json.contains("submitterEmail"));
        QCOMPARE(FeedbackService::Payload::fromJson(json), payload);

        payload.submitterEmail = QStringLiteral("a@b.c");
        // Base64 of the three bytes 00 01 ff is "AAH/". The explicit length is needed because the
        // first byte is zero.
        payload.screenshotPNG = QByteArray("\x00\x01\xff", 3);
        json = payload.toJson();
        QCOMPARE(json.value("screenshotPNG").toString(), QStringLiteral("AAH/"));
        QCOMPARE(FeedbackService::Payload::fromJson(json), payload);

        payload.recordId = QStringLiteral("abcdefghij12345");
        json = payload.toJson();
        QCOMPARE(json.value("recordId").toString(), QStringLiteral("abcdefghij12345"));
        QCOMPARE(FeedbackService::Payload::fromJson(json), payload);

        // Dropping any one of the six required keys makes fromJson() return nothing, even though
        // the optional fields are all present.
        for (const char *required : {"text", "userName", "appVersion", "osVersion", "appModule", "diagnose"}) {
            QJsonObject missing = json;
            missing.remove(QLatin1String(required));
            QVERIFY2(!FeedbackService::Payload::fromJson(missing), required);
        }
        QJsonObject badImage = json;
        // These characters are not Base64. The whole payload is refused; it is not read back with
        // its image missing.
        badImage.insert("screenshotPNG", "***");
        QVERIFY(!FeedbackService::Payload::fromJson(badImage));
    }

    void versionTexts()
    {
        QCOMPARE(FeedbackService::appVersionText("2.1", "57"), QStringLiteral("2.1 (57)"));
        QCOMPARE(FeedbackService::appVersionText("2.1", ""), QStringLiteral("2.1 (0)"));
        QCOMPARE(FeedbackService::appVersionText("", ""), QStringLiteral("0 (0)"));
        // A three-part version number, optionally followed by a text in parentheses, since the
        // real value depends on the machine running the test.
        static const QRegularExpression os(QStringLiteral("^Linux \\d+\\.\\d+\\.\\d+( \\(.+\\))?$"));
        QVERIFY2(os.match(FeedbackService::osVersion()).hasMatch(), qPrintable(FeedbackService::osVersion()));
    }

    // Each tail starts after the three heading lines. The model lines appear only while Ollama
    // runs, and without a summary state the provider is "not started" and Ollama is "unknown", not
    // "no".
    void diagnosticsReport_data()
    {
        QTest::addColumn<bool>("hasSummary");
        QTest::addColumn<bool>("ollamaRunning");
        QTest::addColumn<QStringList>("expectedTail");

        QTest::newRow("all services, ollama with three models")
            << true << true
            << QStringList{"", "LLM provider: Ollama", "Ollama running: yes", "Ollama model: qwen3.5:9b",
                           "Ollama models available: 3", "", "Parakeet loaded: yes (present: yes)",
                           "VAD-Parakeet loaded: no", "", "Microphone: granted", "Speech recognition: not granted"};
        QTest::newRow("ollama not running")
            << true << false
            << QStringList{"", "LLM provider: Ollama", "Ollama running: no", "", "Parakeet loaded: yes (present: yes)",
                           "VAD-Parakeet loaded: no", "", "Microphone: granted", "Speech recognition: not granted"};
        QTest::newRow("summary service not created")
            << false << false
            << QStringList{"", "LLM provider: not started", "Ollama running: unknown", "",
                           "Parakeet loaded: yes (present: yes)", "VAD-Parakeet loaded: no", "", "Microphone: granted",
                           "Speech recognition: not granted"};
    }

    // Builds the report from a hand-made state and a fixed time, so no service or permission of
    // the machine affects it.
    void diagnosticsReport()
    {
        QFETCH(bool, hasSummary);
        QFETCH(bool, ollamaRunning);
        QFETCH(QStringList, expectedTail);
        FeedbackService::DiagnosticsState state;
        if (hasSummary)
            state.summary = FeedbackService::DiagnosticsState::Summary{QStringLiteral("Ollama"), ollamaRunning,
                                                                        QStringLiteral("qwen3.5:9b"), 3};
        state.parakeet = FeedbackService::DiagnosticsState::Parakeet{true, true};
        state.vadParakeetLoaded = false;
        state.microphoneGranted = true;
        state.speechGranted = false;
        const QString report = FeedbackService::diagnosticsReport(state, QDateTime(QDate(2026, 3, 2), QTime(9, 5)),
                                                                  "2.1 (57)", "Linux 6.1.0");
        const QStringList lines = report.split(QLatin1Char('\n'));
        QCOMPARE(lines.value(0), QStringLiteral("=== CorvelMeeting Diagnostics ==="));
        QVERIFY(lines.value(1).startsWith(QStringLiteral("Date: ")));
        // The date's format is left open; the year may have four digits or two.
        QVERIFY(lines.value(1).contains(QStringLiteral("2026")) || lines.value(1).contains(QStringLiteral("26")));
        QCOMPARE(lines.value(2), QStringLiteral("App: 2.1 (57) · Linux 6.1.0"));
        QCOMPARE(lines.mid(3), expectedTail);
        // One blank line before each of the three groups: summary, speech recognizers and
        // permissions. This holds for every row, so a shorter group must not leave an extra gap.
        QCOMPARE(lines.count(QString()), 3);
        QVERIFY(!report.endsWith(QLatin1Char('\n')));
    }

    // Collecting diagnostics must only look at services, since creating one would change the state
    // being reported. The check before and after the report covers LLMService.
    void diagnosticsCreateNoService()
    {
        QVERIFY(!LLMService::sharedIfCreated());
        FeedbackService::setAccessStateReader([] { return FeedbackService::AccessStates{true, true}; });
        const QString report = FeedbackService::sammeleDiagnose();
        // Put back before the checks, because a failing QVERIFY leaves the function at once and
        // would keep the replacement in place for later tests.
        FeedbackService::setAccessStateReader({});
        QVERIFY(report.contains(QStringLiteral("\nLLM provider: not started\n")));
        // Recognizers not created have loaded nothing; their files are looked up on disk.
        QVERIFY(report.contains(QStringLiteral("\nParakeet loaded: no (present: no)\nVAD-Parakeet loaded: no\n")));
        QVERIFY(report.endsWith(QStringLiteral("Microphone: granted\nSpeech recognition: granted")));
        QVERIFY(!LLMService::sharedIfCreated());
        QVERIFY(!ParakeetService::sharedIfCreated());
        QVERIFY(!VadEnhancedParakeetService::sharedIfCreated());
    }

    // Before the summary service exists, the report names the provider its start-up would
    // pick and whether the local server answers, asked without creating the service.
    void summaryProbeReadsKeysAndTheLocalServer_data()
    {
        QTest::addColumn<QString>("claudeKey");
        QTest::addColumn<QString>("geminiKey");
        QTest::addColumn<QByteArray>("tags"); // empty: the server answers 404
        QTest::addColumn<QStringList>("expected");
        const QByteArray two = R"({"models":[{"name":"llama3.1:8b"},{"name":"qwen3.5:9b"}]})";
        const QStringList running{"Ollama running: yes", "Ollama model: qwen3.5:9b", "Ollama models available: 2"};
        // Both keys are set in this row and Claude is expected, so its key takes precedence over
        // Gemini's. The Ollama lines are the same as for the local provider: the server is asked
        // even when a cloud provider is picked.
        QTest::newRow("Claude key") << "sk-ant" << "g" << two << (QStringList{"LLM provider: Claude (Cloud)"} + running);
        QTest::newRow("Gemini key") << "" << "g" << two << (QStringList{"LLM provider: Gemini (Cloud)"} + running);
        QTest::newRow("local server with models") << "" << "" << two << (QStringList{"LLM provider: Ollama"} + running);
        // The server answers but offers no models, so it counts as running without being picked.
        // The model line still shows the name passed to the probe, although the server does not
        // list it.
        QTest::newRow("local server without models")
            << "" << "" << QByteArray(R"({"models":[]})")
            << QStringList{"LLM provider: MLX (On-Device)", "Ollama running: yes", "Ollama model: qwen3.5:9b",
                           "Ollama models available: 0"};
        // Without a usable answer the two model lines are dropped.
        QTest::newRow("no local server") << "" << "" << QByteArray()
                                         << QStringList{"LLM provider: MLX (On-Device)", "Ollama running: no"};
    }

    void summaryProbeReadsKeysAndTheLocalServer()
    {
        QFETCH(QString, claudeKey);
        QFETCH(QString, geminiKey);
        QFETCH(QByteArray, tags);
        QFETCH(QStringList, expected);
        // An in-memory key store, so the probe reads the row's keys and not those saved on the
        // machine.
        class Secrets final : public SecretStore
        {
        public:
            QHash<QString, QString> items;
            bool save(const QString &value, const QString &key) override
            {
                items.insert(key, value);
                return true;
            }
            std::optional<QString> loadString(const QString &key) override
            {
                return items.contains(key) ? std::optional<QString>(items.value(key)) : std::nullopt;
            }
        };
        auto secrets = std::make_shared<Secrets>();
        secrets->items = {{QStringLiteral("claudeApiKey"), claudeKey}, {QStringLiteral("geminiApiKey"), geminiKey}};
        LoopbackHttpServer ollama;
        QVERIFY(ollama.start());
        // Leaving the route unset is what produces the 404 of the last row.
        if (!tags.isEmpty())
            ollama.route("GET", "/api/tags", LoopbackHttpServer::Response::json(tags, 200));
        const FeedbackService::DiagnosticsState::Summary summary =
            QCoro::waitFor(FeedbackService::probeSummary(secrets, std::make_shared<OllamaHttpClient>(),
                                                         ollama.baseUrl().toString(), QStringLiteral("qwen3.5:9b")));
        // The report does not probe by itself here: the finished summary is handed over first and
        // sammeleDiagnose() then reads it. It is removed again before the checks, so a failure
        // cannot leak it into another test.
        FeedbackService::setSummaryProbe(summary);
        const QString report = FeedbackService::sammeleDiagnose();
        FeedbackService::setSummaryProbe(std::nullopt);
        const QStringList lines = report.split(QLatin1Char('\n'));
        const qsizetype first = lines.indexOf(expected.first());
        QVERIFY2(first > 0, qPrintable(report));
        // Takes one line more than expected and requires it to be blank. For the last row that
        // means two lines and a blank, so a stray model line would fail.
        QCOMPARE(lines.mid(first, expected.size() + 1), expected + QStringList{QString()});
        QVERIFY(!LLMService::sharedIfCreated());
        QVERIFY(!ParakeetService::sharedIfCreated());
        QVERIFY(!VadEnhancedParakeetService::sharedIfCreated());
    }
};

// The moc output is included after this because the Q_OBJECT class is defined in a .cpp file;
// without it the class's meta-object code would be missing at link time.
CORVEL_TEST_GUILESS_MAIN(TestFeedbackService)
#include "tst_feedbackservice.moc"
