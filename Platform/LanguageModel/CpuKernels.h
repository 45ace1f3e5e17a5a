#pragma once

#include <mlx/mlx.h>

#include <memory>
#include <optional>

// mlx's CPU back end composes RMSNorm and RoPE out of a dozen element-wise operations each,
// and every operation costs a hand-over to the stream's thread: decoding ran thousands of them
// per token. So each step of a layer is one primitive of our own, one task on the stream.
// Inputs may have any float32 layout; outputs are row-major float32.

// x [..., K] times the transposed 4-bit affine-quantized w [N, K/8] (mlx's packing, scales and
// biases [N, K/groupSize] float32 or bfloat16), plus bias [N] when given: [..., N].
mlx::core::array quantizedMatmul4(const mlx::core::array &x, const mlx::core::array &w, const mlx::core::array &scales,
                                  const mlx::core::array &biases, int groupSize,
                                  const std::optional<mlx::core::array> &bias = std::nullopt);

// x / sqrt(mean(x^2) + eps) * weight over the last axis; weight [K].
mlx::core::array rmsNorm(const mlx::core::array &x, const mlx::core::array &weight, float eps);

// Keys and values of one layer for attention, in the layout our kernels read, with room for
// `positions` made at once (it grows by doubling past that).
struct AttentionCache;
std::shared_ptr<AttentionCache> makeAttentionCache(int kvHeads, int dim, int positions = 0);

// Causal attention of one sequence. qkv [1, L, (heads + 2 kvHeads) * d] holds the queries, keys
// and values of positions offset .. offset + L - 1 side by side, as one product gives them.
// Queries and keys turn by rotate-half RoPE with base ropeTheta at their positions; keys and
// values go into the cache, and each query sees every position up to its own. Returns
// [1, L, heads * d]. Evaluate each call's result before the next call's is made: the cache
// changes in place.
mlx::core::array cachedAttention(const std::shared_ptr<AttentionCache> &cache, int offset, const mlx::core::array &qkv,
                                 int heads, float ropeTheta, float scale);

// gateUp [..., 2n] holds gate then up side by side; gives silu(gate) * up [..., n].
mlx::core::array siluMultiply(const mlx::core::array &gateUp);

// Threads the kernels use; 0 means all cores.
void setKernelThreads(int count);

// Which instruction set the kernel uses: the best the CPU has, or a given one so that tests
// can check every path on one machine. A path the CPU lacks runs as best.
enum class KernelPath { best, avx512, avx2, plain };
void setKernelPath(KernelPath path);
