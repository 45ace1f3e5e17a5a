#include "LoopbackHttpServer.h"
#include "ModelHub.h"
#include "TestEnvironment.h"

#include <QCryptographicHash>
#include <QFile>
#include <QtConcurrent>
#include <QtTest>

using namespace std::chrono_literals;

namespace {

// Longer than any wait below: a transfer that ends has been ended by a check, not by this.
constexpr auto kHeld = 600s;
constexpr int kHoldMs = 600000;

QByteArray content(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char('a' + (i * 7 + i / 13) % 26);
    return bytes;
}

// The pieces sent at once, then the connection held open without an end.
LoopbackHttpServer::Response heldOpen(const QList<QByteArray> &pieces, int status = 200)
{
    LoopbackHttpServer::Response response;
    response.status = status;
    for (const QByteArray &piece : pieces)
        response.chunks.append({piece, 0});
    response.chunks.append({"never sent", kHoldMs});
    return response;
}

} // namespace

// The hub's two bounds on what a mirror sends, each on its own: the byte cap of a
// request, which every reader of a body relies on, and a file transfer's room, which
// also holds where a resumed transfer's request allows more than the file lacks.
class TestModelHub : public QObject
{
    Q_OBJECT

    LoopbackHttpServer m_server;

    // Runs the blocking call on a thread of its own while this thread serves.
    template<typename Call>
    static auto offThisThread(Call call)
    {
        return QtConcurrent::run(std::move(call));
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_server.start()); }

    void bodyIsCutAtItsCap_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<bool>("ends"); // the server closes after the pieces
        QTest::addColumn<bool>("oversized");
        const QByteArray sent = content(5000);
        QTest::newRow("one piece past the cap") << QList<QByteArray>{sent} << false << true;
        QList<QByteArray> small;
        for (int i = 0; i < 10; ++i)
            small.append(sent.mid(i * 300, 300));
        QTest::newRow("many pieces past the cap") << small << false << true;
        QTest::newRow("exactly the cap") << QList<QByteArray>{sent.left(1000)} << true << false;
    }

    void bodyIsCutAtItsCap()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(bool, ends);
        QFETCH(bool, oversized);
        LoopbackHttpServer::Response response = heldOpen(pieces);
        if (ends)
            response.chunks.removeLast();
        m_server.route("GET", "/capped", response);
        ModelHub::Request request;
        request.url = m_server.url(QStringLiteral("/capped"));
        request.maxBytes = 1000;
        request.inactivity = kHeld;
        auto body = offThisThread([request] { return ModelHub::getBody(request); });
        QTRY_VERIFY_WITH_TIMEOUT(body.isFinished(), 20000);
        const ModelHub::Body result = body.result();
        QCOMPARE(result.transfer.oversized, oversized);
        QCOMPARE(result.transfer.succeeded(), !oversized);
        QCOMPARE(result.bytes, pieces.join().left(1000));
        QCOMPARE(result.transfer.bodyBytes, 1000);
    }

    // A resumed file whose mirror sends more than the missing part: the file's room ends
    // it, while the request's cap (the whole file's size) is not yet reached.
    void resumedFileIsCutAtItsRoom()
    {
        const QByteArray file = content(4000);
        const qint64 have = 2500;
        const QByteArray extra = content(700); // less than have: within the request's cap
        m_server.route("GET", "/model.bin", heldOpen({file.mid(have), extra}, 206));
        QTemporaryDir folder;
        ModelHub::FileSpec spec;
        spec.url = m_server.url(QStringLiteral("/model.bin"));
        spec.partialPath = folder.filePath(QStringLiteral("model.bin.partial"));
        spec.size = file.size();
        spec.hashHex = QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex();
        {
            QFile partial(spec.partialPath);
            QVERIFY(partial.open(QIODevice::WriteOnly));
            QCOMPARE(partial.write(file.left(have)), have);
        }
        auto fetched = offThisThread([spec] { return ModelHub::fetchFile(spec); });
        QTRY_VERIFY_WITH_TIMEOUT(fetched.isFinished(), 20000);
        const ModelHub::FileResult result = fetched.result();
        QCOMPARE(int(result.outcome), int(ModelHub::FileResult::Outcome::oversized));
        QVERIFY(!result.transfer.oversized); // the request's own cap was not what ended it
        QCOMPARE(m_server.lastRequest().header("range"), QByteArray("bytes=2500-"));
        // A mirror that sends more than it lists is not resumed from.
        QVERIFY(!QFileInfo::exists(spec.partialPath));
        QCOMPARE(result.have, 0);
    }
};

CORVEL_TEST_GUILESS_MAIN(TestModelHub)
#include "tst_modelhub.moc"
