/*
 * Tests the request head parser, target splitting, body framing, Content-Length parsing and
 * response head serialization. The main table feeds each head through feed three ways: whole, with
 * one cut at every split point, and byte by byte. Every way must reach the same status. Complete
 * heads must also leave the same remainder and headers, and bad heads the same failure status.
 * Separate tests check the fields of a parsed head, the configurable size cap, the framing a
 * complete head carries, and the response head's refusal of unsafe names and values.
 */
#include "httpserver/HttpRequestHead.h"

#include <gtest/gtest.h>

#include "httpserver/HttpServerText.h"
#include "support/RowName.h"

namespace {

// ---- request heads: one table, each head fed whole, at every split and byte by byte

struct HeadCase {
    const char* name;
    std::string bytes;
    // Expected status when the bytes are fed whole; the split and byte-by-byte runs must then
    // agree with the whole run.
    HttpRequestHeadStatus status;
    int failureStatus = 0;  // when Bad
};

// Makes gtest print only the case name, since some case bytes run to tens of kilobytes.
void PrintTo(const HeadCase& c, std::ostream* out) { *out << c.name; }

// Appended after each head so a complete parse can be checked to leave exactly these bytes
// unconsumed.
const std::string kBody = "BODY";

// Besides syntax errors, the table pins limits. Two separate identical Content-Length fields are
// accepted, but the same value as a comma list is refused. The largest signed 64-bit length is
// accepted and one more is refused. 128 fields are accepted while 129, or a 70 KiB head, fail with
// 431.
std::vector<HeadCase> headCases() {
    using S = HttpRequestHeadStatus;
    return {
        {"SimpleGet", "GET /a?b=c HTTP/1.1\r\nHost: x\r\n\r\n", S::Complete},
        {"NoHeaders", "GET / HTTP/1.0\r\n\r\n", S::Complete},
        {"LeadingEmptyLine", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", S::Complete},
        {"LowerCaseMethodIsAToken", "get / HTTP/1.1\r\n\r\n", S::Complete},
        {"AbsoluteFormTarget", "GET http://h:8080/p?q HTTP/1.1\r\n\r\n", S::Complete},
        {"ObsTextInValue", "GET / HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n", S::Complete},
        {"Incomplete", "GET / HTTP/1.1\r\nHost: x\r\n", S::NeedMore},
        {"DoubleSpaceInRequestLine", "GET  / HTTP/1.1\r\n\r\n", S::Bad, 400},
        {"TrailingSpaceInRequestLine", "GET / HTTP/1.1 \r\n\r\n", S::Bad, 400},
        {"MissingVersion", "GET /\r\n\r\n", S::Bad, 400},
        {"HTTP09LineIsRefusedWithoutWaitingForMore", "GET /\r\n", S::Bad, 400},
        {"TwoLeadingEmptyLinesAreAnEmptyHead", "\r\n\r\n", S::Bad, 400},
        {"BadVersion", "GET / HTTP/1.x\r\n\r\n", S::Bad, 400},
        {"VersionTwo", "GET / HTTP/2.0\r\n\r\n", S::Bad, 505},
        {"MethodNotAToken", "G(T / HTTP/1.1\r\n\r\n", S::Bad, 400},
        {"RelativeTarget", "GET a/b HTTP/1.1\r\n\r\n", S::Bad, 400},
        {"TargetWithFragment", "GET /a#b HTTP/1.1\r\n\r\n", S::Bad, 400},
        {"TargetWithNonASCII", "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", S::Bad, 400},
        {"BareLF", "GET / HTTP/1.1\nHost: x\n\n", S::Bad, 400},
        {"BareCR", "GET / HTTP/1.1\rHost: x\r\n\r\n", S::Bad, 400},
        {"NulInValue", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 25), S::Bad, 400},
        {"ControlInValue",
         "GET / HTTP/1.1\r\nX: a\x01"
         "b\r\n\r\n",
         S::Bad, 400},
        {"ObsFold", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", S::Bad, 400},
        {"SpaceBeforeColon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", S::Bad, 400},
        {"HeaderWithoutColon", "GET / HTTP/1.1\r\nHost\r\n\r\n", S::Bad, 400},
        {"EmptyHeaderName", "GET / HTTP/1.1\r\n: x\r\n\r\n", S::Bad, 400},
        {"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", S::Bad, 400},
        {"ContentLengthNotNumeric", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", S::Bad, 400},
        {"ContentLengthNegative", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", S::Bad, 400},
        {"ContentLengthTrailingText", "POST / HTTP/1.1\r\nContent-Length: 10abc\r\n\r\n", S::Bad, 400},
        {"ContentLengthOverflow", "POST / HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n", S::Bad, 400},
        {"ContentLengthsDiffer", "POST / HTTP/1.1\r\nContent-Length: 4\r\ncontent-length: 5\r\n\r\n", S::Bad, 400},
        {"ContentLengthListDiffers", "POST / HTTP/1.1\r\nContent-Length: 4, 5\r\n\r\n", S::Bad, 400},
        {"ContentLengthsIdentical", "POST / HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 4\r\n\r\n", S::Complete},
        {"ContentLengthListIdentical", "POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", S::Bad, 400},
        {"ContentLengthMaximum", "POST / HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\n", S::Complete},
        {"HeadOverSizeCap", "GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n", S::Bad, 431},
        {"TooManyFields",
         [] {
             // Request line plus fields X0 through X128, one more than the ExactlyMaxFields case
             // below accepts.
             std::string head = "GET / HTTP/1.1\r\n";
             for (int i = 0; i < 129; ++i) head += "X" + std::to_string(i) + ": v\r\n";
             return head + "\r\n";
         }(),
         S::Bad, 431},
        {"ExactlyMaxFields",
         [] {
             std::string head = "GET / HTTP/1.1\r\n";
             for (int i = 0; i < 128; ++i) head += "X" + std::to_string(i) + ": v\r\n";
             return head + "\r\n";
         }(),
         S::Complete},
    };
}

class HeadParseTest : public ::testing::TestWithParam<HeadCase> {};

// Feeds the parser one piece ending at each cut, then a last piece up to the end of bytes, and
// stops at the first status other than NeedMore. On Complete, rest gets the unparsed tail of the
// current piece plus every byte after it, so the remainder is the same wherever the cut fell.
// Example: "GET / HTTP/1.0\r\n\r\nBODY" with cuts {5}: "GET /" gives NeedMore, then the 17-byte
// second piece completes with 13 consumed, leaving "BODY".
HttpRequestHeadStatus feed(HttpRequestHeadParser& parser, const std::string& bytes, const std::vector<size_t>& cuts,
                           std::string* rest) {
    size_t offset = 0;
    HttpRequestHeadStatus status = HttpRequestHeadStatus::NeedMore;
    // Cuts must ascend; the added end makes the last piece reach the end of the bytes.
    std::vector<size_t> ends = cuts;
    ends.push_back(bytes.size());
    for (size_t end : ends) {
        // consumed is relative to the current piece, so it restarts at zero each round.
        size_t consumed = 0;
        const std::string_view piece = std::string_view(bytes).substr(offset, end - offset);
        status = parser.parse(piece, consumed);
        if (status == HttpRequestHeadStatus::Complete && rest)
            *rest = std::string(piece.substr(consumed)) + bytes.substr(end);
        // Complete or Bad ends the feed; later pieces are never parsed.
        if (status != HttpRequestHeadStatus::NeedMore) break;
        offset = end;
    }
    return status;
}

TEST_P(HeadParseTest, SameOutcomeAtEverySplit) {
    const HeadCase& c = GetParam();
    const std::string input = c.bytes + kBody;
    HttpRequestHeadParser whole;
    std::string rest;
    // Incomplete heads are fed without kBody, since the body bytes would otherwise be read as more
    // header text.
    const auto status = feed(whole, c.status == HttpRequestHeadStatus::NeedMore ? c.bytes : input, {}, &rest);
    ASSERT_EQ(status, c.status) << whole.failureReason();
    if (status == HttpRequestHeadStatus::Complete) {
        EXPECT_EQ(rest, kBody);
    }
    if (status == HttpRequestHeadStatus::Bad) {
        EXPECT_EQ(whole.failureStatus(), c.failureStatus) << whole.failureReason();
    }
    // Each split reparses the full input, so a 70 KiB head would need tens of thousands of full
    // parses.
    if (c.bytes.size() > 4096) return;  // the big heads are checked whole
    // The cut is clamped to the head's end, so every split that falls inside kBody feeds the whole
    // head first and the body as a second piece.
    for (size_t split = 1; split < input.size(); ++split) {
        HttpRequestHeadParser parser;
        std::string splitRest;
        const auto splitStatus = feed(parser, c.status == HttpRequestHeadStatus::NeedMore ? c.bytes : input,
                                      {std::min(split, c.bytes.size())}, &splitRest);
        ASSERT_EQ(splitStatus, status) << "split at " << split;
        if (status == HttpRequestHeadStatus::Complete) {
            ASSERT_EQ(splitRest, rest) << "split at " << split;
            // Headers must match the whole-input parse, not just the status.
            ASSERT_EQ(parser.head().headers, whole.head().headers);
        }
        if (status == HttpRequestHeadStatus::Bad) {
            ASSERT_EQ(parser.failureStatus(), whole.failureStatus());
        }
    }
    // One piece per byte of the head alone; only the status is compared here.
    HttpRequestHeadParser byteByByte;
    std::vector<size_t> cuts;
    for (size_t i = 1; i < c.bytes.size(); ++i) cuts.push_back(i);
    EXPECT_EQ(feed(byteByByte, c.bytes, cuts, nullptr), status);
}

INSTANTIATE_TEST_SUITE_P(Heads, HeadParseTest, ::testing::ValuesIn(headCases()), RowName());

// The three body bytes stay unconsumed. fieldCount counts each field line, both Accept lines
// included, so five lines give 5 even though the two Accept lines share one map entry. The tab
// before "b" is trimmed like a space.
TEST(HttpRequestHeadTest, FieldsOfACompleteHead) {
    HttpRequestHeadParser parser;
    size_t consumed = 0;
    const std::string head =
        "POST /up%20load?x=1 HTTP/1.1\r\nHost: h\r\ncontent-type: text/plain \r\nAccept: a\r\nACCEPT:\tb\r\n"
        "Content-Length: 3\r\n\r\nabc";
    ASSERT_EQ(parser.parse(head, consumed), HttpRequestHeadStatus::Complete);
    EXPECT_EQ(consumed, head.size() - 3);
    const HttpRequestHead& h = parser.head();
    EXPECT_EQ(h.method, "POST");
    EXPECT_EQ(h.target, "/up%20load?x=1");
    EXPECT_EQ(h.versionMajor, 1);
    EXPECT_EQ(h.versionMinor, 1);
    EXPECT_EQ(h.fieldCount, 5u);
    EXPECT_EQ(h.headers.at("Content-Type"), "text/plain");  // any case, trailing blanks trimmed
    EXPECT_EQ(h.headers.at("accept"), "a, b");              // duplicates joined
    EXPECT_EQ(h.headers.at("CONTENT-LENGTH"), "3");
    // Feeding after the end consumes nothing.
    EXPECT_EQ(parser.parse("more", consumed), HttpRequestHeadStatus::Complete);
    EXPECT_EQ(consumed, 0u);
}

TEST(HttpRequestHeadTest, SizeCapCountsEveryByteAndIsConfigurable) {
    // The first limit is the head's byte cap and the second the field count. 19 bytes of prefix
    // plus 90 'a's make 109 bytes, past 100, so the cap trips before any terminating blank line
    // arrives.
    HttpRequestHeadParser parser(HttpRequestHeadParser::Limits{100, 128});
    size_t consumed = 0;
    EXPECT_EQ(parser.parse("GET / HTTP/1.1\r\nX: " + std::string(90, 'a'), consumed), HttpRequestHeadStatus::Bad);
    EXPECT_EQ(parser.failureStatus(), 431);
    // Empty lines before the request line count too, so they cannot keep a connection busy forever.
    HttpRequestHeadParser blanks(HttpRequestHeadParser::Limits{100, 128});
    // 60 CRLF pairs are 120 bytes, past the 100-byte cap.
    std::string lines;
    for (int i = 0; i < 60; ++i) lines += "\r\n";
    EXPECT_EQ(blanks.parse(lines, consumed), HttpRequestHeadStatus::Bad);
}

// ---- targets

struct TargetCase {
    const char* name;
    const char* target;
    bool valid;
    const char* path;
    // nullopt when the target has no '?', an empty string when '?' ends it.
    std::optional<std::string> query;
};

void PrintTo(const TargetCase& c, std::ostream* out) { *out << c.name; }

class TargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetTest, Splits) {
    const TargetCase& c = GetParam();
    // The parsed URL keeps the target verbatim in string. Absolute and authority forms with no
    // path get "/", and "*" stays as its own path.
    const auto url = HttpServerURL::fromTarget(c.target);
    ASSERT_EQ(url.has_value(), c.valid);
    if (!url) return;
    EXPECT_EQ(url->string, c.target);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
}

INSTANTIATE_TEST_SUITE_P(Targets, TargetTest,
                         ::testing::Values(TargetCase{"Root", "/", true, "/", std::nullopt},
                                           TargetCase{"PathAndQuery", "/a/b%20c?x=1&y", true, "/a/b%20c", "x=1&y"},
                                           TargetCase{"EmptyQuery", "/a?", true, "/a", ""},
                                           TargetCase{"QueryOnlyAfterAuthority", "http://h?q", true, "/", "q"},
                                           TargetCase{"AbsoluteForm", "http://host:80/p/q?z", true, "/p/q", "z"},
                                           TargetCase{"AuthorityForm", "host:443", true, "/", std::nullopt},
                                           TargetCase{"Asterisk", "*", true, "*", std::nullopt},
                                           TargetCase{"Empty", "", false, "", std::nullopt},
                                           TargetCase{"Relative", "a/b", false, "", std::nullopt},
                                           TargetCase{"Space", "/a b", false, "", std::nullopt}),
                         RowName());

// ---- body framing

struct FramingCase {
    const char* name;
    HttpServerHeaders headers;
    HttpRequestBodyFraming::Kind kind;
    uint64_t length;
    // Zero means the headers are accepted; only then are kind and length compared.
    int errorStatus;
};

void PrintTo(const FramingCase& c, std::ostream* out) { *out << c.name; }

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, Decides) {
    const FramingCase& c = GetParam();
    // Field names and the "Chunked" coding are matched in any case. A blank Transfer-Encoding
    // means no body. Any coding list other than chunked alone gives 501, and chunked together with
    // Content-Length gives 400.
    const auto framing = HttpRequestHeadBodyFraming(c.headers);
    EXPECT_EQ(framing.errorStatus, c.errorStatus);
    if (c.errorStatus == 0) {
        EXPECT_EQ(framing.kind, c.kind);
        EXPECT_EQ(framing.length, c.length);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Framing, FramingTest,
    ::testing::Values(
        FramingCase{"None", {}, HttpRequestBodyFraming::None, 0, 0},
        FramingCase{"Length", {{"content-length", "12"}}, HttpRequestBodyFraming::Length, 12, 0},
        FramingCase{"ZeroLength", {{"Content-Length", "0"}}, HttpRequestBodyFraming::Length, 0, 0},
        FramingCase{"Chunked", {{"Transfer-Encoding", "Chunked"}}, HttpRequestBodyFraming::Chunked, 0, 0},
        FramingCase{"EmptyTransferEncoding", {{"Transfer-Encoding", " "}}, HttpRequestBodyFraming::None, 0, 0},
        FramingCase{"GzipChunked", {{"Transfer-Encoding", "gzip, chunked"}}, HttpRequestBodyFraming::None, 0, 501},
        FramingCase{"Identity", {{"Transfer-Encoding", "identity"}}, HttpRequestBodyFraming::None, 0, 501},
        FramingCase{"ChunkedWithLength",
                    {{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}},
                    HttpRequestBodyFraming::None,
                    0,
                    400},
        FramingCase{"InvalidLength", {{"Content-Length", "+3"}}, HttpRequestBodyFraming::None, 0, 400}),
    RowName());

// An HTTP/1.0 chunked head still parses as Complete and keeps kind Chunked; the refusal shows only
// as errorStatus 400.
TEST(HttpRequestHeadTest, CompleteHeadCarriesItsBodyFraming) {
    struct Case {
        const char* head;
        HttpRequestBodyFraming::Kind kind;
        uint64_t length;
        int errorStatus;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", HttpRequestBodyFraming::None, 0, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", HttpRequestBodyFraming::Length, 5, 0},
        {"POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\n", HttpRequestBodyFraming::Length, 5, 0},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", HttpRequestBodyFraming::Chunked, 0, 0},
        // HTTP/1.0 has no transfer codings: chunked framing is refused, other codings stay unsupported.
        {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", HttpRequestBodyFraming::Chunked, 0, 400},
        {"POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", HttpRequestBodyFraming::None, 0, 501},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", HttpRequestBodyFraming::None, 0,
         400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        HttpRequestHeadParser parser;
        size_t consumed = 0;
        ASSERT_EQ(parser.parse(c.head, consumed), HttpRequestHeadStatus::Complete);
        const HttpRequestBodyFraming& framing = parser.head().bodyFraming;
        EXPECT_EQ(framing.kind, c.kind);
        EXPECT_EQ(framing.length, c.length);
        EXPECT_EQ(framing.errorStatus, c.errorStatus);
        // The head handed out by takeHead carries the same framing error as the one read through
        // head().
        EXPECT_EQ(parser.takeHead().bodyFraming.errorStatus, c.errorStatus);
    }
}

// Surrounding blanks are allowed. Signs, hex, inner spaces, trailing text and anything above
// 2^63-1 are refused.
TEST(HttpRequestHeadTest, ContentLengthIsStrict) {
    EXPECT_EQ(HttpServerParseContentLength("0"), 0u);
    EXPECT_EQ(HttpServerParseContentLength(" 42\t"), 42u);
    EXPECT_EQ(HttpServerParseContentLength("9223372036854775807"), 9223372036854775807ull);
    for (const char* bad : {"", " ", "-1", "+1", "1 2", "0x10", "12a", "99999999999999999999", "9223372036854775808"}) {
        EXPECT_FALSE(HttpServerParseContentLength(bad).has_value()) << bad;
    }
}

// ---- response heads

TEST(HttpResponseHeadTest, SerializesStatusLineAndFieldsInOrder) {
    // Setting "server" replaces the value of "Server" in place, so the first spelling and the
    // first position stay in the output.
    HttpResponseHead head(404);
    EXPECT_TRUE(head.setHeader("Date", "Thu, 01 Jan 1970 00:00:00 GMT"));
    EXPECT_TRUE(head.setHeader("Server", "S"));
    EXPECT_TRUE(head.setHeader("server", "Replaced"));
    EXPECT_EQ(head.serialize(),
              "HTTP/1.1 404 Not Found\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nServer: Replaced\r\n\r\n");
}

TEST(HttpResponseHeadTest, RefusesHeaderInjection) {
    HttpResponseHead head(200);
    head.setHeader("X-Name", "before");
    // A refused value also removes the value the name already had, as the serialized head shows
    // below.
    EXPECT_FALSE(head.setHeader("X-Name", "a\r\nSet-Cookie: evil"));
    EXPECT_FALSE(head.setHeader("Bad Name", "v"));
    EXPECT_FALSE(head.setHeader("X-Nul", std::string_view("a\0b", 3)));
    // Refusing ordinary names leaves this false; it turns true once a Content-Length value is
    // refused.
    EXPECT_FALSE(head.refusedFramingHeader());
    EXPECT_EQ(head.serialize(), "HTTP/1.1 200 OK\r\n\r\n");  // the refused name's earlier value is dropped too
    EXPECT_FALSE(head.setHeader("Content-Length", "5\r\n"));
    EXPECT_TRUE(head.refusedFramingHeader());
}

// Unlisted codes inside 4xx get the class phrase, codes past the known classes get "Unknown", and
// a status below 100 serializes as 500.
TEST(HttpResponseHeadTest, ReasonPhrases) {
    EXPECT_STREQ(HttpServerReasonPhrase(200), "OK");
    EXPECT_STREQ(HttpServerReasonPhrase(206), "Partial Content");
    EXPECT_STREQ(HttpServerReasonPhrase(304), "Not Modified");
    EXPECT_STREQ(HttpServerReasonPhrase(413), "Content Too Large");
    EXPECT_STREQ(HttpServerReasonPhrase(431), "Request Header Fields Too Large");
    EXPECT_STREQ(HttpServerReasonPhrase(499), "Client Error");
    EXPECT_STREQ(HttpServerReasonPhrase(799), "Unknown");
    EXPECT_EQ(HttpResponseHead(99).serialize(), "HTTP/1.1 500 Internal Server Error\r\n\r\n");
}

}  // namespace
