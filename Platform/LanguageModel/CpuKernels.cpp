#include "CpuKernels.h"

#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include <immintrin.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace mx = mlx::core;

// GCC 12's AVX-512 headers start results from _mm512_undefined_*, which it then reports.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

// The cores this process may run on: fewer than the machine's under taskset or a container's
// CPU set, and a thread more than those only waits for a turn.
int usableCores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

// A fixed set of threads that run one parallel loop at a time for the kernels. A loop is cut
// into more parts than threads and every thread, the caller too, takes parts until none are
// left, so a thread the system has not scheduled yet never holds the loop up. Decoding runs
// hundreds of short loops per token, so a thread spins a moment for the next loop before it
// sleeps: waking sleepers costs more than the loops.
class KernelThreads
{
public:
    static KernelThreads &instance()
    {
        static KernelThreads threads;
        return threads;
    }

    void setCount(int count)
    {
        std::lock_guard lock(m_runMutex);
        stop();
        start(count);
    }

    // Runs body(part, parts) for every part 0..parts-1, spread over the pool and the caller.
    void run(const std::function<void(int, int)> &body)
    {
        std::lock_guard runLock(m_runMutex);
        if (m_count == 0)
            start(0);
        if (m_count == 1) {
            body(0, 1);
            return;
        }
        m_body.store(&body, std::memory_order_relaxed);
        m_finished.store(0, std::memory_order_relaxed);
        const std::uint64_t generation = ++m_generation;
        bool sleepers;
        {
            std::lock_guard lock(m_mutex);
            m_next.store(generation << 32, std::memory_order_release);
            sleepers = m_sleepers > 0;
        }
        if (sleepers)
            m_wake.notify_all();
        takeParts(generation);
        auto finished = [this] { return m_finished.load(std::memory_order_acquire) == m_parts; };
        if (!spinUntil(finished, std::chrono::microseconds(100))) {
            std::unique_lock lock(m_mutex);
            m_done.wait(lock, finished);
        }
    }

    // Runs body(first, last) over [0, total) in pieces that shrink as the work runs out: the
    // first are a part's worth, so that the hand-overs stay few, and the last are `grain` long,
    // so that no thread waits long at the end for one still busy with a big piece. Every piece
    // but the last is a multiple of grain.
    void runRange(int total, int grain, const std::function<void(int, int)> &body)
    {
        std::atomic<int> next{0};
        run([&](int, int parts) {
            int first = next.load(std::memory_order_relaxed);
            while (first < total) {
                const int piece = std::max(grain, (total - first) / parts / grain * grain);
                if (!next.compare_exchange_weak(first, first + piece, std::memory_order_relaxed))
                    continue;
                body(first, std::min(total, first + piece));
                first = next.load(std::memory_order_relaxed);
            }
        });
    }

    ~KernelThreads() { stop(); }

private:
    void start(int count)
    {
        const int cores = usableCores();
        m_count = count > 0 ? std::min(count, cores) : cores;
        m_parts = 4 * m_count;
        for (int i = 1; i < m_count; ++i)
            m_workers.emplace_back([this, seen = m_generation] { work(seen); });
    }

    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_quit.store(true);
        }
        m_wake.notify_all();
        for (auto &t : m_workers)
            t.join();
        m_workers.clear();
        m_quit.store(false);
    }

    // True when done() held within `spin`.
    template<typename Done>
    static bool spinUntil(Done done, std::chrono::microseconds spin)
    {
        const auto until = std::chrono::steady_clock::now() + spin;
        for (int i = 1;; ++i) {
            if (done())
                return true;
            _mm_pause();
            if (i % 64 == 0 && std::chrono::steady_clock::now() > until)
                return done();
        }
    }

    // m_next holds the loop's generation and its next part, so a part is taken only from the
    // loop it belongs to; a taken part keeps its loop, and so the body, alive until it ends.
    void takeParts(std::uint64_t generation)
    {
        for (;;) {
            std::uint64_t next = m_next.load(std::memory_order_acquire);
            const int part = int(next & 0xFFFFFFFFu);
            if (next >> 32 != generation || part >= m_parts)
                return;
            if (!m_next.compare_exchange_weak(next, next + 1, std::memory_order_acq_rel))
                continue;
            (*m_body.load(std::memory_order_relaxed))(part, m_parts);
            if (m_finished.fetch_add(1, std::memory_order_acq_rel) + 1 == m_parts) {
                std::lock_guard lock(m_mutex);
                m_done.notify_one();
            }
        }
    }

    // seen: the generation when the thread was made, so a loop started before it runs still counts.
    void work(std::uint64_t seen)
    {
        auto ready = [&] { return m_quit.load(std::memory_order_acquire) || m_next.load(std::memory_order_acquire) >> 32 != seen; };
        for (;;) {
            // Between two tokens the sampler and the next graph take a few hundred
            // microseconds; a worker that slept through them had to be woken for the next
            // token's first loop, which cost the caller about 0.2 ms a token.
            if (!spinUntil(ready, std::chrono::microseconds(2000))) {
                std::unique_lock lock(m_mutex);
                ++m_sleepers;
                m_wake.wait(lock, ready);
                --m_sleepers;
            }
            if (m_quit.load(std::memory_order_acquire))
                return;
            seen = m_next.load(std::memory_order_acquire) >> 32;
            takeParts(seen);
        }
    }

    std::mutex m_runMutex, m_mutex;
    std::condition_variable m_wake, m_done;
    std::vector<std::thread> m_workers;
    std::atomic<const std::function<void(int, int)> *> m_body{nullptr};
    std::atomic<std::uint64_t> m_next{0};
    std::atomic<int> m_finished{0};
    std::atomic<bool> m_quit{false};
    std::uint64_t m_generation = 0; // guarded by m_runMutex
    int m_sleepers = 0;             // guarded by m_mutex
    int m_count = 0;                // changes only while no thread runs
    int m_parts = 0;
};

