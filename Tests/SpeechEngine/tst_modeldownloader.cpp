/*
 * Drives ModelDownloader against a loopback MiniHub and checks the result, what is left on disk
 * and which requests the hub recorded. A test gets its pins from model(), which also registers the
 * matching bodies on the hub, then alters either the pin or the hub's entry and calls run(). Qt
 * Test calls init() before every test and data row, so each starts with its own hub, HF_ENDPOINT
 * and target folder and may leave partial files or another endpoint behind. Changes to hub->files
 * have to follow model(), whose insert would overwrite them.
 */
#include "MiniHub.h"
#include "ModelDownloader.h"
#include "SherpaSpeechEngine.h"
#include "TestEnvironment.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QtTest>

// Lets failures() carry the enum through a data column, which stores its values as QVariant.
Q_DECLARE_METATYPE(SpeechEngineError)

// Model downloads against a loopback hub: checked files, atomic placement, resume, one
// download per folder, refused names and endpoints.
class TestModelDownloader : public QObject
{
    Q_OBJECT

    std::unique_ptr<MiniHub> hub;
    // With the folder name "tiny" that model() sets, finished files end up in folder/tiny and
    // unfinished ones in folder/.tiny.partial.
    QString folder;

    // Gives 64 lowercase hex digits, the form in which the pins hold their hashes.
    static QByteArray sha(const QByteArray &data) { return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex(); }

    // Pin and hub entry are made from the same bytes, so they agree until a test changes one of
    // them. The hub key is the URL prefix plus the file's path: encoder.onnx is served at
    // /owner/repo/resolve/abc/encoder.onnx. repoId and revision stay unset, and only the listing
    // test fills them in.
    HubModel model(const QList<QPair<QString, QByteArray>> &files)
    {
        // The .invalid domain is reserved and does not resolve, so a download that ignored
        // HF_ENDPOINT would fail instead of reaching a real host.
        HubModel m{QStringLiteral("https://hub.invalid"), QStringLiteral("owner/repo/resolve/abc"), QStringLiteral("tiny"), {}};
        for (const auto &[path, body] : files) {
            m.files.append({path, body.size(), sha(body)});
            hub->files.insert("/owner/repo/resolve/abc/" + path.toUtf8(), {body});
        }
        return m;
    }

    // Waits up to 20 seconds for the download while events keep being processed, then hands back
    // its result, failed or not.
    EngineResult<QString> run(const HubModel &m)
    {
        QFuture<EngineResult<QString>> future = ModelDownloader::download(folder, m);
        // On a timeout the QTRY macro executes a plain return, which a function with a return
        // value cannot contain; the lambda gives it a void function to leave. run() itself
        // continues, and result() then blocks until the download has one.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 20000); }();
        return future.result();
    }

private Q_SLOTS:
    void init()
    {
        hub = std::make_unique<MiniHub>();
        qputenv("HF_ENDPOINT", hub->endpoint().toUtf8());
        // The random number keeps tests and repeated runs apart. A test without data rows has a
        // null tag, which becomes an empty string here.
        folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/models-")
               + QString::fromLatin1(QTest::currentDataTag()) + QString::number(QRandomGenerator::global()->generate());
        QDir().mkpath(folder);
    }

    void downloadsChecksAndPlacesFiles()
    {
        // The second path has a subfolder, so placing it also requires creating sub/ below tiny.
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
        // The second run has to succeed from the files on disk alone, so the hub's request count
        // must not move.
        QVERIFY(run(m).ok());
        QCOMPARE(hub->requests.size(), before);
    }

    void overlappingCallsShareOneDownload()
    {
        // Both calls are made back to back, before this thread processes events again. Each caller
        // gets its own finished future, while the single request shows that one transfer served
        // both.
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
        // The text fragment separates failures that share a code: a wrong hash and a 404 both
        // report download.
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
        // Only the pin changes. The body keeps its pinned length of 100000 bytes, so the size
        // matches and the hash alone can reject it.
        if (kind == QLatin1String("hash"))
            m.files[0].sha256Hex = sha("something else");
        if (kind == QLatin1String("cut"))
            hub->files["/owner/repo/resolve/abc/encoder.onnx"].cutAfter = 1000;
        if (kind == QLatin1String("404"))
            hub->files.clear();
        // 2^55 bytes is 32 PiB, more than a test machine has free. The cast comes first because
        // shifting a plain int by 55 is undefined.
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
        // A failed download must not leave even an empty final folder, whatever the cause.
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/tiny")));
    }

