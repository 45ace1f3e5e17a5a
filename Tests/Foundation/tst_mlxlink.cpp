/*
 * Adds two small float arrays with mlx and compares the sums, which floats hold exactly.
 */
#include "TestEnvironment.h"

#include <QtTest>

#include <mlx/mlx.h>

namespace mx = mlx::core;

// The pinned mlx wheel links and computes on the CPU.
class TestMlxLink : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void addsTwoArrays()
    {
        mx::set_default_device(mx::Device::cpu);
        const mx::array a({1.5f, 2.0f});
        const mx::array b({2.5f, -4.0f});
        mx::array c = mx::add(a, b);
        // mlx evaluates lazily: add() only describes the sum, and eval() computes it before data()
        // reads it.
        mx::eval(c);
        QCOMPARE(c.size(), size_t(2));
        QCOMPARE(c.data<float>()[0], 4.0f);
        QCOMPARE(c.data<float>()[1], -2.0f);
    }
};

CORVEL_TEST_GUILESS_MAIN(TestMlxLink)
#include "tst_mlxlink.moc"
