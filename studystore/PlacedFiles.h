#pragma once

#include <mutex>
#include <string>
#include <unordered_set>

// Files placed in the store by ingests whose rows are not committed yet, by path: the sweeps of the
// store leave them alone. A path may be marked more than once (two ingests of one instance); it stays
// marked until each mark is taken back. Internal to studystore/.
class PlacedFiles {
public:
    // The process's one registry. Never destroyed: the writer thread may still look at it while the
    // process exits.
    static PlacedFiles& inFlight();

    void mark(const std::string& path);
    void unmark(const std::string& path);
    bool contains(const std::string& path) const;

private:
    PlacedFiles() = default;

    mutable std::mutex mutex_;
    std::unordered_multiset<std::string> paths_;
};
