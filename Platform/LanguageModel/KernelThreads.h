#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace CpuKernel {

// A fixed set of threads that run one parallel loop at a time for the kernels. A loop is cut
// into more parts than threads and every thread, the caller too, takes parts until none are
// left, so a thread the system has not scheduled yet never holds the loop up. Decoding runs
// hundreds of short loops per token, so a thread spins a moment for the next loop before it
// sleeps: waking sleepers costs more than the loops.
class KernelThreads
{
public:
    static KernelThreads &instance();

    // count threads, the caller's included; 0 means all usable cores.
    void setCount(int count);

    // Runs body(part, parts) for every part 0..parts-1, spread over the pool and the caller.
    void run(const std::function<void(int, int)> &body);

    // Runs body(first, last) over [0, total) in pieces that shrink as the work runs out: the
    // first are a part's worth, so that the hand-overs stay few, and the last are `grain` long,
    // so that no thread waits long at the end for one still busy with a big piece. Every piece
    // but the last is a multiple of grain.
    void runRange(int total, int grain, const std::function<void(int, int)> &body);

    ~KernelThreads();

private:
    KernelThreads() = default;
    void start(int count);
    void stop();
    void takeParts(std::uint64_t generation);
    void work(std::uint64_t seen);

    std::mutex m_runMutex, m_mutex;
    std::condition_variable m_wake, m_done;
    std::vector<std::thread> m_workers;
    std::atomic<const std::function<void(int, int)> *> m_body{nullptr};
    std::atomic<std::uint64_t> m_next{0};
    std::atomic<int> m_finished{0};
    std::atomic<bool> m_quit{false};
    std::uint64_t m_generation = 0; // guarded by m_runMutex
    int m_sleepers = 0;             // guarded by m_mutex
    int m_count = 0;                // changes only while no thread runs
    int m_parts = 0;
};

} // namespace CpuKernel
