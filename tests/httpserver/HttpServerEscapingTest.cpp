/*
 * Tests the string helpers for URLs, forms, paths and HTML. Unescaping gives no value on malformed
 * escapes, on NUL, and on ill-formed UTF-8. Form decoding skips a pair that fails to unescape and
 * logs one warning for it, at the level the server runs with.
 */
#include "httpserver/HttpServerEscaping.h"

#include <gtest/gtest.h>

#include "ServerHarness.h"
#include "httpserver/HttpServerCharsets.h"
#include "httpserver/HttpServerLogger.h"
#include "support/RowName.h"

namespace {

TEST(HttpServerEscapingTest, PercentEscaping) {
    EXPECT_EQ(HttpServerPercentEscapedString("a b/c?d=e&f+g"), "a%20b%2Fc%3Fd%3De%26f%2Bg");
    EXPECT_EQ(HttpServerPercentEscapedString("\xc3\xa9"), "%C3%A9");
    // Unreserved marks and ;$, pass through unchanged, while : @ # % are escaped.
    EXPECT_EQ(HttpServerPercentEscapedString("-_.!~*'();$,:@#%"), "-_.!~*'();$,%3A%40%23%25");
}

struct UnescapeCase {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
};

void PrintTo(const UnescapeCase& c, std::ostream* out) { *out << c.name; }

class PercentUnescapeTest : public ::testing::TestWithParam<UnescapeCase> {};

TEST_P(PercentUnescapeTest, Decodes) {
    EXPECT_EQ(HttpServerPercentUnescapedString(GetParam().text), GetParam().expected);
}

// Plus is not a space in plain unescaping; each escape needs two hex digits and must decode to
// whole, shortest-form UTF-8 with no surrogate and no NUL.
INSTANTIATE_TEST_SUITE_P(
    Escapes, PercentUnescapeTest,
    ::testing::Values(UnescapeCase{"Letters", "%41%2b", "A+"}, UnescapeCase{"PlusStays", "a+b", "a+b"},
                      UnescapeCase{"Utf8", "caf%C3%a9", "caf\xc3\xa9"}, UnescapeCase{"Plain", "/a/b", "/a/b"},
                      UnescapeCase{"BadHex", "%zz", std::nullopt}, UnescapeCase{"Truncated", "%4", std::nullopt},
                      UnescapeCase{"TrailingPercent", "a%", std::nullopt},
                      UnescapeCase{"HalfCharacter", "%C3", std::nullopt},
                      UnescapeCase{"Nul", "/a%00.dcm", std::nullopt},
                      UnescapeCase{"Overlong", "%C0%AE%C0%AE", std::nullopt},
                      UnescapeCase{"Surrogate", "%ED%A0%80", std::nullopt}),
    RowName());

struct FormCase {
    const char* name;
    std::string text;
    HttpServerArguments expected;
    size_t warnings;
};

void PrintTo(const FormCase& c, std::ostream* out) { *out << c.name; }

class FormDecodeTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(FormDecodeTest, Decodes) {
    harness::LogCapture log(HttpServerLogLevel());  // at the level the server runs with
    EXPECT_EQ(HttpServerDecodeFormString(GetParam().text), GetParam().expected);
    // LogCapture counts the lines logged while it lives; warnings is the count each row expects.
    EXPECT_EQ(log.leveledLines().size(), GetParam().warnings);
}

// Rows: pairs are split at &, empty pieces are skipped, a key without = gets an empty value, only
// the first = splits, a later duplicate wins, and + is a space in both key and value.
INSTANTIATE_TEST_SUITE_P(
    Forms, FormDecodeTest,
    ::testing::Values(FormCase{"Empty", "", {}, 0}, FormCase{"Pairs", "a=1&b=x+y", {{"a", "1"}, {"b", "x y"}}, 0},
                      FormCase{"LastValueWins", "a=1&a=2", {{"a", "2"}}, 0},
                      FormCase{"KeyWithoutValue", "a=1&b", {{"a", "1"}, {"b", ""}}, 0},
                      FormCase{"EmptyValue", "a=&b=2", {{"a", ""}, {"b", "2"}}, 0},
                      FormCase{"KeyWithoutEqualsFirst", "a&b=1", {{"a", ""}, {"b", "1"}}, 0},
                      FormCase{"EmptyPiecesSkipped", "a=1&&b=2&", {{"a", "1"}, {"b", "2"}}, 0},
                      FormCase{"EmptyKeyDoesNotStop", "a=1&=2&c=3", {{"a", "1"}, {"", "2"}, {"c", "3"}}, 0},
                      FormCase{"SplitAtFirstEquals", "x=1=2", {{"x", "1=2"}}, 0},
                      FormCase{"PlusAndEscapes", "a+b=c%20d", {{"a b", "c d"}}, 0},
                      FormCase{"BadEscapeSkipped", "a=%ZZ&b=2", {{"b", "2"}}, 1},
                      FormCase{"NulSkipped", "a=%00&b=2", {{"b", "2"}}, 1}),
    RowName());

TEST(HttpServerEscapingTest, FormWarningShowsPairBeforeUnescaping) {
    harness::LogCapture log(HttpServerLogLevel());  // at the level the server runs with
    // The warning shows the key after + became a space, but the value still escaped.
    HttpServerDecodeFormString("a+x=%ZZ");
    const auto lines = log.leveledLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "WARNING Failed parsing URL encoded form for key \"a x\" and value \"%ZZ\"");
}

TEST(HttpServerEscapingTest, FormEscapesDecodeInTheCharset) {
    const auto latin1 = HttpServerEncodingForCharsetName("iso-8859-1");
    // With ISO-8859-1, %E9 decodes to é and comes back as UTF-8.
    EXPECT_EQ(HttpServerDecodeFormString("n=%E9t%E9", latin1), (HttpServerArguments{{"n", "\xc3\xa9t\xc3\xa9"}}));
}
TEST(HttpServerEscapingTest, NormalizedPath) {
    // Dot segments and repeated slashes collapse and a trailing slash is dropped; .. at the root
    // stays at the root, and a relative path loses its leading .. segments.
    EXPECT_EQ(HttpServerNormalizedPath("/a/./b/../c/"), "/a/c");
    EXPECT_EQ(HttpServerNormalizedPath("a//b"), "a/b");
    EXPECT_EQ(HttpServerNormalizedPath("/"), "/");
    EXPECT_EQ(HttpServerNormalizedPath("/.."), "/");
    EXPECT_EQ(HttpServerNormalizedPath(""), "");
    EXPECT_EQ(HttpServerNormalizedPath("/../../a"), "/a");
    EXPECT_EQ(HttpServerNormalizedPath("../x"), "x");
}

TEST(HttpServerEscapingTest, HTMLEscaping) {
    EXPECT_EQ(HttpServerHTMLEscapedString("<a href=\"x\">Tom & 'Jerry'</a>"),
              "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
}

}  // namespace
