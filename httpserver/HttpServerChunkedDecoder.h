#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Removes the chunked transfer coding from a request body as its bytes arrive, without I/O. Chunk
// data is handed on as it arrives (a chunk is never buffered whole); the size line is capped at 4 KiB
// and the trailer section at 64 KiB. The body is complete only once the empty line after the last
// chunk (and any trailer fields, which are ignored) has arrived.
class HttpServerChunkedDecoder {
public:
    enum class Status {
        NeedMore,     // every byte was taken; more are needed
        Complete,     // the body ended; `consumed` bytes belonged to it (the rest is ignored)
        InvalidSize,  // a size line that is not a valid size (or is too long)
        MissingCRLF,  // chunk data not followed by CR LF
        SinkFailed,   // the sink refused data
    };

    // Receives decoded body bytes; returns false to stop.
    using Sink = std::function<bool(std::string_view data)>;

    // Decodes bytes; consumed tells how many were used (all of them unless Complete or a failure).
    Status feed(std::string_view bytes, const Sink& sink, size_t& consumed);

    // A chunk size by the strtol rules with base 16: leading white space, a sign and a "0x" prefix are
    // taken; the whole text must be used; negative values and values of 2^63-1 or more are invalid; an
    // empty text is 0. Extensions after ";" must be cut off before.
    static std::optional<uint64_t> parseChunkSize(std::string_view text);

    // Why the framing was refused (InvalidSize, MissingCRLF), in a few words for the client.
    const char* failureReason() const { return failureReason_; }

private:
    enum class State { SizeLine, Data, DataCRLF, Trailer, Done };

    State state_ = State::SizeLine;
    std::string line_;        // the size or trailer line being collected
    uint64_t remaining_ = 0;  // data bytes left in the current chunk
    size_t trailerBytes_ = 0;
    Status failure_ = Status::NeedMore;
    const char* failureReason_ = "";
};
