/*
 * Checks the HTTP server's free helper functions one call at a time, with no server running. It
 * covers header values and their parameters, charset decoding, RFC 822 and ISO 8601 dates with
 * their clock limits, MIME types, and percent and HTML escaping. It also covers form decoding with
 * its log warnings, socket address text, route-table lookup, MD5 digests, path normalizing and the
 * status chosen for a failed request body. Each parameterized suite runs one table row per test,
 * and the form suite counts the warnings logged during each call.
 */
#include "httpserver/HttpServerFunctions.h"

#include <arpa/inet.h>
#include <clocale>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "ServerHarness.h"
#include "httpserver/HttpServerLogger.h"
#include "platform/Utf8.h"
#include "support/RowName.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono;

// Only the part before the first semicolon is lowercased. In "Text/HTML; Charset=UTF-8" the
// parameter keeps its case, and in " A ;B" the leading space survives while "B" stays upper case.
TEST(HttpServerFunctionsTest, CanonicalHeaderValue) {
    EXPECT_EQ(HttpServerCanonicalHeaderValue("GZIP"), "gzip");
    EXPECT_EQ(HttpServerCanonicalHeaderValue("Bytes=0-99"), "bytes=0-99");
    EXPECT_EQ(HttpServerCanonicalHeaderValue("Text/HTML; Charset=UTF-8"), "text/html; Charset=UTF-8");
    EXPECT_EQ(HttpServerCanonicalHeaderValue(" A ;B"), " a ;B");
    // Stripping parameters cuts at the semicolon but keeps the blank before it, so
    // "application/json ;x" ends in a space.
    EXPECT_EQ(HttpServerHeaderValueWithoutParameters("application/json ;x"), "application/json ");
    EXPECT_EQ(HttpServerHeaderValueWithoutParameters("text/plain"), "text/plain");
}

// One row of the parameter lookup table: name labels the row, and expected is std::nullopt where
// the lookup must find nothing.
struct ParameterCase {
    const char* name;
    const char* value;
    const char* parameter;
    std::optional<std::string> expected;
};

// Google Test prints a parameter through this overload, so a failing row shows its name instead of
// raw bytes.
void PrintTo(const ParameterCase& c, std::ostream* out) { *out << c.name; }

class HeaderParameterTest : public ::testing::TestWithParam<ParameterCase> {};

TEST_P(HeaderParameterTest, Finds) {
    const ParameterCase& c = GetParam();
    EXPECT_EQ(HttpServerHeaderParameterValue(c.value, c.parameter), c.expected);
}

// A parameter name must match whole, so "nonce" is not found inside "cnonce". An unquoted value
// ends at a semicolon, comma or blank. A quoted value may hold blanks and, if its quote never
// closes, runs to the end. An empty value, quoted or not, counts as absent.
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

// A missing or unknown charset name falls back to UTF-8, and "Latin1" is taken as ISO-8859-1.
// Decoding turns the bytes into UTF-8: byte 0xE9 in ISO-8859-1 becomes the two bytes C3 A9.
TEST(HttpServerFunctionsTest, CharsetsDecode) {
    EXPECT_EQ(HttpServerEncodingForCharsetName(std::nullopt).name, "UTF-8");
    EXPECT_EQ(HttpServerEncodingForCharsetName("iso-8859-1").name, "ISO-8859-1");
    EXPECT_EQ(HttpServerEncodingForCharsetName("Latin1").name, "ISO-8859-1");
    EXPECT_EQ(HttpServerEncodingForCharsetName("frobnicate").name, "UTF-8");
    EXPECT_EQ(HttpServerEncodingForCharsetName("utf-8;").name, "UTF-8");
    EXPECT_EQ(HttpServerDecodeString("\xe9", HttpServerEncodingForCharsetName("iso-8859-1")), "\xc3\xa9");
    // In windows-1252 byte 0x80 is the euro sign, three bytes E2 82 AC in UTF-8.
    EXPECT_EQ(HttpServerDecodeString("\x80", HttpServerEncodingForCharsetName("windows-1252")), "\xe2\x82\xac");
    // With a default encoding, bytes that are not valid UTF-8 give no value at all.
    // utf8WithReplacements instead swaps each bad byte for U+FFFD (EF BF BD) and keeps the rest.
    EXPECT_FALSE(HttpServerDecodeString("\xe9", {}).has_value());
    EXPECT_FALSE(HttpServerDecodeString("\xc0\xae", {}).has_value());  // overlong
    // us-ascii rejects a byte above 0x7F instead of passing it through.
    EXPECT_FALSE(HttpServerDecodeString("\xe9", HttpServerEncodingForCharsetName("us-ascii")).has_value());
    EXPECT_EQ(utf8WithReplacements("a\xff"
                                   "b\xc3\xa9"),
              "a\xef\xbf\xbd"
              "b\xc3\xa9");
}

