#pragma once

#include <chrono>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "studystore/ZuvIngestStore.h"

class IndexConnection;

// Finds the files under the store that no index row names and hands them to a StoreSweep, which
// decides what becomes of each: the folders the index writer has just written to, one at a time, and
// the whole store (ZuvIngestStore::sweepStore). Files placed by ingests still in flight are left
// alone. Internal to studystore/.
class OrphanSweep {
public:
    // Whether folder, just written to, is due for a sweep at now: the first time, then once every few
    // seconds. A due folder counts as swept at now. Used only in the index writer's turn.
    bool isFolderDue(const std::string& folder, std::chrono::steady_clock::time_point now);

    // Sweeps one series folder: files there that no row of the series names are indexed, set aside or
    // (the store's own leftovers) removed. The rows come from the series' index entries, so the cost
    // follows the folder's size, not the store's. Nothing is done when the series has rows other than
    // justWritten but none of them lies under the current store (the data root reached under another
    // spelling). Runs under the writer lock.
    static void sweepSeriesFolder(IndexConnection& index, const std::string& dataRoot, const std::string& folder,
                                  const std::string& seriesUID, const std::string& storeDir,
                                  const std::unordered_set<std::string>& justWritten);

    // Resolves every file under the store that no row names and no ingest in flight has placed (see
    // ZuvIngestStore::sweepStore): found and read without the writer lock, resolved in the index
    // writer's turn. Never call it holding the store writer lock.
    static StoreSweepResult sweepWholeStore();

private:
    // When each folder written to was last swept.
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> sweptFolders_;
};
