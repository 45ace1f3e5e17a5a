#pragma once

#include <mlx/mlx.h>

#include <memory>

// x [..., K] float32 times the transposed 4-bit affine-quantized w [N, K/8] (mlx's packing,
// scales and biases [N, K/groupSize] float32 or bfloat16), giving [..., N] float32. An mlx primitive
// with our own multi-threaded CPU kernel: mlx's own CPU quantized product runs on one core.
mlx::core::array quantizedMatmul4(const mlx::core::array &x, const mlx::core::array &w, const mlx::core::array &scales,
                                  const mlx::core::array &biases, int groupSize);

// Keys and values of one layer for attention, in the layout our kernels read.
struct AttentionCache;
std::shared_ptr<AttentionCache> makeAttentionCache(int kvHeads, int dim);

// Causal attention of one sequence on our own kernels (mlx's CPU attention is one thread of
// reference BLAS). k and v [1, kvHeads, L, d] are the positions offset .. offset + L - 1 and go
// into the cache there; q [1, heads, L, d] at the same positions sees every position up to its
// own. Returns [1, L, heads * d] float32. Evaluate each call's result before the next call's
// is made: the cache changes in place.
mlx::core::array cachedAttention(const std::shared_ptr<AttentionCache> &cache, int offset, const mlx::core::array &q,
                                 const mlx::core::array &k, const mlx::core::array &v, float scale);

// gateUp [..., 2n] holds gate then up side by side; gives silu(gate) * up [..., n] float32,
// on the kernel threads.
mlx::core::array siluMultiply(const mlx::core::array &gateUp);

// Threads the kernels use; 0 means all cores.
void setKernelThreads(int count);

// Which instruction set the kernel uses: the best the CPU has, or a narrower one so that
// tests can check every path on one machine.
enum class KernelPath { best, avx2, plain };
void setKernelPath(KernelPath path);
