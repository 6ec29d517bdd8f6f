/*
 * Implements a response whose body comes from a caller's block, one piece per read. A synchronous
 * block is wrapped so that both kinds are stored and called the same way. implementsAsyncRead is
 * true, so the base's performReadData always goes through asyncReadData. That call hands the block
 * a completion that forwards only its first call. Synchronous reads are refused with an error.
 */
#include "httpserver/HttpServerStreamedResponse.h"

#include <atomic>
#include <utility>

#include "httpserver/HttpServerErrors.h"
#include "httpserver/HttpServerLogger.h"

namespace {

// Wraps a synchronous block so that it answers like an asynchronous one.
AsyncStreamBodyBlock syncStreamBlockAdapter(StreamBodyBlock block) {
    // The wrapper calls the block and then the completion before it returns; the block fills the
    // error on failure.
    return [block = std::move(block)](HttpServerBodyReadCompletion completion) {
        Error error;
        std::optional<std::string> data = block(&error);
        completion(std::move(data), error);
    };
}

}  // namespace

HttpServerStreamedResponse::HttpServerStreamedResponse(std::string contentType, AsyncStreamBodyBlock block)
    : block_(std::move(block)) {
    // Setting a content type makes hasBody true; the length stays kHttpServerMax, so the body goes
    // out chunked.
    setContentType(std::move(contentType));
}

HttpServerStreamedResponse::HttpServerStreamedResponse(std::string contentType, StreamBodyBlock block)
    : HttpServerStreamedResponse(std::move(contentType), syncStreamBlockAdapter(std::move(block))) {}

std::shared_ptr<HttpServerStreamedResponse> HttpServerStreamedResponse::responseWithContentType(std::string contentType,
                                                                                                StreamBodyBlock block) {
    return std::make_shared<HttpServerStreamedResponse>(std::move(contentType), std::move(block));
}

std::shared_ptr<HttpServerStreamedResponse> HttpServerStreamedResponse::responseWithContentType(
    std::string contentType, AsyncStreamBodyBlock block) {
    return std::make_shared<HttpServerStreamedResponse>(std::move(contentType), std::move(block));
}

void HttpServerStreamedResponse::asyncReadData(HttpServerBodyReadCompletion completion) {
    // A response built with an empty block ends its body at once.
    if (!block_) {
        completion(std::string(), Error{});
        return;
    }
    // A second call would make the connection send the next piece twice: only the first counts.
    auto called = std::make_shared<std::atomic<bool>>(false);
    block_([called, completion = std::move(completion)](std::optional<std::string> data, const Error& error) {
        if (called->exchange(true)) {
            HTTP_SERVER_LOG_ERROR("Stream body completion called more than once; the extra call is ignored");
            return;
        }
        completion(std::move(data), error);
    });
}

std::optional<std::string> HttpServerStreamedResponse::readData(Error* error) {
    // The error is always set and nothing is returned.
    setError(error, HttpServerError("A streamed body can only be read asynchronously"));
    return std::nullopt;
}

std::string HttpServerStreamedResponse::description() const {
    return HttpServerResponse::description() + "\n\n<STREAM>";
}
