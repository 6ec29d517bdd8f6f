/*
 * Claims a data root for this process with a non-blocking exclusive flock on a lock file in the
 * database folder, then writes the pid into it so a second process can name the holder. It also
 * provides the one writer mutex shared by store writes.
 */
#include "studystore/StoreLock.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/Error.h"
#include "platform/FileSystem.h"
#include "platform/SystemLog.h"
#include "studystore/StorePaths.h"
#include "studystore/ZuvIngestStore.h"

namespace {

constexpr const char* kLockFileName = "zuvarin.lock";

// The pid written in the lock file by its holder, or 0 when there is none to read.
long holderPid(int fd) {
    // Zeroed and read one byte short, so strtol always sees a terminated string; pread reads from
    // offset 0 without moving the file position.
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    // "4321\n" gives 4321; "4321x" or an empty file gives 0.
    return pid > 0 && end != text && (*end == '\n' || *end == '\0') ? pid : 0;
}

}  // namespace

std::optional<StoreLock> StoreLock::acquire(std::string* failure) {
    auto fail = [failure](std::string message) -> std::optional<StoreLock> {
        if (failure) *failure = std::move(message);
        return std::nullopt;
    };
    const std::string dataRoot = storeDataRoot();
    // No data root: a value holding no lock is still returned, so start-up goes on.
    if (dataRoot.empty()) return StoreLock(UniqueFd());
    const std::string folder = dataRoot + "/" + kStoreDatabaseFolder;
    const std::string path = folder + "/" + kLockFileName;
    Error error;
    if (!createPrivateDirectories(folder, &error)) {
        return fail("the data folder " + dataRoot + " cannot be used: " + error.description());
    }
    // Close-on-exec: a browser started by this process must not keep the store locked after it.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
    if (!fd) return fail("the data folder " + dataRoot + " cannot be locked: " + Error::posix(errno).description());
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        if (code == EWOULDBLOCK) {
            // Can be 0 when the holder has locked but not yet written its pid.
            const long pid = holderPid(fd.get());
            return fail("the data folder " + dataRoot + " is in use by another zuvarin process" +
                        (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string()));
        }
        // The file system has no usable locks, so start-up continues with a StoreLock holding
        // nothing, and fd closes the file as it goes out of scope.
        if (code == ENOLCK || code == EOPNOTSUPP || code == EINVAL) {
            systemLogf("[Startup] the data folder %s cannot be locked (%s): nothing keeps a second process out",
                       dataRoot.c_str(), Error::posix(code).description().c_str());
            return StoreLock(UniqueFd());
        }
        return fail("the data folder " + dataRoot + " cannot be locked: " + Error::posix(code).description());
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Truncating first leaves exactly this pid, with no bytes left from an earlier holder's longer
    // one.
    if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
        // The lock holds all the same; only the pid cannot be told.
        systemLogf("[Startup] could not write the pid into %s: %s", path.c_str(),
                   Error::posix(errno).description().c_str());
    }
    return StoreLock(std::move(fd));
}

std::mutex& storeWriterMutex() {
    // Built on first call; every caller in the process gets this same mutex.
    static std::mutex mutex;
    return mutex;
}
