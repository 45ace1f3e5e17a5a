/*
 * Multiplies float rows by the transpose of a 4-bit quantized weight matrix on the CPU and offers
 * that product to MLX as a lazy array operation. Building the array only reshapes and records
 * inputs; when MLX evaluates it, the primitive allocates the output and queues a task holding raw
 * pointers. That task picks a path by row count: up to four input rows read the packed weights
 * directly with AVX2, otherwise blocks of weight rows are first unpacked to floats. Both paths
 * split the weight rows, which are the output columns, over one shared thread pool, so threads
 * write disjoint parts of the output and need no locking there.
 */
#include "QuantizedMatmulKernel.h"

#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mx = mlx::core;

namespace {

// A fixed set of threads that run one parallel loop at a time for the kernel.
class KernelThreads
{
public:
    // The pool is built on first use without starting threads; they start with the first run or
    // setCount, and the destructor joins them at exit.
    static KernelThreads &instance()
    {
        static KernelThreads threads;
        return threads;
    }

    // Zero or a negative count means all cores, and larger counts are capped: on 8 cores, 12 gives
    // 8 and 0 gives 8. The count includes the calling thread, so 1 starts no workers.
    void setCount(int count)
    {
        // Waits for a running loop to finish, so the workers are never replaced while they hold a
        // part of it.
        std::lock_guard lock(m_runMutex);
        stop();
        const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
        m_count = count > 0 ? std::min(count, cores) : cores;
        for (int i = 1; i < m_count; ++i)
            m_workers.emplace_back([this, i, seen = m_generation] { work(i, seen); });
    }

    // Runs body(part, parts) for part 0..parts-1 on the pool and the calling thread.
    void run(const std::function<void(int, int)> &body)
    {
        // Held for the whole loop, so callers on different threads take turns. The mutex is not
        // recursive: a body must not call run or setCount itself.
        std::lock_guard runLock(m_runMutex);
        if (m_count == 0)
            setCountLocked();
        if (m_count == 1) {
            body(0, 1);
            return;
        }
        {
            // Body, pending count and generation change under one lock, so a worker that sees the
            // new generation also sees the body that belongs to it.
            std::lock_guard lock(m_mutex);
            m_body = &body;
            // The calling thread does part 0 itself and is not counted here.
            m_pending = m_count - 1;
            ++m_generation;
        }
        m_wake.notify_all();
        body(0, m_count);
        // The workers hold only a pointer to body, which may live in the caller's frame, so run
        // must not return before the last of them is done.
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [this] { return m_pending == 0; });
        m_body = nullptr;
    }

    ~KernelThreads() { stop(); }

private:
    // For run, which already holds m_runMutex; calling setCount from there would lock it twice.
    void setCountLocked()
    {
        m_count = int(std::max(1u, std::thread::hardware_concurrency()));
        for (int i = 1; i < m_count; ++i)
            m_workers.emplace_back([this, i, seen = m_generation] { work(i, seen); });
    }