// Prefill: Y[m, n] = X[m, k] W[n, k]^T as a blocked matrix product. Each task owns a tile of
// tileRows rows of X and tileColumns columns of Y; per k-block it unpacks its columns of W once
// into a panel of floats laid out for the register kernel, then sweeps the rows over it.
constexpr int stripWidth = 32; // columns of the panel per strip (two 16-float vectors)
constexpr int tileColumns = 2 * stripWidth;
constexpr int tileRows = 128;
constexpr int kBlock = 256;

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

struct GemmShape
{
    const float *x;
    const std::uint32_t *w;
    ScaleTable scales, biases;
    float *y;
    int m, n, k, groupSize;

    int groups() const { return k / groupSize; }
    // A k-block holds whole groups.
    int kcMax() const { return std::max(1, kBlock / groupSize) * groupSize; }
};

// Strip s of the panel holds columns [s * stripWidth, (s + 1) * stripWidth) of the tile; its
// element (p, j) sits at p * stripWidth + j. Columns past n repeat the last one and are never stored.
__attribute__((target("avx512f"))) void packPanelAvx512(const GemmShape &g, int n0, int k0, int kc, float *panel)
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
                    _mm512_storeu_ps(strip + std::size_t(q + t) * stripWidth, _mm512_fmadd_ps(_mm512_cvtepi32_ps(nibble), s, b));
                }
            }
        }
    }
}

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

