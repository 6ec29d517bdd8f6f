#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpserver/HttpServerText.h"

// The request head parser and the response head serializer of the HTTP server. Both do no I/O.
//
// The parser is fed the bytes of a connection as they arrive and reports whether it needs more, has a
// complete head (and how many of the bytes fed belong to it: the rest is the body) or refuses the
// head with a status to answer (400, or 431 beyond the size caps). It follows RFC 9112 strictly:
// token methods, one space between the parts of the request line, "HTTP/" DIGIT "." DIGIT, CRLF line
// ends only, no obs-fold, no white space before ":", no control characters but HT in values.

// The request target split as the connection needs it.
struct HttpServerURL {
    // The request target as received ("/a%20b?x=1", or "http://host/p?q" in absolute form).
    std::string string;
    // The path, still percent-escaped; "/" when the target has none.
    std::string path = "/";
    // The raw query text after "?", still escaped; nothing when there is no "?".
    std::optional<std::string> query;

    // Splits a request target (origin form, absolute form, "*" or authority form). Nothing when the
    // target is not a valid URL reference (empty, or holding characters a URL never holds).
    static std::optional<HttpServerURL> fromTarget(std::string_view target);
};

// How the body of a request is framed, decided once from its head before any handler is asked. The
// one place the Content-Length and Transfer-Encoding rules live: the parser records the decision in
// the head, the connection reads the body by it and the request takes its length and chunked flag
// from it.
struct HttpRequestBodyFraming {
    enum Kind { None, Length, Chunked } kind = None;
    uint64_t length = 0;  // for Length
    // 0 when usable; 400 for an invalid Content-Length (or one together with Transfer-Encoding, or
    // chunked framing in an HTTP/1.0 request); 501 for a Transfer-Encoding other than exactly "chunked".
    int errorStatus = 0;
    // Why, in a few words for the client, when errorStatus is set.
    const char* errorReason = "";
    // Which header is at fault when errorStatus is set (both may be): a Transfer-Encoding other
    // than "chunked"; a Content-Length that does not parse or comes with chunked framing.
    bool unsupportedTransferEncoding = false;
    bool invalidContentLength = false;
    // The parsed Content-Length even when the framing is refused (nothing when absent or invalid).
    std::optional<uint64_t> contentLength;
};

// The framing of a request body by its Content-Length and Transfer-Encoding headers. An empty
// Transfer-Encoding counts as absent.
HttpRequestBodyFraming HttpRequestHeadBodyFraming(const HttpServerHeaders& headers);

// One parsed request head.
struct HttpRequestHead {
    std::string method;    // as received, case kept ("GET", "POST", ...)
    std::string target;    // the request target as received
    int versionMajor = 1;  // HTTP version of the request line
    int versionMinor = 1;
    // The header fields; duplicates are joined with ", " (identical Content-Length values are one).
    HttpServerHeaders headers;
    // The number of field lines (duplicates counted one by one).
    size_t fieldCount = 0;
    // How the body is framed, decided when the head completes.
    HttpRequestBodyFraming bodyFraming;
};

// Outcome of feeding bytes to the parser.
enum class HttpRequestHeadStatus {
    NeedMore,  // no complete head yet: feed more bytes
    Complete,  // head() holds the head; the bytes after `consumed` are the body
    Bad,       // refused: answer failureStatus() and close
};

// Incremental, strict request head parser.
class HttpRequestHeadParser {
public:
    // Caps on the head: its size including the empty line, and its number of field lines.
    struct Limits {
        size_t maxHeadBytes = 64 * 1024;
        size_t maxFieldCount = 128;
    };

    HttpRequestHeadParser();
    explicit HttpRequestHeadParser(Limits limits);

    // Feeds the next bytes. On Complete, `consumed` is how many of these bytes belong to the head;
    // otherwise it is bytes.size() (NeedMore) or unspecified (Bad). Feeding after Complete or Bad
    // returns the same status and consumes nothing.
    HttpRequestHeadStatus parse(std::string_view bytes, size_t& consumed);

    // The head (valid once Complete).
    const HttpRequestHead& head() const { return head_; }
    HttpRequestHead takeHead() { return std::move(head_); }

    // The status to answer when Bad: 400 (malformed), 431 (over a cap) or 505 (HTTP major version
    // other than 1).
    int failureStatus() const { return failureStatus_; }

    // Why the head was refused (for log lines).
    const std::string& failureReason() const { return failureReason_; }

private:
    HttpRequestHeadStatus fail(int status, std::string reason);
    HttpRequestHeadStatus parseHead(std::string_view block);

    Limits limits_;
    std::string buffer_;         // head bytes received so far; never rescanned
    size_t lineStart_ = 0;       // offset in buffer_ of the line being received
    size_t lineCount_ = 0;       // complete lines so far (request line included)
    size_t totalHeadBytes_ = 0;  // bytes taken, empty lines before the request line included
    size_t leadingEmptyLines_ = 0;
    HttpRequestHeadStatus status_ = HttpRequestHeadStatus::NeedMore;
    int failureStatus_ = 0;
    std::string failureReason_;
    HttpRequestHead head_;
};

// Parses a Content-Length value strictly: 1*DIGIT (surrounding blanks allowed), at most 2^63-1.
std::optional<uint64_t> HttpServerParseContentLength(std::string_view value);

// True when a header value can be written: no CR, LF or NUL.
bool HttpServerIsValidHeaderValue(std::string_view value);

// The standard reason phrase of a status code ("OK", "Not Found", ...); a phrase for the code's class
// when the code is not a standard one.
const char* HttpServerReasonPhrase(int statusCode);

// A response head being built: status line and ordered fields.
class HttpResponseHead {
public:
    // A head with the status (HTTP/1.1). Codes outside 100-999 are written as 500.
    explicit HttpResponseHead(int statusCode);

    // Sets or replaces (ignoring case) a field; a new field goes last. A name that is not a token or a
    // value holding CR, LF or NUL is never written: it is logged at ERROR, an earlier field of that
    // name is dropped, and false is returned.
    bool setHeader(std::string_view name, std::string_view value);

    // Removes a field (ignoring case).
    void removeHeader(std::string_view name);

    // The value of a field, or nothing.
    std::optional<std::string> header(std::string_view name) const;

    // True once a refused field was Content-Length or Transfer-Encoding: the head must not go out
    // (the connection answers 500 instead).
    bool refusedFramingHeader() const { return refusedFramingHeader_; }

    int statusCode() const { return statusCode_; }
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

    // "HTTP/1.1 200 OK\r\n", each field as "Name: value\r\n", then "\r\n".
    std::string serialize() const;

private:
    int statusCode_;
    std::vector<std::pair<std::string, std::string>> fields_;
    bool refusedFramingHeader_ = false;
};