    void stop()
    {
        {
            // Setting the flag under the lock keeps a worker from missing the wake-up between
            // testing its condition and going to sleep. The lock is released before the joins,
            // because a waking worker needs it to leave.
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_all();
        for (auto &t : m_workers)
            t.join();
        m_workers.clear();
        // Reset only after all joins, so that setCount can start new workers that do not quit at
        // once.
        m_quit = false;
    }

    // seen: the generation when the thread was made, so a loop started before it runs still counts.
    void work(int part, std::uint64_t seen)
    {
        for (;;) {
            const std::function<void(int, int)> *body;
            int parts;
            {
                std::unique_lock lock(m_mutex);
                // Comparing generations rather than testing m_body makes each worker run its part
                // once per loop and ignores spurious wake-ups.
                m_wake.wait(lock, [&] { return m_quit || m_generation != seen; });
                if (m_quit)
                    return;
                seen = m_generation;
                body = m_body;
                parts = m_count;
            }
            (*body)(part, parts);
            // Taken again only after the body has run, so parts execute in parallel. The last
            // worker to finish wakes the caller, the only thread that can be waiting on m_done.
            std::lock_guard lock(m_mutex);
            if (--m_pending == 0)
                m_done.notify_one();
        }
    }

    // m_runMutex serializes whole loops and resizes; m_mutex covers the short handoffs between
    // caller and workers. Where both are needed, m_runMutex is taken first.
    std::mutex m_runMutex, m_mutex;
    std::condition_variable m_wake, m_done;
    std::vector<std::thread> m_workers;
    const std::function<void(int, int)> *m_body = nullptr;
    std::uint64_t m_generation = 0;
    int m_pending = 0;
    // Parts per loop, calling thread included; 0 means that the pool has not been started yet.
    int m_count = 0;
    bool m_quit = false;
};

// Weight rows unpacked at a time. Must stay a multiple of 4, since dot4 takes them four by four.
constexpr int rowBlock = 16;

// Unpacks rows of w to floats (scale * q + bias per group).
__attribute__((target_clones("arch=x86-64-v3", "default"))) void dequantizeRows(const std::uint32_t *w, const float *scales,
                                                                               const float *biases, int rows, int k,
                                                                               int groupSize, float *out)
{
    // k has to be a whole number of groups, and a group a whole number of 8-weight words; a
    // remainder would be left out.
    const int groups = k / groupSize;
    for (int r = 0; r < rows; ++r) {
        const std::uint32_t *packed = w + std::size_t(r) * (k / 8);
        float *dst = out + std::size_t(r) * k;
        for (int g = 0; g < groups; ++g) {
            const float s = scales[std::size_t(r) * groups + g], b = biases[std::size_t(r) * groups + g];
            for (int i = 0; i < groupSize / 8; ++i) {
                // The lowest four bits come first: a word ending in 0x21 holds q = 1, then q = 2.
                // With scale 0.5 and bias -1 these become -0.5 and 0.
                const std::uint32_t word = packed[g * (groupSize / 8) + i];
                for (int j = 0; j < 8; ++j)
                    dst[g * groupSize + i * 8 + j] = float((word >> (4 * j)) & 0xF) * s + b;
            }
        }
    }
}

// Takes four rows of w lying k floats apart, so one pass over x serves four outputs.
__attribute__((target_clones("arch=x86-64-v3", "default"))) void dot4(const float *x, const float *w, int k, float *out)
{
    const float *w0 = w, *w1 = w + k, *w2 = w + 2 * k, *w3 = w + 3 * k;
    float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    for (int i = 0; i < k; ++i) {
        a0 += x[i] * w0[i];
        a1 += x[i] * w1[i];
        a2 += x[i] * w2[i];
        a3 += x[i] * w3[i];
    }
    out[0] = a0;
    out[1] = a1;
    out[2] = a2;
    out[3] = a3;
}

void multiplyBlocked(const float *x, const std::uint32_t *w, const float *scales, const float *biases, float *y, int m, int n, int k,
              int groupSize)
{
    // Rounded up, so the last block may be partial: n = 40 gives 3 blocks, the last with n0 = 32
    // and count = 8.
    const int blocks = (n + rowBlock - 1) / rowBlock;
    KernelThreads::instance().run([&](int part, int parts) {
        std::vector<float> rows(std::size_t(rowBlock) * k);
        // Neighbouring parts share their boundary, so the ranges cover each block once: 3 blocks
        // over 2 parts give [0, 1) and [1, 3). With more parts than blocks some ranges are empty.
        // The 64-bit product avoids overflow.
        const int first = int(std::int64_t(blocks) * part / parts), last = int(std::int64_t(blocks) * (part + 1) / parts);
        for (int block = first; block < last; ++block) {
            const int n0 = block * rowBlock, count = std::min(rowBlock, n - n0);
            const int groups = k / groupSize;
            dequantizeRows(w + std::size_t(n0) * (k / 8), scales + std::size_t(n0) * groups, biases + std::size_t(n0) * groups,
                           count, k, groupSize, rows.data());
            // dot4 still runs over the full block, so the missing rows are zeroed over what the
            // previous block left; their sums are not copied to y.
            for (int r = count; r < rowBlock; ++r)
                std::fill_n(rows.data() + std::size_t(r) * k, k, 0.0f);
            float sums[rowBlock];
            for (int row = 0; row < m; ++row) {
                for (int j = 0; j < rowBlock; j += 4)
                    dot4(x + std::size_t(row) * k, rows.data() + std::size_t(j) * k, k, sums + j);
                std::copy_n(sums, count, y + std::size_t(row) * n + n0);
            }
        }
    });
}


// One input row against rows [first, last) of w without unpacking to memory: each packed
// word becomes eight floats in a register. Per group: y += scale * (q . x) + bias * sum(x).
__attribute__((target("avx2,fma"))) void gemvAvx2(const float *x, const float *xGroupSums, const std::uint32_t *w,
                                                  const float *scales, const float *biases, float *y, int first, int last,
                                                  int k, int groupSize)
{
    const int groups = k / groupSize, wordsPerGroup = groupSize / 8;
    // Each lane shifts its own copy of the word by a different amount, so after masking lane j
    // holds weight j.
    const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    const __m256i mask = _mm256_set1_epi32(0xF);
    for (int r = first; r < last; ++r) {
        const std::uint32_t *packed = w + std::size_t(r) * (k / 8);
        const float *s = scales + std::size_t(r) * groups, *b = biases + std::size_t(r) * groups;
        __m256 total = _mm256_setzero_ps();
        float biasPart = 0;
        for (int g = 0; g < groups; ++g) {
            // Two accumulators let the multiply-adds of neighbouring words overlap instead of
            // waiting for each other.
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
            // Handles the odd word left when a group has an odd number of them, as with groupSize
            // 8.
            for (; i < wordsPerGroup; ++i) {
                const __m256i q0 = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(int(words[i])), shifts), mask);
                acc0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(q0), _mm256_loadu_ps(xg + i * 8), acc0);
            }
            // The scale is applied to all eight lanes, which postpones the costly sum across lanes
            // to once per row.
            total = _mm256_fmadd_ps(_mm256_set1_ps(s[g]), _mm256_add_ps(acc0, acc1), total);
            biasPart += b[g] * xGroupSums[g];
        }
        // Folds eight lanes to four, then two, then one.
        __m128 sum = _mm_add_ps(_mm256_castps256_ps128(total), _mm256_extractf128_ps(total, 1));
        sum = _mm_hadd_ps(sum, sum);
        sum = _mm_hadd_ps(sum, sum);
        y[r] = _mm_cvtss_f32(sum) + biasPart;
    }
}