__attribute__((target("avx2,fma"))) void packPanelAvx2(const GemmShape &g, int n0, int k0, int kc, float *panel)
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
                const __m256i words = _mm256_i32gather_epi32(reinterpret_cast<const int *>(g.w + (k0 + q) / 8), wordIndex, 4);
                for (int t = 0; t < 8; ++t) {
                    const __m256i nibble = _mm256_and_si256(_mm256_srli_epi32(words, 4 * t), mask);
                    _mm256_storeu_ps(strip + std::size_t(q + t) * stripWidth, _mm256_fmadd_ps(_mm256_cvtepi32_ps(nibble), s, b));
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
void packPanelPlain(const GemmShape &g, int n0, int k0, int kc, float *panel)
{
    const int rowWords = g.k / 8, groups = g.groups();
    for (int j = 0; j < tileColumns; ++j) {
        const int row = std::min(n0 + j, g.n - 1);
        float *dst = panel + std::size_t(j / stripWidth) * kc * stripWidth + j % stripWidth;
        for (int p = 0; p < kc; p += 8) {
            const std::uint32_t word = g.w[std::size_t(row) * rowWords + (k0 + p) / 8];
            const int group = (k0 + p) / g.groupSize;
            const float s = g.scales[std::size_t(row) * groups + group], b = g.biases[std::size_t(row) * groups + group];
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

struct GemmKernels
{
    void (*pack)(const GemmShape &, int, int, int, float *);
    void (*kernel)(const KernelCall &);
    int rowsPerKernel, columnsPerKernel;
};

std::atomic<KernelPath> chosenPath{KernelPath::best};

GemmKernels gemmKernels()
{
    const KernelPath path = chosenPath;
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (path == KernelPath::best && __builtin_cpu_supports("avx512f"))
        return {packPanelAvx512, kernelAvx512, 8, 32};
    if (path != KernelPath::plain && avx2)
        return {packPanelAvx2, kernelAvx2, 6, 16};
    return {packPanelPlain, kernelPlain, 4, 32};
}

void multiplyBlocked(const GemmShape &g)
{
    const GemmKernels kernels = gemmKernels();
    const int rowTiles = (g.m + tileRows - 1) / tileRows, columnTiles = (g.n + tileColumns - 1) / tileColumns;
    std::atomic<int> next{0};
    KernelThreads::instance().run([&](int, int) {
        std::vector<float> panel(std::size_t(g.kcMax()) * tileColumns);
        for (int task = next++; task < rowTiles * columnTiles; task = next++) {
            const int m0 = task / columnTiles * tileRows, n0 = task % columnTiles * tileColumns;
            const int mEnd = std::min(g.m, m0 + tileRows), nEnd = std::min(g.n, n0 + tileColumns);
            for (int k0 = 0; k0 < g.k; k0 += g.kcMax()) {
                const int kc = std::min(g.kcMax(), g.k - k0);
                kernels.pack(g, n0, k0, kc, panel.data());
                // Columns outside: one strip stays in the first-level cache while the rows pass.
                for (int col = n0; col < nEnd; col += kernels.columnsPerKernel) {
                    const int offset = col - n0;
                    const float *strip = panel.data() + std::size_t(offset / stripWidth) * kc * stripWidth + offset % stripWidth;
                    for (int row = m0; row < mEnd; row += kernels.rowsPerKernel) {
                        const int rows = std::min(kernels.rowsPerKernel, mEnd - row);
                        kernels.kernel({g.x + std::size_t(row) * g.k + k0, std::size_t(g.k), rows, strip, stripWidth, kc,
                                        g.y + std::size_t(row) * g.n + col, std::size_t(g.n),
                                        std::min(kernels.columnsPerKernel, nEnd - col), k0 > 0});
                    }
                }
            }
        }
    });
}

} // namespace

// Keys transposed in strips of stripWidth positions, [kvHeads][capacity / stripWidth][dim]
// [stripWidth], and values [kvHeads][capacity][dimPadded]: the layouts the register kernel
// reads, grown in place so that a new token copies nothing old. A strip's keys lie together:
// transposed whole, their dim rows stood a capacity apart, and reading down them missed the
// caches at every row and slowed decoding after a long prompt.
// Zero beyond what is held, since the kernels read whole strips.
struct AttentionCache
{
    int kvHeads, dim, dimPadded;
    int capacity = 0;
    std::vector<float> keysT, values;

    // Where the strip that holds position j of head group g starts, at j's column.
    const float *keyStrip(int g, int j) const
    {
        return keysT.data() + std::size_t(g) * dim * capacity + std::size_t(j / stripWidth) * dim * stripWidth + j % stripWidth;
    }

    AttentionCache(int kvHeads, int dim)
        : kvHeads(kvHeads), dim(dim), dimPadded((dim + stripWidth - 1) / stripWidth * stripWidth)
    {
    }

    void reserve(int keys)
    {
        if (keys <= capacity)
            return;
        const int grown = std::max({256, 2 * capacity, (keys + stripWidth - 1) / stripWidth * stripWidth});
        std::vector<float> newKeys(std::size_t(kvHeads) * dim * grown, 0.0f);
        std::vector<float> newValues(std::size_t(kvHeads) * grown * dimPadded, 0.0f);
        for (int g = 0; g < kvHeads && capacity > 0; ++g)
            std::copy_n(keysT.data() + std::size_t(g) * dim * capacity, std::size_t(dim) * capacity,
                        newKeys.data() + std::size_t(g) * dim * grown);
        for (int g = 0; g < kvHeads && capacity > 0; ++g)
            std::copy_n(values.data() + std::size_t(g) * capacity * dimPadded, std::size_t(capacity) * dimPadded,
                        newValues.data() + std::size_t(g) * grown * dimPadded);
        keysT = std::move(newKeys);
        values = std::move(newValues);
        capacity = grown;
    }

    // k and v of the positions from offset on: position j's heads side by side at k + j * kStride
    // and v + j * vStride.
    void write(const float *k, std::size_t kStride, const float *v, std::size_t vStride, int offset, int count)
    {
        reserve(offset + count);
        for (int j = 0; j < count; ++j) {
            for (int g = 0; g < kvHeads; ++g) {
                const float *key = k + j * kStride + std::size_t(g) * dim;
                for (int c = 0; c < dim; ++c)
                    keysT[std::size_t(g) * dim * capacity + std::size_t((offset + j) / stripWidth) * dim * stripWidth
                          + std::size_t(c) * stripWidth + (offset + j) % stripWidth] = key[c];
                std::copy_n(v + j * vStride + std::size_t(g) * dim, dim,
                            values.data() + (std::size_t(g) * capacity + offset + j) * dimPadded);
            }
        }
    }
};

namespace {

// q [heads][queries][dim] against the first `keys` positions of the cache; query i sits at
// position keys - queries + i. Writes out [queries][heads * dim].
struct AttentionShape
{
    const float *q;
    const AttentionCache *cache;
    float *out;
    int heads, queries, keys;
    float scale;
};

constexpr int queryBlock = 32;

// One task per head and block of queries: the scores of the block go through the register
// kernel against the keys, then softmax, then the same kernel against the values. Keys past
// the block's last position are never touched.
void attend(const AttentionShape &a)
{
    const GemmKernels kernels = gemmKernels();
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
                    kernels.kernel({q + std::size_t(r) * c.dim, std::size_t(c.dim), rows,
                                    c.keyStrip(g, j0), std::size_t(stripWidth), c.dim,
                                    scores.data() + std::size_t(r) * keysPadded + j0, std::size_t(keysPadded),
                                    std::min(kernels.columnsPerKernel, seen - j0), false});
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
                                    c.values.data() + std::size_t(g) * c.capacity * c.dimPadded + c0, std::size_t(c.dimPadded),
                                    seen, a.out + std::size_t(i0 + r) * outStride + std::size_t(h) * c.dim + c0, outStride,
                                    std::min(kernels.columnsPerKernel, c.dim - c0), false});
            }
        }
    });
}

