/*
 * Keeps a preallocated file in the store's database folder. It is made at start when absent and
 * unlinked when a deletion needs the space back, and both functions build its path from the data
 * root the same way.
 */
#include "studystore/IndexReserve.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"
#include "studystore/StorePaths.h"
#include "studystore/ZuvIngestStore.h"

namespace {

// Room kept free beside the index, so a deletion (which frees space) can still commit on a full disk.
constexpr off_t kIndexReserveBytes = 8 << 20;
constexpr const char* kIndexReserveName = "zuvarin.reserve";

std::string indexReservePath(const std::string& dataRoot) {
    return dataRoot + "/" + kStoreDatabaseFolder + "/" + kIndexReserveName;
}

}  // namespace

void makeIndexReserve(const std::string& dataRoot) {
    const std::string reserve = indexReservePath(dataRoot);
    if (::access(reserve.c_str(), F_OK) != 0) {
        // If another process creates the file between the access check and this open, O_EXCL makes
        // the open fail. The fd is then empty and nothing is unlinked.
        const UniqueFd fd(::open(reserve.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode));
        // posix_fallocate returns an error number rather than setting errno. A reserve it could
        // not fully allocate is removed, so the next start tries again.
        if (fd && ::posix_fallocate(fd.get(), 0, kIndexReserveBytes) != 0) ::unlink(reserve.c_str());
    }
}

bool releaseIndexReserve() {
    const std::string dataRoot = storeDataRoot();
    // With no data root there is no reserve path, so nothing is released.
    if (dataRoot.empty()) return false;
    return ::unlink(indexReservePath(dataRoot).c_str()) == 0;
}
