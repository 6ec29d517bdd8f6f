#include "studystore/StorePaths.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"
#include "studystore/ZuvIngestStore.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kDataRootName = "ZuvData";

// The data root of the last home directory seen, made canonical once for that home so every stored
// path is built from the same spelling.
struct DataRootCache {
    std::mutex mutex;
    std::string home;
    std::string root;
};

// Makes the data root's folders, once for each root: an upload asks for the root several times, and
// each operation that writes into a folder makes it again when it went missing meanwhile.
// Never destroyed, as the data root cache below: a background sweep may still ask for the root while the
// process ends.
void makeDataRootFoldersOnce(const std::string& root) {
    static auto* mutex = new std::mutex();
    static auto* made = new std::set<std::string>();
    std::lock_guard lock(*mutex);
    if (made->count(root)) return;
    bool allMade = true;
    // Everything under the root is the user's alone, whatever the umask.
    for (const char* folder : {kStoreIncomingFolder, kStoreFailedFolder, kStoreFilesFolder, kStoreDatabaseFolder}) {
        allMade = createPrivateDirectories(root + "/" + folder) && allMade;
    }
    // A root whose folders could not all be made is tried again on the next call.
    if (allMade) made->insert(root);
}

DataRootCache& dataRootCache() {
    static auto* cache = new DataRootCache();
    return *cache;
}

std::string canonicalDataRoot(const std::string& home) {
    DataRootCache& cache = dataRootCache();
    std::lock_guard lock(cache.mutex);
    if (cache.home == home && !cache.root.empty()) return cache.root;
    std::error_code ec;
    fs::path root = fs::weakly_canonical(fs::path(home) / kDataRootName, ec);
    if (ec) root = (fs::path(home) / kDataRootName).lexically_normal();
    cache.home = home;
    cache.root = standardizedPath(root.string());
    return cache.root;
}

}  // namespace

std::string storeDataRoot() {
    const std::string home = homeDirectory();
    if (home.empty()) return {};
    const std::string root = canonicalDataRoot(home);
    if (root.empty()) return {};
    makeDataRootFoldersOnce(root);
    return root;
}

std::string storeFilesDirectory(const std::string& dataRoot) {
    return dataRoot.empty() ? std::string() : dataRoot + "/" + kStoreFilesFolder;
}

std::string storeDatabasePath(const std::string& dataRoot) {
    return dataRoot.empty() ? std::string() : dataRoot + "/" + kStoreDatabaseFolder + "/" + kStoreDatabaseFile;
}

std::string standardizedPath(const std::string& path) {
    if (path.empty()) return {};
    // Most paths (every one the store builds) are already normal; skip the costly rebuild for them.
    const bool plain = path.find("//") == std::string::npos && path.find("/./") == std::string::npos &&
                       path.find("/../") == std::string::npos && path.back() != '/' && !path.ends_with("/.") &&
                       !path.ends_with("/..") && !path.starts_with("./") && !path.starts_with("../") && path != "." &&
                       path != "..";
    if (plain) return path;
    std::string normal = fs::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

bool existsNoFollow(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool isDirectoryNoFollow(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
}

void pruneEmptyDirectories(const std::string& directory, const std::string& root) {
    if (directory.empty() || root.empty()) return;
    const std::string standardRoot = standardizedPath(root);
    std::string current = standardizedPath(directory);
    while (!current.empty() && current != standardRoot && pathIsInside(current, standardRoot)) {
        // rmdir removes only an empty directory (never a file, nor a link to a folder): it is the test
        // and the removal in one step, and refuses a folder that gained an entry meanwhile.
        if (::rmdir(current.c_str()) != 0) return;
        current = fs::path(current).parent_path().string();
    }
}

bool syncDescriptor(int fd, Error* error) {
    if (::fsync(fd) != 0) {
        setError(error, Error::posix(errno));
        return false;
    }
    return true;
}

bool syncPath(const std::string& path, bool folder, Error* error) {
    const UniqueFd fd(::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        setError(error, Error::posix(errno));
        return false;
    }
    return syncDescriptor(fd.get(), error);
}