// Decoding: a few queries over a long cache. The heads of a group share their keys, so they go
// through the kernel together as rows and the keys are read once; the keys are cut into chunks
// spread over the threads, each chunk with its own softmax, put together at the end.
constexpr int decodeChunk = 128;

void attendFewQueries(const AttentionShape &a)
{
    const GemmKernels kernels = gemmKernels();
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
            float *top = partTop.data() + std::size_t(task) * perGroup, *sum = partSum.data() + std::size_t(task) * perGroup;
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
                    kernels.kernel({q, ldq, rows, c.keyStrip(g, j), std::size_t(stripWidth),
                                    c.dim, scores.data() + std::size_t(r) * decodeChunk + (j - j0), decodeChunk,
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
                                    std::size_t(c.dimPadded), count, out + std::size_t(r) * c.dim + c0, std::size_t(c.dim),
                                    std::min(kernels.columnsPerKernel, c.dim - c0), false});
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
                const __m256i q1 = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(int(words[i + 1])), shifts), mask);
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

// Four vectors of 32-bit values to 32 bytes in their order (the packs work per 128-bit lane).
__attribute__((target("avx2"))) inline __m256i packedBytes(const __m256i q[4])
{
    const __m256i packed = _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
    return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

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
                                                               const std::uint32_t *w, ScaleTable scales, ScaleTable biases,
                                                               float *y, int first, int last, int k, int groupSize)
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
            const std::size_t g = rowGroups + std::size_t(chunkGroups[2 * c]), g2 = rowGroups + std::size_t(chunkGroups[2 * c + 1]);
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
    const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i *>(static_cast<const std::uint16_t *>(table.data) + at));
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
    return _mm256_add_epi32(_mm256_permute2x128_si256(h0123, h4567, 0x20), _mm256_permute2x128_si256(h0123, h4567, 0x31));
}

// Half chunk h of a row: its 32 packed bytes times x's 64 bytes, as eight 32-bit sums.
__attribute__((target("avx2,fma"))) inline __m256i halfProducts(const std::uint8_t *packed, const std::int8_t *xq, int h,
                                                               __m256i nibble, __m256i ones)
{
    const std::uint8_t *bytes = packed + 32 * h;
    _mm_prefetch(reinterpret_cast<const char *>(bytes) + prefetchAhead, _MM_HINT_T0);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes));
    const __m256i low = _mm256_and_si256(v, nibble), high = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
    const std::int8_t *xh = xq + (h / 2) * 128 + (h % 2) * 32;
    const __m256i pairs = _mm256_add_epi16(_mm256_maddubs_epi16(low, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(xh))),
                                           _mm256_maddubs_epi16(high, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(xh + 64))));
    return _mm256_madd_epi16(pairs, ones);
}

// gemvAvx512Int8 in 32-byte registers, on the same bytes of x: each half chunk's 32 packed
// bytes meet its 64 values in two byte products, summed to 32 bits; eight halves' sums then
// turn to floats together, so that a conversion and a scaling serve 512 weights.
__attribute__((target("avx2,fma"))) void gemvAvx2Int8(const std::int8_t *xq, const float *steps, const float *xGroupSums,
                                                     const int *halfGroups, const std::uint32_t *w, ScaleTable scales,
                                                     ScaleTable biases, float *y, int first, int last, int k, int groupSize)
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
        : q(std::size_t(m) * k), steps(std::size_t(m) * k / 64), sums(steps.size())
    {
        KernelThreads::instance().run([&](int part, int parts) {
            for (int row = int(std::int64_t(m) * part / parts); row < int(std::int64_t(m) * (part + 1) / parts); ++row) {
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
__attribute__((target("avx2"))) void packBytePanel(const GemmShape &g, int n0, int k0, int kc, std::uint8_t *bytes,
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
        const __m256 scale = _mm256_loadu_ps(c.scales + h * byteColumns), bias = _mm256_loadu_ps(c.biases + h * byteColumns);
        for (int i = 0; i < mr; ++i) {
            acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(s[i]), _mm256_mul_ps(scale, _mm256_set1_ps(steps[i][h])), acc[i]);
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

// Needs k and the group size in multiples of 64. A tile holds up to a whole prefill chunk of
// rows, so that each column's weights unpack once: their x rows still fit the second-level cache.
constexpr int byteTileRows = 512;
constexpr int byteKBlock = 1024;

void multiplyBytes(const GemmShape &g)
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
                        byteKernelAvx2({rows.q.data() + std::size_t(row) * g.k + k0, std::size_t(g.k), rows.steps.data() + at,
                                        rows.sums.data() + at, std::size_t(halvesInRow), std::min(mr, mEnd - row),
                                        panel.data() + std::size_t(b) * kc / 4 * 32,
                                        scales.data() + std::size_t(b) * halves * byteColumns,
                                        biases.data() + std::size_t(b) * halves * byteColumns, halves,
                                        g.y + std::size_t(row) * g.n + col, std::size_t(g.n),
                                        std::min(byteColumns, nEnd - col), k0 > 0});
                    }
                }
            }
        }
    });
}

