/*
 * Calls two functions of the sherpa-onnx C API and checks the form of their answers.
 */
#include "TestEnvironment.h"

#include <QtTest>

#include <sherpa-onnx/c-api/c-api.h>

// The pinned sherpa-onnx wheel links and answers.
class TestSherpaLink : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void versionString()
    {
        const QString version = QString::fromUtf8(SherpaOnnxGetVersionStr());
        // Without an end anchor, a suffix passes too, as in 1.2.3-rc1.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+")).match(version).hasMatch(), qPrintable(version));
        QVERIFY(QString::fromUtf8(SherpaOnnxGetGitSha1()).size() > 0);
    }
};

CORVEL_TEST_GUILESS_MAIN(TestSherpaLink)
#include "tst_sherpalink.moc"
