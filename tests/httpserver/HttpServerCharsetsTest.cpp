/*
 * Checks how charset names, including a missing one, map to an encoding with UTF-8 as the
 * fallback, and how bytes in that encoding decode to UTF-8 or are refused. It also checks how
 * invalid UTF-8 is patched with replacement characters. Finally it checks how a body is
 * summarized: as decoded text when its content type is textual and decodable, otherwise as a byte
 * count.
 */
#include "httpserver/HttpServerCharsets.h"

#include <gtest/gtest.h>

#include "platform/Utf8.h"

namespace {

TEST(HttpServerCharsetsTest, CharsetsDecode) {
    EXPECT_EQ(HttpServerEncodingForCharsetName(std::nullopt).name, "UTF-8");
    EXPECT_EQ(HttpServerEncodingForCharsetName("iso-8859-1").name, "ISO-8859-1");
    EXPECT_EQ(HttpServerEncodingForCharsetName("Latin1").name, "ISO-8859-1");
    // An unknown name does not fail; it falls back to UTF-8, the same result as a missing name.
    EXPECT_EQ(HttpServerEncodingForCharsetName("frobnicate").name, "UTF-8");
    EXPECT_EQ(HttpServerEncodingForCharsetName("utf-8;").name, "UTF-8");
    EXPECT_EQ(HttpServerDecodeString("\xe9", HttpServerEncodingForCharsetName("iso-8859-1")), "\xc3\xa9");
    EXPECT_EQ(HttpServerDecodeString("\x80", HttpServerEncodingForCharsetName("windows-1252")), "\xe2\x82\xac");
    // A default encoding decodes strictly as UTF-8, so a lone 0xE9 byte and the overlong two-byte
    // form below are both refused.
    EXPECT_FALSE(HttpServerDecodeString("\xe9", {}).has_value());
    EXPECT_FALSE(HttpServerDecodeString("\xc0\xae", {}).has_value());  // overlong
    EXPECT_FALSE(HttpServerDecodeString("\xe9", HttpServerEncodingForCharsetName("us-ascii")).has_value());
    // The stray 0xFF becomes the three bytes of U+FFFD, while the valid two-byte sequence after it
    // is kept unchanged.
    EXPECT_EQ(utf8WithReplacements("a\xff"
                                   "b\xc3\xa9"),
              "a\xef\xbf\xbd"
              "b\xc3\xa9");
}
TEST(HttpServerCharsetsTest, TextualContentTypesAndSummaries) {
    EXPECT_TRUE(HttpServerIsTextualContentType("text/html"));
    EXPECT_TRUE(HttpServerIsTextualContentType("application/json; charset=utf-8"));
    EXPECT_FALSE(HttpServerIsTextualContentType("image/png"));
    EXPECT_EQ(HttpServerDataSummary("hello", "text/plain"), "hello");
    EXPECT_EQ(HttpServerDataSummary("\xe9", "text/plain; charset=iso-8859-1"), "\xc3\xa9");
    // Without a charset the text is read as UTF-8, the lone 0xE9 fails to decode, and the summary
    // falls back to the byte count.
    EXPECT_EQ(HttpServerDataSummary("\xe9", "text/plain"), "<1 bytes>");
    EXPECT_EQ(HttpServerDataSummary("twelve bytes", "application/octet-stream"), "<12 bytes>");
}

}  // namespace
