/*
 * Tests in-memory responses (raw data, text, HTML, JSON and HTML templates) and the HTML error
 * pages built on them. Each body is handed out whole by the first readData call; every later call
 * returns an empty string, which readAll treats as the end. Ill-formed UTF-8 in text is replaced
 * rather than refused, a template is filled in one pass over the file, and error pages escape
 * every piece of text they insert.
 */
#include "httpserver/HttpServerDataResponse.h"

#include <gtest/gtest.h>

#include "support/RowName.h"
#include "support/TestSupport.h"

namespace {

// Collects blocks until an empty one marks the end; a missing block counts as a failure and also
// stops. maxBlocks ends the loop after 10 reads, so a response that never ends cannot hang the
// test.
std::string readAll(HttpServerResponse& response, int maxBlocks = 10) {
    std::string body;
    for (int i = 0; i < maxBlocks; ++i) {
        Error error;
        auto block = response.readData(&error);
        EXPECT_TRUE(block.has_value());
        if (!block || block->empty()) break;
        body += *block;
    }
    return body;
}

TEST(HttpServerDataResponseTest, EmptyDataEndsAtOnce) {
    auto response = HttpServerDataResponse::responseWithData("", "application/octet-stream");
    // An empty body still has a known length of 0, so chunked encoding is not used.
    EXPECT_EQ(response->contentLength(), 0u);
    EXPECT_FALSE(response->usesChunkedTransferEncoding());
    Error error;
    EXPECT_EQ(response->readData(&error), "");
}

TEST(HttpServerDataResponseTest, WholeBodyOnceThenEmptyForever) {
    auto response = HttpServerDataResponse::responseWithText("abc");
    EXPECT_EQ(response->contentType(), "text/plain; charset=utf-8");
    EXPECT_EQ(response->contentLength(), 3u);
    Error error;
    EXPECT_EQ(response->readData(&error), "abc");
    // Reads after the end keep returning the empty string rather than an error.
    EXPECT_EQ(response->readData(&error), "");
    EXPECT_EQ(response->readData(&error), "");
    // The description lists status, type, length and cache max age, then a blank line and the body
    // as text.
    EXPECT_EQ(response->description(),
              "Status Code = 200\nContent Type = text/plain; charset=utf-8\nContent Length = 3"
              "\nCache Control Max Age = 0\n\nabc");
}

TEST(HttpServerDataResponseTest, BinaryBodyIsHandedOverAndStillDescribed) {
    const std::string bytes(1 << 20, '\x7f');
    auto response = HttpServerDataResponse::responseWithData(bytes, "application/octet-stream");
    Error error;
    // The whole mebibyte comes back in one block; comparing with == inside EXPECT_TRUE keeps a
    // failure from printing a megabyte.
    EXPECT_TRUE(response->readData(&error) == bytes);
    EXPECT_EQ(response->readData(&error), "");
    EXPECT_EQ(response->contentLength(), bytes.size());
    const std::string description = response->description();
    // Binary bodies are described by size only; 17 is the blank line (2) plus "<1048576 bytes>"
    // (15).
    EXPECT_EQ(description.substr(description.size() - 17), "\n\n<1048576 bytes>");
}

TEST(HttpServerDataResponseTest, HTMLAndIllFormedText) {
    auto html = HttpServerDataResponse::responseWithHTML("<p>\xff</p>");
    EXPECT_EQ(html->contentType(), "text/html; charset=utf-8");
    // The invalid byte 0xFF becomes U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(readAll(*html), "<p>\xef\xbf\xbd</p>");
}

TEST(HttpServerDataResponseTest, JSONNeverThrows) {
    // 0xFC alone is not valid UTF-8; serialising it does not throw, and the byte is replaced the
    // same way.
    nlohmann::json object = {{"name", std::string("M\xfcller")}, {"n", 1}};
    auto response = HttpServerDataResponse::responseWithJSONObject(object);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->contentType(), "application/json");
    const auto parsed = nlohmann::json::parse(readAll(*response));
    EXPECT_EQ(parsed["name"], "M\xef\xbf\xbdller");
    EXPECT_EQ(parsed["n"], 1);
    EXPECT_TRUE(HttpServerDataResponse::responseWithJSONObject(nlohmann::json::array(), "text/json"));
    // A top-level scalar gives no response at all.
    EXPECT_EQ(HttpServerDataResponse::responseWithJSONObject(nlohmann::json(5)), nullptr);
}

// A template row: the file's text, the variables to fill in, and the page expected afterwards.
struct TemplateCase {
    const char* name;
    std::string text;
    std::map<std::string, std::string> variables;
    std::string expected;
};

