#include "httpserver/HttpServerTemporaryFile.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "platform/FileSystem.h"

HttpServerTemporaryFile::~HttpServerTemporaryFile() { discard(); }

HttpServerTemporaryFile::HttpServerTemporaryFile(HttpServerTemporaryFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, std::string())) {}

HttpServerTemporaryFile& HttpServerTemporaryFile::operator=(HttpServerTemporaryFile&& other) noexcept {
    if (this != &other) {
        discard();
        fd_ = std::move(other.fd_);
        path_ = std::exchange(other.path_, std::string());
    }
    return *this;
}

bool HttpServerTemporaryFile::create(Error* error) {
    discard();
    std::string path;
    UniqueFd fd = createPrivateTemporaryFile(path, error);
    if (!fd) return false;
    fd_ = std::move(fd);
    path_ = std::move(path);
    // Readable by others like any uploaded file once it is moved out of the private folder.
    if (::fchmod(fd_.get(), 0644) != 0) {
        setError(error, Error::posix(errno));
        discard();
        return false;
    }
    return true;
}

bool HttpServerTemporaryFile::write(std::string_view bytes, Error* error) {
    if (!fd_) {
        setError(error, Error::posix(EBADF));
        return false;
    }
    return writeAll(fd_.get(), bytes.data(), bytes.size(), error);
}

bool HttpServerTemporaryFile::closeDescriptor(Error* error) {
    if (const int closeError = fd_.close(); closeError != 0) {
        setError(error, Error::posix(closeError));
        return false;
    }
    return true;
}

bool HttpServerTemporaryFile::moveTo(const std::string& destination, Error* error) {
    if (path_.empty()) {
        setError(error, Error::posix(ENOENT));
        return false;
    }
    if (!closeDescriptor(error)) return false;
    if (!moveFile(path_, destination, error)) return false;
    path_.clear();
    return true;
}

void HttpServerTemporaryFile::discard() {
    fd_.reset();
    if (!path_.empty()) ::unlink(std::exchange(path_, std::string()).c_str());
}
