#include "KernelThreads.h"

#include "CpuKernels.h"

#include <immintrin.h>
#include <sched.h>

#include <algorithm>
#include <chrono>

namespace CpuKernel {

namespace {

// The cores this process may run on: fewer than the machine's under taskset or a container's
// CPU set, and a thread more than those only waits for a turn.
int usableCores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

// True when done() held within `spin`.
template <typename Done>
bool spinUntil(Done done, std::chrono::microseconds spin)
{
    const auto until = std::chrono::steady_clock::now() + spin;
    for (int i = 1;; ++i) {
        if (done())
            return true;
        _mm_pause();
        if (i % 64 == 0 && std::chrono::steady_clock::now() > until)
            return done();
    }
}

} // namespace

KernelThreads &KernelThreads::instance()
{
    static KernelThreads threads;
    return threads;
}

void KernelThreads::setCount(int count)
{
    std::lock_guard lock(m_runMutex);
    stop();
    start(count);
}

void KernelThreads::run(const std::function<void(int, int)> &body)
{
    std::lock_guard runLock(m_runMutex);
    if (m_count == 0)
        start(0);
    if (m_count == 1) {
        body(0, 1);
        return;
    }
    m_body.store(&body, std::memory_order_relaxed);
    m_finished.store(0, std::memory_order_relaxed);
    const std::uint64_t generation = ++m_generation;
    bool sleepers;
    {
        std::lock_guard lock(m_mutex);
        m_next.store(generation << 32, std::memory_order_release);
        sleepers = m_sleepers > 0;
    }
    if (sleepers)
        m_wake.notify_all();
    takeParts(generation);
    auto finished = [this] { return m_finished.load(std::memory_order_acquire) == m_parts; };
    if (!spinUntil(finished, std::chrono::microseconds(100))) {
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, finished);
    }
}

void KernelThreads::runRange(int total, int grain, const std::function<void(int, int)> &body)
{
    std::atomic<int> next{0};
    run([&](int, int parts) {
        int first = next.load(std::memory_order_relaxed);
        while (first < total) {
            const int piece = std::max(grain, (total - first) / parts / grain * grain);
            if (!next.compare_exchange_weak(first, first + piece, std::memory_order_relaxed))
                continue;
            body(first, std::min(total, first + piece));
            first = next.load(std::memory_order_relaxed);
        }
    });
}

KernelThreads::~KernelThreads()
{
    stop();
}

void KernelThreads::start(int count)
{
    const int cores = usableCores();
    m_count = count > 0 ? std::min(count, cores) : cores;
    m_parts = 4 * m_count;
    for (int i = 1; i < m_count; ++i)
        m_workers.emplace_back([this, seen = m_generation] { work(seen); });
}

void KernelThreads::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_quit.store(true);
    }
    m_wake.notify_all();
    for (auto &t : m_workers)
        t.join();
    m_workers.clear();
    m_quit.store(false);
}

// m_next holds the loop's generation and its next part, so a part is taken only from the
// loop it belongs to; a taken part keeps its loop, and so the body, alive until it ends.
void KernelThreads::takeParts(std::uint64_t generation)
{
    for (;;) {
        std::uint64_t next = m_next.load(std::memory_order_acquire);
        const int part = int(next & 0xFFFFFFFFu);
        if (next >> 32 != generation || part >= m_parts)
            return;
        if (!m_next.compare_exchange_weak(next, next + 1, std::memory_order_acq_rel))
            continue;
        (*m_body.load(std::memory_order_relaxed))(part, m_parts);
        if (m_finished.fetch_add(1, std::memory_order_acq_rel) + 1 == m_parts) {
            std::lock_guard lock(m_mutex);
            m_done.notify_one();
        }
    }
}

// seen: the generation when the thread was made, so a loop started before it runs still counts.
void KernelThreads::work(std::uint64_t seen)
{
    auto ready = [&] {
        return m_quit.load(std::memory_order_acquire) || m_next.load(std::memory_order_acquire) >> 32 != seen;
    };
    for (;;) {
        // Between two tokens the sampler and the next graph take a few hundred
        // microseconds; a worker that slept through them had to be woken for the next
        // token's first loop, which cost the caller about 0.2 ms a token.
        if (!spinUntil(ready, std::chrono::microseconds(2000))) {
            std::unique_lock lock(m_mutex);
            ++m_sleepers;
            m_wake.wait(lock, ready);
            --m_sleepers;
        }
        if (m_quit.load(std::memory_order_acquire))
            return;
        seen = m_next.load(std::memory_order_acquire) >> 32;
        takeParts(seen);
    }
}

} // namespace CpuKernel

void setKernelThreads(int count)
{
    CpuKernel::KernelThreads::instance().setCount(count);
}
