#include "PrefillProducts.h"

#include "KernelThreads.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

// GCC 12's AVX-512 headers start results from _mm512_undefined_*, which it then reports.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace CpuKernel {

namespace {

// Each task owns a tile of tileRows rows of X and tileColumns columns of Y; per k-block it
// unpacks its columns of W once into a panel of floats laid out for the register kernel, then
// sweeps the rows over it.
constexpr int tileColumns = 2 * stripWidth;
constexpr int tileRows = 128;
constexpr int kBlock = 256;

// A k-block holds whole groups.
int kcMaxOf(const ProductCall &g)
{
    return std::max(1, kBlock / g.groupSize) * g.groupSize;
}

void addBias(const ProductCall &g)
{
    for (int row = 0; row < g.m && g.bias; ++row)
        for (int c = 0; c < g.n; ++c)
            g.y[std::size_t(row) * g.n + c] += g.bias[c];
}

} // namespace

// Strip s of the panel holds columns [s * stripWidth, (s + 1) * stripWidth) of the tile; its
// element (p, j) sits at p * stripWidth + j. Columns past n repeat the last one and are never stored.
__attribute__((target("avx512f"))) void packPanelAvx512(const ProductCall &g, int n0, int k0, int kc, float *panel)
{
    const int rowWords = g.k / 8, groups = g.groups();
    for (int j0 = 0; j0 < tileColumns; j0 += 16) {
        alignas(64) int rows[16];
        for (int j = 0; j < 16; ++j)
            rows[j] = std::min(n0 + j0 + j, g.n - 1);
        const __m512i rowIndex = _mm512_load_si512(rows);
        const __m512i wordIndex = _mm512_mullo_epi32(rowIndex, _mm512_set1_epi32(rowWords));
        float *strip = panel + std::size_t(j0 / stripWidth) * kc * stripWidth + j0 % stripWidth;
        const __m512i mask = _mm512_set1_epi32(0xF);
        for (int p = 0; p < kc; p += g.groupSize) {
            const int group = (k0 + p) / g.groupSize;
            alignas(64) float rowScales[16], rowBiases[16];
            for (int j = 0; j < 16; ++j) {
                rowScales[j] = g.scales[std::size_t(rows[j]) * groups + group];
                rowBiases[j] = g.biases[std::size_t(rows[j]) * groups + group];
            }
            const __m512 s = _mm512_load_ps(rowScales), b = _mm512_load_ps(rowBiases);
            for (int q = p; q < p + g.groupSize; q += 8) {
                const __m512i words = _mm512_i32gather_epi32(wordIndex, g.w + (k0 + q) / 8, 4);
                for (int t = 0; t < 8; ++t) {
                    const __m512i nibble = _mm512_and_si512(_mm512_srli_epi32(words, 4 * t), mask);
                    _mm512_storeu_ps(strip + std::size_t(q + t) * stripWidth,
                                     _mm512_fmadd_ps(_mm512_cvtepi32_ps(nibble), s, b));
                }
            }
        }
    }
}

// Eight rows against 32 columns: 16 accumulators stay in registers for the whole k-block.
__attribute__((target("avx512f"))) void kernelAvx512(const KernelCall &call)
{
    constexpr int mr = 8;
    const float *x[mr];
    for (int i = 0; i < mr; ++i)
        x[i] = call.x + std::size_t(std::min(i, call.rows - 1)) * call.ldx;
    __m512 c[mr][2];
    for (auto &r : c)
        r[0] = r[1] = _mm512_setzero_ps();
    const float *b = call.b;
    for (int p = 0; p < call.kc; ++p, b += call.ldb) {
        const __m512 b0 = _mm512_loadu_ps(b);
        const __m512 b1 = _mm512_loadu_ps(b + 16);
        for (int i = 0; i < mr; ++i) {
            const __m512 a = _mm512_set1_ps(x[i][p]);
            c[i][0] = _mm512_fmadd_ps(a, b0, c[i][0]);
            c[i][1] = _mm512_fmadd_ps(a, b1, c[i][1]);
        }
    }
    const int cols = call.cols;
    const __mmask16 m0 = cols >= 16 ? 0xFFFF : __mmask16((1u << cols) - 1);
    const __mmask16 m1 = cols >= 32 ? 0xFFFF : cols <= 16 ? 0 : __mmask16((1u << (cols - 16)) - 1);
    for (int i = 0; i < call.rows; ++i) {
        float *y = call.y + std::size_t(i) * call.ldy;
        if (call.accumulate) {
            c[i][0] = _mm512_add_ps(c[i][0], _mm512_maskz_loadu_ps(m0, y));
            c[i][1] = _mm512_add_ps(c[i][1], _mm512_maskz_loadu_ps(m1, y + 16));
        }
        _mm512_mask_storeu_ps(y, m0, c[i][0]);
        _mm512_mask_storeu_ps(y + 16, m1, c[i][1]);
    }
}

