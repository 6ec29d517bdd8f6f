#include "studystore/OrphanSweep.h"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/SystemLog.h"
#include "platform/UniqueFd.h"
#include "studystore/IndexConnection.h"
#include "studystore/IndexSchema.h"
#include "studystore/IngestWriter.h"
#include "studystore/PlacedFiles.h"
#include "studystore/StoreErrors.h"
#include "studystore/StoreLock.h"
#include "studystore/StorePaths.h"
#include "studystore/StoreSweep.h"

namespace {

// A folder written to is swept again only after this long: a sweep lists the folder and its series'
// rows, so sweeping on every ingest would make each file cost as much as its series is large.
constexpr auto kFolderResweepInterval = std::chrono::seconds(5);

// True when path (standardized) lies below directory (standardized): a whole-component prefix test on
// strings that are already in lexically normal form, cheap enough for every entry of a large store.
bool isBelowStandardized(const std::string& path, const std::string& directory) {
    return path.size() > directory.size() + 1 && path.compare(0, directory.size(), directory) == 0 &&
           path[directory.size()] == '/';
}

// Reads a folder's entries with getdents64 into one buffer: names of folders and of everything else
// (files, links, hidden ones included); links are never followed.
void readFolder(int fd, std::vector<std::string>& folders, std::vector<std::string>& others) {
    std::vector<char> buffer(32 * 1024);
    for (;;) {
        const ssize_t n = ::getdents64(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
            at += entry->d_reclen;
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
            }
            (type == DT_DIR ? folders : others).emplace_back(name);
        }
    }
}

// Every entry below directory that is not a directory. Unreadable folders are skipped. Each folder is
// opened relative to its parent's descriptor, one descriptor per level at a time.
std::vector<std::string> nonDirectoriesBelow(const std::string& directory) {
    std::vector<std::string> found;
    UniqueFd rootFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd) return found;
    struct Level {
        UniqueFd fd;
        std::string path;
        std::vector<std::string> subdirectories;
        size_t next = 0;
    };
    std::vector<Level> stack;
    auto enter = [&](UniqueFd fd, std::string path) {
        Level level{std::move(fd), std::move(path), {}};
        std::vector<std::string> files;
        readFolder(level.fd.get(), level.subdirectories, files);
        for (const std::string& name : files) found.push_back(level.path + "/" + name);
        stack.push_back(std::move(level));
    };
    enter(std::move(rootFd), directory);
    while (!stack.empty()) {
        Level& top = stack.back();
        if (top.next == top.subdirectories.size()) {
            stack.pop_back();
            continue;
        }
        const std::string& name = top.subdirectories[top.next++];
        UniqueFd fd(::openat(top.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd) enter(std::move(fd), top.path + "/" + name);
    }
    return found;
}

// Logs what a sweep did, when it did anything.
void logSweep(const std::string& where, const StoreSweepResult& result) {
    if (result.indexed + result.setAside + result.temporariesRemoved + result.restored == 0) return;
    systemLogf("[Cleanup] %s swept: %zu files without an index row indexed, %zu set aside, %zu temporaries removed",
               where.c_str(), result.indexed, result.setAside, result.temporariesRemoved);
}

}  // namespace

bool OrphanSweep::isFolderDue(const std::string& folder, std::chrono::steady_clock::time_point now) {
    auto [at, inserted] = sweptFolders_.try_emplace(folder, now);
    if (!inserted && now - at->second < kFolderResweepInterval) return false;
    at->second = now;
    return true;
}

