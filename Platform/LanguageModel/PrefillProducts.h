#pragma once

// Products of many rows (a prompt's prefill): the blocked float product over a register kernel
// of each instruction set, and the byte product that rounds x to bytes.

#include "KernelTable.h"

namespace CpuKernel {

// Panel packing and register kernels, by instruction set.
__attribute__((target("avx512f"))) void packPanelAvx512(const ProductCall &g, int n0, int k0, int kc, float *panel);
__attribute__((target("avx512f"))) void kernelAvx512(const KernelCall &call); // 8 rows, 32 columns
__attribute__((target("avx2,fma"))) void packPanelAvx2(const ProductCall &g, int n0, int k0, int kc, float *panel);
__attribute__((target("avx2,fma"))) void kernelAvx2(const KernelCall &call); // 6 rows, 16 columns
void packPanelPlain(const ProductCall &g, int n0, int k0, int kc, float *panel);
void kernelPlain(const KernelCall &call); // 4 rows, 32 columns

// Y[m, n] = X[m, k] W[n, k]^T as a blocked float product through kernels, bias added.
void multiplyBlocked(const ProductCall &g, const GemmKernels &kernels);

// The same with x rounded to bytes; needs AVX2 and FMA, k and the group size multiples of 64.
void multiplyBytes(const ProductCall &g);

} // namespace CpuKernel
