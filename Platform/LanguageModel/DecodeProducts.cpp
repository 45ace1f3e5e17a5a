#include "DecodeProducts.h"

#include "KernelThreads.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

// GCC 12's AVX-512 headers start results from _mm512_undefined_*, which it then reports.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace CpuKernel {

namespace {

// One input row against rows [first, last) of w without unpacking to memory: each packed
// word becomes eight floats in a register. Per group: y += scale * (q . x) + bias * sum(x).
__attribute__((target("avx2,fma"))) void gemvAvx2(const float *x, const float *xGroupSums, const std::uint32_t *w,
                                                  ScaleTable scales, ScaleTable biases, float *y, int first, int last,
                                                  int k, int groupSize)
{
    const int groups = k / groupSize, wordsPerGroup = groupSize / 8;
    const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    const __m256i mask = _mm256_set1_epi32(0xF);
    for (int r = first; r < last; ++r) {
        const std::uint32_t *packed = w + std::size_t(r) * (k / 8);
        const std::size_t rowGroups = std::size_t(r) * groups;
        __m256 total = _mm256_setzero_ps();
        float biasPart = 0;
        for (int g = 0; g < groups; ++g) {
            __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
            const std::uint32_t *words = packed + g * wordsPerGroup;
            const float *xg = x + g * groupSize;
            int i = 0;
            for (; i + 1 < wordsPerGroup; i += 2) {
                const __m256i q0 = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(int(words[i])), shifts), mask);
                const __m256i q1 = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(int(words[i + 1])), shifts),
                                                    mask);
                acc0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(q0), _mm256_loadu_ps(xg + i * 8), acc0);
                acc1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(q1), _mm256_loadu_ps(xg + i * 8 + 8), acc1);
            }
            for (; i < wordsPerGroup; ++i) {
                const __m256i q0 = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(int(words[i])), shifts), mask);
                acc0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(q0), _mm256_loadu_ps(xg + i * 8), acc0);
            }
            total = _mm256_fmadd_ps(_mm256_set1_ps(scales[rowGroups + g]), _mm256_add_ps(acc0, acc1), total);
            biasPart += biases[rowGroups + g] * xGroupSums[g];
        }
        __m128 sum = _mm_add_ps(_mm256_castps256_ps128(total), _mm256_extractf128_ps(total, 1));
        sum = _mm_hadd_ps(sum, sum);
        sum = _mm_hadd_ps(sum, sum);
        y[r] = _mm_cvtss_f32(sum) + biasPart;
    }
}

// x reordered for gemvAvx512: in each block of 32 values the even positions, then the odd ones,
// matching the low and high nibbles of the block's 16 bytes.
void splitEvenOdd(const float *x, int k, float *out)
{
    for (int b = 0; b < k; b += 32) {
        for (int j = 0; j < 16; ++j) {
            out[b + j] = x[b + 2 * j];
            out[b + 16 + j] = x[b + 2 * j + 1];
        }
    }
}

// One input row against rows [first, last) of w, groups of a multiple of 32: each 16 bytes of
// packed weights widen to 16 lanes once and give 32 weights through their two nibbles.
__attribute__((target("avx512f"))) void gemvAvx512(const float *xSplit, const float *xGroupSums, const std::uint32_t *w,
                                                   ScaleTable scales, ScaleTable biases, float *y, int first, int last,
                                                   int k, int groupSize)
{
    const int groups = k / groupSize, blocksPerGroup = groupSize / 32;
    const __m512i mask = _mm512_set1_epi32(0xF);
    for (int r = first; r < last; ++r) {
        const auto *packed = reinterpret_cast<const __m128i *>(w + std::size_t(r) * (k / 8));
        const std::size_t rowGroups = std::size_t(r) * groups;
        __m512 total = _mm512_setzero_ps();
        float biasPart = 0;
        for (int g = 0; g < groups; ++g) {
            __m512 even = _mm512_setzero_ps(), odd = _mm512_setzero_ps();
            for (int i = 0; i < blocksPerGroup; ++i) {
                const int block = g * blocksPerGroup + i;
                const __m512i bytes = _mm512_cvtepu8_epi32(_mm_loadu_si128(packed + block));
                const float *xb = xSplit + std::size_t(block) * 32;
                even = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_and_si512(bytes, mask)), _mm512_loadu_ps(xb), even);
                odd = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_srli_epi32(bytes, 4)), _mm512_loadu_ps(xb + 16), odd);
            }
            total = _mm512_fmadd_ps(_mm512_set1_ps(scales[rowGroups + g]), _mm512_add_ps(even, odd), total);
            biasPart += biases[rowGroups + g] * xGroupSums[g];
        }
        y[r] = _mm512_reduce_add_ps(total) + biasPart;
    }
}

} // namespace