    void resumesACutTransfer()
    {
        const QByteArray body(500000, 'r');
        const HubModel m = model({{QStringLiteral("encoder.onnx"), body}});
        hub->files["/owner/repo/resolve/abc/encoder.onnx"].cutAfter = 200000;
        QVERIFY(!run(m).ok());
        const qint64 kept = QFileInfo(folder + QStringLiteral("/.tiny.partial/encoder.onnx")).size();
        // The kept size is only bounded, not expected to be exactly 200000; the later checks
        // compare against whatever was really written.
        QVERIFY2(kept > 0 && kept < body.size(), qPrintable(QString::number(kept)));

        // An error page in between is no part of the file: the resume point stays.
        hub->files["/owner/repo/resolve/abc/encoder.onnx"].cutAfter = -1;
        // The cut is switched off first, so the status alone makes this second attempt fail.
        hub->files["/owner/repo/resolve/abc/encoder.onnx"].errorStatus = 500;
        const auto failed = run(m);
        QVERIFY2(!failed.ok() && failed.error.contains(QLatin1String("answered 500")), qPrintable(failed.error));
        QCOMPARE(QFileInfo(folder + QStringLiteral("/.tiny.partial/encoder.onnx")).size(), kept);

        hub->files["/owner/repo/resolve/abc/encoder.onnx"].errorStatus = 0;
        // Forgets the ranges of earlier attempts, so that value(0) below is the one sent by this
        // run.
        hub->ranges.clear();
        const auto result = run(m);
        QVERIFY2(result.ok(), qPrintable(result.error));
        // The range is open-ended and starts at the first missing byte: with 200000 bytes kept, it
        // is "bytes=200000-" and the hub still owes 300000.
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
        // The hash is pinned to the first 1000 bytes as well, so a downloader that silently
        // truncated the reply would pass its hash check. The surplus is therefore the only ground
        // for failure.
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
        // Each failing row changes one value of the listing and leaves the pins alone, so the
        // error has to name the file and both sides of that difference.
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
        // Naming the repository and a full 40-character revision is what brings in the listing
        // request; tests that leave them empty see file requests only.
        m.repoId = QStringLiteral("owner/repo");
        m.revision = QString(40, u'a');
        // For a large file the lfs entry is what counts. In the size row the outer size stays
        // 300000 and only lfs.size becomes 300001, yet the download must be refused.
        QJsonObject encoder{{"rfilename", "encoder.onnx"}, {"size", 300000},
                            {"lfs", QJsonObject{{"size", change == QLatin1String("size") ? 300001 : 300000},
                                                {"sha256", QString::fromLatin1(change == QLatin1String("hash") ? sha("other") : m.files[0].sha256Hex)}}}};
        // Git's blob id is the SHA-1 of a header, a zero byte and the content, here "blob 8", the
        // zero and the 8 bytes of tokens. The zero has to be appended as a char, since the string
        // literal "\0" would add nothing.
        const QByteArray blob = "blob " + QByteArray::number(tokens.size()) + '\0' + tokens;
        QJsonObject small{{"rfilename", "tokens.txt"}, {"size", change == QLatin1String("small") ? 9 : 8},
                          {"blobId", QString::fromLatin1(QCryptographicHash::hash(blob, QCryptographicHash::Sha1).toHex())}};
        QJsonArray siblings{encoder};
        if (change != QLatin1String("missing"))
            siblings.append(small);
        const QString commit = change == QLatin1String("commit") ? QString(40, u'b') : m.revision;
        // The query is part of the key, because the hub records and looks up the whole request
        // target.
        const QByteArray listingPath = "/api/models/owner/repo/revision/" + m.revision.toLatin1() + "?blobs=true";
        hub->files.insert(listingPath, {QJsonDocument(QJsonObject{{"sha", commit}, {"siblings", siblings}}).toJson()});

        const auto result = run(m);
        QCOMPARE(hub->requests.value(0), listingPath);
        // Only the matching row has no fragments; it must download completely, and the checks for
        // a refusal below do not apply to it.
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
        // Each row spoils one of the three values. "a/../../b.onnx" starts inside the folder but
        // resolves to "../b.onnx", one level above it, so looking at the start of a path is not
        // enough. The ftp row uses a loopback host, which leaves the scheme as the only reason to
        // refuse.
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
        // The model is built with a valid name first, so the hub has a file it could serve; the
        // unsafe values go into the pin afterwards.
        HubModel m = model({{QStringLiteral("encoder.onnx"), QByteArray("x")}});
        m.files[0].path = file;
        m.folderName = folderName;
        if (!endpoint.isEmpty())
            qputenv("HF_ENDPOINT", endpoint.toUtf8());
        const auto result = run(m);
        QVERIFY(!result.ok());
        QVERIFY2(result.error.startsWith(QLatin1String("Refused")), qPrintable(result.error));
        QCOMPARE(result.code, SpeechEngineError::download);
        // The refusal has to come before any traffic, not after a failed request.
        QVERIFY(hub->requests.isEmpty());
        QVERIFY(!QFileInfo::exists(QDir(folder).absoluteFilePath(QStringLiteral("../escape.onnx"))));
    }