__attribute__((target("avx2,fma"))) void packPanelAvx2(const ProductCall &g, int n0, int k0, int kc, float *panel)
{
    const int rowWords = g.k / 8, groups = g.groups();
    for (int j0 = 0; j0 < tileColumns; j0 += 8) {
        alignas(32) int rows[8];
        for (int j = 0; j < 8; ++j)
            rows[j] = std::min(n0 + j0 + j, g.n - 1);
        const __m256i rowIndex = _mm256_load_si256(reinterpret_cast<const __m256i *>(rows));
        const __m256i wordIndex = _mm256_mullo_epi32(rowIndex, _mm256_set1_epi32(rowWords));
        float *strip = panel + std::size_t(j0 / stripWidth) * kc * stripWidth + j0 % stripWidth;
        const __m256i mask = _mm256_set1_epi32(0xF);
        for (int p = 0; p < kc; p += g.groupSize) {
            const int group = (k0 + p) / g.groupSize;
            alignas(32) float rowScales[8], rowBiases[8];
            for (int j = 0; j < 8; ++j) {
                rowScales[j] = g.scales[std::size_t(rows[j]) * groups + group];
                rowBiases[j] = g.biases[std::size_t(rows[j]) * groups + group];
            }
            const __m256 s = _mm256_load_ps(rowScales), b = _mm256_load_ps(rowBiases);
            for (int q = p; q < p + g.groupSize; q += 8) {
                const __m256i words = _mm256_i32gather_epi32(reinterpret_cast<const int *>(g.w + (k0 + q) / 8),
                                                             wordIndex, 4);
                for (int t = 0; t < 8; ++t) {
                    const __m256i nibble = _mm256_and_si256(_mm256_srli_epi32(words, 4 * t), mask);
                    _mm256_storeu_ps(strip + std::size_t(q + t) * stripWidth,
                                     _mm256_fmadd_ps(_mm256_cvtepi32_ps(nibble), s, b));
                }
            }
        }
    }
}

// Six rows against 16 columns: 12 accumulators in the 16 registers.
__attribute__((target("avx2,fma"))) void kernelAvx2(const KernelCall &call)
{
    constexpr int mr = 6;
    const float *x[mr];
    for (int i = 0; i < mr; ++i)
        x[i] = call.x + std::size_t(std::min(i, call.rows - 1)) * call.ldx;
    __m256 c[mr][2];
    for (auto &r : c)
        r[0] = r[1] = _mm256_setzero_ps();
    const float *b = call.b;
    for (int p = 0; p < call.kc; ++p, b += call.ldb) {
        const __m256 b0 = _mm256_loadu_ps(b);
        const __m256 b1 = _mm256_loadu_ps(b + 8);
        for (int i = 0; i < mr; ++i) {
            const __m256 a = _mm256_broadcast_ss(x[i] + p);
            c[i][0] = _mm256_fmadd_ps(a, b0, c[i][0]);
            c[i][1] = _mm256_fmadd_ps(a, b1, c[i][1]);
        }
    }
    for (int i = 0; i < call.rows; ++i) {
        float *y = call.y + std::size_t(i) * call.ldy;
        alignas(32) float out[16];
        _mm256_store_ps(out, c[i][0]);
        _mm256_store_ps(out + 8, c[i][1]);
        for (int j = 0; j < call.cols; ++j)
            y[j] = call.accumulate ? y[j] + out[j] : out[j];
    }
}