// x for gemvAvx512Int8: each half chunk of 64 values as bytes, x / step rounded, with step
// = max |x| / 127 of the half. In each chunk of 128 the values at even positions come first,
// then the odd ones, to meet the low and high nibbles of the chunk's 64 bytes.
void quantizeByHalfChunk(const float *x, int k, std::int8_t *out, float *steps)
{
    for (int c = 0; c < k; c += 128) {
        for (int half = 0; half < 2; ++half) {
            const float *part = x + c + 64 * half;
            float top = 0;
            for (int i = 0; i < 64; ++i)
                top = std::max(top, std::abs(part[i]));
            const float step = top / 127.0f, inverse = top > 0 ? 127.0f / top : 0.0f;
            steps[c / 64 + half] = step;
            for (int b = 0; b < 32; ++b) {
                out[c + 32 * half + b] = std::int8_t(std::lrint(part[2 * b] * inverse));
                out[c + 64 + 32 * half + b] = std::int8_t(std::lrint(part[2 * b + 1] * inverse));
            }
        }
    }
}

namespace {

// Four vectors of 32-bit values to 32 bytes in their order (the packs work per 128-bit lane).
__attribute__((target("avx2"))) inline __m256i packedBytes(const __m256i q[4])
{
    const __m256i packed = _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
    return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

} // namespace

// quantizeByHalfChunk eight values at a time, to the same bytes: the product and its rounding to
// nearest even are the scalar loop's. Decoding runs it on one thread while the others wait.
__attribute__((target("avx2,fma"))) void quantizeByHalfChunkAvx2(const float *x, int k, std::int8_t *out, float *steps)
{
    const __m256 sign = _mm256_set1_ps(-0.0f);
    for (int c = 0; c < k; c += 128) {
        for (int half = 0; half < 2; ++half) {
            const float *part = x + c + 64 * half;
            __m256 v[8];
            __m256 top8 = _mm256_setzero_ps();
            for (int i = 0; i < 8; ++i) {
                v[i] = _mm256_loadu_ps(part + 8 * i);
                top8 = _mm256_max_ps(top8, _mm256_andnot_ps(sign, v[i]));
            }
            __m128 top4 = _mm_max_ps(_mm256_castps256_ps128(top8), _mm256_extractf128_ps(top8, 1));
            top4 = _mm_max_ps(top4, _mm_movehl_ps(top4, top4));
            top4 = _mm_max_ss(top4, _mm_shuffle_ps(top4, top4, 1));
            const float top = _mm_cvtss_f32(top4);
            steps[c / 64 + half] = top / 127.0f;
            const __m256 inverse = _mm256_set1_ps(top > 0 ? 127.0f / top : 0.0f);
            __m256i even[4], odd[4];
            for (int i = 0; i < 4; ++i) {
                const __m256 a = _mm256_mul_ps(v[2 * i], inverse), b = _mm256_mul_ps(v[2 * i + 1], inverse);
                // Per lane a0 a2 b0 b2 | a4 a6 b4 b6; the 64-bit swap puts a's before b's.
                even[i] = _mm256_permute4x64_epi64(_mm256_cvtps_epi32(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                                                   _MM_SHUFFLE(3, 1, 2, 0));
                odd[i] = _mm256_permute4x64_epi64(_mm256_cvtps_epi32(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))),
                                                  _MM_SHUFFLE(3, 1, 2, 0));
            }
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + c + 32 * half), packedBytes(even));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + c + 64 + 32 * half), packedBytes(odd));
        }
    }
}

