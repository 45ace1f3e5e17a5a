#pragma once

#include <benchmark/benchmark.h>

#include <QCoreApplication>

// main() for benchmarks whose code needs a Qt application object (event loop, timers).
#define CORVEL_BENCHMARK_MAIN(AppClass)                                                                                \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        AppClass app(argc, argv);                                                                                      \
        benchmark::Initialize(&argc, argv);                                                                            \
        benchmark::RunSpecifiedBenchmarks();                                                                           \
        benchmark::Shutdown();                                                                                         \
        return 0;                                                                                                      \
    }