// The decoding path's buffers, kept between calls: a token runs hundreds of products, and the
// other threads wait while the caller fills them.
template<typename T>
T *atLeast(std::vector<T> &buffer, std::size_t size)
{
    if (buffer.size() < size)
        buffer.resize(size);
    return buffer.data();
}

// y = x w^T (+ bias per column, when given).
void multiply(const float *x, const std::uint32_t *w, ScaleTable scales, ScaleTable biases, const float *bias, float *y,
              int m, int n, int k, int groupSize)
{
    const bool avx2 = chosenPath != KernelPath::plain && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    const bool avx512 = chosenPath == KernelPath::best && __builtin_cpu_supports("avx512f") && groupSize % 32 == 0;
    // Decoding: few rows, so the packed weights are read once per row straight into registers.
    if ((avx2 || avx512) && m <= 4) {
        thread_local std::vector<float> groupSumBuffer, splitBuffer, stepBuffer;
        thread_local std::vector<std::int8_t> xqBuffer;
        thread_local std::vector<int> halfGroupBuffer;
        const int groups = k / groupSize;
        float *groupSums = atLeast(groupSumBuffer, std::size_t(m) * groups);
        for (int row = 0; row < m; ++row) {
            for (int g = 0; g < groups; ++g) {
                float sum = 0;
                for (int i = 0; i < groupSize; ++i)
                    sum += x[std::size_t(row) * k + g * groupSize + i];
                groupSums[std::size_t(row) * groups + g] = sum;
            }
        }
        const bool bytesFit = k % 128 == 0 && (groupSize == 64 || groupSize % 128 == 0);
        const bool int8 = avx512 && __builtin_cpu_supports("avx512bw") && bytesFit;
        const bool int8Avx2 = !int8 && avx2 && bytesFit;
        float *split = nullptr, *steps = nullptr;
        std::int8_t *xq = nullptr;
        int *halfGroups = nullptr;
        if (int8 || int8Avx2) {
            halfGroups = atLeast(halfGroupBuffer, std::size_t(k / 64));
            for (int half = 0; half < k / 64; ++half)
                halfGroups[half] = half * 64 / groupSize;
            xq = atLeast(xqBuffer, std::size_t(m) * k);
            steps = atLeast(stepBuffer, std::size_t(m) * k / 64);
            for (int row = 0; row < m; ++row)
                (avx2 ? quantizeByHalfChunkAvx2 : quantizeByHalfChunk)(x + std::size_t(row) * k, k, xq + std::size_t(row) * k,
                                                                     steps + std::size_t(row) * k / 64);
        } else if (avx512) {
            split = atLeast(splitBuffer, std::size_t(m) * k);
            for (int row = 0; row < m; ++row)
                splitEvenOdd(x + std::size_t(row) * k, k, split + std::size_t(row) * k);
        }
        // Pieces of at least 64 KiB of weights and whole cache lines of y. Each thread adds the
        // bias to its own rows while they are in its cache.
        const int grain = std::max(16, (65536 / (k / 2) + 15) / 16 * 16);
        KernelThreads::instance().runRange(n, grain, [&](int first, int last) {
            for (int row = 0; row < m && int8; ++row)
                gemvAvx512Int8(xq + std::size_t(row) * k, steps + std::size_t(row) * k / 64,
                               groupSums + std::size_t(row) * groups, halfGroups, w, scales, biases,
                               y + std::size_t(row) * n, first, last, k, groupSize);
            for (int row = 0; row < m && int8Avx2; ++row)
                gemvAvx2Int8(xq + std::size_t(row) * k, steps + std::size_t(row) * k / 64,
                             groupSums + std::size_t(row) * groups, halfGroups, w, scales, biases,
                             y + std::size_t(row) * n, first, last, k, groupSize);
            for (int row = 0; row < m && avx512 && !int8 && !int8Avx2; ++row)
                gemvAvx512(split + std::size_t(row) * k, groupSums + std::size_t(row) * groups, w, scales, biases,
                           y + std::size_t(row) * n, first, last, k, groupSize);
            for (int row = 0; row < m && !avx512 && !int8Avx2; ++row)
                gemvAvx2(x + std::size_t(row) * k, groupSums + std::size_t(row) * groups, w, scales, biases,
                         y + std::size_t(row) * n, first, last, k, groupSize);
            for (int row = 0; row < m && bias; ++row)
                for (int c = first; c < last; ++c)
                    y[std::size_t(row) * n + c] += bias[c];
        });
        return;
    }
    if (avx2 && k % 64 == 0 && groupSize % 64 == 0)
        multiplyBytes(GemmShape{x, w, scales, biases, y, m, n, k, groupSize});
    else
        multiplyBlocked(GemmShape{x, w, scales, biases, y, m, n, k, groupSize});
    for (int row = 0; row < m && bias; ++row)
        for (int c = 0; c < n; ++c)
            y[std::size_t(row) * n + c] += bias[c];
}