namespace {

// How many bytes ahead of the product the weights are asked for: the hardware prefetcher
// alone left the product at two thirds of the memory's speed.
constexpr int prefetchAhead = 2048;

// One input row against rows [first, last) of w, k a multiple of 128 and groups of 64 or a
// multiple of 128, as integer dot products: the nibbles times x in bytes, summed to 16 and
// then 32 bits, one conversion to float per 128 weights. That is a third of the instructions
// of widening every nibble to a float, which kept one core at a third of memory's speed.
// Rounding x to bytes moves each value by at most 1/254 of its half chunk's largest, as in
// common 4-bit runtimes; the bias term stays in float. chunkGroups: the group of each half
// chunk, so that the loop has no division.
__attribute__((target("avx512f,avx512bw"))) void gemvAvx512Int8(const std::int8_t *xq, const float *steps,
                                                                const float *xGroupSums, const int *chunkGroups,
                                                                const std::uint32_t *w, ScaleTable scales,
                                                                ScaleTable biases, float *y, int first, int last, int k,
                                                                int groupSize)
{
    const int groups = k / groupSize, chunks = k / 128;
    const __m512i nibble = _mm512_set1_epi8(0xF), ones = _mm512_set1_epi16(1);
    for (int r = first; r < last; ++r) {
        const std::uint32_t *packed = w + std::size_t(r) * (k / 8);
        const std::size_t rowGroups = std::size_t(r) * groups;
        __m512 total = _mm512_setzero_ps();
        for (int c = 0; c < chunks; ++c) {
            _mm_prefetch(reinterpret_cast<const char *>(packed + 16 * c) + prefetchAhead, _MM_HINT_T0);
            const __m512i v = _mm512_loadu_si512(packed + 16 * c);
            const std::int8_t *xc = xq + std::size_t(c) * 128;
            const __m512i low = _mm512_and_si512(v, nibble), high = _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble);
            // At most 2 * 2 * 15 * 127 in a 16-bit lane: no overflow.
            const __m512i pairs = _mm512_add_epi16(_mm512_maddubs_epi16(low, _mm512_loadu_si512(xc)),
                                                   _mm512_maddubs_epi16(high, _mm512_loadu_si512(xc + 64)));
            const __m512 sums = _mm512_cvtepi32_ps(_mm512_madd_epi16(pairs, ones));
            // Lanes 0-7 and 8-15 are the chunk's two halves, each inside one group.
            const std::size_t g = rowGroups + std::size_t(chunkGroups[2 * c]),
                              g2 = rowGroups + std::size_t(chunkGroups[2 * c + 1]);
            const __m512 scale = _mm512_mask_blend_ps(0xFF00, _mm512_set1_ps(scales[g] * steps[2 * c]),
                                                      _mm512_set1_ps(scales[g2] * steps[2 * c + 1]));
            total = _mm512_fmadd_ps(sums, scale, total);
        }
        float biasPart = 0;
        for (int g = 0; g < groups; ++g)
            biasPart += biases[rowGroups + g] * xGroupSums[g];
        y[r] = _mm512_reduce_add_ps(total) + biasPart;
    }
}

// Eight entries of a table from `at` on, as floats.
__attribute__((target("avx2,fma"))) inline __m256 loadTable8(ScaleTable table, std::size_t at)
{
    if (!table.bfloat16)
        return _mm256_loadu_ps(static_cast<const float *>(table.data) + at);
    const __m128i halves = _mm_loadu_si128(
        reinterpret_cast<const __m128i *>(static_cast<const std::uint16_t *>(table.data) + at));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(halves), 16));
}

__attribute__((target("avx2,fma"))) inline float sumOfLanes(__m256 v)
{
    __m128 sum = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    sum = _mm_hadd_ps(sum, sum);
    sum = _mm_hadd_ps(sum, sum);
    return _mm_cvtss_f32(sum);
}

// sum of table[at + i] * x[i] for i < count.
__attribute__((target("avx2,fma"))) float dotWithTable(ScaleTable table, std::size_t at, const float *x, int count)
{
    __m256 acc = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= count; i += 8)
        acc = _mm256_fmadd_ps(loadTable8(table, at + i), _mm256_loadu_ps(x + i), acc);
    float sum = sumOfLanes(acc);
    for (; i < count; ++i)
        sum += table[at + i] * x[i];
    return sum;
}

