/*
 * Builds one HTTP request from its parsed head and carries its body through a chain of body
 * writers. The constructor derives the request's facts once: validity, chunked framing, length,
 * content type, conditional headers, a single byte range and gzip acceptance. The connection then
 * calls prepareForWriting, which may put a decoder on top of the chain, and after that
 * performOpen, performWriteData and performClose. Each of these goes to the top writer, and
 * decoders pass bytes down to the request, whose own open, writeData and close accept and drop
 * them. HttpServerBodyBudget lets the requests of one server share an in-memory byte limit through
 * a single atomic counter.
 */
#include "httpserver/HttpServerRequest.h"

#include <algorithm>
#include <typeinfo>
#include <vector>

#include "httpserver/HttpServerDates.h"
#include "httpserver/HttpServerErrors.h"
#include "httpserver/HttpServerEscaping.h"
#include "httpserver/HttpServerGZip.h"
#include "httpserver/HttpServerLength.h"
#include "httpserver/HttpServerLogger.h"
#include "httpserver/HttpServerNetwork.h"
#include "httpserver/HttpServerText.h"

namespace {

// A decimal number of a Range header: digits only, at most 2^63-1.
std::optional<uint64_t> rangeNumber(std::string_view text) { return HttpServerParseContentLength(text); }

// A stage for a Content-Encoding the server cannot decode: the body is refused (415) instead of
// reaching the handler still encoded.
class UnsupportedContentDecoder : public HttpServerBodyWriter {
public:
    explicit UnsupportedContentDecoder(std::string coding) : coding_(std::move(coding)) {}

    // Fails on the first call of any kind, so the encoded bytes never reach a writer below it, and
    // the error carries status 415 naming the coding.
    bool open(Error* error) override {
        setError(error, HttpServerStatusError(415, "Unsupported Content-Encoding \"" + coding_ + "\""));
        return false;
    }
    bool writeData(std::string_view, Error* error) override { return open(error); }
    bool close(Error* error) override { return open(error); }

private:
    std::string coding_;
};

}  // namespace

HttpServerRequest::HttpServerRequest(std::string method, HttpServerURL url, HttpServerHeaders headers, std::string path,
                                     HttpServerArguments query, std::optional<HttpRequestBodyFraming> bodyFraming)
    : method_(std::move(method)),
      url_(std::move(url)),
      headers_(std::move(headers)),
      path_(std::move(path)),
      query_(std::move(query)) {
    // The canonical form is kept only when the body framing below shows there is a body.
    if (const std::string* type = header("Content-Type")) contentType_ = HttpServerCanonicalHeaderValue(*type);

    // The framing rules live with the head parser, which decides before any handler is asked; the
    // request takes its length, chunked flag and validity from that same answer.
    const HttpRequestBodyFraming framing = bodyFraming ? *bodyFraming : HttpRequestHeadBodyFraming(headers_);
    // Any nonzero errorStatus from the framing makes the request invalid, and make then returns
    // nullptr for it.
    valid_ = framing.errorStatus == 0;
    usesChunkedTransferEncoding_ = framing.kind == HttpRequestBodyFraming::Chunked;
    if (framing.unsupportedTransferEncoding) {
        HTTP_SERVER_LOG_WARNING("Unsupported 'Transfer-Encoding' header '%s' for '%s' request on \"%s\"",
                                header("Transfer-Encoding")->c_str(), method_.c_str(), url_.string.c_str());
    }
    // A content type survives only alongside a valid Content-Length or chunked framing, and it
    // defaults to application/octet-stream. With neither, any Content-Type is dropped, so hasBody
    // is false.
    if (const std::string* lengthText = header("Content-Length")) {
        if (framing.invalidContentLength) {
            HTTP_SERVER_LOG_WARNING("Invalid 'Content-Length' header '%s' for '%s' request on \"%s\"",
                                    lengthText->c_str(), method_.c_str(), url_.string.c_str());
        } else {
            // Only a valid length is stored; an invalid one leaves contentLength_ at
            // kHttpServerMax.
            contentLength_ = *framing.contentLength;
            if (!contentType_) contentType_ = "application/octet-stream";
        }
    } else if (usesChunkedTransferEncoding_) {
        if (!contentType_) contentType_ = "application/octet-stream";
    } else if (contentType_) {
        HTTP_SERVER_LOG_WARNING("Ignoring 'Content-Type' header for '%s' request on \"%s\"", method_.c_str(),
                                url_.string.c_str());
        contentType_.reset();
    }

    if (const std::string* since = header("If-Modified-Since"))
        ifModifiedSince_ = HttpServerDateFromRFC822String(*since);
    if (const std::string* match = header("If-None-Match")) ifNoneMatch_ = *match;

    // Only one range of the form S-E, S- or -N is taken. A comma or a second dash leaves
    // byteRange_ at (kHttpServerMax, 0).
    if (const std::string* rangeHeader = header("Range")) {
        const std::string range = HttpServerCanonicalHeaderValue(*rangeHeader);
        if (range.starts_with("bytes=")) {
            const std::string_view spec = std::string_view(range).substr(6);
            const size_t dash = spec.find('-');
            if (spec.find(',') == std::string_view::npos && dash != std::string_view::npos &&
                spec.find('-', dash + 1) == std::string_view::npos) {
                const std::string_view startText = spec.substr(0, dash);
                const std::string_view endText = spec.substr(dash + 1);
                const auto start = rangeNumber(startText);
                const auto end = rangeNumber(endText);
                if (start && end && *end >= *start) {
                    // For example, "bytes=100-199" gives (100, 100): the end is inclusive, so the
                    // length is 199 - 100 + 1.
                    byteRange_ = {*start, *end - *start + 1};
                } else if (start) {
                    // For example, "bytes=100-" has no parsable end, which gives (100,
                    // kHttpServerMax): from byte 100 to the end.
                    byteRange_ = {*start, kHttpServerMax};
                } else if (startText.empty() && end && *end >= 1) {
                    // For example, "bytes=-500" gives (kHttpServerMax, 500), the last 500 bytes.
                    // "bytes=-0" is refused because it asks for nothing.
                    byteRange_ = {kHttpServerMax, *end};
                }
            }
        }
        // Logs only when a Range header was present but left the range unset.
        if (!hasByteRange()) {
            HTTP_SERVER_LOG_WARNING("Failed to parse 'Range' header \"%s\" for url: %s", range.c_str(),
                                    url_.string.c_str());
        }
    }

    if (const std::string* accept = header("Accept-Encoding")) {
        // A plain substring test, so "gzip" anywhere in the value sets the flag.
        acceptsGzipContentEncoding_ = accept->find("gzip") != std::string::npos;
    }
}

