#pragma once

// Products of up to maxDecodeRows rows (decoding): the packed weights are read once a row,
// straight into registers, spread over the kernel threads by columns. Bias added.

#include "KernelTable.h"

#include <cstdint>

namespace CpuKernel {

constexpr int maxDecodeRows = 4;

// x rounded to bytes, k a multiple of 128 and groups of 64 or a multiple of 128. Both need
// AVX2 and FMA besides their own set.
void decodeBytesAvx512(const ProductCall &c);
void decodeBytesAvx2(const ProductCall &c);
// x in floats; the AVX-512 one needs groups of a multiple of 32.
void decodeFloatsAvx512(const ProductCall &c);
void decodeFloatsAvx2(const ProductCall &c);

// x to bytes for the byte products: each half chunk of 64 values x / step rounded to nearest
// even, with step = max |x| / 127 of the half, into steps[k / 64]. In each chunk of 128 the
// values at even positions come first, then the odd ones. The AVX2 one gives the same bytes
// and steps as the plain one.
void quantizeByHalfChunk(const float *x, int k, std::int8_t *out, float *steps);
__attribute__((target("avx2,fma"))) void quantizeByHalfChunkAvx2(const float *x, int k, std::int8_t *out, float *steps);

} // namespace CpuKernel
