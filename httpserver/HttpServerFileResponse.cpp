/*
 * Serves a regular file, or one byte range of it, as a response whose whole head is fixed when it
 * is made. responseWithFile runs lstat on the path, clamps the range and builds the response.
 * responseForRequest adds If-Range and 416 handling on top. open later reopens the path and
 * refuses a file whose device or inode differ from the one in the head. The body then goes out
 * through readData blocks or through fileRegion and didSendFileBytes. Both paths advance the same
 * offset_ and size_.
 */
#include "httpserver/HttpServerFileResponse.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "httpserver/HttpServerDates.h"
#include "httpserver/HttpServerEscaping.h"
#include "httpserver/HttpServerLength.h"
#include "httpserver/HttpServerMIMETypes.h"
#include "httpserver/HttpServerText.h"
#include "platform/Utf8.h"

namespace {

// Largest block read from the file per call.
constexpr uint64_t kReadBlockSize = 32 * 1024;

// Trailing slashes are dropped except for a lone "/": "dir/file.txt/" gives "file.txt", "/" gives
// "".
std::string lastPathComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string pathExtension(const std::string& path) {
    const std::string name = lastPathComponent(path);
    const size_t dot = name.rfind('.');
    // A leading dot marks a hidden name, not an extension: ".profile" and "a." have none, and
    // "a.tar.gz" gives "gz".
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot + 1);
}

// The plain "filename" of Content-Disposition: printable ASCII only, one "_" for each other
// character (UTF-8 sequences count once), no quote or backslash. The exact name goes in filename*.
std::string asciiFallbackFileName(const std::string& name) {
    std::string result;
    for (size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        // A UTF-8 lead byte is 0x80 or above, so it fails the printable test and its whole
        // sequence becomes one "_": "é.txt" gives "_.txt".
        const size_t length = utf8SequenceLength(c);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\')
            result += static_cast<char>(c);
        else
            result += '_';
        // Clamping stops a sequence cut short at the end of the name from stepping past it.
        i += std::min(length, name.size() - i);
    }
    return result;
}

HttpServerDate modificationDate(const struct stat& status) {
    using namespace std::chrono;
    // Keeps the stat time's nanoseconds, as far as system_clock's duration can hold them.
    return HttpServerDate(
        duration_cast<system_clock::duration>(seconds(status.st_mtim.tv_sec) + nanoseconds(status.st_mtim.tv_nsec)));
}

// True when an "If-Range" value still names this representation: the same strong entity tag, or
// the same modification date to the second. A weak tag never matches.
bool ifRangeMatches(const std::string& value, const HttpServerFileResponse& response) {
    const std::string condition(HttpServerTrimmedBlanks(value));
    // A prefix test: rfind from position 0 matches only at the start.
    if (condition.rfind("W/", 0) == 0) return false;
    // A quoted value is compared with the whole ETag, quotes included.
    if (!condition.empty() && condition.front() == '"') return response.eTag() && *response.eTag() == condition;
    std::optional<HttpServerDate> date = HttpServerDateFromRFC822String(condition);
    if (!date || !response.lastModifiedDate()) return false;
    using namespace std::chrono;
    // Compared to the second, because an HTTP date carries no fractions while the file's time
    // does.
    return floor<seconds>(*date) == floor<seconds>(*response.lastModifiedDate());
}

}  // namespace