void multiply(const float *x, const std::uint32_t *w, const float *scales, const float *biases, float *y, int m, int n, int k,
              int groupSize)
{
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    // Decoding: few rows, so the packed weights are read once per row straight into registers.
    if (avx2 && m <= 4) {
        const int groups = k / groupSize;
        // The sum of x over each group does not depend on the weight row, so it is computed once
        // here and then only read by all threads.
        std::vector<float> groupSums(std::size_t(m) * groups);
        for (int row = 0; row < m; ++row) {
            for (int g = 0; g < groups; ++g) {
                float sum = 0;
                for (int i = 0; i < groupSize; ++i)
                    sum += x[std::size_t(row) * k + g * groupSize + i];
                groupSums[std::size_t(row) * groups + g] = sum;
            }
        }
        KernelThreads::instance().run([&](int part, int parts) {
            // Splits the weight rows: n = 10 over 4 parts gives [0, 2), [2, 5), [5, 7) and [7,
            // 10).
            const int first = int(std::int64_t(n) * part / parts), last = int(std::int64_t(n) * (part + 1) / parts);
            for (int row = 0; row < m; ++row)
                gemvAvx2(x + std::size_t(row) * k, groupSums.data() + std::size_t(row) * groups, w, scales, biases,
                         y + std::size_t(row) * n, first, last, k, groupSize);
        });
        return;
    }
    multiplyBlocked(x, w, scales, biases, y, m, n, k, groupSize);
}

