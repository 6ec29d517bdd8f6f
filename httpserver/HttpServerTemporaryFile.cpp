/*
 * Owns one upload file through a descriptor and a path, and removes the file when the object goes
 * away. There are two ways to make it. create makes a named file at once. createUnnamed makes a
 * file with no name, recording folder_, and nameIn later links it into that folder. A non-empty
 * folder_ with an empty path_ marks an unnamed file still waiting for its name. moveTo hands the
 * file on and release gives it up; in both cases discard no longer removes it.
 */
#include "httpserver/HttpServerTemporaryFile.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "platform/FileSystem.h"

namespace {

// True when name can be used as it is: one path component that names a new entry.
bool isPlainName(std::string_view name) {
    // The name must be non-empty, at most NAME_MAX bytes, free of '/' and NUL, and neither "." nor
    // "..", so it cannot step outside folder_.
    return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

HttpServerTemporaryFile::~HttpServerTemporaryFile() { discard(); }

HttpServerTemporaryFile::HttpServerTemporaryFile(HttpServerTemporaryFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::exchange(other.path_, std::string())),
      folder_(std::exchange(other.folder_, std::string())) {}

HttpServerTemporaryFile& HttpServerTemporaryFile::operator=(HttpServerTemporaryFile&& other) noexcept {
    if (this != &other) {
        // This object's own file is removed before it takes over the other's.
        discard();
        fd_ = std::move(other.fd_);
        path_ = std::exchange(other.path_, std::string());
        folder_ = std::exchange(other.folder_, std::string());
    }
    return *this;
}

bool HttpServerTemporaryFile::create(Error* error) {
    // Any file held before is removed first.
    discard();
    std::string path;
    UniqueFd fd = createPrivateTemporaryFile(path, error);
    if (!fd) return false;
    fd_ = std::move(fd);
    path_ = std::move(path);
    // Readable by others like any uploaded file once it is moved out of the private folder.
    if (::fchmod(fd_.get(), 0644) != 0) {
        setError(error, Error::posix(errno));
        // A file whose mode cannot be set is removed again.
        discard();
        return false;
    }
    return true;
}

bool HttpServerTemporaryFile::createUnnamed(const std::string& folder, Error* error) {
    discard();
    // An unnamed file is named through its descriptor's entry in /proc.
    static const bool canName = ::access("/proc/self/fd", X_OK) == 0;
    if (!canName) {
        setError(error, Error::posix(EOPNOTSUPP));
        return false;
    }
    // O_TMPFILE opens a directory and creates the unnamed file inside it; O_NOFOLLOW refuses a
    // folder path that is itself a symbolic link.
    UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
    if (!fd) {
        setError(error, Error::posix(errno));
        return false;
    }
    fd_ = std::move(fd);
    folder_ = folder;
    return true;
}

bool HttpServerTemporaryFile::nameIn(std::string_view name, Error* error) {
    // Only an open file from createUnnamed that has not been named yet can be named.
    if (!fd_ || !path_.empty() || folder_.empty()) {
        setError(error, Error::posix(EINVAL));
        return false;
    }
    // linkat with AT_SYMLINK_FOLLOW on this /proc entry links the file the descriptor refers to.
    const std::string descriptorPath = "/proc/self/fd/" + std::to_string(fd_.get());
    // The name asked for first, then random ones while a name is taken.
    std::string candidate = isPlainName(name) ? std::string(name) : makeUUIDString();
    // linkat never replaces an existing entry. EEXIST tries a fresh random name, up to 16 names in
    // all; any other error stops at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string path = folder_ + "/" + candidate;
        if (::linkat(AT_FDCWD, descriptorPath.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            path_ = std::move(path);
            return true;
        }
        if (errno != EEXIST) break;
        candidate = makeUUIDString();
    }
    // The reported error is the errno left by the last failed attempt.
    setError(error, Error::posix(errno));
    return false;
}

bool HttpServerTemporaryFile::write(std::string_view bytes, Error* error) {
    if (!fd_) {
        setError(error, Error::posix(EBADF));
        return false;
    }
    return writeAll(fd_.get(), bytes.data(), bytes.size(), error);
}

bool HttpServerTemporaryFile::closeDescriptor(Error* error) {
    // close returns the error number, 0 on success.
    if (const int closeError = fd_.close(); closeError != 0) {
        setError(error, Error::posix(closeError));
        return false;
    }
    return true;
}

bool HttpServerTemporaryFile::moveTo(const std::string& destination, Error* error) {
    // An unnamed file not yet given a name has no path to move.
    if (path_.empty()) {
        setError(error, Error::posix(ENOENT));
        return false;
    }
    if (!closeDescriptor(error)) return false;
    // If the move fails, path_ is kept, so the destructor still removes the file.
    if (!moveFile(path_, destination, error)) return false;
    // Clearing the path keeps discard from unlinking the moved file.
    path_.clear();
    return true;
}

void HttpServerTemporaryFile::discard() {
    fd_.reset();
    folder_.clear();
    // The path is cleared before unlink, so a second discard does nothing.
    if (!path_.empty()) ::unlink(std::exchange(path_, std::string()).c_str());
}

void HttpServerTemporaryFile::release() {
    fd_.reset();
    folder_.clear();
    // Nothing is unlinked: the file on disk is left to whoever took it.
    path_.clear();
}
