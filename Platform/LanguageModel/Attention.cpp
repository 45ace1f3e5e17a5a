#include "Attention.h"

#include "KernelThreads.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace CpuKernel {

namespace {

constexpr int queryBlock = 32;
constexpr int decodeChunk = 128;

} // namespace

// One task per head and block of queries: the scores of the block go through the register
// kernel against the keys, then softmax, then the same kernel against the values. Keys past
// the block's last position are never touched.
void attend(const AttentionShape &a, const GemmKernels &kernels)
{
    const AttentionCache &c = *a.cache;
    const int keysPadded = (a.keys + stripWidth - 1) / stripWidth * stripWidth;
    const int offset = a.keys - a.queries;
    const int blocks = (a.queries + queryBlock - 1) / queryBlock;
    const std::size_t outStride = std::size_t(a.heads) * c.dim;
    std::atomic<int> next{0};
    KernelThreads::instance().run([&](int, int) {
        std::vector<float> scores(std::size_t(queryBlock) * keysPadded);
        for (int task = next++; task < a.heads * blocks; task = next++) {
            const int h = task / blocks, g = h / (a.heads / c.kvHeads);
            const int i0 = task % blocks * queryBlock, count = std::min(queryBlock, a.queries - i0);
            const int seen = offset + i0 + count; // keys the block's last query sees
            const float *q = a.q + (std::size_t(h) * a.queries + i0) * c.dim;
            for (int r = 0; r < count; r += kernels.rowsPerKernel) {
                const int rows = std::min(kernels.rowsPerKernel, count - r);
                for (int j0 = 0; j0 < seen; j0 += kernels.columnsPerKernel)
                    kernels.kernel({q + std::size_t(r) * c.dim, std::size_t(c.dim), rows, c.keyStrip(g, j0),
                                    std::size_t(stripWidth), c.dim, scores.data() + std::size_t(r) * keysPadded + j0,
                                    std::size_t(keysPadded), std::min(kernels.columnsPerKernel, seen - j0), false});
            }
            for (int r = 0; r < count; ++r) {
                float *row = scores.data() + std::size_t(r) * keysPadded;
                const int visible = offset + i0 + r + 1;
                float top = row[0] * a.scale; // no infinities: the file is built with -ffast-math
                for (int j = 1; j < visible; ++j)
                    top = std::max(top, row[j] * a.scale);
                float sum = 0;
                for (int j = 0; j < visible; ++j) {
                    row[j] = std::exp(row[j] * a.scale - top);
                    sum += row[j];
                }
                const float inverse = 1.0f / sum;
                for (int j = 0; j < visible; ++j)
                    row[j] *= inverse;
                std::fill(row + visible, row + seen, 0.0f);
            }
            for (int r = 0; r < count; r += kernels.rowsPerKernel) {
                const int rows = std::min(kernels.rowsPerKernel, count - r);
                for (int c0 = 0; c0 < c.dim; c0 += kernels.columnsPerKernel)
                    kernels.kernel({scores.data() + std::size_t(r) * keysPadded, std::size_t(keysPadded), rows,
                                    c.values.data() + std::size_t(g) * c.capacity * c.dimPadded + c0,
                                    std::size_t(c.dimPadded), seen,
                                    a.out + std::size_t(i0 + r) * outStride + std::size_t(h) * c.dim + c0, outStride,
                                    std::min(kernels.columnsPerKernel, c.dim - c0), false});
            }
        }
    });
}

// Decoding: a few queries over a long cache. The heads of a group share their keys, so they go
// through the kernel together as rows and the keys are read once; the keys are cut into chunks
// spread over the threads, each chunk with its own softmax, put together at the end.

