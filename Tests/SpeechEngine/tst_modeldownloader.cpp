#include "MiniHub.h"
#include "ModelDownloader.h"
#include "TestEnvironment.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QtTest>

// Model downloads against a loopback hub: checked files, atomic placement, resume, one
// download per folder, refused names and endpoints.
class TestModelDownloader : public QObject
{
    Q_OBJECT

    std::unique_ptr<MiniHub> hub;
    QString folder;

    static QByteArray sha(const QByteArray &data) { return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex(); }

    HubModel model(const QList<QPair<QString, QByteArray>> &files)
    {
        HubModel m{QStringLiteral("https://hub.invalid"), QStringLiteral("owner/repo/resolve/abc"), QStringLiteral("tiny"), {}};
        for (const auto &[path, body] : files) {
            m.files.append({path, body.size(), sha(body)});
            hub->files.insert("/owner/repo/resolve/abc/" + path.toUtf8(), {body});
        }
        return m;
    }

    EngineResult<QString> run(const HubModel &m)
    {
        QFuture<EngineResult<QString>> future = ModelDownloader::download(folder, m);
        [&] { QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 20000); }();
        return future.result();
    }

private Q_SLOTS:
    void init()
    {
        hub = std::make_unique<MiniHub>();
        qputenv("HF_ENDPOINT", hub->endpoint().toUtf8());
        folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/models-")
               + QString::fromLatin1(QTest::currentDataTag()) + QString::number(QRandomGenerator::global()->generate());
        QDir().mkpath(folder);
    }

    void downloadsChecksAndPlacesFiles()
    {
        const HubModel m = model({{QStringLiteral("encoder.onnx"), QByteArray(300000, 'e')},
                                  {QStringLiteral("sub/tokens.txt"), QByteArray("a 0\nb 1\n")}});
        QVERIFY(!ModelDownloader::isPresent(folder, m));
        const auto result = run(m);
        QVERIFY2(result.ok(), qPrintable(result.error));
        QCOMPARE(*result.value, folder + QStringLiteral("/tiny"));
        QVERIFY(ModelDownloader::isPresent(folder, m));
        QFile tokens(*result.value + QStringLiteral("/sub/tokens.txt"));
        QVERIFY(tokens.open(QIODevice::ReadOnly));
        QCOMPARE(tokens.readAll(), QByteArray("a 0\nb 1\n"));
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/.tiny.partial")));

        // Present files are not fetched again.
        const qsizetype before = hub->requests.size();
        QVERIFY(run(m).ok());
        QCOMPARE(hub->requests.size(), before);
    }

    void overlappingCallsShareOneDownload()
    {
        const HubModel m = model({{QStringLiteral("encoder.onnx"), QByteArray(2000000, 'x')}});
        auto first = ModelDownloader::download(folder, m);
        auto second = ModelDownloader::download(folder, m);
        QTRY_VERIFY_WITH_TIMEOUT(first.isFinished() && second.isFinished(), 20000);
        QVERIFY(first.result().ok());
        QVERIFY(second.result().ok());
        QCOMPARE(hub->requests.size(), 1);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected"); // a fragment of the failure text
        QTest::newRow("wrong hash") << "hash" << "failed its SHA-256 check";
        QTest::newRow("cut transfer") << "cut" << "connection";
        QTest::newRow("missing on hub") << "404" << "answered 404";
        QTest::newRow("no disk space") << "space" << "disk space";
        QTest::newRow("refused connection") << "refused" << "Network connection failed";
    }
    void failures()
    {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        const QByteArray body(100000, 'w');
        HubModel m = model({{QStringLiteral("encoder.onnx"), body}});
        if (kind == QLatin1String("hash"))
            m.files[0].sha256Hex = sha("something else");
        if (kind == QLatin1String("cut"))
            hub->files["/owner/repo/resolve/abc/encoder.onnx"].cutAfter = 1000;
        if (kind == QLatin1String("404"))
            hub->files.clear();
        if (kind == QLatin1String("space"))
            m.files[0].size = qint64(1) << 55;
        if (kind == QLatin1String("refused")) {
            qputenv("HF_ENDPOINT", MiniHub::refusedEndpoint());
        }
        const auto result = run(m);
        QVERIFY(!result.ok());
        QVERIFY2(result.error.contains(expected), qPrintable(result.error));
        QVERIFY(!ModelDownloader::isPresent(folder, m));
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/tiny")));
    }

    void resumesACutTransfer()
    {
        const QByteArray body(500000, 'r');
        const HubModel m = model({{QStringLiteral("encoder.onnx"), body}});
        hub->files["/owner/repo/resolve/abc/encoder.onnx"].cutAfter = 200000;
        QVERIFY(!run(m).ok());
        const qint64 kept = QFileInfo(folder + QStringLiteral("/.tiny.partial/encoder.onnx")).size();
        QVERIFY2(kept > 0 && kept < body.size(), qPrintable(QString::number(kept)));

        hub->files["/owner/repo/resolve/abc/encoder.onnx"].cutAfter = -1;
        const auto result = run(m);
        QVERIFY2(result.ok(), qPrintable(result.error));
        QCOMPARE(hub->ranges.value(0), QByteArray("bytes=") + QByteArray::number(kept) + '-');
        QFile file(*result.value + QStringLiteral("/encoder.onnx"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), body);
    }

    void refusesUnsafeNamesAndEndpoints_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("folderName");
        QTest::addColumn<QString>("endpoint");
        QTest::newRow("parent in file") << "../escape.onnx" << "tiny" << "";
        QTest::newRow("parent inside path") << "a/../../b.onnx" << "tiny" << "";
        QTest::newRow("absolute file") << "/etc/passwd" << "tiny" << "";
        QTest::newRow("parent folder") << "encoder.onnx" << ".." << "";
        QTest::newRow("plain http elsewhere") << "encoder.onnx" << "tiny" << "http://example.com";
        QTest::newRow("other scheme") << "encoder.onnx" << "tiny" << "ftp://127.0.0.1";
    }
    void refusesUnsafeNamesAndEndpoints()
    {
        QFETCH(QString, file);
        QFETCH(QString, folderName);
        QFETCH(QString, endpoint);
        HubModel m = model({{QStringLiteral("encoder.onnx"), QByteArray("x")}});
        m.files[0].path = file;
        m.folderName = folderName;
        if (!endpoint.isEmpty())
            qputenv("HF_ENDPOINT", endpoint.toUtf8());
        const auto result = run(m);
        QVERIFY(!result.ok());
        QVERIFY2(result.error.startsWith(QLatin1String("Refused")), qPrintable(result.error));
        QVERIFY(hub->requests.isEmpty());
        QVERIFY(!QFileInfo::exists(QDir(folder).absoluteFilePath(QStringLiteral("../escape.onnx"))));
    }

    void defaultEndpointWithoutMirror()
    {
        qunsetenv("HF_ENDPOINT");
        const HubModel m{QStringLiteral("https://huggingface.co"), {}, QStringLiteral("x"), {}};
        QCOMPARE(ModelDownloader::endpoint(m), QStringLiteral("https://huggingface.co"));
        qputenv("HF_ENDPOINT", "https://mirror.example");
        QCOMPARE(ModelDownloader::endpoint(m), QStringLiteral("https://mirror.example"));
    }
};

CORVEL_TEST_GUILESS_MAIN(TestModelDownloader)
#include "tst_modeldownloader.moc"
