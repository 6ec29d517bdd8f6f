/*
 * Tests the ASCII text helpers that header handling uses: case folding and case-insensitive
 * ordering, comma-list and plain splitting, blank trimming, token checks, value canonicalisation,
 * and parameter lookup. Parameterised tables name their rows through RowName, and PrintTo prints a
 * parameter row by its name.
 */
#include "httpserver/HttpServerText.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/RowName.h"

namespace {

// Only ASCII letters fold, so - and _ stay distinct. The less-than ignores case, so names that
// differ only in case compare equal both ways, and a HttpServerHeaders lookup finds its key in any
// case.
TEST(HttpServerTextTest, CaseFoldingIsASCIIOnly) {
    EXPECT_TRUE(HttpServerEqualsIgnoringCase("Content-Length", "content-LENGTH"));
    EXPECT_TRUE(HttpServerEqualsIgnoringCase("", ""));
    EXPECT_FALSE(HttpServerEqualsIgnoringCase("Host", "Hosts"));
    EXPECT_FALSE(HttpServerEqualsIgnoringCase("a-b", "a_b"));
    // Latin-1 and UTF-8 capitals are not letters to HTTP: they never fold.
    EXPECT_FALSE(HttpServerEqualsIgnoringCase("\xC9", "\xE9"));
    EXPECT_FALSE(HttpServerEqualsIgnoringCase("\xC3\x89", "\xC3\xA9"));
    EXPECT_EQ(HttpServerLowercased("Text/HTML \xC3\x89"), "text/html \xC3\x89");

    const HttpServerCaseInsensitiveLess less;
    EXPECT_FALSE(less("ETag", "etag"));
    EXPECT_FALSE(less("etag", "ETag"));
    EXPECT_TRUE(less("Accept", "accept-encoding"));
    EXPECT_TRUE(less("A", "b"));
    EXPECT_TRUE(less("a", "B"));
    HttpServerHeaders headers{{"Content-Type", "text/plain"}};
    EXPECT_EQ(headers.count("CONTENT-TYPE"), 1u);
}

struct ListCase {
    const char* name;
    const char* value;
    std::vector<std::string> elements;
};

// Splitting keeps empty elements, including a single one for an empty or all-blank value. It trims
// only the ends of each element, so blanks inside quotes stay.
const ListCase kListCases[] = {
    {"Single", "gzip", {"gzip"}},
    {"BlanksAroundElements", " \"a\" ,\t\"b\"\t", {"\"a\"", "\"b\""}},
    {"EmptyElementsKept", "5,,5,", {"5", "", "5", ""}},
    {"EmptyValue", "", {""}},
    {"OnlyBlanks", " \t ", {""}},
    {"InnerBlanksKept", "W/\"x y\", *", {"W/\"x y\"", "*"}},
};

class HttpServerListElementsTest : public testing::TestWithParam<ListCase> {};

// The elements are string_views into c.value, copied to strings before the comparison.
TEST_P(HttpServerListElementsTest, SplitsAtCommasAndTrimsBlanks) {
    const ListCase& c = GetParam();
    const std::vector<std::string_view> elements = HttpServerListElements(c.value);
    EXPECT_EQ(std::vector<std::string>(elements.begin(), elements.end()), c.elements);
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpServerListElementsTest, testing::ValuesIn(kListCases), RowName());

// Unlike the list splitter, this does not trim. Leading, doubled and trailing separators each give
// an empty piece, and empty text gives one empty piece.
TEST(HttpServerTextTest, SplitsKeepingEmptyPieces) {
    auto split = [](std::string_view text, char separator) {
        const std::vector<std::string_view> pieces = HttpServerSplit(text, separator);
        return std::vector<std::string>(pieces.begin(), pieces.end());
    };
    EXPECT_EQ(split("/a//b/", '/'), (std::vector<std::string>{"", "a", "", "b", ""}));
    EXPECT_EQ(split("a=1&b=2", '&'), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(split("", '&'), std::vector<std::string>{""});
}

// Only spaces and tabs are removed, and only at the ends. CR and LF stay, and an all-blank string
// trims to empty.
TEST(HttpServerTextTest, TrimsOnlySpaceAndTab) {
    EXPECT_EQ(HttpServerTrimmedBlanks(" \t chunked\t "), "chunked");
    EXPECT_EQ(HttpServerTrimmedBlanks("\r\nchunked\r\n"), "\r\nchunked\r\n");
    EXPECT_EQ(HttpServerTrimmedBlanks("  "), "");
    EXPECT_EQ(HttpServerTrimmedBlanks("a b"), "a b");
}

// A token needs at least one character and rejects spaces, colons and non-ASCII bytes, while -, _,
// . and ~ are allowed.
TEST(HttpServerTextTest, Tokens) {
    EXPECT_TRUE(HttpServerIsToken("X-Custom_Header.1~"));
    EXPECT_FALSE(HttpServerIsToken(""));
    EXPECT_FALSE(HttpServerIsToken("Bad Header"));
    EXPECT_FALSE(HttpServerIsToken("a:b"));
    EXPECT_FALSE(HttpServerIsToken("caf\xC3\xA9"));
}

// The canonical form lowercases the part before the first semicolon and keeps the parameters and
// the leading blank as written. Removing parameters cuts at the semicolon without trimming the
// space before it.
TEST(HttpServerTextTest, CanonicalHeaderValue) {
    EXPECT_EQ(HttpServerCanonicalHeaderValue("GZIP"), "gzip");
    EXPECT_EQ(HttpServerCanonicalHeaderValue("Bytes=0-99"), "bytes=0-99");
    EXPECT_EQ(HttpServerCanonicalHeaderValue("Text/HTML; Charset=UTF-8"), "text/html; Charset=UTF-8");
    EXPECT_EQ(HttpServerCanonicalHeaderValue(" A ;B"), " a ;B");
    EXPECT_EQ(HttpServerHeaderValueWithoutParameters("application/json ;x"), "application/json ");
    EXPECT_EQ(HttpServerHeaderValueWithoutParameters("text/plain"), "text/plain");
}

struct ParameterCase {
    const char* name;
    const char* value;
    const char* parameter;
    std::optional<std::string> expected;
};

void PrintTo(const ParameterCase& c, std::ostream* out) { *out << c.name; }

class HeaderParameterTest : public ::testing::TestWithParam<ParameterCase> {};

TEST_P(HeaderParameterTest, Finds) {
    const ParameterCase& c = GetParam();
    EXPECT_EQ(HttpServerHeaderParameterValue(c.value, c.parameter), c.expected);
}

// Names match whole and in any case after a semicolon or comma, so nonce is not found inside
// cnonce. Quoted values lose their quotes and keep their blanks, and unquoted values end at a
// semicolon, a comma or a blank. An empty value counts as absent, and an unterminated quote runs
// to the end.
INSTANTIATE_TEST_SUITE_P(
    Parameters, HeaderParameterTest,
    ::testing::Values(
        ParameterCase{"NameAfterFileName", "form-data; filename=\"a.txt\"; name=\"f\"", "name", "f"},
        ParameterCase{"FileNameBeforeName", "form-data; filename=\"a.txt\"; name=\"f\"", "filename", "a.txt"},
        ParameterCase{"CaseOfNameIgnored", "text/plain; CHARSET=ISO-8859-1", "charset", "ISO-8859-1"},
        ParameterCase{"Absent", "text/plain", "charset", std::nullopt},
        ParameterCase{"NotInsideLongerName", "Digest cnonce=\"x\"", "nonce", std::nullopt},
        ParameterCase{"QuotedWithSpace", "multipart/form-data; boundary=\"a b c\"", "boundary", "a b c"},
        ParameterCase{"UnquotedEndsAtSemicolon", "text/plain; charset=utf-8;format=x", "charset", "utf-8"},
        ParameterCase{"UnquotedEndsAtComma", "Digest realm=r,nonce=n", "realm", "r"},
        ParameterCase{"UnquotedEndsAtBlank", "a; b=c d", "b", "c"},
        ParameterCase{"EmptyQuotedIsAbsent", "form-data; name=\"f\"; filename=\"\"", "filename", std::nullopt},
        ParameterCase{"EmptyAtEnd", "a; b=", "b", std::nullopt},
        ParameterCase{"UnterminatedQuote", "a; b=\"xyz", "b", "xyz"},
        ParameterCase{"AfterComma", "Digest username=\"u\",realm=\"r\"", "realm", "r"}),
    RowName());

}  // namespace