class QuantizedMatmul4 : public mx::UnaryPrimitive
{
public:
    QuantizedMatmul4(mx::Stream stream, int groupSize) : mx::UnaryPrimitive(stream), m_groupSize(groupSize) {}

    void eval_cpu(const std::vector<mx::array> &inputs, mx::array &out) override
    {
        const mx::array &x = inputs[0], &w = inputs[1], &scales = inputs[2], &biases = inputs[3];
        // Must come before out.data is read for the task below, which keeps the bare pointer.
        out.set_data(mx::allocator::malloc(out.nbytes()));
        // x arrives flattened to [m, k], so its size over k is the number of input rows.
        const int k = x.shape(-1), n = w.shape(0), m = int(x.size() / k), groupSize = m_groupSize;
        auto &encoder = mx::cpu::get_command_encoder(stream());
        encoder.set_input_array(x);
        encoder.set_input_array(w);
        encoder.set_input_array(scales);
        encoder.set_input_array(biases);
        encoder.set_output_array(out);
        // The task may run after eval_cpu has returned, so it captures pointers and sizes by
        // value, not references to the arrays.
        encoder.dispatch([xp = x.data<float>(), wp = w.data<std::uint32_t>(), sp = scales.data<float>(),
                          bp = biases.data<float>(), yp = out.data<float>(), m, n, k, groupSize] {
            multiply(xp, wp, sp, bp, yp, m, n, k, groupSize);
        });
    }

    void eval_gpu(const std::vector<mx::array> &, mx::array &) override
    {
        throw std::runtime_error("QuantizedMatmul4 runs on the CPU only");
    }

    const char *name() const override { return "QuantizedMatmul4"; }

    bool is_equivalent(const mx::Primitive &other) const override
    {
        // The group size is the only setting the primitive holds; a primitive of another type
        // makes the cast null and compares unequal.
        const auto *o = dynamic_cast<const QuantizedMatmul4 *>(&other);
        return o && o->m_groupSize == m_groupSize;
    }

private:
    int m_groupSize;
};

} // namespace

// Leading dimensions of x are folded into rows and restored at the end: x of [2, 5, 64] with 100
// weight rows runs as [10, 64], gives [10, 100] and returns [2, 5, 100]. Only x is converted to
// float32; w must already be uint32, and scales and biases float32.
mx::array quantizedMatmul4(const mx::array &x, const mx::array &w, const mx::array &scales, const mx::array &biases, int groupSize)
{
    const int k = x.shape(-1);
    mx::Shape outShape = x.shape();
    outShape.back() = w.shape(0);
    // The kernels step through memory by k with no regard to strides, so each input is made
    // contiguous first. The input order must match the indices in eval_cpu.
    const mx::array flat = mx::contiguous(mx::reshape(mx::astype(x, mx::float32), {-1, k}));
    const mx::Stream stream = mx::default_stream(mx::Device::cpu);
    mx::array y({flat.shape(0), w.shape(0)}, mx::float32, std::make_shared<QuantizedMatmul4>(stream, groupSize),
                {flat, mx::contiguous(w), mx::contiguous(scales), mx::contiguous(biases)});
    return mx::reshape(y, outShape);
}

// Applies to later products; if one is running, the call blocks until its loop ends.
void setQuantizedMatmulThreads(int count)
{
    KernelThreads::instance().setCount(count);
}
