/*
 * Checks the Ollama client's model list and its streamed answers against loopback servers. Most
 * tests store a complete response on one shared server, call the client and compare the result;
 * run() collects both the final reply and the pieces handed to the callback on the way. Where
 * timing matters, a StreamServer is fed chunk by chunk from the test instead, so the test can look
 * at the pieces between two writes. The helpers line() and stream() build the newline-separated
 * JSON for both ways.
 */
#include "LoopbackHttpServer.h"
#include "OllamaHttpClient.h"
#include "ProviderTestServers.h"
#include "TestEnvironment.h"
#include "UserDefaults.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using namespace std::chrono_literals;

// Needed at global scope so that test data columns can hold these enums.
Q_DECLARE_METATYPE(OllamaModelList::Status)
Q_DECLARE_METATYPE(OllamaReply::Status)

namespace {

using Chunks = QList<QByteArray>;

// A /api/tags answer in the shape the server sends it.
const QByteArray recordedTags = R"({"models":[{"name":"qwen3.5:9b","model":"qwen3.5:9b","modified_at":"2025-05-01T10:00:00Z",
"size":6600000000,"digest":"a1b2","details":{"format":"gguf","family":"qwen3","parameter_size":"9B","quantization_level":"Q4_K_M"}},
{"model":"nameless"},{"name":"llama3.2:3b","model":"llama3.2:3b"}]})";