    // A finished reply shorter than the pin is another file: refused as such, and nothing of
    // it is kept for a retry to resume from.
    void aWholeReplyOfAnotherLengthIsNotKept()
    {
        const QByteArray pinned(300000, 'p');
        HubModel m = model({{QStringLiteral("silero_vad.onnx"), pinned}});
        // Unlike a cut transfer, this reply is complete at 120000 bytes. It therefore counts as a
        // download error rather than a network error, and the partial file is dropped instead of
        // kept.
        hub->files["/owner/repo/resolve/abc/silero_vad.onnx"].body = QByteArray(120000, 'q');
        const auto result = run(m);
        QVERIFY(!result.ok());
        QVERIFY2(result.error.contains(QLatin1String("sent 120000 bytes of silero_vad.onnx, not the pinned 300000")),
                 qPrintable(result.error));
        QCOMPARE(result.code, SpeechEngineError::download);
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/.tiny.partial/silero_vad.onnx")));

        hub->files["/owner/repo/resolve/abc/silero_vad.onnx"].body = pinned;
        // An empty list after the retry then proves that no range was asked for.
        hub->ranges.clear();
        const auto retried = run(m);
        QVERIFY2(retried.ok(), qPrintable(retried.error));
        QVERIFY(hub->ranges.isEmpty()); // fetched whole, not resumed from the other file
    }

    // HF_ENDPOINT names a mirror of the model hub; a file published elsewhere is fetched from
    // its own host whatever the mirror.
    void mirrorReplacesOnlyTheModelHub_data()
    {
        QTest::addColumn<bool>("onModelHub");
        QTest::newRow("model on the hub") << true;
        QTest::newRow("file published elsewhere") << false;
    }
    void mirrorReplacesOnlyTheModelHub()
    {
        QFETCH(bool, onModelHub);
        const QByteArray body(50000, 'v');
        HubModel m = model({{QStringLiteral("silero_vad.onnx"), body}});
        m.onModelHub = onModelHub;
        // In both rows the endpoint that should not be used refuses connections, so a wrong choice
        // fails the download instead of passing unnoticed.
        if (onModelHub)
            m.defaultEndpoint = MiniHub::refusedEndpoint(); // only the mirror serves
        else
            m.defaultEndpoint = hub->endpoint() + QLatin1Char('/');
        qputenv("HF_ENDPOINT", onModelHub ? hub->endpoint().toUtf8() : MiniHub::refusedEndpoint());
        // In the second row the default endpoint ends in a slash, and endpoint() must return it
        // without one.
        QCOMPARE(ModelDownloader::endpoint(m), hub->endpoint());
        const auto result = run(m);
        QVERIFY2(result.ok(), qPrintable(result.error));
        QCOMPARE(hub->requests.size(), 1);
    }

