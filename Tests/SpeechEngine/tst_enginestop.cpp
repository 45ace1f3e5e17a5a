// The end of the process stops the speech engine's workers (a process of its own: the stop
// is for good). A download under way ends, work asked for afterwards fails at once, and a
// call that does not return is waited for only until the deadline.

#include "ModelDownloader.h"
#include "SerialWorker.h"
#include "SherpaSpeechEngine.h"
#include "TestEnvironment.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <future>

class TestEngineStop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void stopEndsDownloadsAndWaitsForTheCallUnderWay()
    {
        // Takes the download's connection and never answers it.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        qputenv("HF_ENDPOINT", QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()).toUtf8());
        const HubModel model{QStringLiteral("https://hub.invalid"), QStringLiteral("owner/repo/resolve/abc"),
                             QStringLiteral("tiny"),
                             {{QStringLiteral("encoder.onnx"), 1000, QByteArray(64, 'a')}}};
        QTemporaryDir folder;
        const QFuture<EngineResult<QString>> download = ModelDownloader::download(folder.path(), model);
        QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 20000);

        // A call inside an engine, as a model load: it returns only when released.
        SerialWorker worker(QStringLiteral("held call"));
        std::promise<void> entered, release;
        std::shared_future<void> released = release.get_future().share();
        worker.post([&entered, released] {
            entered.set_value();
            released.wait();
        });
        entered.get_future().wait();

        QVERIFY(!SpeechEngine::stopWorkers(QDeadlineTimer(300)));
        QVERIFY(SerialWorker::stopping());
        QVERIFY(download.isFinished());
        QCOMPARE(download.result().code, SpeechEngineError::stopped);

        SherpaSpeechEngine engine;
        const auto later = engine.loadModels(folder.path(), ParakeetModelVersion::v3);
        QVERIFY(later.isFinished());
        QCOMPARE(later.result().code, SpeechEngineError::stopped);
        const auto laterDownload = ModelDownloader::download(folder.path(), model);
        QVERIFY(laterDownload.isFinished());
        QCOMPARE(laterDownload.result().code, SpeechEngineError::stopped);

        release.set_value();
        QVERIFY(SpeechEngine::stopWorkers(QDeadlineTimer(30000)));
    }
};

CORVEL_TEST_GUILESS_MAIN(TestEngineStop)
#include "tst_enginestop.moc"