// Without AVX2: the same blocking in plain loops.
void packPanelPlain(const ProductCall &g, int n0, int k0, int kc, float *panel)
{
    const int rowWords = g.k / 8, groups = g.groups();
    for (int j = 0; j < tileColumns; ++j) {
        const int row = std::min(n0 + j, g.n - 1);
        float *dst = panel + std::size_t(j / stripWidth) * kc * stripWidth + j % stripWidth;
        for (int p = 0; p < kc; p += 8) {
            const std::uint32_t word = g.w[std::size_t(row) * rowWords + (k0 + p) / 8];
            const int group = (k0 + p) / g.groupSize;
            const float s = g.scales[std::size_t(row) * groups + group],
                        b = g.biases[std::size_t(row) * groups + group];
            for (int t = 0; t < 8; ++t)
                dst[std::size_t(p + t) * stripWidth] = float((word >> (4 * t)) & 0xF) * s + b;
        }
    }
}

void kernelPlain(const KernelCall &call)
{
    for (int i = 0; i < call.rows; ++i) {
        const float *x = call.x + std::size_t(i) * call.ldx;
        float acc[stripWidth] = {};
        for (int p = 0; p < call.kc; ++p)
            for (int j = 0; j < stripWidth; ++j)
                acc[j] += x[p] * call.b[std::size_t(p) * call.ldb + j];
        float *y = call.y + std::size_t(i) * call.ldy;
        for (int j = 0; j < call.cols; ++j)
            y[j] = call.accumulate ? y[j] + acc[j] : acc[j];
    }
}

void multiplyBlocked(const ProductCall &g, const GemmKernels &kernels)
{
    const int rowTiles = (g.m + tileRows - 1) / tileRows, columnTiles = (g.n + tileColumns - 1) / tileColumns;
    std::atomic<int> next{0};
    KernelThreads::instance().run([&](int, int) {
        std::vector<float> panel(std::size_t(kcMaxOf(g)) * tileColumns);
        for (int task = next++; task < rowTiles * columnTiles; task = next++) {
            const int m0 = task / columnTiles * tileRows, n0 = task % columnTiles * tileColumns;
            const int mEnd = std::min(g.m, m0 + tileRows), nEnd = std::min(g.n, n0 + tileColumns);
            for (int k0 = 0; k0 < g.k; k0 += kcMaxOf(g)) {
                const int kc = std::min(kcMaxOf(g), g.k - k0);
                kernels.pack(g, n0, k0, kc, panel.data());
                // Columns outside: one strip stays in the first-level cache while the rows pass.
                for (int col = n0; col < nEnd; col += kernels.columnsPerKernel) {
                    const int offset = col - n0;
                    const float *strip = panel.data() + std::size_t(offset / stripWidth) * kc * stripWidth
                                         + offset % stripWidth;
                    for (int row = m0; row < mEnd; row += kernels.rowsPerKernel) {
                        const int rows = std::min(kernels.rowsPerKernel, mEnd - row);
                        kernels.kernel({g.x + std::size_t(row) * g.k + k0, std::size_t(g.k), rows, strip, stripWidth,
                                        kc, g.y + std::size_t(row) * g.n + col, std::size_t(g.n),
                                        std::min(kernels.columnsPerKernel, nEnd - col), k0 > 0});
                    }
                }
            }
        }
    });
    addBias(g);
}

namespace {

// Prefill in bytes. x goes to bytes row by row, each 64 values in steps of their largest
// magnitude / 127 as when decoding, in their own order. A tile's weights unpack to one byte each,
// in blocks of 8 columns where 32 bytes hold 4 consecutive weights of each column: one byte
// product with 4 bytes of x repeated gives every column's share of those 4 at once. Byte products
// run four times as many multiplications an instruction as float ones, which left the prefill
// bound by arithmetic.
constexpr int byteColumns = 8;

struct ByteRows
{
    std::vector<std::int8_t> q;     // [m][k]
    std::vector<float> steps, sums; // [m][k / 64]: each 64 values' step and their sum

