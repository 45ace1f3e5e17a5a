// The mlx primitives: each step of a layer is one task on the CPU stream, which runs the
// kernels of the table in use.
#include "CpuKernels.h"

#include "Attention.h"
#include "KernelTable.h"
#include "KernelThreads.h"

#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace mx = mlx::core;

namespace CpuKernel {

// Multiplies up by gate / (1 + exp(-gate)). Capping the exponent at 80 keeps the exponential
// finite: exp(80) is about 5.5e34, while a float overflows past an exponent of about 88.7. A gate
// of -100 is therefore divided by about 5.5e34 and gives practically zero.
void siluPlain(const float *gate, const float *up, float *y, std::int64_t count)
{
    for (std::int64_t i = 0; i < count; ++i)
        y[i] = gate[i] / (1.0f + std::exp(std::min(-gate[i], 80.0f))) * up[i];
}

// The same loop, where vector math gives eight exponentials at a time instead of four.
__attribute__((target("avx2,fma"))) void siluAvx2(const float *gate, const float *up, float *y, std::int64_t count)
{
    // The target attribute lets AVX2 and FMA instructions into this function alone, so a CPU
    // without them cannot run it. The kernel tables that name it list both features as needed.
    for (std::int64_t i = 0; i < count; ++i)
        y[i] = gate[i] / (1.0f + std::exp(std::min(-gate[i], 80.0f))) * up[i];
}

} // namespace CpuKernel

using namespace CpuKernel;

namespace {

// a's float32 values in row-major order: its own buffer when laid out so, else a copy.
const float *rowMajor(const mx::array &a, std::vector<float> &copy)
{
    // The pointer returned may point into copy, so the caller must keep copy alive and unchanged
    // for as long as it reads the values.
    if (a.flags().row_contiguous)
        return a.data<float>();
    copy.resize(a.size());
    const float *base = a.data<float>();
    std::vector<int> index(a.ndim(), 0);
    // index counts like an odometer with the last axis fastest, and strides are in elements. For
    // shape (2, 3) with strides (1, 2) the values are read from 0, 2, 4, 1, 3, 5.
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
    // From 4 MiB up, a buffer holds at least one whole aligned 2 MiB page wherever it starts; a
    // smaller one might hold none.
    if (bytes < (std::size_t(4) << 20))
        return;
    // madvise wants a page-aligned start, so the range shrinks inwards to whole 4 KiB pages and
    // never reaches into a neighbouring allocation. Data at address 4196 gives a first of 8192.
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const std::uintptr_t last = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
    // The result is ignored because this is only advice: if the kernel declines, the memory works
    // the same in small pages.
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
    // Allocates the output, then queues task(inputs, y) on the primitive's stream and returns
    // without waiting for it. The task must carry by value whatever it needs from the primitive.
    template <typename Task>
    void dispatch(const std::vector<mx::array> &inputs, mx::array &out, Task task)
    {
        out.set_data(mx::allocator::malloc(out.nbytes()));
        // This has to come before the first write, since pages that are already faulted in would
        // gain nothing from it.
        askForLargePages(out.data<char>(), out.nbytes());
        auto &encoder = mx::cpu::get_command_encoder(stream());
        for (const mx::array &input : inputs)
            encoder.set_input_array(input);
        encoder.set_output_array(out);
        // The closure holds its own copies of the input arrays, which keep their buffers alive
        // until the task has run.
        encoder.dispatch([inputs, y = out.data<float>(), task = std::move(task)] { task(inputs, y); });
    }
};

// Treats all axes of x but the last as one list of rows and passes the whole product to a single
// kernel, chosen by its shape.
class QuantizedMatmul4 : public KernelPrimitive
{
public:
    QuantizedMatmul4(mx::Stream stream, int groupSize)
        : KernelPrimitive(stream)
        , m_groupSize(groupSize)
    {
    }

    void eval_cpu(const std::vector<mx::array> &inputs, mx::array &out) override
    {
        dispatch(inputs, out, [groupSize = m_groupSize](const std::vector<mx::array> &in, float *y) {
            // The order is the one in which quantizedMatmul4() fills its inputs; a fifth entry
            // exists only when a bias was given.
            const mx::array &x = in[0], &w = in[1], &scales = in[2], &biases = in[3];
            // k is taken from x because w holds packed 32-bit words, not one entry per column. An
            // x of shape (1, 7, 2048) gives k = 2048 and m = 7.
            const int k = x.shape(-1), n = w.shape(0), m = int(x.size() / k);
            const bool bfloat16 = scales.dtype() == mx::bfloat16;
            std::vector<float> copy;
            const ProductCall call{rowMajor(x, copy),
                                   w.data<std::uint32_t>(),
                                   {scales.data<void>(), bfloat16},
                                   {biases.data<void>(), bfloat16},
                                   in.size() > 4 ? in[4].data<float>() : nullptr,
                                   y,
                                   m,
                                   n,
                                   k,
                                   groupSize};
            // The table is looked up when the task runs, not when the graph is built, so
            // setKernelPath() also affects products that are already in a graph but have not run.
            activeKernels().product(m, k, groupSize).run(call);
        });
    }

