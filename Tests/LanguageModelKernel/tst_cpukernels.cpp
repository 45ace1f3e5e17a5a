// The 4-bit product, RMSNorm and causal attention with RoPE against float64 references, on every
// instruction-set path and on shapes that leave partial tiles in every direction.
#include "CpuKernels.h"
#include "DecodeProducts.h"
#include "KernelTable.h"
#include "Qwen2Model.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <sched.h>

namespace mx = mlx::core;

Q_DECLARE_METATYPE(KernelPath)

namespace {

// Why a path cannot run here, or empty: its rows skip rather than run a narrower path unseen.
QString lackedFeature(KernelPath path)
{
    const char *missing = CpuKernel::cpuFeatures().firstMissing(CpuKernel::kernelTable(path).needs);
    return missing ? QStringLiteral("CPU lacks %1").arg(QLatin1String(missing)) : QString();
}

const std::pair<const char *, KernelPath> allPaths[] = {
    {"best", KernelPath::best}, {"avx512", KernelPath::avx512}, {"avx2", KernelPath::avx2}, {"plain", KernelPath::plain}};

} // namespace

class CpuKernelsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { useCpuOnThisThread(); }

    void cleanup()
    {
        setKernelPath(KernelPath::best);
        setKernelThreads(0);
    }

    void matchesReference_data()
    {
        QTest::addColumn<KernelPath>("path");
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("m");
        QTest::addColumn<int>("n");
        QTest::addColumn<int>("k");
        QTest::addColumn<int>("groupSize");
        QTest::addColumn<bool>("bfloat16");
        struct Shape
        {
            const char *name;
            int m, n, k, groupSize;
        };
        const Shape shapes[] = {
            {"decode row", 1, 70, 128, 32},
            {"four rows", 4, 33, 64, 64},
            {"decode row, groups of 128", 1, 50, 512, 128},
            {"decode row, groups of 64", 1, 45, 384, 64},
            {"three rows, groups of 64", 3, 29, 256, 64},
            {"decode row, groups of 256", 1, 21, 768, 256},
            {"decode row in shrinking pieces", 1, 1000, 4096, 64},
            {"prefill, partial tiles", 13, 77, 320, 64},
            {"several k blocks, groups of 32", 21, 64, 800, 32},
            {"over a row tile", 131, 130, 512, 64},
            {"over a prefill chunk", 515, 20, 192, 64},
            {"group as large as a k block", 9, 40, 512, 256},
        };
        for (const auto &[pathName, path] : allPaths) {
            for (const Shape &s : shapes) {
                for (int threads : {1, 3}) {
                    for (bool bfloat16 : {false, true}) {
                        QTest::addRow("%s, %s, %d threads%s", pathName, s.name, threads, bfloat16 ? ", bfloat16 scales" : "")
                            << path << threads << s.m << s.n << s.k << s.groupSize << bfloat16;
                    }
                }
            }
        }
    }

    void matchesReference()
    {
        QFETCH(KernelPath, path);
        QFETCH(int, threads);
        QFETCH(int, m);
        QFETCH(int, n);
        QFETCH(int, k);
        QFETCH(int, groupSize);
        QFETCH(bool, bfloat16);
        if (const QString lacked = lackedFeature(path); !lacked.isEmpty())
            QSKIP(qPrintable(lacked));
        setKernelPath(path);
        QCOMPARE(&CpuKernel::activeKernels(), &CpuKernel::kernelTable(path));
        setKernelThreads(threads);

        QRandomGenerator gen(quint32(m * 7919 + n * 31 + k));
        const int groups = k / groupSize;
        std::vector<float> x(std::size_t(m) * k), scales(std::size_t(n) * groups), biases(scales.size());
        std::vector<std::uint32_t> w(std::size_t(n) * k / 8);
        // Blocks of 64 of different sizes, so that a scale taken from the wrong block shows.
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = float((gen.generateDouble() * 2 - 1) * (1 + 3 * (i / 64 % 3)));
        for (std::uint32_t &v : w)
            v = gen.generate();
        for (std::size_t i = 0; i < scales.size(); ++i) {
            scales[i] = float(0.01 + gen.generateDouble() * 0.02);
            biases[i] = float(-0.1 + gen.generateDouble() * 0.05);
        }
        const mx::array xa(x.data(), {m, k}, mx::float32);
        const mx::array wa(w.data(), {n, k / 8}, mx::uint32);
        mx::array sa(scales.data(), {n, groups}, bfloat16 ? mx::bfloat16 : mx::float32);
        mx::array ba(biases.data(), {n, groups}, bfloat16 ? mx::bfloat16 : mx::float32);
        // The reference uses the values as stored.
        for (auto [table, values] : {std::pair{&sa, &scales}, std::pair{&ba, &biases}}) {
            const mx::array widened = mx::astype(*table, mx::float32);
            mx::eval(widened);
            std::copy_n(widened.data<float>(), values->size(), values->begin());
        }
        mx::array y = quantizedMatmul4(xa, wa, sa, ba, groupSize);
        mx::eval(y);
        QCOMPARE(y.shape(), (mx::Shape{m, n}));
        const float *got = y.data<float>();

        // Where x goes to bytes, the weights meet each 64 values of a row rounded to nearest even
        // in steps of their largest magnitude / 127 (byteRoundingIsThePlainOne checks the
        // quantisers), and the biases meet x as it is. What is left is float accumulation.
        const bool xInBytes = CpuKernel::activeKernels().product(m, k, groupSize).xInBytes;
        std::vector<double> rounded(x.begin(), x.end());
        for (std::size_t h = 0; xInBytes && h < x.size(); h += 64) {
            float top = 0;
            for (std::size_t i = h; i < h + 64; ++i)
                top = std::max(top, std::abs(x[i]));
            const float inverse = top > 0 ? 127.0f / top : 0.0f;
            for (std::size_t i = h; i < h + 64; ++i)
                rounded[i] = double(std::lrint(x[i] * inverse)) * (double(top) / 127);
        }
        double worst = 0;
        for (int r = 0; r < m; ++r) {
            for (int c = 0; c < n; ++c) {
                double sum = 0, magnitude = 0;
                for (int p = 0; p < k; ++p) {
                    const int q = int((w[std::size_t(c) * (k / 8) + p / 8] >> (4 * (p % 8))) & 0xF);
                    const std::size_t g = std::size_t(c) * groups + p / groupSize, at = std::size_t(r) * k + p;
                    const double weighted = rounded[at] * double(scales[g]) * q, biased = double(x[at]) * double(biases[g]);
                    sum += weighted + biased;
                    magnitude += std::abs(weighted) + std::abs(biased);
                }
                worst = std::max(worst, std::abs(got[std::size_t(r) * n + c] - sum) / std::max(1e-3, magnitude));
            }
        }
        // Float accumulation in any order stays within a few ulps of the sum of magnitudes.
        QVERIFY2(worst < 1e-5, qPrintable(QString::number(worst)));
    }

    void byteRoundingIsThePlainOne_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("uniform") << 0;
        QTest::newRow("halves exactly between two bytes") << 1;
        QTest::newRow("magnitudes far apart") << 2;
        QTest::newRow("halves of zeros and a lone value") << 3;
    }

    // Decoding rounds x to bytes eight values at a time; it must give the plain loop's bytes
    // and steps exactly, ties to even included.
    void byteRoundingIsThePlainOne()
    {
        QFETCH(int, kind);
        if (const char *missing = CpuKernel::cpuFeatures().firstMissing({.avx2 = true, .fma = true}))
            QSKIP(qPrintable(QStringLiteral("CPU lacks %1").arg(QLatin1String(missing))));
        const int k = 2048;
        QRandomGenerator gen(quint32(31 + kind));
        std::vector<float> x(k);
        for (int i = 0; i < k; ++i) {
            const double u = gen.generateDouble() * 2 - 1;
            switch (kind) {
            case 0:
                x[i] = float(u);
                break;
            case 1: // each half's largest is 127, so the step is 1 and every value a tie
                x[i] = i % 64 == 5 ? (i / 64 % 2 ? -127.0f : 127.0f) : float(std::floor(u * 126) + 0.5);
                break;
            case 2:
                x[i] = float(u * std::pow(10.0, i / 64 % 9 - 4));
                break;
            default:
                x[i] = i / 64 % 3 == 0 ? 0.0f : i / 64 % 3 == 1 ? (i % 64 == 9 ? float(u) : 0.0f) : float(u * 3);
                break;
            }
        }
        std::vector<std::int8_t> plainBytes(k), avx2Bytes(k, 99);
        std::vector<float> plainSteps(k / 64), avx2Steps(k / 64, -1.0f);
        CpuKernel::quantizeByHalfChunk(x.data(), k, plainBytes.data(), plainSteps.data());
        CpuKernel::quantizeByHalfChunkAvx2(x.data(), k, avx2Bytes.data(), avx2Steps.data());
        for (int i = 0; i < k; ++i) {
            if (avx2Bytes[i] != plainBytes[i])
                QFAIL(qPrintable(QStringLiteral("byte %1: %2 vs %3").arg(i).arg(avx2Bytes[i]).arg(plainBytes[i])));
        }
        QCOMPARE(std::memcmp(avx2Steps.data(), plainSteps.data(), avx2Steps.size() * sizeof(float)), 0);
        // The plain loop itself: nearest, ties to even, never past 127.
        for (int h = 0; h < k / 64; ++h) {
            const float top = *std::max_element(x.begin() + 64 * h, x.begin() + 64 * h + 64,
                                                [](float a, float b) { return std::abs(a) < std::abs(b); });
            QCOMPARE(plainSteps[h], std::abs(top) / 127.0f);
        }
        if (kind == 1) {
            // Bytes sit in even-then-odd order within each 128 values; a tie lands on the even byte.
            for (int i = 0; i < k; ++i) {
                const int c = i / 128 * 128, half = i % 128 / 64, j = i % 64;
                const int at = c + (j % 2) * 64 + 32 * half + j / 2;
                QCOMPARE(int(plainBytes[at]), int(std::nearbyint(x[i])));
            }
        }
    }

    // The model hands the product views (slices, transposes) and adds its bias inside; the
    // result must equal the product of the same values laid out plainly, plus the bias.
    void productOfAViewWithBias_data()
    {
        QTest::addColumn<int>("outer");
        QTest::addColumn<int>("inner");
        // Up to four rows take the decoding path, which adds the bias on the kernel threads.
        QTest::newRow("six rows") << 3 << 2;
        QTest::newRow("decoding, two rows") << 2 << 1;
    }

    void productOfAViewWithBias()
    {
        QFETCH(int, outer);
        QFETCH(int, inner);
        const int n = 24, k = 128;
        QRandomGenerator gen(7);
        std::vector<float> x(outer * inner * k), bias(n), scales(n * 2, 0.02f), biases(n * 2, -0.1f);
        std::vector<std::uint32_t> w(std::size_t(n) * k / 8);
        for (float &v : x)
            v = float(gen.generateDouble() * 2 - 1);
        for (float &v : bias)
            v = float(gen.generateDouble() * 4 - 2);
        for (std::uint32_t &v : w)
            v = gen.generate();
        const mx::array wa(w.data(), {n, k / 8}, mx::uint32), sa(scales.data(), {n, 2}, mx::float32),
            ba(biases.data(), {n, 2}, mx::float32), bias_(bias.data(), {n}, mx::float32);
        const mx::array view = mx::transpose(mx::array(x.data(), {outer, inner, k}, mx::float32), {1, 0, 2});
        mx::array got = quantizedMatmul4(view, wa, sa, ba, 64, bias_);
        mx::array plain = mx::contiguous(view);
        mx::eval(plain);
        mx::array expected = mx::add(quantizedMatmul4(plain, wa, sa, ba, 64), bias_);
        mx::eval(got, expected);
        QCOMPARE(got.shape(), (mx::Shape{inner, outer, n}));
        for (int i = 0; i < inner * outer * n; ++i)
            QVERIFY2(std::abs(got.data<float>()[i] - expected.data<float>()[i]) < 1e-5, qPrintable(QString::number(i)));
    }

    void rmsNormMatchesReference()
    {
        const int rows = 4, width = 1536;
        const float eps = 1e-6f;
        std::vector<float> x(std::size_t(rows) * width), weight(width);
        QRandomGenerator gen(11);
        for (int r = 0; r < rows; ++r) {
            // Rows of very different sizes, and one of zeros that eps keeps finite.
            const double size = r == 3 ? 0.0 : std::pow(100.0, r - 1);
            for (int i = 0; i < width; ++i)
                x[std::size_t(r) * width + i] = float((gen.generateDouble() * 2 - 1) * size);
        }
        for (float &v : weight)
            v = float(0.5 + gen.generateDouble());
        // Given as a transposed view, so that the layout is taken into account.
        const mx::array columns = mx::transpose(mx::array(x.data(), {rows, width}, mx::float32));
        mx::array y = rmsNorm(mx::transpose(mx::contiguous(columns)), mx::array(weight.data(), {width}, mx::float32), eps);
        mx::eval(y);
        QCOMPARE(y.shape(), (mx::Shape{rows, width}));
        for (int r = 0; r < rows; ++r) {
            double squares = 0;
            for (int i = 0; i < width; ++i)
                squares += double(x[std::size_t(r) * width + i]) * x[std::size_t(r) * width + i];
            const double factor = 1 / std::sqrt(squares / width + eps);
            for (int i = 0; i < width; ++i) {
                const double expected = x[std::size_t(r) * width + i] * factor * weight[i];
                const float got = y.data<float>()[std::size_t(r) * width + i];
                QVERIFY2(std::isfinite(got) && std::abs(got - expected) <= 1e-5 * std::max(1.0, std::abs(expected)),
                         qPrintable(QStringLiteral("row %1, column %2: %3 vs %4").arg(r).arg(i).arg(got).arg(expected)));
            }
        }
    }

    void attentionMatchesReference_data()
    {
        QTest::addColumn<KernelPath>("path");
        QTest::addColumn<int>("heads");
        QTest::addColumn<int>("kvHeads");
        QTest::addColumn<int>("earlier"); // positions already in the cache
        QTest::addColumn<int>("queries");
        QTest::addColumn<int>("dim");
        for (const auto &[name, path] : allPaths) {
            QTest::addRow("%s, prompt alone", name) << path << 4 << 2 << 0 << 40 << 16;
            QTest::addRow("%s, chunk after a cache", name) << path << 4 << 2 << 33 << 37 << 16;
            QTest::addRow("%s, one new token", name) << path << 12 << 2 << 44 << 1 << 128;
            QTest::addRow("%s, several query blocks", name) << path << 2 << 1 << 55 << 75 << 64;
            QTest::addRow("%s, the cache grows", name) << path << 2 << 2 << 250 << 60 << 32;
            QTest::addRow("%s, few queries over a long cache", name) << path << 12 << 2 << 500 << 3 << 64;
            QTest::addRow("%s, nine heads to a group", name) << path << 9 << 1 << 130 << 2 << 16;
        }
    }

    // The earlier positions go in with one call, the new ones with a second; the second's
    // result must see all of them.
    void attentionMatchesReference()
    {
        QFETCH(KernelPath, path);
        QFETCH(int, heads);
        QFETCH(int, kvHeads);
        QFETCH(int, earlier);
        QFETCH(int, queries);
        QFETCH(int, dim);
        if (const QString lacked = lackedFeature(path); !lacked.isEmpty())
            QSKIP(qPrintable(lacked));
        setKernelPath(path);
        QCOMPARE(&CpuKernel::activeKernels(), &CpuKernel::kernelTable(path));
        setKernelThreads(3);
        const int keys = earlier + queries;
        QRandomGenerator gen(quint32(heads * 131 + queries * 17 + keys));
        auto random = [&gen](std::size_t n, double spread) {
            std::vector<float> v(n);
            for (float &x : v)
                x = float((gen.generateDouble() * 2 - 1) * spread);
            return v;
        };
        // Spread scores widely enough that a wrong mask or a missed key shows. Layout [head][position][dim].
        const std::vector<float> q = random(std::size_t(heads) * keys * dim, 2.0);
        const std::vector<float> k = random(std::size_t(kvHeads) * keys * dim, 2.0);
        const std::vector<float> v = random(std::size_t(kvHeads) * keys * dim, 1.0);
        // Positions from..from+count-1 as the product gives them: [1, count, queries | keys | values].
        auto positions = [&](int from, int count) {
            std::vector<float> rows;
            for (int j = from; j < from + count; ++j) {
                for (const auto &[all, headCount] : {std::pair{&q, heads}, std::pair{&k, kvHeads}, std::pair{&v, kvHeads}}) {
                    for (int h = 0; h < headCount; ++h)
                        rows.insert(rows.end(), all->begin() + (std::size_t(h) * keys + j) * dim,
                                    all->begin() + (std::size_t(h) * keys + j + 1) * dim);
                }
            }
            return mx::array(rows.data(), {1, count, (heads + 2 * kvHeads) * dim}, mx::float32);
        };
        const float scale = 1.0f / std::sqrt(float(dim)), theta = 10000.0f;
        const auto cache = makeAttentionCache(kvHeads, dim);
        if (earlier > 0) {
            mx::array first = cachedAttention(cache, 0, positions(0, earlier), heads, theta, scale);
            mx::eval(first);
        }
        mx::array out = cachedAttention(cache, earlier, positions(earlier, queries), heads, theta, scale);
        mx::eval(out);
        QCOMPARE(out.shape(), (mx::Shape{1, queries, heads * dim}));
        const float *got = out.data<float>();

        // Rotate-half RoPE in float64: pairs (c, c + dim/2) turn by position * theta^(-2c/dim).
        auto turned = [&](const std::vector<float> &all, int head, int position) {
            std::vector<double> x(all.begin() + (std::size_t(head) * keys + position) * dim,
                                  all.begin() + (std::size_t(head) * keys + position + 1) * dim);
            std::vector<double> r(dim);
            for (int c = 0; c < dim / 2; ++c) {
                const double angle = position * std::pow(double(theta), -2.0 * c / dim);
                r[c] = x[c] * std::cos(angle) - x[c + dim / 2] * std::sin(angle);
                r[c + dim / 2] = x[c + dim / 2] * std::cos(angle) + x[c] * std::sin(angle);
            }
            return r;
        };
        double worst = 0;
        for (int h = 0; h < heads; ++h) {
            const int g = h / (heads / kvHeads);
            for (int i = 0; i < queries; ++i) {
                const int visible = earlier + i + 1;
                std::vector<double> weights(visible);
                double top = -1e300, sum = 0;
                const std::vector<double> query = turned(q, h, earlier + i);
                for (int j = 0; j < visible; ++j) {
                    const std::vector<double> key = turned(k, g, j);
                    double dot = 0;
                    for (int c = 0; c < dim; ++c)
                        dot += query[c] * key[c];
                    weights[j] = dot * scale;
                    top = std::max(top, weights[j]);
                }
                for (double &w : weights)
                    sum += (w = std::exp(w - top));
                for (int c = 0; c < dim; ++c) {
                    double expected = 0;
                    for (int j = 0; j < visible; ++j)
                        expected += weights[j] / sum * v[(std::size_t(g) * keys + j) * dim + c];
                    worst = std::max(worst, std::abs(got[std::size_t(i) * heads * dim + std::size_t(h) * dim + c] - expected));
                }
            }
        }
        QVERIFY2(worst < 1e-5, qPrintable(QString::number(worst)));
    }

    // Decoding runs hundreds of short loops back to back: every part of every loop must run
    // exactly once, with no part of one loop taken by a thread still finishing the last.
    void shortLoopsBackToBack()
    {
        setKernelThreads(4);
        const int n = 37, k = 64;
        std::vector<std::uint32_t> w(std::size_t(n) * k / 8);
        for (std::size_t i = 0; i < w.size(); ++i)
            w[i] = std::uint32_t(i * 2654435761u);
        const std::vector<float> scales(n * 2, 0.5f), biases(n * 2, -1.0f);
        const mx::array wa(w.data(), {n, k / 8}, mx::uint32), sa(scales.data(), {n, 2}, mx::float32),
            ba(biases.data(), {n, 2}, mx::float32);
        for (int round = 0; round < 2000; ++round) {
            std::vector<float> x(k);
            for (int p = 0; p < k; ++p)
                x[p] = float((round + p) % 7) - 3.0f;
            mx::array y = quantizedMatmul4(mx::array(x.data(), {1, k}, mx::float32), wa, sa, ba, 32);
            mx::eval(y);
            for (int c = 0; c < n; ++c) {
                double expected = 0;
                for (int p = 0; p < k; ++p)
                    expected += x[p] * (0.5 * double((w[std::size_t(c) * (k / 8) + p / 8] >> (4 * (p % 8))) & 0xF) - 1.0);
                if (std::abs(y.data<float>()[c] - expected) > 1e-3)
                    QFAIL(qPrintable(QStringLiteral("round %1, column %2: %3 vs %4").arg(round).arg(c).arg(y.data<float>()[c]).arg(expected)));
            }
        }
    }

    // "All cores" means the cores the process may use: under taskset or a container's CPU set,
    // more threads than those only wait for a turn.
    void allCoresMeansTheUsableOnes()
    {
        cpu_set_t original;
        QCOMPARE(sched_getaffinity(0, sizeof original, &original), 0);
        if (CPU_COUNT(&original) < 2)
            QSKIP("needs two cores");
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
            if (CPU_ISSET(cpu, &original)) {
                CPU_SET(cpu, &two);
                ++taken;
            }
        }
        auto threads = [] { return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(); };
        QCOMPARE(sched_setaffinity(0, sizeof two, &two), 0);
        setKernelThreads(1);
        const qsizetype alone = threads();
        setKernelThreads(0);
        const qsizetype all = threads();
        setKernelThreads(64);
        const qsizetype asked = threads();
        sched_setaffinity(0, sizeof original, &original);
        QCOMPARE(all - alone, 1);
        QCOMPARE(asked - alone, 1);
    }

    void siluMultiplyIsElementwise_data()
    {
        QTest::addColumn<KernelPath>("path");
        QTest::newRow("best") << KernelPath::best;
        QTest::newRow("plain") << KernelPath::plain;
    }

    void siluMultiplyIsElementwise()
    {
        QFETCH(KernelPath, path);
        setKernelPath(path);
        // Large enough to be shared out over the threads.
        {
            setKernelThreads(3);
            const int rows = 3, width = 30000;
            std::vector<float> gateUp(std::size_t(rows) * 2 * width);
            for (std::size_t i = 0; i < gateUp.size(); ++i)
                gateUp[i] = float(int(i % 201) - 100) / 10.0f;
            mx::array y = siluMultiply(mx::array(gateUp.data(), {rows, 2 * width}, mx::float32));
            mx::eval(y);
            for (int r = 0; r < rows; ++r) {
                for (int i = 0; i < width; ++i) {
                    const double g = gateUp[std::size_t(r) * 2 * width + i], u = gateUp[std::size_t(r) * 2 * width + width + i];
                    const double expected = g / (1 + std::exp(-g)) * u;
                    if (std::abs(y.data<float>()[std::size_t(r) * width + i] - expected) > 1e-4 * std::max(1.0, std::abs(expected)))
                        QFAIL(qPrintable(QStringLiteral("row %1, column %2").arg(r).arg(i)));
                }
            }
        }
        // Far out on both sides too: a huge negative gate must give 0, not NaN.
        const std::vector<float> gate{-1000.0f, -100.0f, -20.0f, -1.0f, 0.0f, 0.5f, 3.0f, 90.0f, 1000.0f};
        std::vector<float> up(gate.size());
        for (std::size_t i = 0; i < up.size(); ++i)
            up[i] = 0.25f * float(i) - 1.0f;
        // Two rows of gate then up side by side; the second row is the first reversed.
        const int n = int(gate.size());
        std::vector<float> gateUp;
        for (int row = 0; row < 2; ++row) {
            for (int i = 0; i < n; ++i)
                gateUp.push_back(gate[row ? n - 1 - i : i]);
            for (int i = 0; i < n; ++i)
                gateUp.push_back(up[row ? n - 1 - i : i]);
        }
        mx::array y = siluMultiply(mx::array(gateUp.data(), {2, 2 * n}, mx::float32));
        mx::eval(y);
        QCOMPARE(y.shape(), (mx::Shape{2, n}));
        for (int row = 0; row < 2; ++row) {
            for (int i = 0; i < n; ++i) {
                const int at = row ? n - 1 - i : i;
                const double g = gate[at], expected = g / (1 + std::exp(-g)) * up[at];
                const float got = y.data<float>()[row * n + i];
                QVERIFY2(std::abs(got - expected) <= 1e-5 * std::max(1.0, std::abs(expected)),
                         qPrintable(QStringLiteral("gate %1: %2 vs %3").arg(g).arg(got).arg(expected)));
            }
        }
    }
};

CORVEL_TEST_GUILESS_MAIN(CpuKernelsTest)
#include "tst_cpukernels.moc"