    // A copy the program carries goes into place after its size and SHA-256 are checked,
    // with no request; a copy that is missing or differs leaves the download to do it.
    void carriedCopyIsPlacedInsteadOfDownloaded_data()
    {
        QTest::addColumn<QString>("copy");
        QTest::addColumn<int>("requests");
        QTest::newRow("matching copy") << "same" << 0;
        QTest::newRow("copy of other bytes") << "other" << 1;
        QTest::newRow("copy of another length") << "short" << 1;
        QTest::newRow("no copy") << "none" << 1;
    }
    void carriedCopyIsPlacedInsteadOfDownloaded()
    {
        QFETCH(QString, copy);
        QFETCH(int, requests);
        const QByteArray body(70000, 'c');
        HubModel m = model({{QStringLiteral("silero_vad.onnx"), body}});
        // The carried copy lies beside the target folder, not in it, so it cannot be mistaken for
        // a file already in place.
        m.carriedFolder = folder + QStringLiteral("-carried");
        QDir().mkpath(m.carriedFolder);
        QByteArray carried = body;
        // Changing one byte keeps the length at 70000, so only the hash can tell; chopping one
        // gives 69999, which the size already shows.
        if (copy == QLatin1String("other"))
            carried[100] = 'x';
        if (copy == QLatin1String("short"))
            carried.chop(1);
        if (copy != QLatin1String("none")) {
            // The QFile closes at the end of this block, which flushes the bytes to disk before
            // run() reads the copy.
            QFile file(m.carriedFolder + QStringLiteral("/silero_vad.onnx"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(carried);
        }
        // A half download of another file does not stand in the way of a good copy.
        if (copy == QLatin1String("same")) {
            QDir().mkpath(folder + QStringLiteral("/.tiny.partial"));
            QFile leftover(folder + QStringLiteral("/.tiny.partial/silero_vad.onnx"));
            QVERIFY(leftover.open(QIODevice::WriteOnly));
            leftover.write(QByteArray(1000, 'l'));
        }

        const auto result = run(m);
        QVERIFY2(result.ok(), qPrintable(result.error));
        QCOMPARE(hub->requests.size(), requests);
        QFile placed(*result.value + QStringLiteral("/silero_vad.onnx"));
        QVERIFY(placed.open(QIODevice::ReadOnly));
        // Whichever way the file came, the placed bytes are the pinned ones and the partial folder
        // is gone, even in the row that began with a leftover.
        QCOMPARE(placed.readAll(), body);
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/.tiny.partial")));
    }

    // The pinned Silero model is the silero-vad project's own file at its tag, on its own
    // host, and the copy the built program carries is exactly that file, as is the wheel's.
    void pinnedVadModelIsTheCarriedFile()
    {
        const HubModel m = SherpaSpeechEngine::pinnedCatalog().sileroVad;
        QVERIFY(!m.onModelHub);
        QCOMPARE(QUrl(m.defaultEndpoint).host(), QStringLiteral("raw.githubusercontent.com"));
        QCOMPARE(m.urlPrefix, QStringLiteral("snakers4/silero-vad/v6.2/src/silero_vad/data"));
        QCOMPARE(m.files.size(), 1);
        QCOMPARE(m.files[0].size, 2327524);
        // The mirror is set on purpose: this model is not on the model hub, so its own host must
        // still be returned.
        qputenv("HF_ENDPOINT", "https://mirror.example");
        QCOMPARE(ModelDownloader::endpoint(m), QStringLiteral("https://raw.githubusercontent.com"));
        QVERIFY2(!m.carriedFolder.isEmpty(), "this build carries no Silero VAD model");
        // Being relative, the folder is joined to the program's directory below. Both environment
        // variables have to be set for this test, or opening the files fails.
        QVERIFY(QDir::isRelativePath(m.carriedFolder)); // never names the build tree
        for (const QString &path : {qEnvironmentVariable("CORVEL_PROGRAM_DIR") + QLatin1Char('/') + m.carriedFolder
                                        + QStringLiteral("/silero_vad.onnx"),
                                    qEnvironmentVariable("CORVEL_SILERO_MODEL")}) {
            QFile file(path);
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
            const QByteArray bytes = file.readAll();
            // The size is compared before the hash, so a truncated or replaced file is reported by
            // its length first.
            QCOMPARE(bytes.size(), m.files[0].size);
            QCOMPARE(sha(bytes), m.files[0].sha256Hex);
        }
    }

    void defaultEndpointWithoutMirror()
    {
        // Undoes what init() set; the next init() sets it again. No download runs here, so the
        // public host names are only compared as text.
        qunsetenv("HF_ENDPOINT");
        const HubModel m{QStringLiteral("https://huggingface.co"), {}, QStringLiteral("x"), {}};
        QCOMPARE(ModelDownloader::endpoint(m), QStringLiteral("https://huggingface.co"));
        qputenv("HF_ENDPOINT", "https://mirror.example");
        QCOMPARE(ModelDownloader::endpoint(m), QStringLiteral("https://mirror.example"));
    }
};

// The generated moc file is included below because a Q_OBJECT class defined in a .cpp file needs
// its meta-object code in the same translation unit.
CORVEL_TEST_GUILESS_MAIN(TestModelDownloader)
#include "tst_modeldownloader.moc"
