/*
 * Decodes an HTTP chunked body incrementally: size line, data, its CRLF, the next size line, and
 * so on until a zero size starts the trailer. feed() may be called with any split of the input. A
 * partial line or CRLF is kept in line_, and the unread part of a chunk in remaining_, between
 * calls. Data slices go straight to the sink. consumed tells the caller how far into bytes the
 * decoder read, so bytes after the final empty trailer line stay unread. A failure moves the
 * decoder to Done and is returned again by every later feed.
 */
#include "httpserver/HttpServerChunkedDecoder.h"

#include <algorithm>
#include <limits>

#include "httpserver/HttpServerText.h"
#include "platform/Text.h"

namespace {
constexpr size_t kMaxSizeLine = 4 * 1024;
constexpr size_t kMaxTrailer = 64 * 1024;

// The same characters strtol skips as leading whitespace.
bool isStrtolSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Collects bytes into line until CR LF; true once the line is complete (CR LF not kept).
bool collectLine(std::string& line, std::string_view bytes, size_t& position) {
    while (position < bytes.size()) {
        char c = bytes[position++];
        line.push_back(c);
        // Only CR LF ends a line; a bare LF stays in the line and so makes the size text invalid.
        if (c == '\n' && line.size() >= 2 && line[line.size() - 2] == '\r') {
            line.resize(line.size() - 2);
            return true;
        }
    }
    return false;
}
}  // namespace

std::optional<uint64_t> HttpServerChunkedDecoder::parseChunkSize(std::string_view text) {
    // An empty size text reads as 0, so an empty size line ends the data like "0".
    if (text.empty()) return 0;
    size_t i = 0;
    while (i < text.size() && isStrtolSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // "0x" counts as a prefix only when a hexadecimal digit follows (as strtol reads it).
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        hexDigitValue(text[i + 2]) >= 0) {
        i += 2;
    }
    const size_t digitsStart = i;
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t value = 0;
    bool overflow = false;
    while (i < text.size() && hexDigitValue(text[i]) >= 0) {
        // Uses value*16+d <= limit exactly when value <= (limit-d)/16. Scanning goes on after
        // overflow so leftover non-hex text is still detected.
        if (value > (limit - hexDigitValue(text[i])) / 16) overflow = true;
        if (!overflow) value = value * 16 + hexDigitValue(text[i]);
        ++i;
    }
    if (i == digitsStart || i != text.size()) return std::nullopt;  // no digits, or text left over
    // A value equal to INT64_MAX is refused too, as strtol saturates there and cannot tell it from
    // overflow.
    if (overflow || value >= limit) return std::nullopt;            // saturated: too large
    // "-0" is accepted as 0; any other negative size is refused.
    if (negative && value != 0) return std::nullopt;
    return value;
}

HttpServerChunkedDecoder::Status HttpServerChunkedDecoder::feed(std::string_view bytes, const Sink& sink,
                                                                size_t& consumed) {
    size_t position = 0;
    // Every return passes through here so consumed is always set. Storing a failure and moving to
    // Done makes it sticky.
    auto finish = [&](Status status) {
        consumed = position;
        if (status != Status::NeedMore && status != Status::Complete) {
            failure_ = status;
            state_ = State::Done;
        }
        return status;
    };
    // A Done state whose failure_ is still NeedMore finished normally, so it reports Complete
    // again.
    if (state_ == State::Done) return finish(failure_ == Status::NeedMore ? Status::Complete : failure_);
    while (position < bytes.size()) {
        switch (state_) {
            case State::SizeLine: {
                bool complete = collectLine(line_, bytes, position);
                // Checked before completion, so an endless line fails without waiting for its
                // CRLF.
                if (line_.size() > kMaxSizeLine) {
                    failureReason_ = "Chunk size line longer than 4096 bytes";
                    return finish(Status::InvalidSize);
                }
                if (!complete) break;
                std::string_view size = line_;
                // Chunk extensions after ';' are ignored.
                if (size_t semicolon = size.find(';'); semicolon != std::string_view::npos)
                    size = size.substr(0, semicolon);
                std::optional<uint64_t> value = parseChunkSize(size);
                line_.clear();
                if (!value) {
                    failureReason_ = "Invalid chunk size";
                    return finish(Status::InvalidSize);
                }
                if (*value == 0) {
                    state_ = State::Trailer;
                } else {
                    remaining_ = *value;
                    state_ = State::Data;
                }
                break;
            }
            case State::Data: {
                // remaining_ is never 0 here, since a zero size goes to Trailer. Example: 10 left
                // with 4 bytes available sends 4 and stays in Data with 6.
                size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, bytes.size() - position));
                if (!sink(bytes.substr(position, take))) {
                    // The refused slice still counts as consumed.
                    position += take;
                    return finish(Status::SinkFailed);
                }
                position += take;
                remaining_ -= take;
                if (remaining_ == 0) state_ = State::DataCRLF;
                break;
            }
            case State::DataCRLF: {
                // Read one byte at a time so the CR and the LF may arrive in different feeds.
                line_.push_back(bytes[position++]);
                if ((line_.size() == 1 && line_[0] != '\r') || (line_.size() == 2 && line_[1] != '\n')) {
                    failureReason_ = "Chunk data longer than its size (no CRLF after it)";
                    return finish(Status::MissingCRLF);
                }
                if (line_.size() == 2) {
                    line_.clear();
                    state_ = State::SizeLine;
                }
                break;
            }
            case State::Trailer: {
                size_t before = position;
                bool complete = collectLine(line_, bytes, position);
                // Counts every trailer byte, CR LF included, summed over all trailer lines.
                trailerBytes_ += position - before;
                if (trailerBytes_ > kMaxTrailer) {
                    failureReason_ = "Chunked trailer larger than 65536 bytes";
                    return finish(Status::InvalidSize);
                }
                if (!complete) break;
                // The empty line ends the message; non-empty trailer lines are discarded.
                if (line_.empty()) {
                    state_ = State::Done;
                    return finish(Status::Complete);
                }
                line_.clear();
                break;
            }
            case State::Done: return finish(Status::Complete);
        }
    }
    return finish(Status::NeedMore);
}
