/*
 * Gives file helpers for the whole program: resource and temporary locations, a private temporary
 * folder per process, random names and UUIDs, SHA-256 digests, whole-file reads and copies or
 * moves that leave no partial file behind. The private folder is made on first use and marked by a
 * lock file beside it, held with flock for as long as the process keeps the descriptor. Another
 * process scanning the temporary directory takes a folder as abandoned when it can take that lock
 * itself, or when the lock file is missing and the folder is over an hour old.
 */
#include "platform/FileSystem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <ctime>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Text.h"

namespace fs = std::filesystem;

namespace {

std::string executableDirectory() {
    std::error_code ec;
    // The /proc/self/exe link names the running binary; when it cannot be read the result is
    // empty.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path().string();
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void randomBytes(unsigned char* out, size_t length) {
    size_t filled = 0;
    while (filled < length) {
        // getrandom may fill fewer bytes than asked, so the loop goes on from where it stopped;
        // EINTR is retried.
        ssize_t n = getrandom(out + filled, length - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // getrandom is always there on supported kernels; fall back to the standard engine.
            std::random_device device;
            for (; filled < length; ++filled) out[filled] = static_cast<unsigned char>(device());
            return;
        }
        filled += static_cast<size_t>(n);
    }
}

std::string hex(const unsigned char* bytes, size_t length, bool upper) {
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        // Two hex digits per byte, hence the reservation of twice the length: 16 bytes give 32
        // characters.
        appendHexByte(out, bytes[i], upper);
    }
    return out;
}

// Guards the folder path and its lock descriptor, which privateTemporaryFolder and
// removePrivateTemporaryFolder change together.
std::mutex gPrivateFolderMutex;
std::string gPrivateFolder;
// The open lock file beside the private folder: its lock lasts as long as the process.
UniqueFd gPrivateFolderLock;

// Name prefix of every private temporary folder, and the suffix of the lock file beside one (outside
// it, so the folder holds only what the process put there).
constexpr const char* kPrivateFolderPrefix = "zuvarin-";
constexpr const char* kPrivateFolderLockSuffix = ".lock";
// A folder without a lock file (made by an older version, or one being set up right now) is left
// alone for this long.
constexpr time_t kUnlockedFolderGraceSeconds = 3600;

// Locks a new file beside folder and names it "<folder>.lock" only once it is locked, so nobody ever
// finds the name without the lock. Returns the descriptor, or none.
UniqueFd lockPrivateFolder(const std::string& folder) {
    const std::string staging = folder + kPrivateFolderLockSuffix + "-new";
    // O_EXCL makes the open fail when the staging name already exists, so two processes never
    // share one staging file.
    UniqueFd fd(::open(staging.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
    if (!fd) return {};
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
        ::rename(staging.c_str(), (folder + kPrivateFolderLockSuffix).c_str()) != 0) {
        // On a failed lock or rename the descriptor is closed and the staging file removed, so no
        // unlocked file is left under either name.
        fd.reset();
        ::unlink(staging.c_str());
        return {};
    }
    return fd;
}

}  // namespace

std::string homeDirectory() {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset.
    return (home && *home) ? std::string(home) : std::string();
}

std::string resourcesDirectory() {
    if (const char* env = std::getenv("ZUVARIN_RESOURCES"); env && *env) {
        // When the variable is set it decides alone: a value that is not a directory gives an
        // empty result, with no fallback to the executable's location.
        return isDirectory(env) ? std::string(env) : std::string();
    }
    const std::string exeDir = executableDirectory();
    if (exeDir.empty()) return {};
    for (const std::string& candidate : {exeDir + "/resources", exeDir + "/../share/zuvarin"}) {
        // The folder beside the executable is tried before the installed share layout;
        // lexically_normal folds the "..", so "/opt/app/bin/../share/x" comes back as
        // "/opt/app/share/x".
        if (isDirectory(candidate)) return fs::path(candidate).lexically_normal().string();
    }
    return {};
}

std::string resourcePath(std::string_view name) {
    const std::string root = resourcesDirectory();
    if (root.empty() || name.empty()) return {};
    std::string path = root + "/" + std::string(name);
    struct stat st {};
    // The name must exist, of any kind; otherwise the result is empty.
    return ::stat(path.c_str(), &st) == 0 ? path : std::string();
}

std::string temporaryDirectory() {
    std::string dir = "/tmp";
    if (const char* env = std::getenv("TMPDIR"); env && *env) dir = env;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

std::string privateTemporaryFolder() {
    std::lock_guard lock(gPrivateFolderMutex);
    // The cached folder is reused while it still exists; if it was removed, a new one is made and
    // its lock takes the place of the old.
    if (!gPrivateFolder.empty() && isDirectory(gPrivateFolder)) return gPrivateFolder;
    std::string pattern = temporaryDirectory() + "/" + kPrivateFolderPrefix + "XXXXXX";
    // mkdtemp replaces the six X characters in place, so the pattern becomes the new folder's
    // path.
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    gPrivateFolderLock = lockPrivateFolder(pattern);
    gPrivateFolder = pattern;
    return gPrivateFolder;
}

void removePrivateTemporaryFolder() {
    std::lock_guard lock(gPrivateFolderMutex);
    if (gPrivateFolder.empty()) return;
    std::error_code ec;
    // The folder goes first and the lock is released last, so while the lock file still exists it
    // stays held.
    fs::remove_all(gPrivateFolder, ec);
    ::unlink((gPrivateFolder + kPrivateFolderLockSuffix).c_str());
    gPrivateFolder.clear();
    gPrivateFolderLock.reset();
}

int removeAbandonedTemporaryFolders() {
    std::string own;
    {
        std::lock_guard lock(gPrivateFolderMutex);
        // The own folder's path is copied under the mutex, so the scan below runs without holding
        // it.
        own = gPrivateFolder;
    }
    const std::string base = temporaryDirectory();
    std::vector<std::string> abandoned;
    if (const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(base.c_str()), &::closedir); dir) {
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (name.rfind(kPrivateFolderPrefix, 0) != 0) continue;
            const std::string folder = base + "/" + name;
            struct stat st {};
            // lstat does not follow links, so only real directories owned by the effective user
            // are considered.
            if (folder == own || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
                st.st_uid != ::geteuid()) {
                continue;
            }
            const std::string lockPath = folder + kPrivateFolderLockSuffix;
            const UniqueFd lock(::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!lock) {
                // With no lock file, only a folder untouched for over an hour is taken; any other
                // open failure leaves the folder alone.
                if (errno == ENOENT && ::time(nullptr) - st.st_mtime > kUnlockedFolderGraceSeconds) {
                    abandoned.push_back(folder);
                }
                continue;
            }
            // The owner's lock is gone with its process.
            if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) abandoned.push_back(folder);
        }
    }
    int removed = 0;
    for (const std::string& folder : abandoned) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        // A folder that cannot be removed fully keeps its lock file and is not counted.
        if (ec) continue;
        ::unlink((folder + kPrivateFolderLockSuffix).c_str());
        ++removed;
    }
    return removed;
}

