#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// incoming/failed under the data root: refused uploads, and files the store set aside, kept for a
// person to look at. It never holds more than 7 days' and 1 GiB's worth: each file moved in first
// makes room for itself (the oldest go first), so a burst of refused uploads cannot fill the disk.
// Internal to studystore/.
class FailedFolder {
public:
    // The most the folder holds, in bytes (by file size), and how long a file stays.
    static constexpr std::uintmax_t kMaxBytes = std::uintmax_t{1} << 30;
    static constexpr std::time_t kMaxAgeSeconds = 7 * 24 * 3600;

    // What to do with a file larger than kMaxBytes, which the folder can never hold.
    enum class Oversized {
        Remove,  // a refused upload: it is not kept
        Leave,   // a file found in the store: it stays where it is
    };

    // Moves the file at path into the folder as "<UUID>_<name>" (name: the file's own last component
    // unless given; "failed.dcm" when that is empty) and returns the new path, after removing the
    // oldest files there for as long as the new one would not fit or they are over 7 days old. The
    // moved file is dated now, so its 7 days start when it is set aside. "" when nothing was moved
    // (nothing at path, a folder, a file over the cap, a failure); failures only log.
    static std::string setAside(const std::string& dataRoot, const std::string& path, std::string name,
                                Oversized oversized = Oversized::Remove);

    // Removes what is over 7 days old, then the oldest files while the rest is over 1 GiB. Returns how
    // many files were removed.
    static int trim(const std::string& dataRoot);
};

// Moves a file into incoming/failed as "<UUID>_<name>" (FailedFolder::setAside for a refused upload)
// and returns the new path, or "" when nothing was moved.
std::string moveIncomingToFailed(const std::string& dataRoot, const std::string& path, std::string name = {});
