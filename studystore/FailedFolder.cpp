#include "studystore/FailedFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileSystem.h"
#include "platform/SystemLog.h"
#include "platform/Utf8.h"
#include "studystore/StorePaths.h"

namespace fs = std::filesystem;

namespace {

// Room left in a file name for "<UUID>_" so a set-aside name stays within NAME_MAX.
constexpr size_t kMaxSetAsideNameBytes = 218;

// What this process knows of the folder: how many bytes it holds and the date of its oldest file.
// A file that fits is moved in without listing the folder; the folder is listed (and trimmed) only
// when something has to go, so the figures are refreshed whenever they matter.
struct Figures {
    std::mutex mutex;
    std::string folder;  // the folder the figures describe
    bool known = false;
    std::uintmax_t bytes = 0;
    std::time_t oldest = 0;  // 0 when the folder is empty
    // The date given to the last file moved in: each gets a later one, so the order in which files
    // came is the order of their dates, however close together they came.
    std::int64_t lastStamp = 0;
};

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

Figures& figures() {
    // Never destroyed: an ingest may still set a file aside while the process exits.
    static auto* state = new Figures();
    return *state;
}

struct Entry {
    std::string path;
    std::int64_t modified;  // nanoseconds
    std::uintmax_t size;
};

std::vector<Entry> listEntries(const std::string& folder) {
    std::vector<Entry> entries;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir) return entries;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        entries.push_back({path, nanoseconds(st.st_mtim), static_cast<std::uintmax_t>(st.st_size)});
    }
    return entries;
}

// Lists the folder and removes, oldest first, every file over the age limit and then as many as it
// takes for incoming more bytes to fit. Call with the figures' mutex held; they are renewed.
int trimLocked(Figures& state, const std::string& folder, std::uintmax_t incoming, std::time_t now) {
    std::vector<Entry> entries = listEntries(folder);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
    std::uintmax_t total = 0;
    for (const Entry& entry : entries) total += entry.size;
    int removed = 0;
    size_t first = 0;
    for (; first < entries.size(); ++first) {
        const Entry& entry = entries[first];
        const bool expired = now - entry.modified / 1000000000 > FailedFolder::kMaxAgeSeconds;
        if (!expired && total + incoming <= FailedFolder::kMaxBytes) break;
        if (::unlink(entry.path.c_str()) == 0) {
            ++removed;
        } else if (errno != ENOENT) {
            systemLogf("[Ingest] failed to remove %s from incoming/failed: %s", entry.path.c_str(),
                       Error::posix(errno).description().c_str());
            continue;  // still there, still counted
        }
        total -= entry.size;
    }
    state.folder = folder;
    state.known = true;
    state.bytes = total;
    state.oldest = first < entries.size() ? static_cast<std::time_t>(entries[first].modified / 1000000000) : 0;
    return removed;
}

}  // namespace

std::string FailedFolder::setAside(const std::string& dataRoot, const std::string& path, std::string name,
                                   Oversized oversized) {
    if (path.empty() || dataRoot.empty()) return {};
    struct stat st {};
    // A directory is never moved about as if it were an upload.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
    const std::uintmax_t size = static_cast<std::uintmax_t>(st.st_size);
    if (size > kMaxBytes) {
        if (oversized == Oversized::Leave) {
            systemLogf("[Cleanup] left %s where it is: it is larger than incoming/failed may hold (1 GiB)",
                       path.c_str());
            return {};
        }
        if (::unlink(path.c_str()) == 0) {
            systemLogf("[Ingest] not kept in incoming/failed: %s is larger than 1 GiB", path.c_str());
        }
        return {};
    }
    const std::string failedDir = dataRoot + "/" + kStoreFailedFolder;
    Error createError;
    if (!createPrivateDirectories(failedDir, &createError)) {
        systemLogf("[Ingest] failed to create failed dir: %s", createError.description().c_str());
        return {};
    }
    if (name.empty()) name = fs::path(path).filename().string();
    if (name.empty()) name = "failed.dcm";
    const std::string target =
        failedDir + "/" + makeUUIDString() + "_" + std::string(utf8Prefix(name, kMaxSetAsideNameBytes));

    // One file at a time: each makes its room and moves in before the next looks.
    Figures& state = figures();
    std::lock_guard lock(state.mutex);
    const std::time_t now = std::time(nullptr);
    if (!state.known || state.folder != failedDir || state.bytes + size > kMaxBytes ||
        (state.oldest != 0 && now - state.oldest > kMaxAgeSeconds)) {
        trimLocked(state, failedDir, size, now);
    }
    Error moveError;
    if (!moveFile(path, target, &moveError)) {
        systemLogf("[Ingest] failed to move %s to failed: %s", path.c_str(), moveError.description().c_str());
        return {};
    }
    // Its 7 days start now, whenever the file itself was written.
    struct timespec stamp {};
    ::clock_gettime(CLOCK_REALTIME, &stamp);
    const std::int64_t at = std::max(nanoseconds(stamp), state.lastStamp + 1);
    state.lastStamp = at;
    stamp.tv_sec = static_cast<time_t>(at / 1000000000);
    stamp.tv_nsec = static_cast<long>(at % 1000000000);
    const struct timespec times[2] = {stamp, stamp};
    ::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW);
    state.bytes += size;
    if (state.oldest == 0) state.oldest = now;
    return target;
}

int FailedFolder::trim(const std::string& dataRoot) {
    if (dataRoot.empty()) return 0;
    Figures& state = figures();
    std::lock_guard lock(state.mutex);
    return trimLocked(state, dataRoot + "/" + kStoreFailedFolder, 0, std::time(nullptr));
}

std::string moveIncomingToFailed(const std::string& dataRoot, const std::string& path, std::string name) {
    return FailedFolder::setAside(dataRoot, path, std::move(name), FailedFolder::Oversized::Remove);
}
