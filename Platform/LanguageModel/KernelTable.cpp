/*
 * Chooses the CPU kernels to run, first by what the processor offers and then by the shape of each
 * product. Each constant table joins a path and the features it needs with its register kernels,
 * products and silu loop. activeKernels() returns the table stored by setKernelPath(), or the best
 * supported one if none was stored. The caller then asks that table for a product, which goes to
 * the first entry whose test accepts the shape.
 */
#include "KernelTable.h"

#include "DecodeProducts.h"
#include "PrefillProducts.h"

#include <atomic>
#include <iterator>
#include <utility>

namespace CpuKernel {

// Returns null when nothing needed is missing, so callers negate the result to ask whether a table
// can run here.
const char *CpuFeatures::firstMissing(const CpuFeatures &needed) const
{
    const std::pair<bool CpuFeatures::*, const char *> features[] = {{&CpuFeatures::avx2, "avx2"},
                                                                     {&CpuFeatures::fma, "fma"},
                                                                     {&CpuFeatures::avx512f, "avx512f"},
                                                                     {&CpuFeatures::avx512bw, "avx512bw"}};
    for (const auto &[feature, name] : features) {
        if (needed.*feature && !(this->*feature))
            return name;
    }
    return nullptr;
}

const CpuFeatures &cpuFeatures()
{
    static const CpuFeatures features{bool(__builtin_cpu_supports("avx2")), bool(__builtin_cpu_supports("fma")),
                                      bool(__builtin_cpu_supports("avx512f")),
                                      bool(__builtin_cpu_supports("avx512bw"))};
    return features;
}

namespace {

// The shapes each product can take. Decoding reads x in chunks of 128 values.
bool fewRows(int m, int, int)
{
    return m <= maxDecodeRows;
}

bool fewRowsInBytes(int m, int k, int groupSize)
{
    // A group size of 192 fails here, being neither 64 nor a multiple of 128, and falls through to
    // a later entry.
    return m <= maxDecodeRows && k % 128 == 0 && (groupSize == 64 || groupSize % 128 == 0);
}

bool fewRowsInGroupsOf32(int m, int, int groupSize)
{
    return m <= maxDecodeRows && groupSize % 32 == 0;
}

bool manyRowsInBytes(int, int k, int groupSize)
{
    return k % 64 == 0 && groupSize % 64 == 0;
}

bool anyShape(int, int, int)
{
    return true;
}

constexpr GemmKernels gemmAvx512{packPanelAvx512, kernelAvx512, 8, 32};
constexpr GemmKernels gemmAvx2{packPanelAvx2, kernelAvx2, 6, 16};
constexpr GemmKernels gemmPlain{packPanelPlain, kernelPlain, 4, 32};

// Order matters, since the first fit wins: special shapes come first and the last entry must take
// any shape. One row with k = 2048 and groups of 32 skips the byte kernel and gets "avx512
// decode".
const ProductKernel avx512Products[] = {
    {"avx512 decode in bytes", true, fewRowsInBytes, decodeBytesAvx512},
    {"avx512 decode", false, fewRowsInGroupsOf32, decodeFloatsAvx512},
    {"avx2 decode", false, fewRows, decodeFloatsAvx2},
    {"avx2 prefill in bytes", true, manyRowsInBytes, multiplyBytes},
    {"avx512 prefill", false, anyShape, [](const ProductCall &c) { multiplyBlocked(c, gemmAvx512); }},
};

const ProductKernel avx2Products[] = {
    {"avx2 decode in bytes", true, fewRowsInBytes, decodeBytesAvx2},
    {"avx2 decode", false, fewRows, decodeFloatsAvx2},
    {"avx2 prefill in bytes", true, manyRowsInBytes, multiplyBytes},
    {"avx2 prefill", false, anyShape, [](const ProductCall &c) { multiplyBlocked(c, gemmAvx2); }},
};

const ProductKernel plainProducts[] = {
    {"plain prefill", false, anyShape, [](const ProductCall &c) { multiplyBlocked(c, gemmPlain); }},
};

// Widest first.
const KernelTable tables[] = {
    {KernelPath::avx512,
     {.avx2 = true, .fma = true, .avx512f = true, .avx512bw = true},
     gemmAvx512,
     avx512Products,
     siluAvx2},
    {KernelPath::avx2, {.avx2 = true, .fma = true}, gemmAvx2, avx2Products, siluAvx2},
    {KernelPath::plain, {}, gemmPlain, plainProducts, siluPlain},
};

const KernelTable &bestTable()
{
    static const KernelTable &best = []() -> const KernelTable & {
        for (const KernelTable &table : tables) {
            // The plain table needs no features, so the search finds a match at the latest there.
            if (!cpuFeatures().firstMissing(table.needs))
                return table;
        }
        return std::end(tables)[-1];
    }();
    return best;
}

// Null means that no path has been set, and activeKernels() then falls back to bestTable().
std::atomic<const KernelTable *> active{nullptr};

} // namespace

const ProductKernel &KernelTable::product(int m, int k, int groupSize) const
{
    for (const ProductKernel &kernel : products) {
        if (kernel.fits(m, k, groupSize))
            return kernel;
    }
    return products.back();
}

const KernelTable &kernelTable(KernelPath path)
{
    // Looks up by path alone, without asking whether this CPU can run the table; setKernelPath()
    // makes that check.
    for (const KernelTable &table : tables) {
        if (table.path == path)
            return table;
    }
    return bestTable();
}

const KernelTable &activeKernels()
{
    const KernelTable *table = active.load(std::memory_order_acquire);
    return table ? *table : bestTable();
}

} // namespace CpuKernel

void setKernelPath(KernelPath path)
{
    using namespace CpuKernel;
    const KernelTable &table = kernelTable(path);
    // A path the CPU cannot run is replaced silently: asking for avx512 on a machine with only
    // AVX2 and FMA stores the avx2 table.
    active.store(cpuFeatures().firstMissing(table.needs) ? &bestTable() : &table, std::memory_order_release);
}