// Eight vectors of 32-bit integers to one: lane i holds the sum of a[i]'s lanes.
__attribute__((target("avx2"))) inline __m256i sumsOfLanes(const __m256i a[8])
{
    const __m256i h01 = _mm256_hadd_epi32(a[0], a[1]), h23 = _mm256_hadd_epi32(a[2], a[3]);
    const __m256i h45 = _mm256_hadd_epi32(a[4], a[5]), h67 = _mm256_hadd_epi32(a[6], a[7]);
    const __m256i h0123 = _mm256_hadd_epi32(h01, h23), h4567 = _mm256_hadd_epi32(h45, h67);
    return _mm256_add_epi32(_mm256_permute2x128_si256(h0123, h4567, 0x20),
                            _mm256_permute2x128_si256(h0123, h4567, 0x31));
}

// Half chunk h of a row: its 32 packed bytes times x's 64 bytes, as eight 32-bit sums.
__attribute__((target("avx2,fma"))) inline __m256i halfProducts(const std::uint8_t *packed, const std::int8_t *xq,
                                                                int h, __m256i nibble, __m256i ones)
{
    const std::uint8_t *bytes = packed + 32 * h;
    _mm_prefetch(reinterpret_cast<const char *>(bytes) + prefetchAhead, _MM_HINT_T0);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes));
    const __m256i low = _mm256_and_si256(v, nibble), high = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
    const std::int8_t *xh = xq + (h / 2) * 128 + (h % 2) * 32;
    const __m256i pairs = _mm256_add_epi16(
        _mm256_maddubs_epi16(low, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(xh))),
        _mm256_maddubs_epi16(high, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(xh + 64))));
    return _mm256_madd_epi16(pairs, ones);
}

// gemvAvx512Int8 in 32-byte registers, on the same bytes of x: each half chunk's 32 packed
// bytes meet its 64 values in two byte products, summed to 32 bits; eight halves' sums then
// turn to floats together, so that a conversion and a scaling serve 512 weights.
__attribute__((target("avx2,fma"))) void gemvAvx2Int8(const std::int8_t *xq, const float *steps,
                                                      const float *xGroupSums, const int *halfGroups,
                                                      const std::uint32_t *w, ScaleTable scales, ScaleTable biases,
                                                      float *y, int first, int last, int k, int groupSize)
{
    const int groups = k / groupSize, halves = k / 64;
    const __m256i nibble = _mm256_set1_epi8(0xF), ones = _mm256_set1_epi16(1);
    for (int r = first; r < last; ++r) {
        const auto *packed = reinterpret_cast<const std::uint8_t *>(w + std::size_t(r) * (k / 8));
        const std::size_t rowGroups = std::size_t(r) * groups;
        __m256 total = _mm256_setzero_ps();
        for (int h0 = 0; h0 < halves; h0 += 8) {
            const int count = std::min(8, halves - h0);
            __m256i sums[8];
            alignas(32) float factors[8] = {};
            if (count == 8) {
                for (int i = 0; i < 8; ++i)
                    sums[i] = halfProducts(packed, xq, h0 + i, nibble, ones);
            } else {
                for (int i = 0; i < 8; ++i)
                    sums[i] = i < count ? halfProducts(packed, xq, h0 + i, nibble, ones) : _mm256_setzero_si256();
            }
            __m256 factor;
            if (groupSize == 64 && count == 8) {
                factor = _mm256_mul_ps(loadTable8(scales, rowGroups + h0), _mm256_loadu_ps(steps + h0));
            } else {
                for (int i = 0; i < count; ++i)
                    factors[i] = scales[rowGroups + std::size_t(halfGroups[h0 + i])] * steps[h0 + i];
                factor = _mm256_load_ps(factors);
            }
            total = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumsOfLanes(sums)), factor, total);
        }
        y[r] = sumOfLanes(total) + dotWithTable(biases, rowGroups, xGroupSums, groups);
    }
}

// The decoding path's buffers, kept between calls: a token runs hundreds of products, and the
// other threads wait while the caller fills them.
template <typename T>
T *atLeast(std::vector<T> &buffer, std::size_t size)
{
    if (buffer.size() < size)
        buffer.resize(size);
    return buffer.data();
}

// One row of x in the forms the decoding products read.
struct DecodeRow
{
    const float *x; // as given, or split even and odd for gemvAvx512
    const float *groupSums;
    const std::int8_t *xq;
    const float *steps;
    const int *halfGroups;
};

enum class DecodeInput { floats, evenOdd, bytes };