// TZ is set far from GMT and the locale is changed, so a formatter that read local time or
// localized names would fail here.
TEST(HttpServerFunctionsTest, RFC822DatesIgnoreLocaleAndTimeZone) {
    ScopedEnvironmentVariable timeZone("TZ", "Asia/Tokyo");
    std::setlocale(LC_ALL, "C.UTF-8");
    const HttpServerDate epoch{};
    EXPECT_EQ(HttpServerRFC822StringFromDate(epoch), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(HttpServerDateFromRFC822String("Thu, 01 Jan 1970 00:00:00 GMT"), epoch);
    // The 900 ms are dropped, not rounded: 784111777.9 s still prints as 08:49:37.
    const HttpServerDate date = HttpServerDate(seconds(784111777)) + milliseconds(900);
    EXPECT_EQ(HttpServerRFC822StringFromDate(date), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(HttpServerISO8601StringFromDate(date), "1994-11-06T08:49:37+00:00");
    EXPECT_EQ(HttpServerDateFromISO8601String("1994-11-06T08:49:37+00:00"), HttpServerDate(seconds(784111777)));
}

TEST(HttpServerFunctionsTest, RFC822ParsingAcceptsOnlyItsOwnForm) {
    // Only the fixed form "Ddd, DD Mon YYYY HH:MM:SS GMT" is taken. The RFC 850 and asctime forms,
    // a numeric zone, a one-digit day, 31 February, an unknown month, hour 24, empty text and a
    // trailing blank all fail.
    for (const char* text :
         {"Thursday, 01-Jan-70 00:00:00 GMT", "Thu Jan  1 00:00:00 1970", "Thu, 01 Jan 1970 00:00:00 +0000",
          "Thu, 1 Jan 1970 00:00:00 GMT", "Thu, 31 Feb 1970 00:00:00 GMT", "Thu, 01 Foo 1970 00:00:00 GMT",
          "Thu, 01 Jan 1970 24:00:00 GMT", "", "Thu, 01 Jan 1970 00:00:00 GMT "}) {
        EXPECT_FALSE(HttpServerDateFromRFC822String(text).has_value()) << text;
    }
    // 2000 is a leap year, so 29 February parses; its last second is 951868799.
    EXPECT_EQ(HttpServerDateFromRFC822String("Tue, 29 Feb 2000 23:59:59 GMT"), HttpServerDate(seconds(951868799)));
}

TEST(HttpServerFunctionsTest, DatesBeyondTheClockRangeAreNoDates) {
    // The clock holds 2262-04-11T23:47:16.854775807 at most and 1677-09-21T00:12:43.145224192 at least.
    EXPECT_EQ(HttpServerDateFromRFC822String("Fri, 11 Apr 2262 23:47:16 GMT"), HttpServerDate(seconds(9223372036)));
    // The lowest value lies at 00:12:43.145, so 00:12:44 is the earliest whole second that fits,
    // at -9223372036 s.
    EXPECT_EQ(HttpServerDateFromISO8601String("1677-09-21T00:12:44+00:00"), HttpServerDate(seconds(-9223372036)));
    for (const char* text :
         {"Fri, 11 Apr 2262 23:47:17 GMT", "Sun, 06 Nov 3988 08:49:37 GMT", "Fri, 31 Dec 9999 23:59:59 GMT",
          "Tue, 21 Sep 1677 00:12:43 GMT", "Mon, 01 Jan 0000 00:00:00 GMT"}) {
        EXPECT_FALSE(HttpServerDateFromRFC822String(text).has_value()) << text;
    }
    // The ISO form checks the range too: year 9999 and year 1 give no value.
    EXPECT_FALSE(HttpServerDateFromISO8601String("9999-12-31T23:59:59+00:00").has_value());
    EXPECT_FALSE(HttpServerDateFromISO8601String("0001-01-01T00:00:00+00:00").has_value());
}

// text/html, text/plain and application/json with parameters count as textual, image/png does not.
// A textual body is summarized as its text, decoded to UTF-8 in the declared charset. With no
// charset the bytes must already be UTF-8, so a lone 0xE9 falls back to a byte count, "<1 bytes>",
// as any non-textual type does.
TEST(HttpServerFunctionsTest, TextualContentTypesAndSummaries) {
    EXPECT_TRUE(HttpServerIsTextualContentType("text/html"));
    EXPECT_TRUE(HttpServerIsTextualContentType("application/json; charset=utf-8"));
    EXPECT_FALSE(HttpServerIsTextualContentType("image/png"));
    EXPECT_EQ(HttpServerDataSummary("hello", "text/plain"), "hello");
    EXPECT_EQ(HttpServerDataSummary("\xe9", "text/plain; charset=iso-8859-1"), "\xc3\xa9");
    EXPECT_EQ(HttpServerDataSummary("\xe9", "text/plain"), "<1 bytes>");
    EXPECT_EQ(HttpServerDataSummary("twelve bytes", "application/octet-stream"), "<12 bytes>");
}

// Extensions are looked up without letter case, and an empty or unknown extension gives
// application/octet-stream. An overrides map wins over the built-in table and also ignores case,
// so key "json" serves "JSON".
TEST(HttpServerFunctionsTest, MIMETypes) {
    EXPECT_EQ(HttpServerMIMETypeForFileExtension("CSS"), "text/css");
    EXPECT_EQ(HttpServerMIMETypeForFileExtension(""), "application/octet-stream");
    EXPECT_EQ(HttpServerMIMETypeForFileExtension("html"), "text/html");
    EXPECT_EQ(HttpServerMIMETypeForFileExtension("js"), "text/javascript");
    EXPECT_EQ(HttpServerMIMETypeForFileExtension("dcm"), "application/dicom");
    EXPECT_EQ(HttpServerMIMETypeForFileExtension("no-such-extension"), "application/octet-stream");
    const HttpServerMIMETypeOverrides overrides{{"json", "text/plain"}};
    EXPECT_EQ(HttpServerMIMETypeForFileExtension("JSON", &overrides), "text/plain");
    // Extensions only the system table knows (media-types' /etc/mime.types).
    if (!readFile("/etc/mime.types").empty()) {
        EXPECT_EQ(HttpServerMIMETypeForFileExtension("mp4"), "video/mp4");
    }
}

TEST(HttpServerFunctionsTest, PercentEscaping) {
    // A space becomes %20, not +, and / ? = & + are all escaped, with upper-case hex digits.
    EXPECT_EQ(HttpServerPercentEscapedString("a b/c?d=e&f+g"), "a%20b%2Fc%3Fd%3De%26f%2Bg");
    EXPECT_EQ(HttpServerPercentEscapedString("\xc3\xa9"), "%C3%A9");
    // The marks -_.!~*'();$, pass unescaped, while : @ # and % itself are escaped.
    EXPECT_EQ(HttpServerPercentEscapedString("-_.!~*'();$,:@#%"), "-_.!~*'();$,%3A%40%23%25");
}

// One row for percent unescaping: expected is std::nullopt where the text must be rejected.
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

// Unescaping is not form decoding, so + stays a plus, and hex digits may be either case. The
// result must be whole, valid UTF-8 without NUL. A truncated escape, a lone lead byte, %00, the
// overlong pair C0 AE and the surrogate ED A0 80 each give no value.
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

// One form decoding row: expected is the resulting key-value map, and warnings is the number of
// log lines the call must write.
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
    // A pair that fails to decode must log exactly one line, and a clean form must log none.
    EXPECT_EQ(HttpServerDecodeFormString(GetParam().text), GetParam().expected);
    EXPECT_EQ(log.leveledLines().size(), GetParam().warnings);
}

// Pairs split at & and then at the first =, and + decodes to a blank in keys and values. A key
// without = gets an empty value, empty pieces are skipped while an empty key is kept, and a
// repeated key keeps its last value. A pair whose escapes fail is dropped alone, and the rest
// still decodes.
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

TEST(HttpServerFunctionsTest, FormWarningShowsPairBeforeUnescaping) {
    harness::LogCapture log(HttpServerLogLevel());  // at the level the server runs with
    HttpServerDecodeFormString("a+x=%ZZ");
    const auto lines = log.leveledLines();
    ASSERT_EQ(lines.size(), 1u);
    // In the warning the key already shows + as a blank, while the failing value is quoted as it
    // was sent.
    EXPECT_EQ(lines[0], "WARNING Failed parsing URL encoded form for key \"a x\" and value \"%ZZ\"");
}

TEST(HttpServerFunctionsTest, FormEscapesDecodeInTheCharset) {
    const auto latin1 = HttpServerEncodingForCharsetName("iso-8859-1");
    // Escapes give bytes in the form's charset, which are then turned into UTF-8, so each %E9
    // becomes C3 A9.
    EXPECT_EQ(HttpServerDecodeFormString("n=%E9t%E9", latin1), (HttpServerArguments{{"n", "\xc3\xa9t\xc3\xa9"}}));
}

// The pointer form takes a sockaddr and its length, and the string form takes the raw bytes of
// one. The bool adds ":port". An IPv6 address gets no brackets, so loopback with port 8080 reads
// "::1:8080".
TEST(HttpServerFunctionsTest, SocketAddresses) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(80);
    ::inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
    EXPECT_EQ(HttpServerStringFromSocketAddress(reinterpret_cast<sockaddr*>(&v4), sizeof v4, true), "127.0.0.1:80");
    EXPECT_EQ(HttpServerStringFromSocketAddress(reinterpret_cast<sockaddr*>(&v4), sizeof v4, false), "127.0.0.1");
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(8080);
    v6.sin6_addr = in6addr_loopback;
    const std::string data(reinterpret_cast<const char*>(&v6), sizeof v6);
    EXPECT_EQ(HttpServerStringFromSocketAddress(data, true), "::1:8080");
    // Empty bytes, or eight bytes where a whole sockaddr_in6 is needed, give an empty string.
    EXPECT_EQ(HttpServerStringFromSocketAddress(std::string(), true), "");
    EXPECT_EQ(HttpServerStringFromSocketAddress(data.substr(0, 8), true), "");
}

