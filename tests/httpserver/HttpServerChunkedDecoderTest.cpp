// Chunked request bodies: size lines, framing and streaming, without sockets.

#include <gtest/gtest.h>

#include "httpserver/HttpServerChunkedDecoder.h"
#include "support/RowName.h"

namespace {

// One row of the chunk-size table: the size line's text and the value expected, where nullopt
// means the decoder must refuse it.
struct SizeCase {
    const char* name;
    const char* text;
    std::optional<uint64_t> size;
};

// Blanks are accepted before the digits but not after them. A 0x prefix and a plus sign are
// accepted only when digits follow them, and empty text reads as zero. The value
// 0x7ffffffffffffffe is accepted but 0x7fffffffffffffff is refused, so the largest value a
// saturating parse returns can never pass as a real size.
const SizeCase kSizeCases[] = {
    {"LowerA", "a", 10},
    {"UpperA", "A", 10},
    {"HexPrefix", "0x1a", 26},
    {"PlusSign", "+a", 10},
    {"LeadingBlanks", "  1a", 26},
    {"Empty", "", 0},
    {"Zero", "0", 0},
    {"Negative", "-1", std::nullopt},
    {"LetterAfterDigits", "1g", std::nullopt},
    {"TrailingBlank", "1a ", std::nullopt},
    {"PrefixOnly", "0x", std::nullopt},
    {"SignOnly", "+", std::nullopt},
    {"JustBelowTheLimit", "7ffffffffffffffe", 0x7ffffffffffffffeull},
    {"SaturatedMaximum", "7fffffffffffffff", std::nullopt},
    {"TooLarge", "10000000000000000", std::nullopt},
};

class ChunkSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ChunkSizeTest, ParsesLikeStrtolBase16) {
    EXPECT_EQ(HttpServerChunkedDecoder::parseChunkSize(GetParam().text), GetParam().size);
}

// RowName gives each instance the row's name field, so a failing case is reported by its name.
INSTANTIATE_TEST_SUITE_P(Sizes, ChunkSizeTest, ::testing::ValuesIn(kSizeCases), RowName());

// Feeds text byte by byte and in one piece; both must give the same outcome.
HttpServerChunkedDecoder::Status decode(const std::string& text, std::string& body, size_t& consumed, size_t step) {
    HttpServerChunkedDecoder decoder;
    body.clear();
    consumed = 0;
    HttpServerChunkedDecoder::Status status = HttpServerChunkedDecoder::Status::NeedMore;
    // The text is cut into pieces of step bytes, and each piece is fed separately. A step of 1
    // crosses every boundary inside a size line, a chunk and a CRLF.
    for (size_t at = 0; at < text.size(); at += step) {
        size_t used = 0;
        status = decoder.feed(
            std::string_view(text).substr(at, step),
            [&](std::string_view data) {
                body.append(data);
                return true;
            },
            used);
        consumed += used;
        // The loop stops at the first status other than NeedMore, so consumed counts only the
        // bytes the decoder took before it finished or failed.
        if (status != HttpServerChunkedDecoder::Status::NeedMore) break;
    }
    return status;
}

TEST(HttpServerChunkedDecoderTest, DecodesWhetherBytesComeOneByOneOrAllAtOnce) {
    // This body covers a chunk extension, a 0x-prefixed size, a trailer field, and four bytes
    // after the final empty line that belong to whatever follows.
    const std::string text = "5;name=v\r\nhello\r\n0x6\r\n world\r\n0\r\nTrailer: x\r\n\r\nNEXT";
    for (size_t step : {size_t(1), size_t(3), text.size()}) {
        std::string body;
        size_t consumed = 0;
        EXPECT_EQ(decode(text, body, consumed, step), HttpServerChunkedDecoder::Status::Complete) << step;
        EXPECT_EQ(body, "hello world");
        // Here consumed stops four bytes short, at the end of the final empty line, so the caller
        // can hand "NEXT" on to the next reader.
        EXPECT_EQ(consumed, text.size() - 4);  // what follows the body is not taken
    }
}

TEST(HttpServerChunkedDecoderTest, LastChunkNeedsItsEmptyLine) {
    std::string body;
    size_t consumed = 0;
    // Neither the last chunk alone nor the last chunk with a trailer field completes the body;
    // only the empty line after the trailer does.
    EXPECT_EQ(decode("3\r\nabc\r\n0\r\n", body, consumed, 100), HttpServerChunkedDecoder::Status::NeedMore);
    EXPECT_EQ(decode("3\r\nabc\r\n0\r\nT: 1\r\n", body, consumed, 100), HttpServerChunkedDecoder::Status::NeedMore);
}

TEST(HttpServerChunkedDecoderTest, FramingErrorsAndOversizedLines) {
    std::string body;
    size_t consumed = 0;
    EXPECT_EQ(decode("3\r\nabcX\r\n0\r\n\r\n", body, consumed, 100), HttpServerChunkedDecoder::Status::MissingCRLF);
    EXPECT_EQ(decode("3\r\nabc\rX0\r\n\r\n", body, consumed, 100), HttpServerChunkedDecoder::Status::MissingCRLF);
    EXPECT_EQ(decode("-1\r\n", body, consumed, 100), HttpServerChunkedDecoder::Status::InvalidSize);
    // Five thousand digits with no line end are refused as InvalidSize once the size line grows
    // too long, before any CRLF arrives.
    EXPECT_EQ(decode(std::string(5000, '0'), body, consumed, 100), HttpServerChunkedDecoder::Status::InvalidSize);
    // A trailer that keeps growing past its limit after the last chunk is also reported as
    // InvalidSize, not MissingCRLF.
    EXPECT_EQ(decode("0\r\n" + std::string(70000, 'x'), body, consumed, 1000),
              HttpServerChunkedDecoder::Status::InvalidSize);
}

TEST(HttpServerChunkedDecoderTest, HugeChunkIsStreamedNotBuffered) {
    HttpServerChunkedDecoder decoder;
    size_t used = 0;
    size_t largestBlock = 0;
    uint64_t total = 0;
    auto sink = [&](std::string_view data) {
        largestBlock = std::max(largestBlock, data.size());
        total += data.size();
        return true;
    };
    EXPECT_EQ(decoder.feed("7ffffffffffffffe\r\n", sink, used), HttpServerChunkedDecoder::Status::NeedMore);
    std::string block(65536, 'd');
    // Each 64 KiB block is handed straight to the sink. The largest piece the sink sees equals one
    // fed block, so the decoder never gathers a chunk before passing it on.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(decoder.feed(block, sink, used), HttpServerChunkedDecoder::Status::NeedMore);
    EXPECT_EQ(total, 16u * 65536u);
    EXPECT_EQ(largestBlock, 65536u);
}

TEST(HttpServerChunkedDecoderTest, SinkRefusalStopsDecoding) {
    HttpServerChunkedDecoder decoder;
    size_t used = 0;
    // A sink that returns false ends decoding at once with SinkFailed, even though the rest of the
    // framing is valid.
    EXPECT_EQ(decoder.feed(
                  "3\r\nabc\r\n0\r\n\r\n", [](std::string_view) { return false; }, used),
              HttpServerChunkedDecoder::Status::SinkFailed);
}

}  // namespace