// a's float32 values in row-major order: its own buffer when laid out so, else a copy.
const float *rowMajor(const mx::array &a, std::vector<float> &copy)
{
    if (a.flags().row_contiguous)
        return a.data<float>();
    copy.resize(a.size());
    const float *base = a.data<float>();
    std::vector<int> index(a.ndim(), 0);
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::int64_t at = 0;
        for (int d = 0; d < int(a.ndim()); ++d)
            at += std::int64_t(index[d]) * a.strides()[d];
        copy[i] = base[at];
        for (int d = int(a.ndim()) - 1; d >= 0; --d) {
            if (++index[d] < a.shape(d))
                break;
            index[d] = 0;
        }
    }
    return copy.data();
}

// A prefill chunk's products are tens of MiB, mapped afresh for each layer and given back after
// it; their first touch, in 4 KiB pages from all kernel threads at once, queued the threads on the
// kernel's page locks. In 2 MiB pages they fault 512 times less often.
void askForLargePages(char *data, std::size_t bytes)
{
    constexpr std::uintptr_t page = 4096;
    if (bytes < (std::size_t(4) << 20))
        return;
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const std::uintptr_t last = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
    madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
}

// The common part of our primitives: CPU only, one task on the stream that gets the inputs as
// they are and an output buffer of its own.
class KernelPrimitive : public mx::UnaryPrimitive
{
public:
    using mx::UnaryPrimitive::UnaryPrimitive;

    void eval_gpu(const std::vector<mx::array> &, mx::array &) override
    {
        throw std::runtime_error(std::string(name()) + " runs on the CPU only");
    }

protected:
    template<typename Task>
    void dispatch(const std::vector<mx::array> &inputs, mx::array &out, Task task)
    {
        out.set_data(mx::allocator::malloc(out.nbytes()));
        askForLargePages(out.data<char>(), out.nbytes());
        auto &encoder = mx::cpu::get_command_encoder(stream());
        for (const mx::array &input : inputs)
            encoder.set_input_array(input);
        encoder.set_output_array(out);
        encoder.dispatch([inputs, y = out.data<float>(), task = std::move(task)] { task(inputs, y); });
    }
};

class QuantizedMatmul4 : public KernelPrimitive
{
public:
    QuantizedMatmul4(mx::Stream stream, int groupSize) : KernelPrimitive(stream), m_groupSize(groupSize) {}

    void eval_cpu(const std::vector<mx::array> &inputs, mx::array &out) override
    {
        dispatch(inputs, out, [groupSize = m_groupSize](const std::vector<mx::array> &in, float *y) {
            const mx::array &x = in[0], &w = in[1], &scales = in[2], &biases = in[3];
            const int k = x.shape(-1), n = w.shape(0), m = int(x.size() / k);
            const bool bfloat16 = scales.dtype() == mx::bfloat16;
            std::vector<float> copy;
            multiply(rowMajor(x, copy), w.data<std::uint32_t>(), {scales.data<void>(), bfloat16},
                     {biases.data<void>(), bfloat16}, in.size() > 4 ? in[4].data<float>() : nullptr, y, m, n, k, groupSize);
        });
    }

    const char *name() const override { return "QuantizedMatmul4"; }

    bool is_equivalent(const mx::Primitive &other) const override
    {
        const auto *o = dynamic_cast<const QuantizedMatmul4 *>(&other);
        return o && o->m_groupSize == m_groupSize;
    }

private:
    int m_groupSize;
};

class RmsNorm : public KernelPrimitive
{
public:
    RmsNorm(mx::Stream stream, float eps) : KernelPrimitive(stream), m_eps(eps) {}

