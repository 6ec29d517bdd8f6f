/*
 * Closes owned descriptors; close() releases first, so nothing stays owned even when ::close
 * fails.
 */
#include "platform/UniqueFd.h"

#include <cerrno>

#include <unistd.h>

void UniqueFd::reset(int fd) {
    const int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd) ::close(old);
}

int UniqueFd::close() {
    const int old = release();
    if (old < 0) return 0;
    return ::close(old) == 0 ? 0 : errno;
}
