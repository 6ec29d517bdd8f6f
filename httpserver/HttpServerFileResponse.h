#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "httpserver/HttpServerLength.h"
#include "httpserver/HttpServerMIMETypes.h"
#include "httpserver/HttpServerRequest.h"
#include "httpserver/HttpServerResponse.h"
#include "platform/Error.h"
#include "platform/UniqueFd.h"

// A response that sends a regular file, whole or one byte range of it (206 with "Content-Range"),
// optionally as a download attachment. The content type comes from the file's extension, the
// validators "Last-Modified" and "ETag" from its status. The body goes from the file to the socket
// in the kernel (sendfile) when nothing encodes it, otherwise it is read block by block while it is
// sent; nothing of the file stays in memory between blocks.
class HttpServerFileResponse : public HttpServerResponse {
public:
    // Why no response could be made for a file.
    enum class Failure {
        None,
        NotFound,             // missing, or not a regular file (a symbolic link, a directory, a socket)
        RangeNotSatisfiable,  // a range was asked for that selects no byte of the file
    };

    // The designated constructor: use the factories, which refuse what cannot be served.
    HttpServerFileResponse(std::string path, uint64_t offset, uint64_t length, uint64_t fileSize, bool isPartial,
                           bool isAttachment, const HttpServerMIMETypeOverrides* overrides, const struct stat& status);
    ~HttpServerFileResponse() override;

    // The whole file; nullptr when it cannot be served.
    static std::shared_ptr<HttpServerFileResponse> responseWithFile(const std::string& path);
    // The whole file, as an attachment when asked.
    static std::shared_ptr<HttpServerFileResponse> responseWithFile(const std::string& path, bool isAttachment);
    // One byte range of the file ((kHttpServerMax, 0): the whole file).
    static std::shared_ptr<HttpServerFileResponse> responseWithFile(const std::string& path,
                                                                    const HttpServerByteRange& range);
    // One byte range, as an attachment when asked.
    static std::shared_ptr<HttpServerFileResponse> responseWithFile(const std::string& path,
                                                                    const HttpServerByteRange& range,
                                                                    bool isAttachment);
    // The full form: extension overrides (lower-case extension to content type) may be null; on
    // nullptr, failure (when given) says why and fileSize (when given) holds the size of a file
    // whose range could not be satisfied.
    static std::shared_ptr<HttpServerFileResponse> responseWithFile(const std::string& path,
                                                                    const HttpServerByteRange& range, bool isAttachment,
                                                                    const HttpServerMIMETypeOverrides* overrides,
                                                                    Failure* failure = nullptr,
                                                                    uint64_t* fileSize = nullptr);

    // The answer to a GET of a file for request: honours the request's "Range" when allowRanges
    // (with "If-Range": a validator that no longer matches sends the whole file with 200) and then
    // adds "Accept-Ranges: bytes"; a range that selects nothing is 416 with
    // "Content-Range: bytes */SIZE". nullptr when the file cannot be served.
    static std::shared_ptr<HttpServerResponse> responseForRequest(const HttpServerRequest& request,
                                                                  const std::string& path, bool isAttachment,
                                                                  bool allowRanges);

    // A body-less 416 for a file of size bytes.
    static std::shared_ptr<HttpServerResponse> rangeNotSatisfiableResponse(uint64_t size);

    // Opens the file (refusing a symbolic link) and checks it is still the file that was described.
    bool open(Error* error) override;
    // The next block of at most 32 KiB; "" after the last byte. A file that shrank while it was
    // sent fails with EIO instead of ending the body short.
    std::optional<std::string> readData(Error* error) override;
    // Closes the file.
    void close() override;

    // The bytes still to send, in the open file (the connection sends them with sendfile).
    HttpServerFileRegion fileRegion() const override;
    void didSendFileBytes(uint64_t count) override;

    // Base text, a blank line, then "{path}".
    std::string description() const override;

    const std::string& path() const { return path_; }

private:
    std::string path_;     // the file's path
    uint64_t offset_ = 0;  // next byte to send
    uint64_t size_ = 0;    // bytes still to send
    UniqueFd file_;        // open between open() and close()
    uint64_t device_ = 0;  // identity of the file described, checked at open
    uint64_t inode_ = 0;
};