bool createPrivateDirectories(const std::string& directory, Error* error) {
    if (directory.empty()) {
        // An empty path fails with ENOENT; an existing non-directory fails with ENOTDIR.
        setError(error, Error::posix(ENOENT));
        return false;
    }
    struct stat st {};
    if (::stat(directory.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        setError(error, Error::posix(ENOTDIR));
        return false;
    }
    // Each missing level from the top down; one made meanwhile by another thread is no failure.
    std::string prefix;
    size_t at = 0;
    while (at != std::string::npos) {
        // Each pass extends the prefix by one level: for "/a/b" the prefixes are "/a", then
        // "/a/b", after which find gives npos and the loop ends.
        at = directory.find('/', at + 1);
        prefix = directory.substr(0, at);
        if (prefix.empty()) continue;
        if (::mkdir(prefix.c_str(), kPrivateDirectoryMode) != 0 && errno != EEXIST) {
            setError(error, Error::posix(errno));
            return false;
        }
    }
    // A final check, since EEXIST is also returned when a level exists as a file.
    if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        setError(error, Error::posix(errno ? errno : ENOTDIR));
        return false;
    }
    return true;
}

UniqueFd createPrivateTemporaryFile(std::string& path, Error* error, std::string_view suffix) {
    const std::string folder = privateTemporaryFolder();
    if (folder.empty()) {
        setError(error, Error::posix(errno ? errno : EACCES));
        return {};
    }
    // Up to 16 random names are tried; only a name clash is retried, and when all 16 clash EEXIST
    // is reported.
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char bytes[16];
        randomBytes(bytes, sizeof bytes);
        // 16 random bytes make a 32-character lowercase hex name, followed by the suffix.
        std::string candidate = folder + "/" + hex(bytes, sizeof bytes, false) + std::string(suffix);
        UniqueFd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) {
            path = candidate;
            return fd;
        }
        if (errno != EEXIST) {
            setError(error, Error::posix(errno));
            return {};
        }
    }
    setError(error, Error::posix(EEXIST));
    return {};
}