    const char *name() const override { return "QuantizedMatmul4"; }

    bool is_equivalent(const mx::Primitive &other) const override
    {
        const auto *o = dynamic_cast<const QuantizedMatmul4 *>(&other);
        // The same buffers read with another group size give another product, so equal inputs
        // alone do not make two nodes interchangeable.
        return o && o->m_groupSize == m_groupSize;
    }

private:
    int m_groupSize;
};

// Divides each row by its root mean square, then scales each column by its weight. The row (3, 4)
// has a mean square of 12.5, so its factor is about 0.283 and the row becomes about (0.85, 1.13)
// before the weights.
class RmsNorm : public KernelPrimitive
{
public:
    RmsNorm(mx::Stream stream, float eps)
        : KernelPrimitive(stream)
        , m_eps(eps)
    {
    }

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
                // A positive eps inside the root keeps a row of zeros from dividing by zero; such
                // a row stays zero.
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
        : KernelPrimitive(stream)
        , m_cache(std::move(cache))
        , m_offset(offset)
        , m_heads(heads)
        , m_ropeTheta(ropeTheta)
        , m_scale(scale)
    {
    }

    void eval_cpu(const std::vector<mx::array> &inputs, mx::array &out) override
    {
        // The members are copied into the closure instead of capturing this, so the task does not
        // depend on the primitive's lifetime, and the shared pointer keeps the cache alive until
        // the task ends.
        dispatch(inputs, out,
                 [cache = m_cache, offset = m_offset, heads = m_heads, theta = m_ropeTheta,
                  scale = m_scale](const std::vector<mx::array> &in, float *y) {
                     std::vector<float> copy;
                     const float *qkv = rowMajor(in[0], copy);
                     const int queries = in[0].shape(1), dim = cache->dim, half = dim / 2,
                               kvWidth = cache->kvHeads * dim;
                     // Floats per token: all query heads, then all keys, then all values. With 8
                     // heads, 2 key-value heads and dim 64, the keys start at 512, the values at
                     // 640 and the stride is 768.
                     const std::size_t stride = std::size_t(heads) * dim + 2 * kvWidth;
                     // Rotate-half RoPE: pairs (i, i + dim/2) turn by position * theta^(-2i/dim).
                     std::vector<float> cosines(std::size_t(queries) * half), sines(cosines.size());
                     for (int j = 0; j < queries; ++j) {
                         for (int i = 0; i < half; ++i) {
                             // offset + j is the token's absolute position, so a chunk continues
                             // the angles where the one before it stopped. With theta 10000 and
                             // dim 4, position 3 turns its two pairs by 3 and 0.03 radians.
                             // Doubles keep the angle accurate at large positions.
                             const double angle = double(offset + j) * std::pow(double(theta), -2.0 * i / dim);
                             cosines[std::size_t(j) * half + i] = float(std::cos(angle));
                             sines[std::size_t(j) * half + i] = float(std::sin(angle));
                         }
                     }
                     // from and to must not overlap: to[i] is written before from[i] is read for
                     // the second half of the pair.
                     auto turn = [&](const float *from, float *to, int j) {
                         const float *c = cosines.data() + std::size_t(j) * half,
                                     *s = sines.data() + std::size_t(j) * half;
                         for (int i = 0; i < half; ++i) {
                             to[i] = from[i] * c[i] - from[i + half] * s[i];
                             to[i + half] = from[i + half] * c[i] + from[i] * s[i];
                         }
                     };
                     // q is laid out head by head, each with its queries in a row, whereas k keeps
                     // one row per token, as the cache write below expects from its stride of
                     // kvWidth.
                     std::vector<float> q(std::size_t(heads) * queries * dim), k(std::size_t(queries) * kvWidth);
                     for (int j = 0; j < queries; ++j) {
                         const float *row = qkv + j * stride;
                         for (int h = 0; h < heads; ++h)
                             turn(row + std::size_t(h) * dim, q.data() + (std::size_t(h) * queries + j) * dim, j);
                         for (int g = 0; g < cache->kvHeads; ++g)
                             turn(row + std::size_t(heads) * dim + std::size_t(g) * dim,
                                  k.data() + std::size_t(j) * kvWidth + g * dim, j);
                     }
                     // Values are not turned, so they go straight from the input with its full
                     // stride. The write must precede attending, because the new tokens also
                     // attend to positions of this chunk.
                     cache->write(k.data(), kvWidth, qkv + std::size_t(heads) * dim + kvWidth, stride, offset, queries);
                     // offset + queries counts the positions filled once this chunk is written:
                     // offset 5 with 3 queries gives 8.
                     const AttentionShape shape{q.data(), cache.get(), y, heads, queries, offset + queries, scale};
                     const GemmKernels &kernels = activeKernels().registers;
                     if (queries <= 4)
                         attendFewQueries(shape, kernels);
                     else
                         attend(shape, kernels);
                 });
    }

