/*
 * Process-wide nanosecond totals, one atomic counter per phase: record adds to them, totals reads
 * them and reset zeroes them.
 */
#include "studystore/IngestTiming.h"

#include <atomic>

namespace {

std::array<std::atomic<std::int64_t>, static_cast<size_t>(IngestTiming::Phase::Count)>& phaseTotals() {
    // The function-local static is initialized once, thread-safely, on first use, and {} starts
    // every counter at zero.
    static std::array<std::atomic<std::int64_t>, static_cast<size_t>(IngestTiming::Phase::Count)> totals{};
    return totals;
}

}  // namespace

void IngestTiming::record(Phase phase, Clock::duration elapsed) {
    // Relaxed order is enough because each total is an independent sum. A totals call may read the
    // phases at slightly different moments.
    phaseTotals()[static_cast<size_t>(phase)].fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(), std::memory_order_relaxed);
}

std::array<std::int64_t, static_cast<size_t>(IngestTiming::Phase::Count)> IngestTiming::totals() {
    std::array<std::int64_t, static_cast<size_t>(Phase::Count)> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = phaseTotals()[i].load(std::memory_order_relaxed);
    return out;
}

void IngestTiming::reset() {
    for (auto& total : phaseTotals()) total.store(0, std::memory_order_relaxed);
}