std::string makeUUIDString() {
    unsigned char b[16];
    randomBytes(b, sizeof b);
    // Sets the version nibble to 4 and the top two bits of byte 8 to 10, the layout of a random
    // UUID.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string h = hex(b, sizeof b, true);
    // Cut 8-4-4-4-12 from the 32 uppercase hex digits.
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20, 12);
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    // A SHA-256 digest is 32 bytes, so the result has 64 lowercase hex digits.
    return hex(digest, length, false);
}

bool writeAll(int fd, const void* bytes, size_t length, Error* error) {
    const char* p = static_cast<const char*>(bytes);
    while (length > 0) {
        // write may take only part of the buffer; the loop advances past what was written, and
        // EINTR is retried.
        ssize_t n = ::write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            setError(error, Error::posix(errno));
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

std::optional<std::string> readWholeFile(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    return readWholeFile(fd);
}

std::optional<std::string> readWholeFile(const UniqueFd& fd) {
    struct stat st {};
    // Only regular files are read; directories and devices give nothing.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Read straight into the result; a file that grows meanwhile is read to its new end.
    std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) bytes.resize(bytes.size() + 64 * 1024);
        const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    return bytes;
}

namespace {

// Copies source into a new file at destination; removes the partial file on failure.
bool copyInto(const std::string& source, const std::string& destination, bool syncToDisk, Error* error) {
    const UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        setError(error, Error::posix(errno));
        return false;
    }
    // O_EXCL refuses an existing destination, and this early return leaves it untouched.
    UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode));
    if (!out) {
        setError(error, Error::posix(errno));
        return false;
    }
    bool ok = true;
    // Copies in 1 MiB blocks.
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            setError(error, Error::posix(errno));
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!writeAll(out.get(), buffer.data(), static_cast<size_t>(n), error)) {
            ok = false;
            break;
        }
    }
    if (ok && syncToDisk && ::fsync(out.get()) != 0) {
        setError(error, Error::posix(errno));
        ok = false;
    }
    // A failed close can be the report of a write that never reached the disk.
    if (const int closeError = out.close(); closeError != 0 && ok) {
        setError(error, Error::posix(closeError));
        ok = false;
    }
    // Any failure after the destination was created removes it, so no partial copy stays.
    if (!ok) ::unlink(destination.c_str());
    return ok;
}

}  // namespace

bool createPrivateFileIfMissing(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
    // True only when this call created the file; an existing one gives false.
    return fd.valid();
}

bool copyFile(const std::string& source, const std::string& destination, Error* error) {
    return copyInto(source, destination, false, error);
}

bool moveFile(const std::string& source, const std::string& destination, Error* error) {
    if (::rename(source.c_str(), destination.c_str()) == 0) {
        // The source may have come with the umask's default mode.
        ::chmod(destination.c_str(), kPrivateFileMode);
        return true;
    }
    // Only a move across file systems falls back to copying; any other rename failure is reported.
    if (errno != EXDEV) {
        setError(error, Error::posix(errno));
        return false;
    }
    // Across file systems: copy beside the destination, sync, rename into place, then drop the source.
    const std::string staging = destination + ".part-" + makeUUIDString();
    if (!copyInto(source, staging, true, error)) return false;
    if (::rename(staging.c_str(), destination.c_str()) != 0) {
        setError(error, Error::posix(errno));
        ::unlink(staging.c_str());
        return false;
    }
    ::unlink(source.c_str());
    return true;
}

bool pathIsInside(const std::string& path, const std::string& root, bool allowEqual) {
    // The comparison is purely lexical: symbolic links are not resolved.
    const fs::path p = fs::path(path).lexically_normal();
    const fs::path r = fs::path(root).lexically_normal();
    auto pi = p.begin();
    auto ri = r.begin();
    for (; ri != r.end(); ++ri, ++pi) {
        // A root written with a trailing slash, such as "/a/b/", ends in an empty component; it is
        // skipped so "/a/b/c" still matches.
        if (ri->empty() && std::next(ri) == r.end()) break;  // trailing "/" of the root
        if (pi == p.end() || *pi != *ri) return false;
    }
    // Remaining components of path, ignoring a trailing empty one.
    bool hasMore = false;
    for (; pi != p.end(); ++pi) {
        if (!pi->empty()) {
            // A ".." left after normalization, as in a relative "x/../../y", can lead outside the
            // root.
            if (*pi == "..") return false;
            hasMore = true;
        }
    }
    // "/a/b/c" is inside "/a/b"; "/a/bc" is not, since whole components are compared; "/a/b"
    // itself counts only when allowEqual is set.
    return hasMore || allowEqual;
}
