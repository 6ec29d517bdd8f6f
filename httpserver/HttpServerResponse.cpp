/*
 * Implements the base response: factory functions, extra headers, debug text and the reader chain
 * its body is pulled through. The chain starts as the response itself; prepareForReading resets
 * its top to the response and may put a gzip encoder on it. performOpen, performReadData and
 * performClose then all go through whichever reader is on top. So prepareForReading has to run
 * before the chain is opened or read.
 */
#include "httpserver/HttpServerResponse.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <vector>

#include "httpserver/HttpServerDates.h"
#include "httpserver/HttpServerErrors.h"
#include "httpserver/HttpServerGZip.h"
#include "httpserver/HttpServerLength.h"
#include "httpserver/HttpServerText.h"

namespace {

// "yyyy-MM-dd HH:mm:ss +0000" of a date (debug text).
std::string debugDateString(HttpServerDate date) {
    // Flooring to whole seconds makes a date before the epoch round down, not toward zero, so its
    // second matches the calendar second.
    const std::time_t seconds =
        static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(date.time_since_epoch()).count());
    std::tm t{};
    // A date gmtime_r cannot convert gives "".
    if (!::gmtime_r(&seconds, &t)) return {};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d +0000", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return buffer;
}

}  // namespace

// The default answers synchronously: the completion runs before this returns. A reader that
// returns nothing without filling the error still reports a failure, with a generic error.
void HttpServerBodyReader::asyncReadData(HttpServerBodyReadCompletion completion) {
    Error error;
    std::optional<std::string> data = readData(&error);
    if (!data && error.domain.empty()) error = HttpServerError("Failed reading response body");
    completion(std::move(data), error);
}

HttpServerResponse::HttpServerResponse() = default;

HttpServerResponse::HttpServerResponse(int64_t statusCode) : statusCode_(statusCode) {}

HttpServerResponse::~HttpServerResponse() = default;

std::shared_ptr<HttpServerResponse> HttpServerResponse::response() { return std::make_shared<HttpServerResponse>(); }

std::shared_ptr<HttpServerResponse> HttpServerResponse::responseWithStatusCode(int64_t statusCode) {
    return std::make_shared<HttpServerResponse>(statusCode);
}

std::shared_ptr<HttpServerResponse> HttpServerResponse::responseWithRedirect(const std::string& url, bool permanent) {
    // 307, unlike 302, tells the client to repeat the same method and body at the new URL.
    auto response = std::make_shared<HttpServerResponse>(permanent ? 301 : 307);
    response->setValueForAdditionalHeader(url, "Location");
    return response;
}

// A value replaces any header of that name; nullopt erases the header instead.
void HttpServerResponse::setValueForAdditionalHeader(const std::optional<std::string>& value, const std::string& name) {
    if (value) {
        additionalHeaders_.insert_or_assign(name, *value);
    } else {
        additionalHeaders_.erase(name);
    }
}

// kHttpServerMax marks an unknown length; a response without a content type is never chunked,
// whatever its length.
bool HttpServerResponse::usesChunkedTransferEncoding() const { return hasBody() && contentLength_ == kHttpServerMax; }

bool HttpServerResponse::open(Error*) { return true; }

// An empty string means the end of the body, so the base response's body ends at once.
std::optional<std::string> HttpServerResponse::readData(Error*) { return std::string(); }

void HttpServerResponse::close() {}

// The top is reset to the response itself before an encoder is placed on it.
void HttpServerResponse::prepareForReading() {
    reader_ = this;
    insertContentEncoder();
}

void HttpServerResponse::insertContentEncoder() {
    if (!gzipContentEncodingEnabled_) return;
    // A partial body keeps its Content-Range meaning only uncompressed.
    if (statusCode_ == 206 || additionalHeaders_.count("Content-Range")) return;
    // The encoder reads from the current top, the response itself here, and then becomes the new
    // top.
    pushEncoder(std::make_unique<HttpServerGZipEncoder>(*this, topReader()));
}

void HttpServerResponse::pushEncoder(std::unique_ptr<HttpServerBodyReader> encoder) {
    // The raw pointer is taken before the move, because encoder is empty afterwards.
    reader_ = encoder.get();
    encoders_.push_back(std::move(encoder));
}

bool HttpServerResponse::performOpen(Error* error) {
    // opened_ is set before open runs, so a failed open is not tried again either.
    if (opened_) return false;
    opened_ = true;
    return reader_->open(error);
}

void HttpServerResponse::performReadData(HttpServerBodyReadCompletion completion) {
    // An asynchronous reader gets the completion itself; otherwise the block is read at once and
    // the same generic error fills in for a failure that left no error.
    if (reader_->implementsAsyncRead()) {
        reader_->asyncReadData(std::move(completion));
        return;
    }
    Error error;
    std::optional<std::string> data = reader_->readData(&error);
    if (!data && error.domain.empty()) error = HttpServerError("Failed reading response body");
    completion(std::move(data), error);
}

HttpServerFileRegion HttpServerResponse::performFileRegion() const {
    // With an encoder on top, the file's bytes are not what goes out, so only the bare response
    // opened on a file can offer a region.
    if (reader_ != this || !opened_) return {};
    return fileRegion();
}

// Only the top reader is asked to close.
void HttpServerResponse::performClose() { reader_->close(); }

std::string HttpServerResponse::description() const {
    std::string text = "Status Code = " + std::to_string(statusCode_);
    if (contentType_) text += "\nContent Type = " + *contentType_;
    // The length is left out while it is unknown (kHttpServerMax); the cache age is always shown.
    if (contentLength_ != kHttpServerMax) text += "\nContent Length = " + std::to_string(contentLength_);
    text += "\nCache Control Max Age = " + std::to_string(cacheControlMaxAge_);
    if (lastModifiedDate_) text += "\nLast Modified Date = " + debugDateString(*lastModifiedDate_);
    if (eTag_) text += "\nETag = " + *eTag_;
    if (!additionalHeaders_.empty()) text += "\n" + HttpServerSortedHeaderLines(additionalHeaders_);
    return text;
}
