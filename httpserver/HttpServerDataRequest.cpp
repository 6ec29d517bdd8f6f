/*
 * Keeps a request body in memory, checking it against the size cap and reserving it from the
 * shared in-memory budget before each block is stored. open() refuses a declared length that is
 * too large and reserves it whole up front, writeData() rechecks the cap and grows the reservation
 * as bytes arrive, and the destructor gives the reservation back. text() and jsonObject() decode
 * the stored bytes lazily and cache any result they produce; setData() clears both caches so they
 * are rebuilt from the new bytes.
 */
#include "httpserver/HttpServerCharsets.h"
#include "httpserver/HttpServerDataRequest.h"
#include "httpserver/HttpServerErrors.h"
#include "httpserver/HttpServerLength.h"
#include "httpserver/HttpServerText.h"

#include <algorithm>
#include <new>

namespace {

Error bodyTooLargeError(uint64_t cap) {
    return HttpServerStatusError(413, "Request body larger than " + std::to_string(cap) + " bytes");
}

// True when the JSON text nests arrays and objects deeper than the limit (strings are skipped).
bool nestsDeeperThan(std::string_view text, int limit) {
    // Only brackets outside strings count: for the text {"a":"[["} the depth reaches 1, and [[1]]
    // with a limit of 1 returns true at the second '['.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// Reservations of bodies of unknown length grow by at least this much, so a chunked body does not
// touch the shared budget for every block.
constexpr uint64_t kReservationStep = 256 * 1024;

}  // namespace

HttpServerDataRequest::~HttpServerDataRequest() {
    // Releases exactly what reserve() added up, including a reservation made in open() for a body
    // whose buffer then failed to allocate.
    if (reserved_ > 0 && inMemoryBodyBudget()) inMemoryBodyBudget()->release(reserved_);
}

bool HttpServerDataRequest::reserve(uint64_t total, Error* error) {
    const auto& budget = inMemoryBodyBudget();
    // With no budget there is nothing to track; a total already covered costs nothing more.
    if (!budget || total <= reserved_) return true;
    uint64_t extra = total - reserved_;
    // Unknown length: the reservation grows by at least one step, clipped to what is left under
    // the cap. With a 10 MB cap, a first 1000-byte block reserves 262144 bytes, and the next
    // blocks up to that total return at the line above.
    if (contentLength() == kHttpServerMax) {
        extra = std::max(extra, std::min(kReservationStep, maximumInMemoryBodySize() - reserved_));
    }
    if (!budget->tryReserve(extra)) {
        setError(error, HttpServerStatusError(503, "Server busy: in-memory request bodies use " +
                                                       std::to_string(budget->used()) + " of " +
                                                       std::to_string(budget->limit()) + " bytes"));
        return false;
    }
    reserved_ += extra;
    return true;
}

bool HttpServerDataRequest::open(Error* error) {
    const uint64_t cap = maximumInMemoryBodySize();
    // A body of unknown length cannot be refused here, so writeData() enforces the cap block by
    // block instead.
    if (contentLength() != kHttpServerMax && contentLength() > cap) {
        setError(error, bodyTooLargeError(cap));
        return false;
    }
    // A declared length is reserved whole, so a body that cannot be kept is refused before it is read.
    if (contentLength() != kHttpServerMax && !reserve(contentLength(), error)) return false;
    try {
        data_.clear();
        // Pre-sizing to the declared length avoids regrowing the buffer; a failed allocation
        // becomes an error result rather than an exception.
        if (contentLength() != kHttpServerMax) data_.reserve(static_cast<size_t>(contentLength()));
    } catch (const std::bad_alloc&) {
        setError(error, HttpServerError("Failed allocating memory"));
        return false;
    } catch (const std::length_error&) {
        setError(error, HttpServerError("Failed allocating memory"));
        return false;
    }
    return true;
}

bool HttpServerDataRequest::writeData(std::string_view data, Error* error) {
    const uint64_t cap = maximumInMemoryBodySize();
    // Written so that nothing overflows: with a cap of 100, 90 bytes stored and a 20-byte block,
    // 90 > 80 and the block is refused with 413.
    if (data.size() > cap || data_.size() > cap - data.size()) {
        setError(error, bodyTooLargeError(cap));
        return false;
    }
    if (!reserve(data_.size() + data.size(), error)) return false;
    try {
        data_.append(data);
    } catch (const std::bad_alloc&) {
        setError(error, HttpServerError("Failed allocating memory"));
        return false;
    }
    return true;
}

// The bytes are already stored by writeData(), so there is nothing left to finish.
bool HttpServerDataRequest::close(Error*) { return true; }

void HttpServerDataRequest::setData(std::string data) {
    data_ = std::move(data);
    text_.reset();
    jsonObject_.reset();
}

const std::optional<std::string>& HttpServerDataRequest::text() const {
    // Only a produced value is cached; for a type other than text/ the check is repeated on every
    // call.
    if (text_) return text_;
    const std::string type = contentType().value_or("");
    if (type.starts_with("text/")) {
        const auto encoding = HttpServerEncodingForCharsetName(HttpServerHeaderParameterValue(type, "charset"));
        text_ = HttpServerDecodeString(data_, encoding);
    }
    return text_;
}

const nlohmann::json* HttpServerDataRequest::jsonObject() const {
    if (jsonObject_) return &*jsonObject_;
    const std::string type = HttpServerHeaderValueWithoutParameters(contentType().value_or(""));
    if (type != "application/json" && type != "text/json" && type != "text/javascript") return nullptr;
    // The depth check runs before parsing, so deeply nested input never reaches the parser.
    if (nestsDeeperThan(data_, kMaximumJSONDepth)) return nullptr;
    // With exceptions off, a parse failure yields a discarded value, which is neither an object
    // nor an array and is rejected on the next line.
    nlohmann::json value = nlohmann::json::parse(data_, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object() && !value.is_array()) return nullptr;
    jsonObject_ = std::move(value);
    return &*jsonObject_;
}

std::string HttpServerDataRequest::description() const {
    return HttpServerRequest::description() + "\n\n" + HttpServerDataSummary(data_, contentType().value_or(""));
}
