#pragma once

#include <array>
#include <chrono>
#include <cstdint>

// Where ingest spends its time, summed over every ingest of the process: a few clock reads per call,
// read by the ingest benchmark. Internal to the store.
class IngestTiming {
public:
    using Clock = std::chrono::steady_clock;

    // The phases of one ingest: parse the file; make its folder and place it; fsync it (and a new
    // folder); queue its row and wait until the batch holding it is committed; remove the file it
    // replaces and the source. Sweep is the orphan sweep of the folders written to, run by the index
    // writer after a batch (its time summed over batches).
    enum class Phase { Parse, Place, Sync, Commit, Tidy, Sweep, Count };

    // Adds one measured span to a phase.
    static void record(Phase phase, Clock::duration elapsed);

    // Nanoseconds summed per phase since the last reset.
    static std::array<std::int64_t, static_cast<size_t>(Phase::Count)> totals();

    // Sets every total back to zero.
    static void reset();
};