// Few rows, so the packed weights are read once per row straight into registers.
// gemv(row, y, first, last) gives one row's columns [first, last).
template <typename Gemv>
void multiplyFewRows(const ProductCall &c, DecodeInput input, Gemv gemv)
{
    thread_local std::vector<float> groupSumBuffer, splitBuffer, stepBuffer;
    thread_local std::vector<std::int8_t> xqBuffer;
    thread_local std::vector<int> halfGroupBuffer;
    const float *x = c.x;
    const int m = c.m, n = c.n, k = c.k, groupSize = c.groupSize, groups = c.groups();
    float *groupSums = atLeast(groupSumBuffer, std::size_t(m) * groups);
    for (int row = 0; row < m; ++row) {
        for (int g = 0; g < groups; ++g) {
            float sum = 0;
            for (int i = 0; i < groupSize; ++i)
                sum += x[std::size_t(row) * k + g * groupSize + i];
            groupSums[std::size_t(row) * groups + g] = sum;
        }
    }
    DecodeRow rows[maxDecodeRows];
    for (int row = 0; row < m; ++row)
        rows[row] = {x + std::size_t(row) * k, groupSums + std::size_t(row) * groups, nullptr, nullptr, nullptr};
    if (input == DecodeInput::bytes) {
        int *halfGroups = atLeast(halfGroupBuffer, std::size_t(k / 64));
        for (int half = 0; half < k / 64; ++half)
            halfGroups[half] = half * 64 / groupSize;
        std::int8_t *xq = atLeast(xqBuffer, std::size_t(m) * k);
        float *steps = atLeast(stepBuffer, std::size_t(m) * k / 64);
        // The byte products sit only in tables that need AVX2.
        for (int row = 0; row < m; ++row) {
            quantizeByHalfChunkAvx2(x + std::size_t(row) * k, k, xq + std::size_t(row) * k,
                                    steps + std::size_t(row) * k / 64);
            rows[row].xq = xq + std::size_t(row) * k;
            rows[row].steps = steps + std::size_t(row) * k / 64;
            rows[row].halfGroups = halfGroups;
        }
    } else if (input == DecodeInput::evenOdd) {
        float *split = atLeast(splitBuffer, std::size_t(m) * k);
        for (int row = 0; row < m; ++row) {
            splitEvenOdd(x + std::size_t(row) * k, k, split + std::size_t(row) * k);
            rows[row].x = split + std::size_t(row) * k;
        }
    }
    // Pieces of at least 64 KiB of weights and whole cache lines of y. Each thread adds the
    // bias to its own rows while they are in its cache.
    const int grain = std::max(16, (65536 / (k / 2) + 15) / 16 * 16);
    KernelThreads::instance().runRange(n, grain, [&](int first, int last) {
        for (int row = 0; row < m; ++row)
            gemv(rows[row], c.y + std::size_t(row) * n, first, last);
        for (int row = 0; row < m && c.bias; ++row)
            for (int col = first; col < last; ++col)
                c.y[std::size_t(row) * n + col] += c.bias[col];
    });
}

// The byte products share their arguments, and so do the float ones.
template <auto gemv>
void decodeInBytes(const ProductCall &c)
{
    multiplyFewRows(c, DecodeInput::bytes, [&c](const DecodeRow &r, float *y, int first, int last) {
        gemv(r.xq, r.steps, r.groupSums, r.halfGroups, c.w, c.scales, c.biases, y, first, last, c.k, c.groupSize);
    });
}

template <DecodeInput input, auto gemv>
void decodeInFloats(const ProductCall &c)
{
    multiplyFewRows(c, input, [&c](const DecodeRow &r, float *y, int first, int last) {
        gemv(r.x, r.groupSums, c.w, c.scales, c.biases, y, first, last, c.k, c.groupSize);
    });
}

} // namespace

void decodeBytesAvx512(const ProductCall &c)
{
    decodeInBytes<gemvAvx512Int8>(c);
}

void decodeBytesAvx2(const ProductCall &c)
{
    decodeInBytes<gemvAvx2Int8>(c);
}

void decodeFloatsAvx512(const ProductCall &c)
{
    decodeInFloats<DecodeInput::evenOdd, gemvAvx512>(c);
}

void decodeFloatsAvx2(const ProductCall &c)
{
    decodeInFloats<DecodeInput::floats, gemvAvx2>(c);
}

} // namespace CpuKernel
