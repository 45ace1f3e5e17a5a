#pragma once

// What the kernel files share: the CPU's features, the shapes of the kernels' calls, and per
// instruction-set path the one table of kernels that the primitives dispatch through.

#include "CpuKernels.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace CpuKernel {

// Instruction-set extensions the kernels use. As the CPU's: read once, on first use.
struct CpuFeatures
{
    bool avx2 = false, fma = false, avx512f = false, avx512bw = false;

    // The first of needed's features this CPU lacks, by its /proc/cpuinfo name; nullptr if none.
    const char *firstMissing(const CpuFeatures &needed) const;
};
const CpuFeatures &cpuFeatures();

// Scales or biases as stored: float32, or bfloat16 (the upper half of a float32), which halves
// what decoding reads besides the 4-bit values.
struct ScaleTable
{
    const void *data;
    bool bfloat16;

    float operator[](std::size_t i) const
    {
        if (!bfloat16)
            return static_cast<const float *>(data)[i];
        const std::uint32_t bits = std::uint32_t(static_cast<const std::uint16_t *>(data)[i]) << 16;
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
};

// y [m, n] = x [m, k] w^T, plus bias [n] per column when given; w [n, k / 8] holds 4-bit
// values eight a word, with scales and biases [n, k / groupSize]. All row-major.
struct ProductCall
{
    const float *x;
    const std::uint32_t *w;
    ScaleTable scales, biases;
    const float *bias;
    float *y;
    int m, n, k, groupSize;

    int groups() const { return k / groupSize; }
};

// The register kernels: y[i][j] (+)= sum_p x[i][p] * b[p][j] for rows < rows, columns < cols,
// p < kc. Rows of x are ldx apart, rows of b ldb apart, rows of y ldy apart. b is read a whole
// kernel width wide (32 floats here) whatever cols is, so its rows must be that wide.
struct KernelCall
{
    const float *x;
    std::size_t ldx;
    int rows;
    const float *b;
    std::size_t ldb;
    int kc;
    float *y;
    std::size_t ldy;
    int cols;
    bool accumulate;
};

// Columns of a panel strip, and of an attention cache strip: two 16-float vectors.
constexpr int stripWidth = 32;

// A register kernel and the panel packing that feeds it, for the blocked product and attention.
struct GemmKernels
{
    void (*pack)(const ProductCall &, int n0, int k0, int kc, float *panel);
    void (*kernel)(const KernelCall &);
    int rowsPerKernel, columnsPerKernel;
};

// One way to run a whole product.
struct ProductKernel
{
    const char *name;
    // x is rounded to bytes: each 64 consecutive values of a row in steps of their largest
    // magnitude / 127, to nearest even; the bias term still reads x in float.
    bool xInBytes;
    bool (*fits)(int m, int k, int groupSize);
    void (*run)(const ProductCall &);
};

struct KernelTable
{
    KernelPath path;
    CpuFeatures needs; // every kernel below runs on a CPU with these
    GemmKernels registers;
    std::span<const ProductKernel> products; // the first that fits runs; the last fits all
    void (*silu)(const float *gate, const float *up, float *y, std::int64_t count);

    const ProductKernel &product(int m, int k, int groupSize) const;
};

// The table of a path, whether or not this CPU has what it needs; best is the widest one it has.
const KernelTable &kernelTable(KernelPath path);
// The table the kernels use, set by setKernelPath: a path the CPU lacks gives best instead.
// Each primitive reads it once, before its loops.
const KernelTable &activeKernels();

// silu(gate) * up element by element (KernelPrimitives.cpp).
void siluPlain(const float *gate, const float *up, float *y, std::int64_t count);
__attribute__((target("avx2,fma"))) void siluAvx2(const float *gate, const float *up, float *y, std::int64_t count);

} // namespace CpuKernel