// Builds one line of a streamed answer. Compact JSON escapes line feeds inside strings, so the one
// added at the end is the sole break. The piece has to be complete UTF-8; tests that split a
// character cut the finished line instead.
QByteArray line(const QByteArray &piece, bool done = false)
{
    QJsonObject object{{QStringLiteral("model"), QStringLiteral("qwen3.5:9b")},
                       {QStringLiteral("created_at"), QStringLiteral("2025-05-01T10:00:00.1Z")},
                       {QStringLiteral("response"), QString::fromUtf8(piece)},
                       {QStringLiteral("done"), done}};
    // The closing line carries extra fields, which the client has to tolerate without taking them
    // for text.
    if (done) {
        object.insert(QStringLiteral("done_reason"), QStringLiteral("stop"));
        object.insert(QStringLiteral("context"), QJsonArray{151644, 872, 198});
        // The number does not fit in 32 bits; the suffix makes it a 64-bit value for QJsonValue.
        object.insert(QStringLiteral("total_duration"), 5043500667LL);
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// Each entry becomes one chunk with the same delay. Chunks need not match lines: a test may put
// several lines in one chunk or spread a line over two.
LoopbackHttpServer::Response stream(const Chunks &chunks, int delayMs = 0)
{
    LoopbackHttpServer::Response response;
    response.headers = {{"Content-Type", "application/x-ndjson"}};
    for (const QByteArray &data : chunks)
        response.chunks.append({data, delayMs});
    return response;
}

// Keeps what the callback saw apart from the final reply, so a test can notice text that reached
// one but not the other.
struct Run
{
    OllamaReply reply;
    QStringList pieces;
};

} // namespace

class TestOllamaClient : public QObject
{
    Q_OBJECT

    LoopbackHttpServer m_server;

    // Built on each call because the port is known only after initTestCase() has started the
    // server.
    QUrl tags() const { return m_server.url(QStringLiteral("/api/tags")); }
    QUrl generateUrl() const { return m_server.url(QStringLiteral("/api/generate")); }

    // Blocks until the reply is complete. The callback writes through a pointer to a local list,
    // which works because the call has ended before the function returns.
    static Run run(OllamaHttpClient &client, const QUrl &address, const QString &model = QStringLiteral("llama3.2:3b"),
                   const QString &prompt = QStringLiteral("Fasse zusammen."))
    {
        Run result;
        QStringList *pieces = &result.pieces;
        result.reply = QCoro::waitFor(client.generate(address, model, prompt, [pieces](const QString &piece) { pieces->append(piece); }));
        return result;
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_server.start()); }
    // Clears the record before each row, so that request counts and lastRequest() refer to the
    // current row.
    void init() { m_server.clearRequests(); }

    void modelList_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<OllamaModelList::Status>("expected");
        QTest::addColumn<QStringList>("names");
        using S = OllamaModelList::Status;
        // The middle entry has a "model" but no "name", so it is left out while its neighbours
        // stay.
        QTest::newRow("recorded answer, nameless skipped") << 200 << recordedTags << S::models << QStringList{"qwen3.5:9b", "llama3.2:3b"};
        QTest::newRow("no models") << 200 << QByteArray(R"({"models":[]})") << S::models << QStringList{};
        // A name of the wrong type costs just its own entry. An element that is no object, as in
        // the last row, rejects the whole list, including the good "a" before it.
        QTest::newRow("name not a string") << 200 << QByteArray(R"({"models":[{"name":3},{"name":"a"}]})") << S::models << QStringList{"a"};
        QTest::newRow("404") << 404 << QByteArray("404 page not found") << S::notOk << QStringList{};
        QTest::newRow("500") << 500 << QByteArray(R"({"error":"boom"})") << S::notOk << QStringList{};
        QTest::newRow("not JSON") << 200 << QByteArray("Ollama is running") << S::notJson << QStringList{};
        QTest::newRow("empty body") << 200 << QByteArray() << S::notJson << QStringList{};
        // It parses, so it is otherShape and not notJson. The two rows before it fail already in
        // the parser.
        QTest::newRow("top level an array") << 200 << QByteArray(R"([{"name":"a"}])") << S::otherShape << QStringList{};
        QTest::newRow("models missing") << 200 << QByteArray(R"({"model":[]})") << S::otherShape << QStringList{};
        QTest::newRow("models not an array") << 200 << QByteArray(R"({"models":{"name":"a"}})") << S::otherShape << QStringList{};
        QTest::newRow("models not all objects") << 200 << QByteArray(R"({"models":[{"name":"a"},"b"]})") << S::otherShape << QStringList{};
    }

    void modelList()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(OllamaModelList::Status, expected);
        QFETCH(QStringList, names);
        m_server.route("GET", "/api/tags", LoopbackHttpServer::Response::json(body, status));
        OllamaHttpClient client;
        const OllamaModelList list = QCoro::waitFor(client.listModels(tags()));
        QCOMPARE(list.status, expected);
        QCOMPARE(list.names, names);
        // One request without a body: listing must neither repeat itself nor send data.
        QCOMPARE(m_server.requests().size(), 1);
        QCOMPARE(m_server.lastRequest().method, QByteArray("GET"));
        QCOMPARE(m_server.lastRequest().path, QByteArray("/api/tags"));
        QVERIFY(m_server.lastRequest().body.isEmpty());
    }

    void modelListTransferFailures()
    {
        // Short limits keep the silent server from holding up the test.
        OllamaHttpClient quick(OllamaHttpClient::Config{300ms, 300ms});
        LoopbackHttpServer::Response hang;
        hang.hang = true;
        m_server.route("GET", "/api/tags", hang);
        QCOMPARE(QCoro::waitFor(quick.listModels(tags())).status, OllamaModelList::Status::transferFailed);

        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        // The port is read while the socket still listens; after close() it would be 0. What
        // remains is an address where connecting fails.
        const QUrl nothing(QStringLiteral("http://127.0.0.1:%1/api/tags").arg(closed.serverPort()));
        closed.close();
        QCOMPARE(QCoro::waitFor(quick.listModels(nothing)).status, OllamaModelList::Status::transferFailed);
    }

    // A server that sends more than the cap and holds the connection open is cut off at
    // the cap, long before the deadline would end the request.
    void modelListIsCutAtItsCap()
    {
        LoopbackHttpServer::Response endless;
        // The opening text is 11 bytes, so with the spaces this passes the cap by 11. Read to the
        // end, the body would be a valid empty list with status models; transferFailed therefore
        // proves the cut.
        endless.chunks = {{"{\"models\":[" + QByteArray(OllamaHttpClient::maxListBytes, ' '), 0}, {"]}", 600000}};
        m_server.route("GET", "/api/tags", endless);
        // Limits of 600 s are as long as the server's pause, so they cannot be what ends the
        // request within 20 s.
        OllamaHttpClient client(OllamaHttpClient::Config{600s, 600s});
        std::optional<OllamaModelList> list;
        auto done = client.listModels(tags()).then([&list](OllamaModelList l) { list = l; });
        QTRY_VERIFY_WITH_TIMEOUT(list.has_value(), 20000);
        QCOMPARE(list->status, OllamaModelList::Status::transferFailed);
        QVERIFY(list->names.isEmpty());
    }

    void onlyLoopbackOverPlainHttp_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("127.0.0.1") << "http://127.0.0.1:11434/api/tags" << true;
        QTest::newRow("localhost") << "http://localhost:11434/api/tags" << true;
        QTest::newRow("::1") << "http://[::1]:11434/api/tags" << true;
        // The whole 127 range counts as loopback, not just its first address.
        QTest::newRow("127.1.2.3") << "http://127.1.2.3:11434/api/tags" << true;
        QTest::newRow("lan host") << "http://192.168.1.20:11434/api/tags" << false;
        QTest::newRow("named host") << "http://ollama.example.com/api/tags" << false;
        // Even a loopback host is refused with another scheme; the rule asks for both plain HTTP
        // and a local host.
        QTest::newRow("https") << "https://127.0.0.1:11434/api/tags" << false;
        QTest::newRow("file") << "file:///api/tags" << false;
    }

    void onlyLoopbackOverPlainHttp()
    {
        QFETCH(QString, address);
        QFETCH(bool, allowed);
        QCOMPARE(OllamaHttpClient::isLoopbackHttp(QUrl(address)), allowed);
        // Allowed addresses stop at the check itself. Going on would contact whatever happens to
        // listen on that port of the machine running the test.
        if (allowed)
            return;
        // Refused before anything is sent.
        OllamaHttpClient client;
        QCOMPARE(QCoro::waitFor(client.listModels(QUrl(address))).status, OllamaModelList::Status::transferFailed);
        // Both calls have to apply the rule themselves. The list reports it as a failed transfer,
        // while the reply names the reason in its description.
        const Run result = run(client, QUrl(address));
        QCOMPARE(result.reply.status, OllamaReply::Status::failed);
        QVERIFY(result.reply.description.contains(QStringLiteral("loopback")));
    }

    void exactGenerateRequest_data()
    {
        QTest::addColumn<QString>("model");
        // True means that the request has to contain the field "think", and its value is then
        // false.
        QTest::addColumn<bool>("think");
        QTest::newRow("plain model") << "llama3.2:3b" << false;
        QTest::newRow("qwen") << "qwen3.5:9b" << true;
        // The family name is found in any case and also after a prefix such as "library/".
        QTest::newRow("QwEn mixed case") << "library/QwEn2:7b" << true;
        QTest::newRow("DeepSeek") << "DeepSeek-R1:8b" << true;
        QTest::newRow("neither") << "mistral:7b" << false;
    }

    void exactGenerateRequest()
    {
        QFETCH(QString, model);
        QFETCH(bool, think);
        // A single closing line is the shortest stream that finishes normally; this test is about
        // the request.
        m_server.route("POST", "/api/generate", stream({line("ok", true)}));
        OllamaHttpClient client;
        const QString prompt = QStringLiteral("Prompt \"mit\" Umlauten: äöü\nZeile 2");
        QCOMPARE(run(client, generateUrl(), model, prompt).reply.status, OllamaReply::Status::finished);
        const LoopbackHttpServer::Request request = m_server.lastRequest();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QByteArray("/api/generate"));
        QCOMPARE(request.header("content-type"), QByteArray("application/json"));
        QVERIFY(!request.body.contains('\n'));
        // The context size of 8192 is the value for a short prompt. Longer ones raise it, as
        // contextCoversLongPrompts() shows.
        QJsonObject expected{{QStringLiteral("model"), model},
                             {QStringLiteral("prompt"), prompt},
                             {QStringLiteral("stream"), true},
                             {QStringLiteral("options"), QJsonObject{{QStringLiteral("temperature"), 0.7},
                                                                     {QStringLiteral("num_predict"), 1024},
                                                                     {QStringLiteral("num_ctx"), 8192}}}};
        if (think)
            expected.insert(QStringLiteral("think"), false);
        // Whole objects are compared, so an additional field fails as well. For the other models
        // this proves that "think" is absent.
        QCOMPARE(QJsonDocument::fromJson(request.body).object(), expected);
    }

    // The size follows the UTF-8 bytes of the prompt and not its characters, with 8192 as the
    // value for short ones.
    void contextCoversLongPrompts_data()
    {
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<int>("context");
        QTest::newRow("short") << QString("x") << 8192;
        QTest::newRow("largest prompt of the limits") << QString(24000, QLatin1Char('a')) << 10240;
        // Each character takes three bytes: 36,000 / 3 + 1024 = 13,024, and the next multiple of
        // 1024 is 13,312. Counting characters would give 12,000 / 3 + 1024 = 5024, far too little.
        QTest::newRow("multi-byte text") << QString(12000, QChar(0x4E2D)) << 13312; // 36,000 bytes
        // 60,000 / 3 + 1024 = 21,024, rounded up to 21 * 1024 = 21,504.
        QTest::newRow("very long") << QString(60000, QLatin1Char('a')) << 21504;
    }

    void contextCoversLongPrompts()
    {
        QFETCH(QString, prompt);
        QFETCH(int, context);
        const int size = OllamaHttpClient::contextSize(prompt);
        QCOMPARE(size, context);
        QCOMPARE(size % 1024, 0);
        // Room for the prompt at one token per three bytes, plus the whole answer.
        QVERIFY(size >= prompt.toUtf8().size() / 3 + 1024);
    }

    void streams_data()
    {
        QTest::addColumn<Chunks>("chunks");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("pieces");
        // Empty pieces do not reach the callback, neither in the middle nor on the closing line.
        QTest::newRow("text, empty, text, done empty")
            << Chunks{line("Hallo "), line(""), line("Welt"), line("", true)} << "Hallo Welt" << QStringList{"Hallo ", "Welt"};
        // The closing line's own piece still counts, but reading stops there, so "C" must not
        // appear.
        QTest::newRow("done with a piece, later lines unread")
            << Chunks{line("A"), line("B", true), line("C")} << "AB" << QStringList{"A", "B"};
        // Lines that are no JSON object are passed over without ending the stream, so the text
        // continues with the next good line.
        QTest::newRow("non-JSON and non-object lines skipped")
            << Chunks{"garbage\n", line("A"), "[1,2]\n", "\"str\"\n", line("B", true)} << "AB" << QStringList{"A", "B"};
        // The end of the body finishes the answer even if no line said done.
        QTest::newRow("no done: text so far") << Chunks{line("A"), line("B")} << "AB" << QStringList{"A", "B"};
        // chopped(1) removes the final line feed, so the remainder has to be handled when the body
        // ends.
        QTest::newRow("last line without a break")
            << Chunks{line("A"), line("B", true).chopped(1)} << "AB" << QStringList{"A", "B"};
        // A lone CR, a CRLF and a blank line in one chunk: the breaks must neither join two
        // objects nor produce an additional piece.
        QTest::newRow("CR and CRLF breaks")
            << Chunks{line("A").chopped(1) + "\r" + line("B").chopped(1) + "\r\n\r\n" + line("C", true)} << "ABC" << QStringList{"A", "B", "C"};
        // toJson() writes ü as the two bytes C3 BC, and indexOf() finds the first of them.
        // Decoding each chunk by itself would damage the character, so bytes have to be gathered
        // up to the line break first.
        const QByteArray split = line("Grüße 🙂", true);
        const qsizetype inside = split.indexOf("\xC3") + 1; // between the two bytes of ü
        QTest::newRow("line split across chunks inside a character")
            << Chunks{line("A") + split.left(inside), split.mid(inside)} << "AGrüße 🙂" << QStringList{"A", "Grüße 🙂"};
        // The raw string cannot express a line feed as an escape, so an ordinary literal with the
        // break is joined to it.
        QTest::newRow("response not a string") << Chunks{R"({"response":5,"done":false})" "\n", line("A", true)} << "A" << QStringList{"A"};
        // The text "true" is not the boolean, so the line counts as unfinished while its piece is
        // kept and the next line is read.
        QTest::newRow("done not a bool keeps reading")
            << Chunks{R"({"response":"A","done":"true"})" "\n", line("B")} << "AB" << QStringList{"A", "B"};
        QTest::newRow("empty stream") << Chunks{} << "" << QStringList{};
        QTest::newRow("only an empty done") << Chunks{line("", true)} << "" << QStringList{};
    }

    void streams()
    {
        QFETCH(Chunks, chunks);
        QFETCH(QString, text);
        QFETCH(QStringList, pieces);
        m_server.route("POST", "/api/generate", stream(chunks));
        OllamaHttpClient client;
        const Run result = run(client, generateUrl());
        QCOMPARE(result.reply.status, OllamaReply::Status::finished);
        QCOMPARE(result.reply.text, text);
        // The pieces must match in number and order, not just add up to the same text.
        QCOMPARE(result.pieces, pieces);
    }

    // The time-out counts silence, not the whole answer: a slow stream that keeps talking
    // runs longer than the time-out and still completes.
    void slowStreamOutlastsTheTimeout()
    {
        // The gaps between five chunks add up to at least 4 * 300 = 1200 ms, above the limit of
        // 1000 ms, while each gap alone stays well below it.
        m_server.route("POST", "/api/generate", stream({line("a"), line("b"), line("c"), line("d"), line("", true)}, 300));
        OllamaHttpClient client(OllamaHttpClient::Config{1000ms, 1000ms});
        const Run result = run(client, generateUrl());
        QCOMPARE(result.reply.status, OllamaReply::Status::finished);
        QCOMPARE(result.pieces, (QStringList{"a", "b", "c", "d"}));
    }

    void statusOtherThan200_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("404 model not found") << 404;
        QTest::newRow("500") << 500;
        QTest::newRow("201") << 201;
    }

    void statusOtherThan200()
    {
        QFETCH(int, status);
        // The body is a stream that would finish normally with status 200. If the status were
        // ignored, the callback would receive its text.
        LoopbackHttpServer::Response response = stream({line("never shown", true)});
        response.status = status;
        m_server.route("POST", "/api/generate", response);
        OllamaHttpClient client;
        const Run result = run(client, generateUrl());
        QCOMPARE(result.reply.status, OllamaReply::Status::httpError);
        QVERIFY(result.pieces.isEmpty());
    }

    void piecesShowAsTheyArrive()
    {
        StreamServer server;
        QVERIFY(server.start());
        OllamaHttpClient client;
        QStringList pieces;
        QStringList *seen = &pieces;
        // The call returns while the request is running. The callback fills a local list, which
        // the test reads between the chunks it sends.
        auto task = client.generate(QUrl(server.baseUrl() + QStringLiteral("/api/generate")), QStringLiteral("m"),
                                    QStringLiteral("p"), [seen](const QString &piece) { seen->append(piece); });
        std::optional<OllamaReply> reply;
        auto finished = task.then([&reply](OllamaReply r) { reply = r; });
        // The head can be sent only once the request has arrived, and chunks follow the head.
        QTRY_VERIFY(server.hasRequest());
        server.sendHead();
        // Each piece is shown before the next one has even been written.
        server.sendChunk(line("Eins "));
        QTRY_COMPARE(pieces, QStringList{"Eins "});
        // The first ten bytes are {"created_ because the object's keys are sorted. The client has
        // to hold this fragment until the rest brings the line break.
        server.sendChunk(line("zwei ").left(10));
        server.sendChunk(line("zwei ").mid(10));
        QTRY_COMPARE(pieces, (QStringList{"Eins ", "zwei "}));
        // Two pieces are visible while the reply is still open, so the text did not come from the
        // finished answer.
        QVERIFY(!reply);
        server.sendChunk(line("drei", true));
        QTRY_VERIFY(reply.has_value());
        QCOMPARE(pieces, (QStringList{"Eins ", "zwei ", "drei"}));
        QCOMPARE(reply->status, OllamaReply::Status::finished);
        QCOMPARE(reply->text, QStringLiteral("Eins zwei drei"));
        // The body is ended only now, after the reply was checked. The closing line alone has to
        // complete the call, without waiting for the server.
        server.finish();
    }

    void streamFailures_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("pieces");
        QTest::addColumn<QString>("description");
        QTest::newRow("cut") << "cut" << QStringList{"Eins "} << "";
        QTest::newRow("stalls past the time-out") << "stall" << QStringList{"Eins "} << "The request timed out.";
        // The limits appear as plain numbers here, while the test sends sizes based on the
        // client's constants. A changed limit needs its row changed too.
        QTest::newRow("oversized line") << "long line" << QStringList{"Eins "} << "the server sent a line longer than 2097152 bytes";
        QTest::newRow("oversized text") << "long text" << QStringList{"Eins "} << "the answer is longer than 1048576 characters";
    }

    void streamFailures()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, pieces);
        QFETCH(QString, description);
        StreamServer server;
        QVERIFY(server.start());
        // The stall row waits out this limit, and 1000 ms stays well within the 10 s the test
        // allows for a reply.
        OllamaHttpClient client(OllamaHttpClient::Config{1000ms, 1000ms});
        QStringList seen;
        QStringList *into = &seen;
        std::optional<OllamaReply> reply;
        auto finished = client.generate(QUrl(server.baseUrl() + QStringLiteral("/api/generate")), QStringLiteral("m"),
                                        QStringLiteral("p"), [into](const QString &piece) { into->append(piece); })
                            .then([&reply](OllamaReply r) { reply = r; });
        QTRY_VERIFY(server.hasRequest());
        server.sendHead();
        server.sendChunk(line("Eins "));
        // Waiting for the first piece makes sure that every failure strikes an answer that has
        // already begun.
        QTRY_COMPARE(seen, QStringList{"Eins "});
        if (kind == QLatin1String("cut")) {
            // Eight bytes leave an unfinished {"create behind, which must not turn into a piece
            // when the connection breaks.
            server.sendChunk(line("zwei").left(8));
            server.cut();
        } else if (kind == QLatin1String("long line")) {
            // No line break is sent, so the client has to give up on the length alone and not go
            // on collecting.
            server.sendChunk(QByteArray(OllamaHttpClient::maxLineBytes + 1, 'x'));
        } else if (kind == QLatin1String("long text")) {
            // Pieces that each fit a line but together pass the text cap.
            const QByteArray big(300 * 1024, 'y');
            // "Eins " and three pieces make 5 + 3 * 307,200 = 921,605 characters, below the cap of
            // 1,048,576. The fourth would bring 1,228,805, so it is refused whole and not shown in
            // part.
            for (int i = 0; i < 4; ++i)
                server.sendChunk(line(big));
        } // a stall sends nothing more
        QTRY_VERIFY_WITH_TIMEOUT(reply.has_value(), 10000);
        QCOMPARE(reply->status, OllamaReply::Status::failed);
        if (!description.isEmpty())
            QCOMPARE(reply->description, description);
        QVERIFY(!reply->description.isEmpty());
        // The big pieces are counted instead of compared, so the row's list of pieces goes unused
        // for this kind.
        if (kind != QLatin1String("long text"))
            QCOMPARE(seen, pieces); // what was shown stays shown
        else
            QCOMPARE(seen.size(), 4); // the first and three big pieces; the fourth did not fit
    }

    void nothingListening()
    {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const QUrl address(QStringLiteral("http://127.0.0.1:%1/api/generate").arg(closed.serverPort()));
        closed.close();
        OllamaHttpClient client;
        const Run result = run(client, address);
        QCOMPARE(result.reply.status, OllamaReply::Status::failed);
        // The system's refusal has to reach the description in exactly these words, the same as
        // for the cloud clients.
        QCOMPARE(result.reply.description, QStringLiteral("Connection refused"));
    }

    void baseAddressIsASetting()
    {
        // A stored value would hide the default, so it is removed before the default is compared.
        UserDefaults::standard().remove(OllamaSettings::baseURLKey);
        QCOMPARE(ollamaBaseURLSetting(), QStringLiteral("http://127.0.0.1:11434"));
        UserDefaults::standard().setString(OllamaSettings::baseURLKey, m_server.baseUrl().toString());
        // The stored address comes back unchanged. No request is made, so this covers just the
        // setting.
        QCOMPARE(ollamaBaseURLSetting(), m_server.baseUrl().toString());
    }
};

CORVEL_TEST_GUILESS_MAIN(TestOllamaClient)
#include "tst_ollamaclient.moc"
