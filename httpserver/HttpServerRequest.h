#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/HttpRequestHead.h"
#include "httpserver/HttpServerDates.h"
#include "httpserver/HttpServerEscaping.h"
#include "httpserver/HttpServerLength.h"
#include "httpserver/HttpServerText.h"
#include "platform/Error.h"

// A request body flows from the connection through a chain of body writers: the top one is the last
// decoder inserted for the Content-Encoding (if any), the bottom one the request itself.

// A stage that takes a request body.
class HttpServerBodyWriter {
public:
    virtual ~HttpServerBodyWriter() = default;

    // Gets ready to take body bytes.
    virtual bool open(Error* error) = 0;

    // Takes one block of body bytes.
    virtual bool writeData(std::string_view data, Error* error) = 0;

    // The body is complete; true when it was accepted.
    virtual bool close(Error* error) = 0;
};

// A requested byte range (location, length); kHttpServerMax marks the open forms:
// (kHttpServerMax, 0) none, (S, L) L bytes from S, (S, kHttpServerMax) from S to the end,
// (kHttpServerMax, N) the last N bytes.
struct HttpServerByteRange {
    uint64_t location = kHttpServerMax;
    uint64_t length = 0;

    bool operator==(const HttpServerByteRange&) const = default;
};

// What the in-memory request bodies of one server may take together. A request reserves bytes
// before it keeps them and gives them back when it goes; a reservation beyond the limit is refused.
// Thread-safe.
class HttpServerBodyBudget {
public:
    explicit HttpServerBodyBudget(uint64_t limit) : limit_(limit) {}

    // Takes bytes from the budget; false (nothing taken) when they do not fit.
    bool tryReserve(uint64_t bytes);

    // Gives back bytes taken before.
    void release(uint64_t bytes);

    // Bytes taken now, and the limit.
    uint64_t used() const { return used_.load(std::memory_order_relaxed); }
    uint64_t limit() const { return limit_; }

private:
    std::atomic<uint64_t> used_{0};
    const uint64_t limit_;
};

// The attribute under which a pattern route stores its capture strings (std::vector<std::string>).
inline constexpr const char* HttpServerRequestAttribute_RegexCaptures = "HttpServerRequestAttribute_RegexCaptures";

// One HTTP request: method, URL, headers, path and query, the facts derived from the headers, the
// handlers' attributes and the writer chain its body goes through. The base class drops the body;
// subclasses keep it (data, file, forms). Requests are held by shared_ptr and never copied or moved
// (chain stages refer to them).
class HttpServerRequest : public HttpServerBodyWriter {
public:
    // Derives the facts from the headers (see isValid). Headers are looked up ignoring case. The body
    // framing is the one the head's parser decided when given (the connection's own requests), else
    // decided from the headers by the same rules.
    HttpServerRequest(std::string method, HttpServerURL url, HttpServerHeaders headers, std::string path,
                      HttpServerArguments query, std::optional<HttpRequestBodyFraming> bodyFraming = std::nullopt);
    ~HttpServerRequest() override;

    HttpServerRequest(const HttpServerRequest&) = delete;
    HttpServerRequest& operator=(const HttpServerRequest&) = delete;

    // Makes a request of class T (HttpServerRequest or a subclass), or nullptr when its headers are
    // invalid (the "no request" of a match block).
    template <class T = HttpServerRequest, class... Args>
    static std::shared_ptr<T> make(Args&&... args) {
        auto request = std::make_shared<T>(std::forward<Args>(args)...);
        if (!request->isValid()) return nullptr;
        return request;
    }

    // False when the headers are invalid (a bad Content-Length, Content-Length with chunked transfer,
    // a Transfer-Encoding other than "chunked"); a warning was logged.
    bool isValid() const { return valid_; }

    // True when the request has a body (a content type was derived).
    bool hasBody() const { return contentType_.has_value(); }

    // True unless the byte range is (kHttpServerMax, 0).
    bool hasByteRange() const;

    // The attribute stored under key, or nullptr.
    const std::any* attribute(const std::string& key) const;

    // Stores value under key; an empty value removes the key.
    void setAttribute(const std::string& key, std::any value);

    // The capture strings a pattern route stored, or nullptr.
    const std::vector<std::string>* regexCaptures() const;

    // Builds the writer chain (a decoder for the Content-Encoding, if any). The connection calls it
    // once, before performOpen, and only for a request with a body.
    void prepareForWriting();

    // Opens the chain once; a second call returns false and sets no error.
    bool performOpen(Error* error);

    // Passes a block of body bytes down the chain.
    bool performWriteData(std::string_view data, Error* error);

    // Closes the chain.
    bool performClose(Error* error);

