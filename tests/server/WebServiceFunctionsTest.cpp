/*
 * Checks the request helpers shared by the web service handlers: reading query parameters, the
 * path written to the request log, percent-encoding for viewer links, content types for served
 * files and the names given to uploaded files. Requests are built with requestFor, so each test
 * sees the URL in the state the connection would hand over.
 */
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "httpserver/HttpServerEscaping.h"
#include "httpserver/HttpServerRequest.h"
#include "server/WebServiceFunctions.h"
#include "support/RowName.h"

namespace {

// A request for target as the server's connection makes it: the URL split, its path and its query
// (as a form) decoded.
std::shared_ptr<HttpServerRequest> requestFor(const std::string& target) {
    const std::optional<HttpServerURL> url = HttpServerURL::fromTarget(target);
    // A target that HttpServerURL cannot parse yields no request, so callers assert on that before
    // using it.
    if (!url) return nullptr;
    // A path that fails to unescape is taken as "/".
    return HttpServerRequest::make(std::string("GET"), *url, HttpServerHeaders{},
                                   HttpServerPercentUnescapedString(url->path).value_or("/"),
                                   url->query ? HttpServerDecodeFormString(*url->query) : HttpServerArguments{});
}

// ---- queryParameters / queryParameter

struct QueryCase {
    const char* name;
    const char* url;
    const char* parameter;
    const char* expected;  // trimmed value as handlers read it
};

// queryParameters reads the raw query itself, so "+" stays "+" rather than becoming a space. Names
// are percent-decoded too, a piece splits at its first "=", and an encoded "&" does not split. A
// piece with malformed escapes or invalid UTF-8 is left out while other pieces still count, and a
// later duplicate replaces an earlier one. queryParameter then trims leading and trailing blanks,
// Unicode spaces included, and keeps inner ones.
const QueryCase kQueryCases[] = {
    {"Plain", "/api/series?studyUID=1.2.3", "studyUID", "1.2.3"},
    {"AbsoluteURL", "http://127.0.0.1:5555/api/series?studyUID=1.2.3", "studyUID", "1.2.3"},
    {"Absent", "/api/series?other=1", "studyUID", ""},
    {"NoQuery", "/api/series", "studyUID", ""},
    {"PlusStaysPlus", "/api/dicom?sopUID=1.2+3", "sopUID", "1.2+3"},
    {"PlusInNameStaysPlus", "/api/dicom?sop+UID=1&sopUID=2", "sop+UID", "1"},
    {"EncodedPlus", "/api/dicom?sopUID=1.2%2B3", "sopUID", "1.2+3"},
    {"LaterDuplicateWins", "/api/series?studyUID=1&studyUID=%20%202%20", "studyUID", "2"},
    {"OnlySpacesIsMissing", "/api/series?studyUID=%20%20%09", "studyUID", ""},
    {"UnicodeSpacesTrimmed", "/api/series?studyUID=%E3%80%801.2%C2%A0%E2%80%A8", "studyUID", "1.2"},
    {"InnerSpaceKept", "/api/series?studyUID=%201%202%20", "studyUID", "1 2"},
    {"NoEqualsIsEmpty", "/api/series?studyUID", "studyUID", ""},
    {"ValueWithEquals", "/api/series?studyUID=a=b", "studyUID", "a=b"},
    {"EncodedName", "/api/series?study%55ID=7", "studyUID", "7"},
    {"MalformedEscapeIsEmpty", "/api/series?studyUID=%zz", "studyUID", ""},
    {"InvalidUTF8IsEmpty", "/api/series?studyUID=%C3", "studyUID", ""},
    {"UndecodablePieceIsLeftOut", "/api/series?studyUID=1&studyUID=%C3", "studyUID", "1"},
    {"UndecodablePieceBesidePlus", "/api/dicom?x=%zz&sopUID=1+2", "sopUID", "1+2"},
    {"EmptyPieces", "/api/series?&&studyUID=9&", "studyUID", "9"},
    {"Ampersand", "/api/series?studyUID=a%26b", "studyUID", "a&b"},
};

class QueryParameterTest : public testing::TestWithParam<QueryCase> {};

TEST_P(QueryParameterTest, ReadsTrimmedValue) {
    const QueryCase& c = GetParam();
    const std::shared_ptr<HttpServerRequest> request = requestFor(c.url);
    ASSERT_TRUE(request);
    // queryParameter gives an empty string for a missing name, so an absent value and a blank
    // value read the same.
    EXPECT_EQ(queryParameter(queryParameters(*request), c.parameter), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, QueryParameterTest, testing::ValuesIn(kQueryCases), RowName());

TEST(QueryParametersTest, ValuesAreStoredUntrimmed) {
    // The map holds decoded but untrimmed values; trimming happens only in queryParameter. A piece
    // with no "=" is stored with an empty value.
    const auto parameters = queryParameters(*requestFor("/x?a=%20b%20&c"));
    ASSERT_EQ(parameters.size(), 2u);
    EXPECT_EQ(parameters.at("a"), " b ");
    EXPECT_EQ(parameters.at("c"), "");
}

// ---- request log path

struct LogPathCase {
    const char* name;
    const char* url;
    const char* path;
};

// The log path is the decoded path alone, with query, scheme and host dropped. A trailing slash is
// removed except on the bare root.
const LogPathCase kLogPathCases[] = {
    {"TrailingSlashDropped", "/api/series/?studyUID=1", "/api/series"},
    {"RootStays", "/", "/"},
    {"EscapesDecoded", "/api/a%20b?x=%20", "/api/a b"},
    {"Absolute", "http://h:1/api/dicom?sopUID=2", "/api/dicom"},
};

class RequestLogPathTest : public testing::TestWithParam<LogPathCase> {};

TEST_P(RequestLogPathTest, DecodedPathWithoutTrailingSlash) {
    const LogPathCase& c = GetParam();
    EXPECT_EQ(requestLogPath(*requestFor(c.url)), c.path);
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestLogPathTest, testing::ValuesIn(kLogPathCases), RowName());

// ---- escaping

TEST(PercentEncodeUnreservedTest, KeepsOnlyUnreservedCharacters) {
    EXPECT_EQ(percentEncodeUnreserved("1.2.840-10008_x~Y9"), "1.2.840-10008_x~Y9");
    // Only letters, digits and ".-_~" pass through. Every other byte becomes "%" followed by two
    // upper-case hex digits.
    EXPECT_EQ(percentEncodeUnreserved("1');alert(1);//"), "1%27%29%3Balert%281%29%3B%2F%2F");
    EXPECT_EQ(percentEncodeUnreserved("a b&c<d\"e"), "a%20b%26c%3Cd%22e");
    // Multi-byte UTF-8 is encoded byte by byte, giving two escapes for this one character.
    EXPECT_EQ(percentEncodeUnreserved("é"), "%C3%A9");
    // The length argument keeps the NUL, where a plain C string would end.
    EXPECT_EQ(percentEncodeUnreserved(std::string("a\0b", 3)), "a%00b");
}

// ---- content types

struct ContentTypeCase {
    const char* name;
    const char* path;
    const char* type;
};

// The extension is read from the last path component only and compared without regard to case.
// ".map" counts as JSON, and anything unlisted, including ".htm" and ".mjs", falls back to
// application/octet-stream.
const ContentTypeCase kContentTypeCases[] = {
    {"Html", "/x/index.html", "text/html; charset=utf-8"},
    {"UpperCaseExtension", "/x/INDEX.HTML", "text/html; charset=utf-8"},
    {"Js", "app.js", "text/javascript; charset=utf-8"},
    {"Css", "a/style.css", "text/css; charset=utf-8"},
    {"Json", "vr.json", "application/json; charset=utf-8"},
    {"Map", "app.js.map", "application/json; charset=utf-8"},
    {"Wasm", "codec.wasm", "application/wasm"},
    {"Svg", "i.svg", "image/svg+xml"},
    {"Png", "i.png", "image/png"},
    {"Jpg", "i.jpg", "image/jpeg"},
    {"Jpeg", "i.jpeg", "image/jpeg"},
    {"Gif", "i.gif", "image/gif"},
    {"Ico", "favicon.ico", "image/x-icon"},
    {"Txt", "a.txt", "text/plain; charset=utf-8"},
    {"Htm", "a.htm", "application/octet-stream"},
    {"Mjs", "a.mjs", "application/octet-stream"},
    {"Vti", "a.vti", "application/octet-stream"},
    {"NoExtension", "README", "application/octet-stream"},
    {"DotInFolderOnly", "/a.b/README", "application/octet-stream"},
    {"TrailingDot", "a.", "application/octet-stream"},
};

class ContentTypeForPathTest : public testing::TestWithParam<ContentTypeCase> {};

TEST_P(ContentTypeForPathTest, MapsExtension) { EXPECT_EQ(contentTypeForPath(GetParam().path), GetParam().type); }

INSTANTIATE_TEST_SUITE_P(Cases, ContentTypeForPathTest, testing::ValuesIn(kContentTypeCases), RowName());

// ---- upload names

struct UploadNameCase {
    const char* name;
    std::string fileName;
    std::size_t position;
    std::string expected;
};

// An empty name becomes "dicom_<position>.dcm". Path separators, control characters and NUL each
// turn into "_", and a two-byte C1 control becomes a single "_". So "../" keeps its dots but loses
// its slash, while spaces and other Unicode stay, untrimmed. Some literals are split after a hex
// escape, because a hex escape swallows every following hex digit, such as "e" or "b".
const UploadNameCase kUploadNameCases[] = {
    {"Plain", "scan.dcm", 1, "scan.dcm"},
    {"MissingNameNumbered", "", 2, "dicom_2.dcm"},
    {"SeparatorsReplaced", "a/b:c\\d", 1, "a_b_c_d"},
    {"TraversalNeutralised", "../../etc/passwd", 1, ".._.._etc_passwd"},
    {"ControlCharacters",
     std::string("a\nb\rc\td\x7f"
                 "e",
                 9),
     1, "a_b_c_d_e"},
    {"NulReplaced", std::string("a\0b.dcm", 7), 1, "a_b.dcm"},
    {"C1ControlReplaced",
     "a\xC2\x85"
     "b",
     1, "a_b"},
    {"SpacesAndUnicodeKept", " Ünïcode name .dcm ", 1, " Ünïcode name .dcm "},
    {"LongNameCut", std::string(250, 'x'), 1, std::string(200, 'x')},
    {"CutKeepsUTF8Whole", std::string(199, 'x') + "é", 1, std::string(199, 'x')},
};

class SanitizedUploadNameTest : public testing::TestWithParam<UploadNameCase> {};

TEST_P(SanitizedUploadNameTest, Sanitises) {
    const UploadNameCase& c = GetParam();
    // Names over 200 bytes are cut without splitting a UTF-8 character. For example, 199 "x" plus
    // the two-byte "é" is 201 bytes, and cutting at 200 would halve "é", so 199 bytes remain.
    EXPECT_EQ(sanitizedUploadName(c.fileName, c.position), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SanitizedUploadNameTest, testing::ValuesIn(kUploadNameCases), RowName());

}  // namespace