void PrintTo(const TemplateCase& c, std::ostream* out) { *out << c.name; }

class TemplateTest : public ::testing::TestWithParam<TemplateCase> {};

// Each row writes its template into a fresh folder and compares the filled page.
TEST_P(TemplateTest, FillsInOnePass) {
    ScopedTemporaryFolder folder;
    const std::string path = folder.path() + "/page.html";
    writeFile(path, GetParam().text);
    auto response = HttpServerDataResponse::responseWithHTMLTemplate(path, GetParam().variables);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->contentType(), "text/html; charset=utf-8");
    EXPECT_EQ(readAll(*response), GetParam().expected);
}

// The rows fix the marker rules: %key% is replaced everywhere it appears, a lone % is left alone,
// inserted values are never scanned again, %% is replaced only when the empty key is given, and
// keys match case-sensitively.
INSTANTIATE_TEST_SUITE_P(
    Templates, TemplateTest,
    ::testing::Values(TemplateCase{"Replaces", "<h1>%title%</h1>%title%", {{"title", "T"}}, "<h1>T</h1>T"},
                      TemplateCase{"MissingMarkerUnchanged", "<p>x</p>", {{"title", "T"}}, "<p>x</p>"},
                      TemplateCase{"UnknownMarkerKept", "100% sure %a%", {{"a", "A"}}, "100% sure A"},
                      TemplateCase{"InsertedTextNotRescanned", "%a%%b%", {{"a", "%b%"}, {"b", "B"}}, "%b%B"},
                      TemplateCase{"EmptyKeyReplacesDoublePercent", "50%% off", {{"", "!"}}, "50! off"},
                      TemplateCase{"DoublePercentWithoutEmptyKey", "50%% off", {{"x", "y"}}, "50%% off"},
                      TemplateCase{"CaseSensitive", "%Name%", {{"name", "n"}}, "%Name%"}),
    RowName());

TEST(HttpServerDataResponseTest, UnreadableOrNonUTF8TemplateGivesNoResponse) {
    ScopedTemporaryFolder folder;
    // A missing file and a file that is not valid UTF-8 both give null rather than a page.
    EXPECT_EQ(HttpServerDataResponse::responseWithHTMLTemplate(folder.path() + "/missing.html", {}), nullptr);
    writeFile(folder.path() + "/latin1.html", "caf\xe9");
    EXPECT_EQ(HttpServerDataResponse::responseWithHTMLTemplate(folder.path() + "/latin1.html", {}), nullptr);
}

TEST(HttpServerErrorResponseTest, PageForStatusAndMessage) {
    auto response = HttpServerErrorResponse::responseWithClientError(404, "Not here");
    EXPECT_EQ(response->statusCode(), 404);
    EXPECT_EQ(response->contentType(), "text/html; charset=utf-8");
    // The message follows the status in the h1; with no underlying error the h3 stays empty.
    EXPECT_EQ(readAll(*response),
              "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>HTTP Error 404</title></head>"
              "<body><h1>HTTP Error 404: Not here</h1><h3></h3></body></html>");
}

TEST(HttpServerErrorResponseTest, UnderlyingErrorLine) {
    // The message is formatted printf-style first; the underlying error fills the h3 as [domain]
    // description (code).
    auto response = HttpServerErrorResponse::responseWithServerError(500, Error{"D", 7, "T"}, "Failed %s", "x");
    EXPECT_NE(readAll(*response).find("<h1>HTTP Error 500: Failed x</h1><h3>[D] T (7)</h3>"), std::string::npos);
}

TEST(HttpServerErrorResponseTest, EveryTextIsEscaped) {
    auto response = HttpServerErrorResponse::responseWithClientError(400, Error{"<d>", 1, "say \"hi\" & <b>"},
                                                                     "Path %s", "/<script>alert('x')</script>");
    // The message, its arguments, and the error's domain and description are all escaped, so no
    // raw tag survives in the page.
    const std::string page = readAll(*response);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("Path /&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"), std::string::npos) << page;
    EXPECT_NE(page.find("[&lt;d&gt;] say &quot;hi&quot; &amp; &lt;b&gt; (1)"), std::string::npos) << page;
}

TEST(HttpServerErrorResponseTest, PercentInMessageArgumentIsNotReformatted) {
    // The argument is inserted as text, so the %d in it stays literal and is not formatted again.
    auto response = HttpServerErrorResponse::responseWithServerError(503, "%s", "100%d");
    EXPECT_NE(readAll(*response).find("HTTP Error 503: 100%d"), std::string::npos);
}

}  // namespace
