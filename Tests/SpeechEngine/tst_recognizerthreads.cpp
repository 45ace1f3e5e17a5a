/*
 * Lays out a cgroup tree, a process cgroup listing and a CPU topology in a temporary folder, pins
 * the test thread to a given number of CPUs, and compares the core and thread counts the engine
 * works out from them. init saves the thread's affinity before each data row and cleanup puts it
 * back, so a row that narrows the mask leaves the next one the full choice. pinToCpus draws on
 * that saved mask and so needs init to have run. A row asking for more CPUs than the process may
 * use is skipped.
 */
#include "SherpaSpeechEngine.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sched.h>

// The recognizer's thread count follows the cores this process may use: its CPU affinity
// (taskset), hyper-threads of one core counted once, and a CPU quota on its cgroup
// (containers, systemd CPUQuota): all of up to four cores, three quarters of more.
class TestRecognizerThreads : public QObject
{
    Q_OBJECT

    cpu_set_t original;

    // Creates missing parent folders first, so a row can name a nested path such as
    // slice/app/cpu.max. The file closes when the function returns, which writes its content out
    // before the engine reads it.
    static void write(const QString &path, const QByteArray &body)
    {
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(body);
    }

    // Limits this thread to the first n CPUs it may use now; empty when it has fewer.
    QList<int> pinToCpus(int n)
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        QList<int> taken;
        // Takes the lowest-numbered CPUs of the saved mask: with 2, 3 and 5 allowed and n = 2 it
        // takes 2 and 3.
        for (int cpu = 0; cpu < CPU_SETSIZE && taken.size() < n; ++cpu) {
            if (CPU_ISSET(cpu, &original)) {
                CPU_SET(cpu, &set);
                taken.append(cpu);
            }
        }
        // With too few CPUs the size test decides first and the affinity stays as it was.
        if (taken.size() != n || sched_setaffinity(0, sizeof(set), &set) != 0)
            return {};
        return taken;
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
        QTest::addColumn<int>("perCore"); // hyper-threads a core in the listed topology; 0: none listed
        QTest::addColumn<QByteArray>("procCgroup");
        QTest::addColumn<QStringList>("files"); // "relative path=content"
        QTest::addColumn<int>("cores");
        QTest::addColumn<int>("threads");

        QTest::newRow("one cpu, no cgroup") << 1 << 1 << QByteArray() << QStringList{} << 1 << 1;
        QTest::newRow("two cpus, v2 unlimited") << 2 << 1 << QByteArray("0::/app\n") << QStringList{"app/cpu.max=max 100000"} << 2 << 2;
        // Three quarters of six is 4.5, cut to 4.
        QTest::newRow("six cpus, four threads") << 6 << 1 << QByteArray("0::/\n") << QStringList{} << 6 << 4;
        QTest::newRow("eight cpus, three quarters") << 8 << 1 << QByteArray("0::/\n") << QStringList{} << 8 << 6;
        QTest::newRow("eight cpus, two threads a core") << 8 << 2 << QByteArray("0::/\n") << QStringList{} << 4 << 4;
        QTest::newRow("four cpus, two threads a core") << 4 << 2 << QByteArray() << QStringList{} << 2 << 2;
        QTest::newRow("three cpus, no topology listed") << 3 << 0 << QByteArray() << QStringList{} << 3 << 3;
        // Eight CPUs make four cores, but the quota of 300000 / 100000 = 3 is lower and decides.
        QTest::newRow("eight cpus, two a core, quota 3") << 8 << 2 << QByteArray("0::/app\n")
                                                       << QStringList{"app/cpu.max=300000 100000"} << 3 << 3;
        // 150000 / 100000 = 1.5 is rounded up to 2.
        QTest::newRow("four cpus, v2 quota 1.5") << 4 << 1 << QByteArray("0::/app\n") << QStringList{"app/cpu.max=150000 100000"} << 2 << 2;
        // The parent's quota of 1 is tighter than the child's 3, so the child's own file is not
        // enough to go by.
        QTest::newRow("four cpus, v2 parent quota 1") << 4 << 1 << QByteArray("0::/slice/app\n")
                                                      << QStringList{"slice/cpu.max=100000 100000", "slice/app/cpu.max=300000 100000"}
                                                      << 1 << 1;
        // The quota is found under the path of the cpu line, /job, not under that of the memory
        // line; 250000 / 100000 = 2.5 rounds up to 3.
        QTest::newRow("four cpus, v1 quota 3") << 4 << 1 << QByteArray("4:memory:/x\n2:cpu,cpuacct:/job\n0::/\n")
                                               << QStringList{"cpu,cpuacct/job/cpu.cfs_quota_us=250000",
                                                              "cpu,cpuacct/job/cpu.cfs_period_us=100000"}
                                               << 3 << 3;
        QTest::newRow("two cpus, v1 no quota") << 2 << 1 << QByteArray("2:cpu,cpuacct:/job\n")
                                               << QStringList{"cpu,cpuacct/job/cpu.cfs_quota_us=-1",
                                                              "cpu,cpuacct/job/cpu.cfs_period_us=100000"}
                                               << 2 << 2;
    }
    void followsAffinityAndQuota()
    {
        QFETCH(int, cpus);
        QFETCH(int, perCore);
        QFETCH(QByteArray, procCgroup);
        QFETCH(QStringList, files);
        QFETCH(int, cores);
        QFETCH(int, threads);
        const QList<int> pinned = pinToCpus(cpus);
        if (pinned.isEmpty())
            QSKIP("this process may not use that many CPUs");
        QTemporaryDir root;
        for (qsizetype i = 0; perCore > 0 && i < pinned.size(); ++i) {
            QStringList siblings;
            // i - i % perCore is the first index of the core's group: with perCore 2, i = 3 gives
            // 2, so pinned[2] and pinned[3] are listed together. The upper bound stops at the last
            // pinned CPU when a group is not full.
            for (qsizetype j = i - i % perCore; j < std::min<qsizetype>(pinned.size(), i - i % perCore + perCore); ++j)
                siblings.append(QString::number(pinned[j]));
            write(root.filePath(QStringLiteral("cpu/cpu%1/topology/thread_siblings_list").arg(pinned[i])),
                  siblings.join(QLatin1Char(',')).toUtf8());
        }
        for (const QString &file : files) {
            const qsizetype eq = file.indexOf(QLatin1Char('='));
            write(root.filePath(file.left(eq)), file.mid(eq + 1).toUtf8());
        }
        const QString proc = root.filePath(QStringLiteral("proc-self-cgroup"));
        // An empty column leaves the file out, so the engine also meets a listing that does not
        // exist.
        if (!procCgroup.isEmpty())
            write(proc, procCgroup);
        const QString cpuRoot = root.filePath(QStringLiteral("cpu"));
        QCOMPARE(SherpaSpeechEngine::usableCores(root.path(), proc, cpuRoot), cores);
        QCOMPARE(SherpaSpeechEngine::defaultRecognizerThreads(root.path(), proc, cpuRoot), threads);
    }
};

QTEST_GUILESS_MAIN(TestRecognizerThreads)
#include "tst_recognizerthreads.moc"
