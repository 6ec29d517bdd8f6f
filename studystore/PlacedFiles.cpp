/*
 * A process-wide multiset of in-flight paths behind one mutex: mark adds an occurrence, unmark
 * takes one back, contains answers the sweeps.
 */
#include "studystore/PlacedFiles.h"

PlacedFiles& PlacedFiles::inFlight() {
    static auto* placed = new PlacedFiles();
    return *placed;
}

void PlacedFiles::mark(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.insert(path);
}

void PlacedFiles::unmark(const std::string& path) {
    std::lock_guard lock(mutex_);
    // Erasing through the iterator drops a single occurrence, so a second ingest's mark survives.
    if (auto found = paths_.find(path); found != paths_.end()) paths_.erase(found);
}

bool PlacedFiles::contains(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return paths_.count(path) != 0;
}
