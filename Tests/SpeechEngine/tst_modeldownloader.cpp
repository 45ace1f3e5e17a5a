#include "MiniHub.h"
#include "ModelDownloader.h"
#include "TestEnvironment.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QtTest>

Q_DECLARE_METATYPE(SpeechEngineError)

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
        QTest::addColumn<SpeechEngineError>("code");
        using E = SpeechEngineError;
        QTest::newRow("wrong hash") << "hash" << "failed its SHA-256 check" << E::download;
        QTest::newRow("cut transfer") << "cut" << "connection" << E::network;
        QTest::newRow("missing on hub") << "404" << "answered 404" << E::download;
        QTest::newRow("no disk space") << "space" << "disk space" << E::disk;
        QTest::newRow("refused connection") << "refused" << "Network connection failed" << E::network;
    }
    void failures()
    {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        QFETCH(SpeechEngineError, code);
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
        QCOMPARE(result.code, code);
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

        // An error page in between is no part of the file: the resume point stays.
        hub->files["/owner/repo/resolve/abc/encoder.onnx"].cutAfter = -1;
        hub->files["/owner/repo/resolve/abc/encoder.onnx"].errorStatus = 500;
        const auto failed = run(m);
        QVERIFY2(!failed.ok() && failed.error.contains(QLatin1String("answered 500")), qPrintable(failed.error));
        QCOMPARE(QFileInfo(folder + QStringLiteral("/.tiny.partial/encoder.onnx")).size(), kept);

        hub->files["/owner/repo/resolve/abc/encoder.onnx"].errorStatus = 0;
        hub->ranges.clear();
        const auto result = run(m);
        QVERIFY2(result.ok(), qPrintable(result.error));
        QCOMPARE(hub->ranges.value(0), QByteArray("bytes=") + QByteArray::number(kept) + '-');
        QFile file(*result.value + QStringLiteral("/encoder.onnx"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), body);
    }

    // A mirror that sends more than the pinned size is cut there, and what it sent is not
    // kept to resume from.
    void cutsAMirrorThatSendsTooMuch()
    {
        const QByteArray body(400000, 'o');
        HubModel m = model({{QStringLiteral("encoder.onnx"), body}});
        m.files[0].size = 1000;
        m.files[0].sha256Hex = sha(body.left(1000));
        const auto result = run(m);
        QVERIFY(!result.ok());
        QVERIFY2(result.error.contains(QLatin1String("more than the 1000 bytes of encoder.onnx")), qPrintable(result.error));
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/.tiny.partial/encoder.onnx")));
        QVERIFY(!ModelDownloader::isPresent(folder, m));
    }

    // The hub's listing of the pinned revision is read first; a pin that differs from it is
    // refused, naming both values, before any model byte is fetched.
    void pinsAreCheckedAgainstTheListing_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QStringList>("expected"); // fragments of the failure; none: it downloads
        QTest::newRow("matching") << "" << QStringList{};
        QTest::newRow("large file size") << "size" << QStringList{"encoder.onnx", "300001 bytes", "300000 bytes"};
        QTest::newRow("large file hash") << "hash" << QStringList{"encoder.onnx", QString::fromLatin1(sha("other")),
                                                                   QString::fromLatin1(sha(QByteArray(300000, 'e')))};
        QTest::newRow("small file size") << "small" << QStringList{"tokens.txt", "9 bytes", "8 bytes"};
        QTest::newRow("not listed") << "missing" << QStringList{"does not list tokens.txt"};
        QTest::newRow("other commit") << "commit" << QStringList{"lists commit " + QString(40, u'b')};
    }
    void pinsAreCheckedAgainstTheListing()
    {
        QFETCH(QString, change);
        QFETCH(QStringList, expected);
        const QByteArray tokens("a 0\nb 1\n");
        HubModel m = model({{QStringLiteral("encoder.onnx"), QByteArray(300000, 'e')}, {QStringLiteral("tokens.txt"), tokens}});
        m.repoId = QStringLiteral("owner/repo");
        m.revision = QString(40, u'a');
        QJsonObject encoder{{"rfilename", "encoder.onnx"}, {"size", 300000},
                            {"lfs", QJsonObject{{"size", change == QLatin1String("size") ? 300001 : 300000},
                                                {"sha256", QString::fromLatin1(change == QLatin1String("hash") ? sha("other") : m.files[0].sha256Hex)}}}};
        const QByteArray blob = "blob " + QByteArray::number(tokens.size()) + '\0' + tokens;
        QJsonObject small{{"rfilename", "tokens.txt"}, {"size", change == QLatin1String("small") ? 9 : 8},
                          {"blobId", QString::fromLatin1(QCryptographicHash::hash(blob, QCryptographicHash::Sha1).toHex())}};
        QJsonArray siblings{encoder};
        if (change != QLatin1String("missing"))
            siblings.append(small);
        const QString commit = change == QLatin1String("commit") ? QString(40, u'b') : m.revision;
        const QByteArray listingPath = "/api/models/owner/repo/revision/" + m.revision.toLatin1() + "?blobs=true";
        hub->files.insert(listingPath, {QJsonDocument(QJsonObject{{"sha", commit}, {"siblings", siblings}}).toJson()});

        const auto result = run(m);
        QCOMPARE(hub->requests.value(0), listingPath);
        if (expected.isEmpty()) {
            QVERIFY2(result.ok(), qPrintable(result.error));
            QVERIFY(ModelDownloader::isPresent(folder, m));
            return;
        }
        QVERIFY(!result.ok());
        for (const QString &fragment : expected)
            QVERIFY2(result.error.contains(fragment), qPrintable(result.error));
        QCOMPARE(result.code, SpeechEngineError::download);
        QCOMPARE(hub->requests.size(), 1); // the listing only
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/.tiny.partial/encoder.onnx")));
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
        QCOMPARE(result.code, SpeechEngineError::download);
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