HttpServerFileResponse::HttpServerFileResponse(std::string path, uint64_t offset, uint64_t length, uint64_t fileSize,
                                               bool isPartial, bool isAttachment,
                                               const HttpServerMIMETypeOverrides* overrides, const struct stat& status)
    : path_(std::move(path)), offset_(offset), size_(length), device_(status.st_dev), inode_(status.st_ino) {
    if (isPartial) {
        setStatusCode(206);
        char range[96];
        // The last byte is inclusive: offset 100 and length 50 in a 1000-byte file give "bytes
        // 100-149/1000". The factory never passes length 0 here.
        std::snprintf(range, sizeof range, "bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64, offset, offset + length - 1,
                      fileSize);
        setValueForAdditionalHeader(std::string(range), "Content-Range");
    }
    if (isAttachment) {
        std::string name = lastPathComponent(path_);
        std::string plain = name;
        // Quotes are removed outright for the plain name, so a"b.txt gives filename="ab.txt",
        // while filename* carries a%22b.txt.
        plain.erase(std::remove(plain.begin(), plain.end(), '"'), plain.end());
        setValueForAdditionalHeader("attachment; filename=\"" + asciiFallbackFileName(plain) + "\"; filename*=UTF-8''" +
                                        HttpServerPercentEscapedString(name),
                                    "Content-Disposition");
    }
    setContentType(HttpServerMIMETypeForFileExtension(pathExtension(path_), overrides));
    setContentLength(length);
    setLastModifiedDate(modificationDate(status));
    char tag[96];
    // Built from the inode and the modification time to the nanosecond, for example
    // "\"12/34/56\"", so replacing or rewriting the file changes the tag.
    std::snprintf(tag, sizeof tag, "\"%llu/%lld/%ld\"", static_cast<unsigned long long>(status.st_ino),
                  static_cast<long long>(status.st_mtim.tv_sec), static_cast<long>(status.st_mtim.tv_nsec));
    setETag(std::string(tag));
}

HttpServerFileResponse::~HttpServerFileResponse() = default;

std::shared_ptr<HttpServerFileResponse> HttpServerFileResponse::responseWithFile(const std::string& path) {
    return responseWithFile(path, HttpServerByteRange{}, false, nullptr);
}

std::shared_ptr<HttpServerFileResponse> HttpServerFileResponse::responseWithFile(const std::string& path,
                                                                                 bool isAttachment) {
    return responseWithFile(path, HttpServerByteRange{}, isAttachment, nullptr);
}

std::shared_ptr<HttpServerFileResponse> HttpServerFileResponse::responseWithFile(const std::string& path,
                                                                                 const HttpServerByteRange& range) {
    return responseWithFile(path, range, false, nullptr);
}

std::shared_ptr<HttpServerFileResponse> HttpServerFileResponse::responseWithFile(const std::string& path,
                                                                                 const HttpServerByteRange& range,
                                                                                 bool isAttachment) {
    return responseWithFile(path, range, isAttachment, nullptr);
}

std::shared_ptr<HttpServerFileResponse> HttpServerFileResponse::responseWithFile(
    const std::string& path, const HttpServerByteRange& range, bool isAttachment,
    const HttpServerMIMETypeOverrides* overrides, Failure* failure, uint64_t* fileSize) {
    // Cleared first so that a caller sees None on success.
    if (failure) *failure = Failure::None;
    struct stat status {};
    // A final symbolic link is not followed: only regular files are served.
    if (path.empty() || ::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        if (failure) *failure = Failure::NotFound;
        return nullptr;
    }
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    if (fileSize) *fileSize = size;
    // A location of kHttpServerMax with length 0 means no range. Any other value with location
    // kHttpServerMax means the last length bytes; otherwise the range starts at location.
    const bool hasRange = !(range.location == kHttpServerMax && range.length == 0);
    uint64_t offset = 0;
    uint64_t length = size;
    if (hasRange) {
        if (range.location != kHttpServerMax) {
            // For a 1000-byte file, location 900 and length 500 give offset 900 and length 100.
            offset = std::min(range.location, size);
            length = std::min(range.length, size - offset);
        } else {
            // A suffix longer than the file is the whole file: 5000 bytes of a 1000-byte file give
            // offset 0 and length 1000.
            length = std::min(range.length, size);
            offset = size - length;
        }
        // A range starting at or past the end, or any range on an empty file, leaves length 0.
        if (length == 0) {
            if (failure) *failure = Failure::RangeNotSatisfiable;
            return nullptr;
        }
    }
    // The stat from lstat goes in, so the head and the later identity check in open describe the
    // same file.
    return std::make_shared<HttpServerFileResponse>(path, offset, length, size, hasRange, isAttachment, overrides,
                                                    status);
}

