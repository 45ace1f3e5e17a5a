#include "SherpaSpeechEngine.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sched.h>

// The recognizer's thread count follows the cores this process may use: its CPU affinity
// (taskset) and a CPU quota on its cgroup (containers, systemd CPUQuota), at most four.
class TestRecognizerThreads : public QObject
{
    Q_OBJECT

    cpu_set_t original;

    static void write(const QString &path, const QByteArray &body)
    {
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(body);
    }

    // Limits this thread to the first n CPUs it may use now; false when it has fewer.
    bool pinToCpus(int n)
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        int taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
            if (CPU_ISSET(cpu, &original)) {
                CPU_SET(cpu, &set);
                ++taken;
            }
        }
        return taken == n && sched_setaffinity(0, sizeof(set), &set) == 0;
    }

private Q_SLOTS:
    void init()
    {
        QCOMPARE(sched_getaffinity(0, sizeof(original), &original), 0);
    }
    void cleanup() { sched_setaffinity(0, sizeof(original), &original); }

    void followsAffinityAndQuota_data()
    {
        QTest::addColumn<int>("cpus");
        QTest::addColumn<QByteArray>("procCgroup");
        QTest::addColumn<QStringList>("files"); // "relative path=content"
        QTest::addColumn<int>("cores");
        QTest::addColumn<int>("threads");

        QTest::newRow("one cpu, no cgroup") << 1 << QByteArray() << QStringList{} << 1 << 1;
        QTest::newRow("two cpus, v2 unlimited") << 2 << QByteArray("0::/app\n") << QStringList{"app/cpu.max=max 100000"} << 2 << 2;
        QTest::newRow("six cpus, capped at four") << 6 << QByteArray("0::/\n") << QStringList{} << 6 << 4;
        QTest::newRow("four cpus, v2 quota 1.5") << 4 << QByteArray("0::/app\n") << QStringList{"app/cpu.max=150000 100000"} << 2 << 2;
        QTest::newRow("four cpus, v2 parent quota 1") << 4 << QByteArray("0::/slice/app\n")
                                                      << QStringList{"slice/cpu.max=100000 100000", "slice/app/cpu.max=300000 100000"}
                                                      << 1 << 1;
        QTest::newRow("four cpus, v1 quota 3") << 4 << QByteArray("4:memory:/x\n2:cpu,cpuacct:/job\n0::/\n")
                                               << QStringList{"cpu,cpuacct/job/cpu.cfs_quota_us=250000",
                                                              "cpu,cpuacct/job/cpu.cfs_period_us=100000"}
                                               << 3 << 3;
        QTest::newRow("two cpus, v1 no quota") << 2 << QByteArray("2:cpu,cpuacct:/job\n")
                                               << QStringList{"cpu,cpuacct/job/cpu.cfs_quota_us=-1",
                                                              "cpu,cpuacct/job/cpu.cfs_period_us=100000"}
                                               << 2 << 2;
    }
    void followsAffinityAndQuota()
    {
        QFETCH(int, cpus);
        QFETCH(QByteArray, procCgroup);
        QFETCH(QStringList, files);
        QFETCH(int, cores);
        QFETCH(int, threads);
        if (!pinToCpus(cpus))
            QSKIP("this process may not use that many CPUs");
        QTemporaryDir root;
        for (const QString &file : files) {
            const qsizetype eq = file.indexOf(QLatin1Char('='));
            write(root.filePath(file.left(eq)), file.mid(eq + 1).toUtf8());
        }
        const QString proc = root.filePath(QStringLiteral("proc-self-cgroup"));
        if (!procCgroup.isEmpty())
            write(proc, procCgroup);
        QCOMPARE(SherpaSpeechEngine::usableCores(root.path(), proc), cores);
        QCOMPARE(SherpaSpeechEngine::defaultRecognizerThreads(root.path(), proc), threads);
    }
};

QTEST_GUILESS_MAIN(TestRecognizerThreads)
#include "tst_recognizerthreads.moc"
