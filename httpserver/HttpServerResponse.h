#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/HttpServerDates.h"
#include "httpserver/HttpServerLength.h"
#include "httpserver/HttpServerText.h"
#include "platform/Error.h"

// A response body is pulled by the connection through a chain of body readers: the top one is the
// last encoder inserted (gzip), the bottom one the response itself.

// Receives one block of a body: non-empty bytes (more follow), empty bytes (the end), or nothing with
// an error (failure).
using HttpServerBodyReadCompletion = std::function<void(std::optional<std::string> data, const Error& error)>;

// The bytes of a body still to send, when they lie in one open file: the connection may then hand
// them to the kernel (sendfile) instead of reading them block by block. fd -1: not such a body.
struct HttpServerFileRegion {
    int fd = -1;
    uint64_t offset = 0;  // next byte of the file to send
    uint64_t length = 0;  // bytes still to send
};

// A stage that produces a response body.
class HttpServerBodyReader {
public:
    virtual ~HttpServerBodyReader() = default;

    // Gets ready to produce the body.
    virtual bool open(Error* error) = 0;

    // The next block: bytes, "" at the end, or nothing with the error set on failure.
    virtual std::optional<std::string> readData(Error* error) = 0;

    // Releases what open acquired.
    virtual void close() = 0;

    // True when this stage produces blocks asynchronously (asyncReadData is then used instead of
    // readData).
    virtual bool implementsAsyncRead() const { return false; }

    // Produces the next block by calling the completion exactly once, now or later, from any thread.
    // The default runs readData and calls the completion at once.
    virtual void asyncReadData(HttpServerBodyReadCompletion completion);

    // The rest of the body as a region of an open file (after open), for a stage that produces the
    // file's bytes unchanged; the default says it is not one.
    virtual HttpServerFileRegion fileRegion() const { return {}; }

    // Counts count bytes of fileRegion() as sent by other means than readData.
    virtual void didSendFileBytes(uint64_t count) { (void)count; }
};

// One HTTP response before it is written: status, the facts the head is made from, and the reader
// chain of its body. The base class has no body. Held by shared_ptr; never copied.
class HttpServerResponse : public HttpServerBodyReader {
public:
    // Status 200, no content type (no body), length kHttpServerMax, cache age 0, no extra headers.
    HttpServerResponse();
    // The same with a status code.
    explicit HttpServerResponse(int64_t statusCode);
    ~HttpServerResponse() override;

    HttpServerResponse(const HttpServerResponse&) = delete;
    HttpServerResponse& operator=(const HttpServerResponse&) = delete;

    // A body-less response with status 200.
    static std::shared_ptr<HttpServerResponse> response();
    // A body-less response with the status.
    static std::shared_ptr<HttpServerResponse> responseWithStatusCode(int64_t statusCode);
    // 301 (permanent) or 307 with "Location" set to the URL.
    static std::shared_ptr<HttpServerResponse> responseWithRedirect(const std::string& url, bool permanent);

    // Sets an extra header (written after the standard ones, replacing one of the same name); nothing
    // removes it.
    void setValueForAdditionalHeader(const std::optional<std::string>& value, const std::string& name);

    // True when there is a content type.
    bool hasBody() const { return contentType_.has_value(); }

    // True when there is a body and its length is kHttpServerMax.
    bool usesChunkedTransferEncoding() const;

    // The response's own body reader: the base opens, gives the end of the body at once, closes.
    bool open(Error* error) override;
    std::optional<std::string> readData(Error* error) override;
    void close() override;

    // Builds the reader chain (a gzip encoder when enabled). Must run before the head is made: the
    // encoder changes the length and adds "Content-Encoding".
    void prepareForReading();

    // Opens the chain once; a second call returns false and sets no error.
    bool performOpen(Error* error);

    // Reads one block through the top reader (asynchronously when it can, else at once).
    void performReadData(HttpServerBodyReadCompletion completion);

    // Closes the chain.
    void performClose();

    // The rest of the body as a region of an open file, when nothing encodes it on the way out (no
    // gzip stage) and the response reads it from a file; fd -1 otherwise.
    HttpServerFileRegion performFileRegion() const;

    // Debug text.
    virtual std::string description() const;

    // Inserts an encoder stage on top of the chain while it is built; the response owns it. The stage
    // is made with topReader() as its next reader.
    void pushEncoder(std::unique_ptr<HttpServerBodyReader> encoder);

    // The current top of the reader chain (the response itself until an encoder is pushed).
    HttpServerBodyReader& topReader() { return *reader_; }

    // The number of encoder stages in the chain.
    size_t encoderCount() const { return encoders_.size(); }

    const std::optional<std::string>& contentType() const { return contentType_; }
    void setContentType(std::optional<std::string> type) { contentType_ = std::move(type); }
    uint64_t contentLength() const { return contentLength_; }
    void setContentLength(uint64_t length) { contentLength_ = length; }
    int64_t statusCode() const { return statusCode_; }
    void setStatusCode(int64_t code) { statusCode_ = code; }
    uint64_t cacheControlMaxAge() const { return cacheControlMaxAge_; }
    void setCacheControlMaxAge(uint64_t seconds) { cacheControlMaxAge_ = seconds; }
    const std::optional<HttpServerDate>& lastModifiedDate() const { return lastModifiedDate_; }
    void setLastModifiedDate(std::optional<HttpServerDate> date) { lastModifiedDate_ = date; }
    const std::optional<std::string>& eTag() const { return eTag_; }
    void setETag(std::optional<std::string> tag) { eTag_ = std::move(tag); }
    bool isGZipContentEncodingEnabled() const { return gzipContentEncodingEnabled_; }
    void setGzipContentEncodingEnabled(bool enabled) { gzipContentEncodingEnabled_ = enabled; }
    // Extra headers by name (name lookups ignore case).
    const HttpServerHeaders& additionalHeaders() const { return additionalHeaders_; }

private:
    void insertContentEncoder();

    bool opened_ = false;
    std::vector<std::unique_ptr<HttpServerBodyReader>> encoders_;  // owned, in insertion order
    HttpServerBodyReader* reader_ = this;                          // top of the chain, not owned
    bool gzipContentEncodingEnabled_ = false;
    std::optional<std::string> contentType_;
    uint64_t contentLength_ = kHttpServerMax;
    int64_t statusCode_ = 200;
    uint64_t cacheControlMaxAge_ = 0;
    std::optional<HttpServerDate> lastModifiedDate_;
    std::optional<std::string> eTag_;
    HttpServerHeaders additionalHeaders_;
};