TEST(HttpServerFunctionsTest, PrimaryInterfaceFromRouteTable) {
    ScopedTemporaryFolder folder;
    const std::string table = folder.path() + "/route";
    writeFile(table,
              "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
              "eth1\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
              "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
              "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
              "down0\t00000000\t0101A8C0\t0002\t0\t0\t1\t00000000\t0\t0\t0\n");
    // The answer is wlan0, which shares Destination 00000000 and Flags 0003 with eth1 but has
    // Metric 100 against 600. eth0 has another destination, and down0 has other flags even though
    // its metric is 1.
    EXPECT_EQ(HttpServerPrimaryInterfaceName(table), "wlan0");
    // A table that cannot be read yields "lo".
    EXPECT_EQ(HttpServerPrimaryInterfaceName(folder.path() + "/missing"), "lo");
    // Whatever the machine has, an answer is a numeric address.
    if (auto address = HttpServerPrimaryIPv4Address(false)) {
        in_addr parsed{};
        EXPECT_EQ(::inet_pton(AF_INET, address->c_str(), &parsed), 1) << *address;
    }
}

TEST(HttpServerFunctionsTest, MD5HexDigest) {
    // The first argument is a printf-style format, so a format with arguments digests the same as
    // the text it forms.
    EXPECT_EQ(HttpServerMD5HexDigest("%s", ""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(HttpServerMD5HexDigest("%s:%s:%s", "user", "realm", "pass"), HttpServerMD5HexDigest("user:realm:pass"));
    EXPECT_EQ(HttpServerMD5HexDigest("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(HttpServerFunctionsTest, NormalizedPath) {
    // Empty and "." segments and doubled slashes are dropped, and ".." removes the segment before
    // it but never climbs above the start. A trailing slash goes and a leading one stays, so "/.."
    // is "/" and "../x" is "x".
    EXPECT_EQ(HttpServerNormalizedPath("/a/./b/../c/"), "/a/c");
    EXPECT_EQ(HttpServerNormalizedPath("a//b"), "a/b");
    EXPECT_EQ(HttpServerNormalizedPath("/"), "/");
    EXPECT_EQ(HttpServerNormalizedPath("/.."), "/");
    EXPECT_EQ(HttpServerNormalizedPath(""), "");
    EXPECT_EQ(HttpServerNormalizedPath("/../../a"), "/a");
    EXPECT_EQ(HttpServerNormalizedPath("../x"), "x");
}

TEST(HttpServerFunctionsTest, HTMLEscaping) {
    // All five of < > & " and ' are replaced, the apostrophe by the numeric &#39;.
    EXPECT_EQ(HttpServerHTMLEscapedString("<a href=\"x\">Tom & 'Jerry'</a>"),
              "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
}

TEST(HttpServerFunctionsTest, BodyErrorStatuses) {
    // A status error keeps its status, while other errors, ENOSPC included, give 500. In the zlib
    // domain 415 is not a status and also gives 500.
    EXPECT_EQ(HttpServerStatusForBodyError(HttpServerStatusError(413, "big")), 413);
    EXPECT_EQ(HttpServerStatusForBodyError(HttpServerError("x")), 500);
    EXPECT_EQ(HttpServerStatusForBodyError(Error::posix(ENOSPC)), 500);
    EXPECT_EQ(HttpServerStatusForBodyError(Error{"ZlibErrorDomain", 415, "x"}), 500);
    // A gzip body that does not decode is the client's fault; zlib out of memory is not.
    EXPECT_EQ(HttpServerStatusForBodyError(Error{"ZlibErrorDomain", -3, "data error"}), 400);
    EXPECT_EQ(HttpServerStatusForBodyError(Error{"ZlibErrorDomain", -5, "buffer error"}), 400);
    EXPECT_EQ(HttpServerStatusForBodyError(Error{"ZlibErrorDomain", -4, "insufficient memory"}), 500);
    // The reason for a zlib error wraps the zlib message, while a status error's reason is its own
    // text.
    EXPECT_EQ(HttpServerReasonForBodyError(Error{"ZlibErrorDomain", -3, "data error"}),
              "Request body is not valid gzip data (data error)");
    EXPECT_EQ(HttpServerReasonForBodyError(HttpServerStatusError(413, "big")), "big");
}

}  // namespace