    void eval_cpu(const std::vector<mx::array> &inputs, mx::array &out) override
    {
        dispatch(inputs, out, [eps = m_eps](const std::vector<mx::array> &in, float *y) {
            std::vector<float> copy;
            const float *x = rowMajor(in[0], copy), *weight = in[1].data<float>();
            const std::size_t width = in[0].shape(-1), rows = in[0].size() / width;
            for (std::size_t r = 0; r < rows; ++r) {
                const float *row = x + r * width;
                float squares = 0;
                for (std::size_t i = 0; i < width; ++i)
                    squares += row[i] * row[i];
                const float factor = 1.0f / std::sqrt(squares / float(width) + eps);
                for (std::size_t i = 0; i < width; ++i)
                    y[r * width + i] = row[i] * factor * weight[i];
            }
        });
    }

    const char *name() const override { return "RmsNorm"; }

    bool is_equivalent(const mx::Primitive &other) const override
    {
        const auto *o = dynamic_cast<const RmsNorm *>(&other);
        return o && o->m_eps == m_eps;
    }

private:
    float m_eps;
};

// Turns the queries and keys, writes the keys and values into the cache at their positions,
// then attends. The cache is changed in place: each step's graph is evaluated once, in order,
// before the next is made.
class CachedAttention : public KernelPrimitive
{
public:
    CachedAttention(mx::Stream stream, std::shared_ptr<AttentionCache> cache, int offset, int heads, float ropeTheta,
                    float scale)
        : KernelPrimitive(stream), m_cache(std::move(cache)), m_offset(offset), m_heads(heads), m_ropeTheta(ropeTheta),
          m_scale(scale)
    {
    }

    void eval_cpu(const std::vector<mx::array> &inputs, mx::array &out) override
    {
        dispatch(inputs, out, [cache = m_cache, offset = m_offset, heads = m_heads, theta = m_ropeTheta,
                               scale = m_scale](const std::vector<mx::array> &in, float *y) {
            std::vector<float> copy;
            const float *qkv = rowMajor(in[0], copy);
            const int queries = in[0].shape(1), dim = cache->dim, half = dim / 2, kvWidth = cache->kvHeads * dim;
            const std::size_t stride = std::size_t(heads) * dim + 2 * kvWidth;
            // Rotate-half RoPE: pairs (i, i + dim/2) turn by position * theta^(-2i/dim).
            std::vector<float> cosines(std::size_t(queries) * half), sines(cosines.size());
            for (int j = 0; j < queries; ++j) {
                for (int i = 0; i < half; ++i) {
                    const double angle = double(offset + j) * std::pow(double(theta), -2.0 * i / dim);
                    cosines[std::size_t(j) * half + i] = float(std::cos(angle));
                    sines[std::size_t(j) * half + i] = float(std::sin(angle));
                }
            }
            auto turn = [&](const float *from, float *to, int j) {
                const float *c = cosines.data() + std::size_t(j) * half, *s = sines.data() + std::size_t(j) * half;
                for (int i = 0; i < half; ++i) {
                    to[i] = from[i] * c[i] - from[i + half] * s[i];
                    to[i + half] = from[i + half] * c[i] + from[i] * s[i];
                }
            };
            std::vector<float> q(std::size_t(heads) * queries * dim), k(std::size_t(queries) * kvWidth);
            for (int j = 0; j < queries; ++j) {
                const float *row = qkv + j * stride;
                for (int h = 0; h < heads; ++h)
                    turn(row + std::size_t(h) * dim, q.data() + (std::size_t(h) * queries + j) * dim, j);
                for (int g = 0; g < cache->kvHeads; ++g)
                    turn(row + std::size_t(heads) * dim + std::size_t(g) * dim, k.data() + std::size_t(j) * kvWidth + g * dim, j);
            }
            cache->write(k.data(), kvWidth, qkv + std::size_t(heads) * dim + kvWidth, stride, offset, queries);
            const AttentionShape shape{q.data(), cache.get(), y, heads, queries, offset + queries, scale};
            if (queries <= 4)
                attendFewQueries(shape);
            else
                attend(shape);
        });
    }

    const char *name() const override { return "CachedAttention"; }

    bool is_equivalent(const mx::Primitive &other) const override
    {
        const auto *o = dynamic_cast<const CachedAttention *>(&other);
        return o && o->m_cache == m_cache && o->m_offset == m_offset && o->m_heads == m_heads
            && o->m_ropeTheta == m_ropeTheta && o->m_scale == m_scale;
    }

private:
    std::shared_ptr<AttentionCache> m_cache;
    int m_offset, m_heads;
    float m_ropeTheta, m_scale;
};

void siluPlain(const float *gate, const float *up, float *y, std::int64_t count)
{
    for (std::int64_t i = 0; i < count; ++i)
        y[i] = gate[i] / (1.0f + std::exp(std::min(-gate[i], 80.0f))) * up[i];
}

// The same loop, where vector math gives eight exponentials at a time instead of four.
__attribute__((target("avx2,fma"))) void siluAvx2(const float *gate, const float *up, float *y, std::int64_t count)
{
    for (std::int64_t i = 0; i < count; ++i)
        y[i] = gate[i] / (1.0f + std::exp(std::min(-gate[i], 80.0f))) * up[i];
}