void OrphanSweep::sweepSeriesFolder(IndexConnection& index, const std::string& dataRoot, const std::string& folder,
                                    const std::string& seriesUID, const std::string& storeDir,
                                    const std::unordered_set<std::string>& justWritten) {
    std::unordered_set<std::string> indexed;
    long long rows = 0;
    long long rowsInStore = 0;
    {
        SqliteStatementUse listing = index.statement("SELECT file_path FROM dicom_instances WHERE series_uid = ?;");
        if (!listing || listing->bindText(1, seriesUID) != SQLITE_OK) return;
        int rc;
        while ((rc = listing->step()) == SQLITE_ROW) {
            std::string path = standardizedPath(columnString(*listing, 0));
            if (path.empty()) continue;
            // The rows just written name the store as this process spells it; only the others tell.
            if (!justWritten.count(path)) {
                ++rows;
                if (isBelowStandardized(path, storeDir)) ++rowsInStore;
            }
            indexed.insert(std::move(path));
        }
        if (rc != SQLITE_DONE) return;
    }
    if (rows > 0 && rowsInStore == 0) {
        systemLogf("[Cleanup] skipped orphan sweep: none of %lld indexed files lies under %s", rows, storeDir.c_str());
        return;
    }
    std::vector<std::string> subfolders;
    std::vector<std::string> names;
    {
        const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return;
        readFolder(fd.get(), subfolders, names);
    }
    // Usually there is nothing to do: the listing is all a sweep costs.
    StoreSweep sweep(index, dataRoot, storeDir);
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        if (indexed.count(path) || PlacedFiles::inFlight().contains(path)) continue;
        sweep.resolve(UnindexedFile::examine(path));
    }
    logSweep("folder " + folder, sweep.finish());
}

StoreSweepResult OrphanSweep::sweepWholeStore() {
    const std::string dataRoot = storeDataRoot();
    if (dataRoot.empty()) return {};
    const std::string storeDir = standardizedPath(storeFilesDirectory(dataRoot));
    if (!isDirectoryNoFollow(storeDir)) return {};

    // What the index names and what the store holds, without the writer lock: a file indexed or
    // placed meanwhile is recognised as such below, in the writer's turn.
    std::vector<std::string> candidates;
    {
        IndexConnection* index = IndexConnection::acquire(kIngestSchemaFailed, nullptr);
        if (!index) return {};
        std::unordered_set<std::string> indexed;
        long long rows = 0;
        long long rowsInStore = 0;
        {
            SqliteStatementUse listing = index->statement(
                "SELECT file_path FROM dicom_instances WHERE file_path IS NOT NULL AND file_path <> '';");
            if (!listing) return {};
            int rc;
            while ((rc = listing->step()) == SQLITE_ROW) {
                std::string path = standardizedPath(columnString(*listing, 0));
                ++rows;
                if (!isBelowStandardized(path, storeDir)) continue;
                ++rowsInStore;
                indexed.insert(std::move(path));
            }
            if (rc != SQLITE_DONE) return {};
        }
        if (rows > 0 && rowsInStore == 0) {
            systemLogf("[Cleanup] skipped orphan sweep: none of %lld indexed files lies under %s", rows,
                       storeDir.c_str());
            return {};
        }
        for (std::string& path : nonDirectoriesBelow(storeDir)) {
            if (!indexed.count(path) && isBelowStandardized(path, storeDir)) candidates.push_back(std::move(path));
        }
    }

    // Each read on its own, several at once, still without the lock.
    std::vector<UnindexedFile> files(candidates.size());
    std::atomic<size_t> next{0};
    const size_t threadCount =
        std::min<size_t>(candidates.size(), std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
    std::vector<std::thread> readers;
    for (size_t t = 0; t < threadCount; ++t) {
        readers.emplace_back([&] {
            for (size_t i; (i = next.fetch_add(1)) < candidates.size();) {
                files[i] = UnindexedFile::examine(candidates[i]);
            }
        });
    }
    for (std::thread& reader : readers) reader.join();

    // Resolved in the writer's turn, queued with the ingests.
    StoreSweepResult result;
    IngestWriter::shared().perform([&] {
        std::lock_guard writer(storeWriterMutex());
        IndexConnection* index = IndexConnection::acquire(kIngestSchemaFailed, nullptr);
        if (!index) return;
        StoreSweep sweep(*index, dataRoot, storeDir);
        for (const UnindexedFile& file : files) sweep.resolve(file);
        result = sweep.finish();
    });
    return result;
}