    ByteRows(const float *x, int m, int k)
        : q(std::size_t(m) * k)
        , steps(std::size_t(m) * k / 64)
        , sums(steps.size())
    {
        KernelThreads::instance().run([&](int part, int parts) {
            for (int row = int(std::int64_t(m) * part / parts); row < int(std::int64_t(m) * (part + 1) / parts);
                 ++row) {
                for (int h = 0; h < k / 64; ++h) {
                    const float *from = x + std::size_t(row) * k + 64 * h;
                    float top = 0, sum = 0;
                    for (int i = 0; i < 64; ++i) {
                        top = std::max(top, std::abs(from[i]));
                        sum += from[i];
                    }
                    const float inverse = top > 0 ? 127.0f / top : 0.0f;
                    std::int8_t *to = q.data() + std::size_t(row) * k + 64 * h;
                    for (int i = 0; i < 64; ++i)
                        to[i] = std::int8_t(std::lrint(from[i] * inverse));
                    steps[std::size_t(row) * (k / 64) + h] = top / 127.0f;
                    sums[std::size_t(row) * (k / 64) + h] = sum;
                }
            }
        });
    }
};

// The tile's columns n0.. as bytes for k0 .. k0 + kc: block b's 4-weight step s at
// bytes + (b * kc / 4 + s) * 32, column j of the block at 4 j; the scales and biases of each 64
// weights at [b][half][j]. Columns past n repeat the last one and are never stored.
__attribute__((target("avx2"))) void packBytePanel(const ProductCall &g, int n0, int k0, int kc, std::uint8_t *bytes,
                                                   float *scales, float *biases)
{
    const int rowWords = g.k / 8, groups = g.groups(), steps = kc / 4, halves = kc / 64;
    const __m128i nibble = _mm_set1_epi8(0xF);
    for (int b = 0; b < tileColumns / byteColumns; ++b) {
        for (int j = 0; j < byteColumns; ++j) {
            const int column = std::min(n0 + b * byteColumns + j, g.n - 1);
            const std::uint32_t *words = g.w + std::size_t(column) * rowWords + k0 / 8;
            std::uint8_t *to = bytes + std::size_t(b) * steps * 32 + 4 * j;
            for (int i = 0; i < kc / 8; i += 4) { // 32 weights
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(words + i));
                const __m128i low = _mm_and_si128(v, nibble), high = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
                alignas(16) std::uint32_t spread[8];
                _mm_store_si128(reinterpret_cast<__m128i *>(spread), _mm_unpacklo_epi8(low, high));
                _mm_store_si128(reinterpret_cast<__m128i *>(spread + 4), _mm_unpackhi_epi8(low, high));
                for (int t = 0; t < 8; ++t)
                    std::memcpy(to + std::size_t(2 * i + t) * 32, spread + t, 4);
            }
            for (int h = 0; h < halves; ++h) {
                const std::size_t at = std::size_t(column) * groups + (k0 + 64 * h) / g.groupSize;
                scales[(std::size_t(b) * halves + h) * byteColumns + j] = g.scales[at];
                biases[(std::size_t(b) * halves + h) * byteColumns + j] = g.biases[at];
            }
        }
    }
}

struct ByteKernelCall
{
    const std::int8_t *x; // at the k-block
    std::size_t ldx;
    const float *steps, *sums; // at the k-block's first half
    std::size_t ldHalves;
    int rows;
    const std::uint8_t *b; // one block of the panel
    const float *scales, *biases;
    int halves;
    float *y;
    std::size_t ldy;
    int cols;
    bool accumulate;
};

