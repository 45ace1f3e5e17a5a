#pragma once

#include <mlx/mlx.h>

// x [..., K] float32 times the transposed 4-bit affine-quantized w [N, K/8] (mlx's packing,
// scales and biases [N, K/groupSize] float32), giving [..., N] float32. An mlx primitive
// with our own multi-threaded CPU kernel: mlx's own CPU quantized product runs on one core.
mlx::core::array quantizedMatmul4(const mlx::core::array &x, const mlx::core::array &w, const mlx::core::array &scales,
                                  const mlx::core::array &biases, int groupSize);

// Causal attention of one sequence on our own kernels (mlx's CPU attention is one thread of
// reference BLAS): q [1, heads, L, d], k and v [1, kvHeads, T, d] with T >= L; query i sits at
// position T - L + i and sees keys 0 .. T - L + i. Returns [1, L, heads * d] float32.
mlx::core::array causalAttention(const mlx::core::array &q, const mlx::core::array &k, const mlx::core::array &v, float scale);

// gateUp [..., 2n] holds gate then up side by side; gives silu(gate) * up [..., n] float32,
// on the kernel threads.
mlx::core::array siluMultiply(const mlx::core::array &gateUp);

// Threads the kernels use; 0 means all cores.
void setKernelThreads(int count);

// Which instruction set the kernel uses: the best the CPU has, or a narrower one so that
// tests can check every path on one machine.
enum class KernelPath { best, avx2, plain };
void setKernelPath(KernelPath path);
