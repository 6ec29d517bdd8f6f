#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpserver/HttpServerRequest.h"
#include "httpserver/HttpServerResponse.h"
#include "platform/Error.h"

// Error domain of the gzip stages; the code is the zlib result that failed.
inline constexpr const char* kZlibErrorDomain = "ZlibErrorDomain";

// A request-body stage that passes everything to the next writer down the chain. It refers to its
// request and its next writer without owning them (the request owns its stages).
class HttpServerBodyDecoder : public HttpServerBodyWriter {
public:
    HttpServerBodyDecoder(HttpServerRequest& request, HttpServerBodyWriter& writer);

    bool open(Error* error) override;
    bool writeData(std::string_view data, Error* error) override;
    bool close(Error* error) override;

protected:
    HttpServerRequest& request_;    // the request whose body passes through
    HttpServerBodyWriter& writer_;  // the next writer (the request itself or another decoder)
};

// Inflates a request body sent with "Content-Encoding: gzip". Output goes on in blocks of at most
// 256 KiB, whatever the compression ratio, so a small body that inflates to gigabytes never sits
// in memory. Concatenated gzip members are all decoded; a body that ends before the end of its
// last member fails close() with ("ZlibErrorDomain", Z_BUF_ERROR). The decoded body may grow to at
// most kMaximumExpansion times the compressed bytes taken so far and to at most the request's
// maximumDecodedBodySize(); beyond either the write fails with a 413 error.
class HttpServerGZipDecoder : public HttpServerBodyDecoder {
public:
    HttpServerGZipDecoder(HttpServerRequest& request, HttpServerBodyWriter& writer);
    ~HttpServerGZipDecoder() override;

    bool open(Error* error) override;
    bool writeData(std::string_view data, Error* error) override;
    bool close(Error* error) override;

    // How many times its compressed size a body may grow when decoded.
    static constexpr uint64_t kMaximumExpansion = 100;

private:
    struct Stream;
    // Passes a decoded block on, unless it takes the body beyond its bounds.
    bool deliver(std::string_view block, Error* error);

    std::unique_ptr<Stream> stream_;  // the zlib inflate state, live between open and close
    bool finished_ = false;           // the last member seen so far ended with its trailer
    uint64_t compressedBytes_ = 0;    // taken so far
    uint64_t decodedBytes_ = 0;       // passed on so far
};

// A response-body stage that passes everything through from the next reader down the chain. It
// refers to its response and its next reader without owning them (the response owns its stages).
class HttpServerBodyEncoder : public HttpServerBodyReader {
public:
    HttpServerBodyEncoder(HttpServerResponse& response, HttpServerBodyReader& reader);

    bool open(Error* error) override;
    std::optional<std::string> readData(Error* error) override;
    void close() override;

protected:
    HttpServerResponse& response_;  // the response whose body passes through
    HttpServerBodyReader& reader_;  // the next reader (the response itself or another encoder)
};

// Deflates a response body into gzip. Making it turns the response into one of unknown length
// (chunked) with "Content-Encoding: gzip". It hands out only non-empty blocks of at most 256 KiB
// until the gzip trailer has gone out, then the empty block. When the next reader produces its
// blocks asynchronously (a streamed response), so does this stage.
class HttpServerGZipEncoder : public HttpServerBodyEncoder {
public:
    HttpServerGZipEncoder(HttpServerResponse& response, HttpServerBodyReader& reader);
    ~HttpServerGZipEncoder() override;

    bool open(Error* error) override;
    std::optional<std::string> readData(Error* error) override;
    void close() override;
    bool implementsAsyncRead() const override;
    void asyncReadData(HttpServerBodyReadCompletion completion) override;

private:
    struct Stream;
    // Deflates pending input; returns a block when one is ready, nothing when more input is needed
    // (failed stays false) or on failure (failed set, error filled).
    std::optional<std::string> produce(bool& failed, Error* error);
    // Takes the next uncompressed block ("" marks the end of the body).
    void feed(std::string block);
    // Runs produce/read rounds asynchronously until a block is ready.
    void pump(HttpServerBodyReadCompletion completion);

    std::unique_ptr<Stream> stream_;  // the zlib deflate state, live between open and close
    std::string input_;               // the uncompressed block being deflated
    bool inputEnded_ = false;         // the next reader gave the end of the body
    bool finished_ = false;           // the gzip trailer has been produced
};
