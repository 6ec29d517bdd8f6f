#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/UniqueFd.h"

// One process per data root: an exclusive lock (flock) on the file db/zuvarin.lock, taken before the
// start-up check and held for the life of the process. The kernel lets it go when the process ends,
// however it ends (kill -9 included), and no child inherits it. The file holds the holder's pid as
// text, so that a second process can say who holds the store.
class StoreLock {
public:
    StoreLock(StoreLock&&) noexcept = default;
    StoreLock& operator=(StoreLock&&) noexcept = default;
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    // Takes the lock of the current data root. Nothing when another process holds it, or when it
    // cannot be taken; failure then receives one line naming the data root (and the holder's pid when
    // known). Without a data root (no home directory) there is nothing to claim: the lock holds nothing.
    // A file system that has no locks at all is let through with a log line.
    static std::optional<StoreLock> acquire(std::string* failure);

    // True when a lock file is held.
    bool holdsLock() const { return fd_.valid(); }

private:
    explicit StoreLock(UniqueFd fd) : fd_(std::move(fd)) {}

    UniqueFd fd_;
};

// The process-wide store writer lock: held by ingest (from creating the destination folder to closing
// its connection), study deletion and both patient edits (whole run). Queries never take it.
std::mutex& storeWriterMutex();