std::shared_ptr<HttpServerResponse> HttpServerFileResponse::responseForRequest(const HttpServerRequest& request,
                                                                               const std::string& path,
                                                                               bool isAttachment, bool allowRanges) {
    // With ranges off, the request's range is ignored and no Accept-Ranges header is added.
    if (!allowRanges) return responseWithFile(path, HttpServerByteRange{}, isAttachment, nullptr);
    Failure failure = Failure::None;
    uint64_t size = 0;
    std::shared_ptr<HttpServerFileResponse> response =
        responseWithFile(path, request.byteRange(), isAttachment, nullptr, &failure, &size);
    const std::string* ifRange = request.header("If-Range");
    // If-Range counts only when the request asked for a range and the file exists.
    if (ifRange && request.hasByteRange() && failure != Failure::NotFound) {
        // The range was computed against the client's copy; when that copy is stale, the whole
        // current file goes out instead of a splice of two versions.
        std::shared_ptr<HttpServerFileResponse> whole =
            responseWithFile(path, HttpServerByteRange{}, isAttachment, nullptr);
        // The file can vanish between the two lookups.
        if (!whole) return nullptr;
        // A stale condition sends the whole current file. A matching one keeps the range response,
        // or answers 416 with the size from the first lookup when the range was empty.
        if (!ifRangeMatches(*ifRange, *whole))
            response = whole;
        else if (!response)
            return rangeNotSatisfiableResponse(size);
    } else if (!response) {
        // A missing or non-regular file gives nullptr; only an empty range becomes 416.
        if (failure != Failure::RangeNotSatisfiable) return nullptr;
        return rangeNotSatisfiableResponse(size);
    }
    // Both whole and partial answers advertise ranges.
    response->setValueForAdditionalHeader(std::string("bytes"), "Accept-Ranges");
    return response;
}

std::shared_ptr<HttpServerResponse> HttpServerFileResponse::rangeNotSatisfiableResponse(uint64_t size) {
    auto response = HttpServerResponse::responseWithStatusCode(416);
    response->setValueForAdditionalHeader("bytes */" + std::to_string(size), "Content-Range");
    response->setValueForAdditionalHeader(std::string("bytes"), "Accept-Ranges");
    return response;
}

bool HttpServerFileResponse::open(Error* error) {
    // O_NOFOLLOW refuses a symbolic link at the final component, as lstat did in the factory.
    // UniqueFd closes the descriptor on each early return.
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        setError(error, Error::posix(errno));
        return false;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        setError(error, Error::posix(errno));
        return false;
    }
    // Replaced since the response was made: its head describes another file.
    if (static_cast<uint64_t>(status.st_dev) != device_ || static_cast<uint64_t>(status.st_ino) != inode_ ||
        !S_ISREG(status.st_mode)) {
        setError(error, Error::posix(ESTALE));
        return false;
    }
    // The descriptor is kept only after the identity check passes.
    file_ = std::move(fd);
    return true;
}

std::optional<std::string> HttpServerFileResponse::readData(Error* error) {
    // Once every byte has gone out, "" ends the body; this also covers a zero-length response
    // without needing a descriptor.
    if (size_ == 0) return std::string();
    if (!file_) {
        setError(error, Error::posix(EBADF));
        return std::nullopt;
    }
    // At most 32 KiB, or whatever remains when that is less.
    std::string block(static_cast<size_t>(std::min(size_, kReadBlockSize)), '\0');
    ssize_t n;
    do {
        // pread reads at offset_ without moving the file position, so block reads and region sends
        // can share one counter pair; a read interrupted by a signal is retried.
        n = ::pread(file_.get(), block.data(), block.size(), static_cast<off_t>(offset_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        setError(error, Error::posix(errno));
        return std::nullopt;
    }
    if (n == 0) {
        // The file shrank after its length went out in the head.
        setError(error, Error::posix(EIO));
        return std::nullopt;
    }
    block.resize(static_cast<size_t>(n));
    // A short read only advances by what came back; the next call continues from there.
    offset_ += static_cast<uint64_t>(n);
    size_ -= static_cast<uint64_t>(n);
    return block;
}

HttpServerFileRegion HttpServerFileResponse::fileRegion() const {
    // Before open or after close, the region is empty.
    if (!file_) return {};
    return {file_.get(), offset_, size_};
}

void HttpServerFileResponse::didSendFileBytes(uint64_t count) {
    // Clamped so that an over-reported count cannot make size_ wrap below zero.
    count = std::min(count, size_);
    offset_ += count;
    size_ -= count;
}

// Releasing the UniqueFd closes the descriptor; fileRegion is empty afterwards.
void HttpServerFileResponse::close() { file_.reset(); }

std::string HttpServerFileResponse::description() const {
    return HttpServerResponse::description() + "\n\n{" + path_ + "}";
}
