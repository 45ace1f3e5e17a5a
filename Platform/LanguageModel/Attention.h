#pragma once

// Causal attention over a cache of keys and values, through the register kernels.

#include "KernelTable.h"

#include <algorithm>
#include <vector>

// Keys transposed in strips of stripWidth positions, [kvHeads][capacity / stripWidth][dim]
// [stripWidth], and values [kvHeads][capacity][dimPadded]: the layouts the register kernel
// reads, grown in place so that a new token copies nothing old. A strip's keys lie together:
// transposed whole, their dim rows stood a capacity apart, and reading down them missed the
// caches at every row and slowed decoding after a long prompt.
// Zero beyond what is held, since the kernels read whole strips.
struct AttentionCache
{
    static constexpr int stripWidth = CpuKernel::stripWidth;
    int kvHeads, dim, dimPadded;
    int capacity = 0;
    std::vector<float> keysT, values;

    // Where the strip that holds position j of head group g starts, at j's column.
    const float *keyStrip(int g, int j) const
    {
        return keysT.data() + std::size_t(g) * dim * capacity + std::size_t(j / stripWidth) * dim * stripWidth
               + j % stripWidth;
    }

    AttentionCache(int kvHeads, int dim)
        : kvHeads(kvHeads)
        , dim(dim)
        , dimPadded((dim + stripWidth - 1) / stripWidth * stripWidth)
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

namespace CpuKernel {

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

// A prompt's chunk: many queries.
void attend(const AttentionShape &a, const GemmKernels &kernels);
// Decoding: a few queries over a long cache.
void attendFewQueries(const AttentionShape &a, const GemmKernels &kernels);

} // namespace CpuKernel