// silu(gate) * up, element by element over the kernel threads; mlx's own element-wise CPU
// operations run on one thread.
class SiluMultiply : public KernelPrimitive
{
public:
    using KernelPrimitive::KernelPrimitive;

    void eval_cpu(const std::vector<mx::array> &inputs, mx::array &out) override
    {
        dispatch(inputs, out, [](const std::vector<mx::array> &in, float *y) {
            std::vector<float> copy;
            const float *gu = rowMajor(in[0], copy);
            const std::int64_t width = in[0].shape(-1) / 2, rows = std::int64_t(in[0].size()) / (2 * width);
            const bool avx2 = chosenPath != KernelPath::plain && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
            auto body = [=](int part, int parts) {
                const std::int64_t first = rows * width * part / parts, last = rows * width * (part + 1) / parts;
                // Row by row, so that the inner loop has no division and vectorises.
                for (std::int64_t row = first / width; row * width < last; ++row) {
                    const std::int64_t from = std::max(first, row * width), to = std::min(last, (row + 1) * width);
                    const float *gate = gu + row * 2 * width - row * width, *up = gate + width;
                    (avx2 ? siluAvx2 : siluPlain)(gate + from, up + from, y + from, to - from);
                }
            };
            // Even a token's worth: the threads still spin from the product before.
            KernelThreads::instance().run(body);
        });
    }

    const char *name() const override { return "SiluMultiply"; }

    bool is_equivalent(const mx::Primitive &other) const override { return dynamic_cast<const SiluMultiply *>(&other); }
};

// Arrays our primitives read straight from their buffers: weights, loaded and laid out once.
mx::array stored(const mx::array &a, mx::Dtype dtype)
{
    if (a.dtype() == dtype && a.is_available() && a.flags().row_contiguous)
        return a;
    return mx::contiguous(mx::astype(a, dtype));
}

mx::Stream cpuStream()
{
    return mx::default_stream(mx::Device::cpu);
}

} // namespace

mx::array quantizedMatmul4(const mx::array &x, const mx::array &w, const mx::array &scales, const mx::array &biases, int groupSize,
                           const std::optional<mx::array> &bias)
{
    if (scales.dtype() != biases.dtype())
        throw std::invalid_argument("quantizedMatmul4: scales and biases differ in type");
    const mx::Dtype tableType = scales.dtype() == mx::bfloat16 ? mx::bfloat16 : mx::float32;
    mx::Shape outShape = x.shape();
    outShape.back() = w.shape(0);
    std::vector<mx::array> inputs{mx::astype(x, mx::float32), stored(w, mx::uint32), stored(scales, tableType),
                                  stored(biases, tableType)};
    if (bias)
        inputs.push_back(stored(*bias, mx::float32));
    return mx::array(outShape, mx::float32, std::make_shared<QuantizedMatmul4>(cpuStream(), groupSize), std::move(inputs));
}

mx::array rmsNorm(const mx::array &x, const mx::array &weight, float eps)
{
    if (weight.ndim() != 1 || weight.shape(0) != x.shape(-1))
        throw std::invalid_argument("rmsNorm: the weight does not fit the last axis");
    return mx::array(x.shape(), mx::float32, std::make_shared<RmsNorm>(cpuStream(), eps),
                     {mx::astype(x, mx::float32), stored(weight, mx::float32)});
}

std::shared_ptr<AttentionCache> makeAttentionCache(int kvHeads, int dim, int positions)
{
    auto cache = std::make_shared<AttentionCache>(kvHeads, dim);
    cache->reserve(positions);
    return cache;
}

mx::array cachedAttention(const std::shared_ptr<AttentionCache> &cache, int offset, const mx::array &qkv, int heads,
                          float ropeTheta, float scale)
{
    const int dim = cache->dim;
    if (qkv.ndim() != 3 || qkv.shape(0) != 1 || qkv.shape(2) != (heads + 2 * cache->kvHeads) * dim || dim % 2 != 0
        || heads % cache->kvHeads != 0 || offset < 0)
        throw std::invalid_argument("cachedAttention: shapes do not fit");
    return mx::array({1, qkv.shape(1), heads * dim}, mx::float32,
                     std::make_shared<CachedAttention>(cpuStream(), cache, offset, heads, ropeTheta, scale),
                     {mx::astype(qkv, mx::float32)});
}

mx::array siluMultiply(const mx::array &gateUp)
{
    if (gateUp.shape(-1) % 2 != 0)
        throw std::invalid_argument("siluMultiply: the last axis holds two halves");
    mx::Shape shape = gateUp.shape();
    shape.back() /= 2;
    return mx::array(shape, mx::float32, std::make_shared<SiluMultiply>(cpuStream()), {mx::astype(gateUp, mx::float32)});
}

void setKernelPath(KernelPath path)
{
    chosenPath = path;
}

void setKernelThreads(int count)
{
    KernelThreads::instance().setCount(count);
}