    const char *name() const override { return "CachedAttention"; }

    bool is_equivalent(const mx::Primitive &other) const override
    {
        const auto *o = dynamic_cast<const CachedAttention *>(&other);
        // Caches are compared by identity, not content, since a node also writes into the cache it
        // holds.
        return o && o->m_cache == m_cache && o->m_offset == m_offset && o->m_heads == m_heads
               && o->m_ropeTheta == m_ropeTheta && o->m_scale == m_scale;
    }

private:
    std::shared_ptr<AttentionCache> m_cache;
    int m_offset, m_heads;
    float m_ropeTheta, m_scale;
};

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
            const auto silu = activeKernels().silu;
            auto body = [=](int part, int parts) {
                // The split goes by elements, not rows, so a single row is shared out too. Each
                // part ends where the next begins: 3 rows of 10 over 4 parts give 0-7, 7-15, 15-22
                // and 22-30.
                const std::int64_t first = rows * width * part / parts, last = rows * width * (part + 1) / parts;
                // Row by row, so that the inner loop has no division and vectorises.
                for (std::int64_t row = first / width; row * width < last; ++row) {
                    // Clips the part to this row. The part 7-15 with width 10 takes 7-10 from row
                    // 0 and 10-15 from row 1.
                    const std::int64_t from = std::max(first, row * width), to = std::min(last, (row + 1) * width);
                    // The input rows are twice as wide as the output rows, so the pointer is
                    // shifted to let one output index address both. In row 1 with width 10, gate
                    // is gu + 10, and from = 10 lands on gu[20], with its partner at gu[30].
                    const float *gate = gu + row * 2 * width - row * width, *up = gate + width;
                    silu(gate + from, up + from, y + from, to - from);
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
    // Availability is tested before the flags, which mean something only once the array has been
    // evaluated. An array that passes is used as it is, without a new graph node.
    if (a.dtype() == dtype && a.is_available() && a.flags().row_contiguous)
        return a;
    // The tasks index these arrays without going through rowMajor(), so a row-major layout has to
    // be forced here.
    return mx::contiguous(mx::astype(a, dtype));
}

mx::Stream cpuStream()
{
    // Named explicitly so that the primitives land on the CPU even when the default device is a
    // GPU, where eval_gpu() throws.
    return mx::default_stream(mx::Device::cpu);
}

} // namespace

mx::array quantizedMatmul4(const mx::array &x, const mx::array &w, const mx::array &scales, const mx::array &biases,
                           int groupSize, const std::optional<mx::array> &bias)
{
    // The task describes both tables with a single bfloat16 flag, so they must share a type.
    if (scales.dtype() != biases.dtype())
        throw std::invalid_argument("quantizedMatmul4: scales and biases differ in type");
    // Types other than bfloat16, float16 for instance, are widened to float32, leaving the kernels
    // two formats to read.
    const mx::Dtype tableType = scales.dtype() == mx::bfloat16 ? mx::bfloat16 : mx::float32;
    mx::Shape outShape = x.shape();
    outShape.back() = w.shape(0);
    std::vector<mx::array> inputs{mx::astype(x, mx::float32), stored(w, mx::uint32), stored(scales, tableType),
                                  stored(biases, tableType)};
    if (bias)
        inputs.push_back(stored(*bias, mx::float32));
    return mx::array(outShape, mx::float32, std::make_shared<QuantizedMatmul4>(cpuStream(), groupSize),
                     std::move(inputs));
}

mx::array rmsNorm(const mx::array &x, const mx::array &weight, float eps)
{
    // The task reads one weight per column with no bounds check, so a shorter weight would be read
    // past its end.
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
    // The task handles a batch of one. dim must be even because the rotation pairs each value with
    // the one half a head further on, and heads must divide evenly among the key-value heads.
    if (qkv.ndim() != 3 || qkv.shape(0) != 1 || qkv.shape(2) != (heads + 2 * cache->kvHeads) * dim || dim % 2 != 0
        || heads % cache->kvHeads != 0 || offset < 0)
        throw std::invalid_argument("cachedAttention: shapes do not fit");
    // The cache is not a graph input, so mlx sees no dependency between two calls that share it;
    // the caller has to evaluate them in order.
    return mx::array({1, qkv.shape(1), heads * dim}, mx::float32,
                     std::make_shared<CachedAttention>(cpuStream(), cache, offset, heads, ropeTheta, scale),
                     {mx::astype(qkv, mx::float32)});
}

mx::array siluMultiply(const mx::array &gateUp)
{
    // The last axis holds the gate values first, then as many up values; a width of 8 gives an
    // output width of 4.
    if (gateUp.shape(-1) % 2 != 0)
        throw std::invalid_argument("siluMultiply: the last axis holds two halves");
    mx::Shape shape = gateUp.shape();
    shape.back() /= 2;
    return mx::array(shape, mx::float32, std::make_shared<SiluMultiply>(cpuStream()),
                     {mx::astype(gateUp, mx::float32)});
}