    // The request's own body writer: the base accepts and drops everything. Reached only through the
    // chain.
    bool open(Error* error) override;
    bool writeData(std::string_view data, Error* error) override;
    bool close(Error* error) override;

    // "METHOD path", query lines, then header lines (debug text).
    virtual std::string description() const;

    // Address text "host:port" of the local and remote ends; "" when unknown.
    std::string localAddressString() const;
    std::string remoteAddressString() const;

    // Cap on bodies kept in memory by subclasses (default 16 MiB; a server option sets it).
    uint64_t maximumInMemoryBodySize() const { return maximumInMemoryBodySize_; }
    void setMaximumInMemoryBodySize(uint64_t size) { maximumInMemoryBodySize_ = size; }

    // The budget in-memory bodies reserve from (none: only the per-request cap applies); set by the
    // connection from the server's option.
    const std::shared_ptr<HttpServerBodyBudget>& inMemoryBodyBudget() const { return inMemoryBodyBudget_; }
    void setInMemoryBodyBudget(std::shared_ptr<HttpServerBodyBudget> budget) {
        inMemoryBodyBudget_ = std::move(budget);
    }

    // Cap on the decoded size of a compressed body (it is also held to 100 times the compressed bytes
    // read so far); default 4 GiB, a server option sets it.
    uint64_t maximumDecodedBodySize() const { return maximumDecodedBodySize_; }
    void setMaximumDecodedBodySize(uint64_t size) { maximumDecodedBodySize_ = size; }

    // True for the base class, whose body is read and dropped: such a body is never decoded.
    bool dropsBody() const;

    // The number of decoder stages in the chain (after prepareForWriting).
    size_t decoderCount() const { return decoders_.size(); }

    // Inserts a decoder stage on top of the chain while it is built; the request owns it. The stage
    // is made with topWriter() as its next writer.
    void pushDecoder(std::unique_ptr<HttpServerBodyWriter> decoder);

    // The current top of the writer chain (the request itself until a decoder is pushed).
    HttpServerBodyWriter& topWriter() { return *writer_; }

    const std::string& method() const { return method_; }
    const HttpServerURL& URL() const { return url_; }
    const HttpServerHeaders& headers() const { return headers_; }
    // The value of a header (name ignoring case), or nullptr.
    const std::string* header(std::string_view name) const;
    const std::string& path() const { return path_; }
    const HttpServerArguments& query() const { return query_; }
    // Normalised Content-Type; nothing means no body.
    const std::optional<std::string>& contentType() const { return contentType_; }
    // From Content-Length; kHttpServerMax when none (chunked or no body).
    uint64_t contentLength() const { return contentLength_; }
    const std::optional<HttpServerDate>& ifModifiedSince() const { return ifModifiedSince_; }
    const std::optional<std::string>& ifNoneMatch() const { return ifNoneMatch_; }
    const HttpServerByteRange& byteRange() const { return byteRange_; }
    bool acceptsGzipContentEncoding() const { return acceptsGzipContentEncoding_; }
    bool usesChunkedTransferEncoding() const { return usesChunkedTransferEncoding_; }
    // Raw socket-address bytes, set by the connection.
    const std::string& localAddressData() const { return localAddressData_; }
    void setLocalAddressData(std::string data) { localAddressData_ = std::move(data); }
    const std::string& remoteAddressData() const { return remoteAddressData_; }
    void setRemoteAddressData(std::string data) { remoteAddressData_ = std::move(data); }

private:
    void insertContentDecoder();

    bool opened_ = false;
    std::vector<std::unique_ptr<HttpServerBodyWriter>> decoders_;  // owned, in insertion order
    HttpServerBodyWriter* writer_ = this;                          // top of the chain, not owned
    std::map<std::string, std::any> attributes_;
    bool valid_ = true;
    bool acceptsGzipContentEncoding_ = false;
    bool usesChunkedTransferEncoding_ = false;
    std::string method_;
    HttpServerURL url_;
    HttpServerHeaders headers_;
    std::string path_;
    HttpServerArguments query_;
    std::optional<std::string> contentType_;
    uint64_t contentLength_ = kHttpServerMax;
    std::optional<HttpServerDate> ifModifiedSince_;
    std::optional<std::string> ifNoneMatch_;
    std::string localAddressData_;
    std::string remoteAddressData_;
    HttpServerByteRange byteRange_;
    uint64_t maximumInMemoryBodySize_ = 16 * 1024 * 1024;
    uint64_t maximumDecodedBodySize_ = 4ull * 1024 * 1024 * 1024;
    std::shared_ptr<HttpServerBodyBudget> inMemoryBodyBudget_;
};
