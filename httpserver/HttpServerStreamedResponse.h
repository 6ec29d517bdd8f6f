#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "httpserver/HttpServerResponse.h"
#include "platform/Error.h"

// Produces the next piece of a body: bytes, "" at the end, or nothing after filling the error.
using StreamBodyBlock = std::function<std::optional<std::string>(Error* error)>;

// Produces the next piece of a body by calling the completion exactly once, at once or later and
// from any thread: bytes, "" at the end, or nothing with an error.
using AsyncStreamBodyBlock = std::function<void(HttpServerBodyReadCompletion completion)>;

// A response whose body a caller's block produces piece by piece while it is sent. Its length is
// unknown, so it goes out with chunked transfer encoding; nothing of it is buffered here.
class HttpServerStreamedResponse : public HttpServerResponse {
public:
    // Status 200 with the content type; block is called once per piece.
    HttpServerStreamedResponse(std::string contentType, AsyncStreamBodyBlock block);
    // The same with a synchronous block.
    HttpServerStreamedResponse(std::string contentType, StreamBodyBlock block);

    static std::shared_ptr<HttpServerStreamedResponse> responseWithContentType(std::string contentType,
                                                                               StreamBodyBlock block);
    static std::shared_ptr<HttpServerStreamedResponse> responseWithContentType(std::string contentType,
                                                                               AsyncStreamBodyBlock block);

    // The body is produced through asyncReadData.
    bool implementsAsyncRead() const override { return true; }

    // Calls the block for the next piece. A block that calls its completion more than once is
    // logged at ERROR; only the first call counts.
    void asyncReadData(HttpServerBodyReadCompletion completion) override;

    // Blocks are asynchronous by nature: a synchronous read is refused with an error.
    std::optional<std::string> readData(Error* error) override;

    // Base text, a blank line, then "<STREAM>".
    std::string description() const override;

private:
    AsyncStreamBodyBlock block_;
};