void attendFewQueries(const AttentionShape &a, const GemmKernels &kernels)
{
    const AttentionCache &c = *a.cache;
    const int perGroup = a.heads / c.kvHeads, offset = a.keys - a.queries;
    const int chunks = (a.keys + decodeChunk - 1) / decodeChunk, tasks = c.kvHeads * a.queries * chunks;
    std::vector<float> partTop(std::size_t(tasks) * perGroup), partSum(partTop.size()), partOut(partTop.size() * c.dim);
    std::atomic<int> next{0};
    KernelThreads::instance().run([&](int, int) {
        std::vector<float> scores(std::size_t(perGroup) * decodeChunk);
        for (int task = next++; task < tasks; task = next++) {
            const int chunk = task % chunks, i = task / chunks % a.queries, g = task / chunks / a.queries;
            const int j0 = chunk * decodeChunk, jEnd = std::min(offset + i + 1, j0 + decodeChunk), count = jEnd - j0;
            float *top = partTop.data() + std::size_t(task) * perGroup,
                  *sum = partSum.data() + std::size_t(task) * perGroup;
            float *out = partOut.data() + std::size_t(task) * perGroup * c.dim;
            if (count <= 0) { // past this query's position: adds nothing
                std::fill_n(top, perGroup, 0.0f);
                std::fill_n(sum, perGroup, 0.0f);
                std::fill_n(out, std::size_t(perGroup) * c.dim, 0.0f);
                continue;
            }
            const std::size_t ldq = std::size_t(a.queries) * c.dim;
            for (int r = 0; r < perGroup; r += kernels.rowsPerKernel) {
                const int rows = std::min(kernels.rowsPerKernel, perGroup - r);
                const float *q = a.q + (std::size_t(g * perGroup + r) * a.queries + i) * c.dim;
                for (int j = j0; j < jEnd; j += kernels.columnsPerKernel)
                    kernels.kernel({q, ldq, rows, c.keyStrip(g, j), std::size_t(stripWidth), c.dim,
                                    scores.data() + std::size_t(r) * decodeChunk + (j - j0), decodeChunk,
                                    std::min(kernels.columnsPerKernel, jEnd - j), false});
            }
            for (int r = 0; r < perGroup; ++r) {
                float *row = scores.data() + std::size_t(r) * decodeChunk;
                float high = row[0] * a.scale;
                for (int j = 1; j < count; ++j)
                    high = std::max(high, row[j] * a.scale);
                float total = 0;
                for (int j = 0; j < count; ++j) {
                    row[j] = std::exp(row[j] * a.scale - high);
                    total += row[j];
                }
                top[r] = high;
                sum[r] = total;
            }
            for (int r = 0; r < perGroup; r += kernels.rowsPerKernel) {
                const int rows = std::min(kernels.rowsPerKernel, perGroup - r);
                for (int c0 = 0; c0 < c.dim; c0 += kernels.columnsPerKernel)
                    kernels.kernel({scores.data() + std::size_t(r) * decodeChunk, decodeChunk, rows,
                                    c.values.data() + (std::size_t(g) * c.capacity + j0) * c.dimPadded + c0,
                                    std::size_t(c.dimPadded), count, out + std::size_t(r) * c.dim + c0,
                                    std::size_t(c.dim), std::min(kernels.columnsPerKernel, c.dim - c0), false});
            }
        }
    });
    // Each chunk's part, weighed by its share of the whole softmax.
    const std::size_t outStride = std::size_t(a.heads) * c.dim;
    for (int g = 0; g < c.kvHeads; ++g) {
        for (int i = 0; i < a.queries; ++i) {
            const int first = (g * a.queries + i) * chunks, used = (offset + i + decodeChunk) / decodeChunk;
            for (int r = 0; r < perGroup; ++r) {
                float high = partTop[std::size_t(first) * perGroup + r];
                for (int chunk = 1; chunk < used; ++chunk)
                    high = std::max(high, partTop[std::size_t(first + chunk) * perGroup + r]);
                float *y = a.out + std::size_t(i) * outStride + std::size_t(g * perGroup + r) * c.dim;
                std::fill_n(y, c.dim, 0.0f);
                float total = 0;
                for (int chunk = 0; chunk < used; ++chunk) {
                    const std::size_t at = std::size_t(first + chunk) * perGroup + r;
                    const float weight = std::exp(partTop[at] - high);
                    total += weight * partSum[at];
                    const float *part = partOut.data() + at * c.dim;
                    for (int d = 0; d < c.dim; ++d)
                        y[d] += weight * part[d];
                }
                const float inverse = 1.0f / total;
                for (int d = 0; d < c.dim; ++d)
                    y[d] *= inverse;
            }
        }
    }
}

} // namespace CpuKernel
