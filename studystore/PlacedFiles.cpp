#include "studystore/PlacedFiles.h"

#include <mutex>
#include <unordered_set>

namespace {

struct InFlight {
    std::mutex mutex;
    std::unordered_multiset<std::string> paths;
};

InFlight& inFlight() {
    // Never destroyed: the writer thread may still look at it while the process exits.
    static auto* placed = new InFlight();
    return *placed;
}

}  // namespace

void markPlacedInFlight(const std::string& path) {
    InFlight& placed = inFlight();
    std::lock_guard lock(placed.mutex);
    placed.paths.insert(path);
}

void unmarkPlacedInFlight(const std::string& path) {
    InFlight& placed = inFlight();
    std::lock_guard lock(placed.mutex);
    if (auto found = placed.paths.find(path); found != placed.paths.end()) placed.paths.erase(found);
}

bool isPlacedInFlight(const std::string& path) {
    InFlight& placed = inFlight();
    std::lock_guard lock(placed.mutex);
    return placed.paths.count(path) != 0;
}