HttpServerRequest::~HttpServerRequest() = default;

bool HttpServerRequest::hasByteRange() const {
    return !(byteRange_.location == kHttpServerMax && byteRange_.length == 0);
}

const std::any* HttpServerRequest::attribute(const std::string& key) const {
    auto it = attributes_.find(key);
    // The pointer refers into the map and stays usable until the key is removed or set again.
    return it == attributes_.end() ? nullptr : &it->second;
}

void HttpServerRequest::setAttribute(const std::string& key, std::any value) {
    if (!value.has_value()) {
        attributes_.erase(key);
    } else {
        attributes_[key] = std::move(value);
    }
}

const std::vector<std::string>* HttpServerRequest::regexCaptures() const {
    const std::any* value = attribute(HttpServerRequestAttribute_RegexCaptures);
    // The pointer form of any_cast yields nullptr when the attribute holds some other type.
    return value ? std::any_cast<std::vector<std::string>>(value) : nullptr;
}

bool HttpServerBodyBudget::tryReserve(uint64_t bytes) {
    uint64_t current = used_.load(std::memory_order_relaxed);
    do {
        // Testing against limit_ - bytes avoids overflowing current + bytes. For example, with a
        // limit of 100, 70 used and 40 asked, 70 > 60, so the request is refused. When the
        // exchange fails, current is reloaded and the test runs again.
        if (bytes > limit_ || current > limit_ - bytes) return false;
    } while (!used_.compare_exchange_weak(current, current + bytes, std::memory_order_relaxed));
    return true;
}

void HttpServerBodyBudget::release(uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

// Compares dynamic types, so any subclass, which keeps its body, gets false.
bool HttpServerRequest::dropsBody() const { return typeid(*this) == typeid(HttpServerRequest); }

void HttpServerRequest::prepareForWriting() {
    // Resets the chain to the request alone before any decoder goes on top.
    writer_ = this;
    // A body that is dropped is not decoded: inflating it would only cost time.
    if (!dropsBody()) insertContentDecoder();
}

void HttpServerRequest::insertContentDecoder() {
    const std::string* encoding = header("Content-Encoding");
    if (!encoding) return;
    const std::string coding = HttpServerCanonicalHeaderValue(HttpServerTrimmedBlanks(*encoding));
    if (coding.empty() || coding == "identity") return;
    if (coding == "gzip" || coding == "x-gzip") {
        // The decoder writes into the current top, which here is the request itself.
        pushDecoder(std::make_unique<HttpServerGZipDecoder>(*this, topWriter()));
        return;
    }
    pushDecoder(std::make_unique<UnsupportedContentDecoder>(coding));
}

void HttpServerRequest::pushDecoder(std::unique_ptr<HttpServerBodyWriter> decoder) {
    // The newest decoder becomes the top, so bytes pass through decoders in reverse order of
    // insertion.
    writer_ = decoder.get();
    decoders_.push_back(std::move(decoder));
}

bool HttpServerRequest::performOpen(Error* error) {
    (void)error;
    // The flag blocks a second open of the chain, even when the first open failed.
    if (opened_) return false;
    opened_ = true;
    return writer_->open(error);
}

bool HttpServerRequest::performWriteData(std::string_view data, Error* error) {
    return writer_->writeData(data, error);
}

bool HttpServerRequest::performClose(Error* error) { return writer_->close(error); }

bool HttpServerRequest::open(Error*) { return true; }

bool HttpServerRequest::writeData(std::string_view, Error*) { return true; }

bool HttpServerRequest::close(Error*) { return true; }

std::string HttpServerRequest::description() const {
    std::string text = method_ + " " + path_;
    for (const auto& [key, value] : query_) text += "\n  " + key + " = " + value;
    text += "\n";
    return text + HttpServerSortedHeaderLines(headers_);
}

std::string HttpServerRequest::localAddressString() const {
    return HttpServerStringFromSocketAddress(localAddressData_, true);
}

std::string HttpServerRequest::remoteAddressString() const {
    return HttpServerStringFromSocketAddress(remoteAddressData_, true);
}

const std::string* HttpServerRequest::header(std::string_view name) const {
    auto it = headers_.find(name);
    return it == headers_.end() ? nullptr : &it->second;
}