inline std::int32_t fourBytes(const std::int8_t *p)
{
    std::int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Four rows against one block of 8 columns. Per 16 weights four byte products add up in 16
// bits (at most 8 * 15 * 127 a lane) before they widen to 32; each 64 turn to float once.
__attribute__((target("avx2,fma"))) void byteKernelAvx2(const ByteKernelCall &c)
{
    constexpr int mr = 4;
    const std::int8_t *x[mr];
    const float *steps[mr], *sums[mr];
    for (int i = 0; i < mr; ++i) {
        const std::size_t r = std::size_t(std::min(i, c.rows - 1));
        x[i] = c.x + r * c.ldx;
        steps[i] = c.steps + r * c.ldHalves;
        sums[i] = c.sums + r * c.ldHalves;
    }
    const __m256i ones = _mm256_set1_epi16(1);
    __m256 acc[mr];
    for (auto &a : acc)
        a = _mm256_setzero_ps();
    for (int h = 0; h < c.halves; ++h) {
        __m256i s[mr];
        for (auto &v : s)
            v = _mm256_setzero_si256();
        const std::uint8_t *b = c.b + std::size_t(h) * 16 * 32;
        for (int t = 0; t < 16; t += 4) {
            const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + 32 * t));
            const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + 32 * t + 32));
            const __m256i w2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + 32 * t + 64));
            const __m256i w3 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + 32 * t + 96));
            for (int i = 0; i < mr; ++i) {
                const std::int8_t *xi = x[i] + 64 * h + 4 * t;
                __m256i p = _mm256_maddubs_epi16(w0, _mm256_set1_epi32(fourBytes(xi)));
                p = _mm256_add_epi16(p, _mm256_maddubs_epi16(w1, _mm256_set1_epi32(fourBytes(xi + 4))));
                p = _mm256_add_epi16(p, _mm256_maddubs_epi16(w2, _mm256_set1_epi32(fourBytes(xi + 8))));
                p = _mm256_add_epi16(p, _mm256_maddubs_epi16(w3, _mm256_set1_epi32(fourBytes(xi + 12))));
                s[i] = _mm256_add_epi32(s[i], _mm256_madd_epi16(p, ones));
            }
        }
        const __m256 scale = _mm256_loadu_ps(c.scales + h * byteColumns),
                     bias = _mm256_loadu_ps(c.biases + h * byteColumns);
        for (int i = 0; i < mr; ++i) {
            acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(s[i]), _mm256_mul_ps(scale, _mm256_set1_ps(steps[i][h])),
                                     acc[i]);
            acc[i] = _mm256_fmadd_ps(bias, _mm256_set1_ps(sums[i][h]), acc[i]);
        }
    }
    for (int i = 0; i < c.rows; ++i) {
        float *y = c.y + std::size_t(i) * c.ldy;
        alignas(32) float out[byteColumns];
        _mm256_store_ps(out, acc[i]);
        for (int j = 0; j < c.cols; ++j)
            y[j] = c.accumulate ? y[j] + out[j] : out[j];
    }
}

} // namespace

// Needs k and the group size in multiples of 64. A tile holds up to a whole prefill chunk of
// rows, so that each column's weights unpack once: their x rows still fit the second-level cache.
constexpr int byteTileRows = 512;
constexpr int byteKBlock = 1024;

void multiplyBytes(const ProductCall &g)
{
    constexpr int mr = 4;
    const ByteRows rows(g.x, g.m, g.k);
    const int rowTiles = (g.m + byteTileRows - 1) / byteTileRows, columnTiles = (g.n + tileColumns - 1) / tileColumns;
    // A column block's bytes of a k-block stay in the first-level cache while the rows pass;
    // longer k-blocks add to the outputs less often.
    const int kcMax = std::max(1, byteKBlock / g.groupSize) * g.groupSize, halvesInRow = g.k / 64;
    std::atomic<int> next{0};
    KernelThreads::instance().run([&](int, int) {
        std::vector<std::uint8_t> panel(std::size_t(kcMax) * tileColumns);
        std::vector<float> scales(std::size_t(kcMax / 64) * tileColumns), biases(scales.size());
        for (int task = next++; task < rowTiles * columnTiles; task = next++) {
            const int m0 = task / columnTiles * byteTileRows, n0 = task % columnTiles * tileColumns;
            const int mEnd = std::min(g.m, m0 + byteTileRows), nEnd = std::min(g.n, n0 + tileColumns);
            for (int k0 = 0; k0 < g.k; k0 += kcMax) {
                const int kc = std::min(kcMax, g.k - k0), halves = kc / 64;
                packBytePanel(g, n0, k0, kc, panel.data(), scales.data(), biases.data());
                for (int col = n0; col < nEnd; col += byteColumns) {
                    const int b = (col - n0) / byteColumns;
                    for (int row = m0; row < mEnd; row += mr) {
                        const std::size_t at = std::size_t(row) * halvesInRow + k0 / 64;
                        byteKernelAvx2({rows.q.data() + std::size_t(row) * g.k + k0, std::size_t(g.k),
                                        rows.steps.data() + at, rows.sums.data() + at, std::size_t(halvesInRow),
                                        std::min(mr, mEnd - row), panel.data() + std::size_t(b) * kc / 4 * 32,
                                        scales.data() + std::size_t(b) * halves * byteColumns,
                                        biases.data() + std::size_t(b) * halves * byteColumns, halves,
                                        g.y + std::size_t(row) * g.n + col, std::size_t(g.n),
                                        std::min(byteColumns, nEnd - col), k0 > 0});
                    }
                }
            }
        }
    });
    addBias(g);
}

} // namespace CpuKernel
