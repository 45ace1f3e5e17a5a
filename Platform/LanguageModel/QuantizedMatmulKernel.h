#pragma once

#include <mlx/mlx.h>

// x [..., K] float32 times the transposed 4-bit affine-quantized w [N, K/8] (mlx's packing,
// scales and biases [N, K/groupSize] float32), giving [..., N] float32. An mlx primitive
// with our own multi-threaded CPU kernel: mlx's own CPU quantized product runs on one core.
mlx::core::array quantizedMatmul4(const mlx::core::array &x, const mlx::core::array &w, const mlx::core::array &scales,
                                  const mlx::core::array &biases, int groupSize);

// Threads the kernel uses; 0 means all cores.
void setQuantizedMatmulThreads(int count);
