#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "httpserver/HttpServerResponse.h"
#include "platform/Error.h"

// Text written in pieces of about a mebibyte, for answers that may be large (every instance, every
// study): the text grows without moving what is already written, and leaves memory piece by piece
// while it is sent.
//
//     TextPieces text;
//     text.tail() += "[";
//     for (...) { append a record to text.tail(); text.endRecord(); }
//     text.tail() += "]";
//     return TextPiecesResponse::response(std::move(text), "application/json");
class TextPieces {
public:
    // The size a piece grows to before the next one is started.
    static constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

    TextPieces() { pieces_.emplace_back(); }

    // The piece being written: append to it.
    std::string& tail() { return pieces_.back(); }

    // Call between records: starts a new piece once the current one has reached kPieceBytes.
    void endRecord();

    // The pieces written, in order (the last one may be empty).
    std::deque<std::string>& pieces() { return pieces_; }

private:
    std::deque<std::string> pieces_;
};

// A response with a body of text pieces: its length is known (no chunked framing), each piece is
// handed over to the connection rather than copied, and once a large body has gone out the
// allocator gives the freed memory back to the system, so serving it leaves no lasting peak.
class TextPiecesResponse : public HttpServerResponse {
public:
    // Bodies of at least this size give their memory back (malloc_trim) once sent.
    static constexpr std::uint64_t kTrimBytes = std::uint64_t{8} << 20;

    // Status 200, the content type, the text as the body.
    TextPiecesResponse(TextPieces text, std::string contentType);
    ~TextPiecesResponse() override;

    static std::shared_ptr<TextPiecesResponse> response(TextPieces text, std::string contentType);

    // The next piece, then "" at the end; never fails.
    std::optional<std::string> readData(Error* error) override;

    // Base text, a blank line, then the body's size.
    std::string description() const override;

private:
    // Gives freed memory back when the body was large; once.
    void trimIfLarge() noexcept;

    std::deque<std::string> pieces_;
    std::uint64_t size_ = 0;
    bool trimmed_ = false;
};
