#include "server/TextPiecesResponse.h"

#include <malloc.h>

#include <utility>

void TextPieces::endRecord() {
    if (pieces_.back().size() < kPieceBytes) return;
    // A little room past the mark: the record that crosses it stays in one allocation.
    pieces_.emplace_back().reserve(kPieceBytes + kPieceBytes / 8);
}

TextPiecesResponse::TextPiecesResponse(TextPieces text, std::string contentType) : pieces_(std::move(text.pieces())) {
    for (const std::string& piece : pieces_) size_ += piece.size();
    setContentType(std::move(contentType));
    setContentLength(size_);
}

TextPiecesResponse::~TextPiecesResponse() {
    // A body not sent to its end (the client went away) is freed here.
    pieces_.clear();
    trimIfLarge();
}

std::shared_ptr<TextPiecesResponse> TextPiecesResponse::response(TextPieces text, std::string contentType) {
    return std::make_shared<TextPiecesResponse>(std::move(text), std::move(contentType));
}

std::optional<std::string> TextPiecesResponse::readData(Error*) {
    while (!pieces_.empty()) {
        std::string piece = std::move(pieces_.front());
        pieces_.pop_front();
        if (!piece.empty()) return piece;
    }
    // The connection asks for the end after the last piece has been written.
    trimIfLarge();
    return std::string();
}

std::string TextPiecesResponse::description() const {
    return HttpServerResponse::description() + "\n\n<" + std::to_string(size_) + " bytes>";
}

void TextPiecesResponse::trimIfLarge() noexcept {
    if (trimmed_ || size_ < kTrimBytes) return;
    trimmed_ = true;
    // glibc keeps freed blocks for reuse, most of a large answer's among them; other threads' arenas
    // included, this returns the unused pages.
    ::malloc_trim(0);
}
