/*
 * Tests how HttpServerRequest derives body framing, content type, byte range, conditional headers
 * and addresses from the request head, mostly through parameterised tables whose rows gtest prints
 * by name. Most requests are built by makeRequest, and a null result from make means the head was
 * refused. Log lines are captured at the server's own level, so each test can count the warnings
 * that a refusal or a dropped header produces. The later tests drive the body writer chain in its
 * required order: prepareForWriting, optional pushDecoder, then performOpen, performWriteData and
 * performClose. They also check that the request's framing matches the single decision that
 * HttpRequestHeadBodyFraming makes from the same headers.
 */
#include "httpserver/HttpServerRequest.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "ServerHarness.h"
#include "httpserver/HttpServerDataRequest.h"
#include "httpserver/HttpServerDates.h"
#include "httpserver/HttpServerErrors.h"
#include "httpserver/HttpServerEscaping.h"
#include "httpserver/HttpServerLength.h"
#include "httpserver/HttpServerLogger.h"
#include "httpserver/HttpServerText.h"
#include "support/RowName.h"

namespace {

// Defaults to POST on /a and passes the target twice, once parsed into the URL and once as the raw
// path. Dereferencing the result of fromTarget assumes that every target used here parses.
std::shared_ptr<HttpServerRequest> makeRequest(const HttpServerHeaders& headers, const std::string& method = "POST",
                                               const std::string& target = "/a") {
    return HttpServerRequest::make(method, *HttpServerURL::fromTarget(target), headers, target, HttpServerArguments());
}

// ---- facts derived from the headers

struct FactsCase {
    const char* name;
    HttpServerHeaders headers;
    bool valid;
    // Expected contentType(). The test also expects hasBody() to be true exactly when this holds a
    // value.
    std::optional<std::string> contentType;
    // Expected contentLength(): kHttpServerMax in valid rows without a Content-Length, and 0 in
    // refused rows, where it is never checked.
    uint64_t contentLength;
    bool chunked;
    // Number of log lines captured at the server's level while the request is built.
    size_t warnings;
};

// Lets gtest name a failing row instead of printing the whole struct.
void PrintTo(const FactsCase& c, std::ostream* out) { *out << c.name; }

class RequestFactsTest : public ::testing::TestWithParam<FactsCase> {};

// Warnings are counted before the validity check, so refused rows still confirm that they logged
// exactly one line.
TEST_P(RequestFactsTest, Derives) {
    const FactsCase& c = GetParam();
    harness::LogCapture log(HttpServerLogLevel());  // at the level the server runs with
    auto request = makeRequest(c.headers);
    EXPECT_EQ(log.leveledLines().size(), c.warnings);
    // ASSERT ends the row on a mismatch, so the accessors below never run on a null request.
    ASSERT_EQ(request != nullptr, c.valid);
    if (!request) return;
    EXPECT_EQ(request->contentType(), c.contentType);
    EXPECT_EQ(request->hasBody(), c.contentType.has_value());
    EXPECT_EQ(request->contentLength(), c.contentLength);
    EXPECT_EQ(request->usesChunkedTransferEncoding(), c.chunked);
}

// Rows read as name, headers, valid, type, length, chunked, warnings. Header names and the chunked
// coding match in any case, and only the part of the type before the semicolon is lowercased. A
// body without Content-Type gets application/octet-stream, while a type with no framing is dropped
// with one warning. A length must be plain digits, and chunked must be the only transfer coding
// and must not come with a length.
INSTANTIATE_TEST_SUITE_P(
    Facts, RequestFactsTest,
    ::testing::Values(
        FactsCase{"NoBodyHeaders", {}, true, std::nullopt, kHttpServerMax, false, 0},
        FactsCase{"ZeroLengthWithoutType", {{"Content-Length", "0"}}, true, "application/octet-stream", 0, false, 0},
        FactsCase{"TypeNormalised",
                  {{"content-length", "5"}, {"CONTENT-TYPE", "Text/Plain; Charset=UTF-8"}},
                  true,
                  "text/plain; Charset=UTF-8",
                  5,
                  false,
                  0},
        FactsCase{"ChunkedAlone",
                  {{"Transfer-Encoding", "Chunked"}},
                  true,
                  "application/octet-stream",
                  kHttpServerMax,
                  true,
                  0},
        FactsCase{"ChunkedWithType",
                  {{"Transfer-Encoding", "chunked"}, {"Content-Type", "text/x"}},
                  true,
                  "text/x",
                  kHttpServerMax,
                  true,
                  0},
        FactsCase{
            "TypeWithoutLengthDropped", {{"Content-Type", "text/plain"}}, true, std::nullopt, kHttpServerMax, false, 1},
        FactsCase{"NegativeLength", {{"Content-Length", "-1"}}, false, std::nullopt, 0, false, 1},
        FactsCase{"NonNumericLength", {{"Content-Length", "abc"}}, false, std::nullopt, 0, false, 1},
        FactsCase{"LengthWithTrailingText", {{"Content-Length", "10abc"}}, false, std::nullopt, 0, false, 1},
        FactsCase{"ChunkedWithLength",
                  {{"Transfer-Encoding", "chunked"}, {"Content-Length", "10"}},
                  false,
                  std::nullopt,
                  0,
                  false,
                  1},
        FactsCase{"OtherTransferEncoding", {{"Transfer-Encoding", "gzip, chunked"}}, false, std::nullopt, 0, false, 1}),
    RowName());

// One Range header and the range expected from it; an empty HttpServerByteRange means the header
// was ignored.
struct RangeCase {
    const char* name;
    const char* header;
    // Pairs read as {offset, length}. For example, bytes=0-499 gives {0, 500}, a suffix puts M in
    // the offset, and an open end puts M in the length.
    HttpServerByteRange range;
};

void PrintTo(const RangeCase& c, std::ostream* out) { *out << c.name; }

class RangeTest : public ::testing::TestWithParam<RangeCase> {};

// A rejected header leaves the range empty and logs exactly one warning with the fixed prefix. An
// accepted header logs nothing.
TEST_P(RangeTest, Parses) {
    const RangeCase& c = GetParam();
    harness::LogCapture log(HttpServerLogLevel());  // at the level the server runs with
    auto request = makeRequest({{"Range", c.header}}, "GET");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->byteRange(), c.range);
    const bool none = c.range == HttpServerByteRange{};
    EXPECT_EQ(request->hasByteRange(), !none);
    const auto lines = log.leveledLines();
    EXPECT_EQ(lines.size(), none ? 1u : 0u);
    if (none && !lines.empty()) {
        // rfind starting at position 0 can only match there, so this is a prefix check.
        EXPECT_EQ(lines[0].rfind("WARNING Failed to parse 'Range' header \"", 0), 0u) << lines[0];
    }
}

// Shorthand for kHttpServerMax so that the range rows fit on a line.
constexpr uint64_t M = kHttpServerMax;

// A bad end is treated as absent rather than fatal: bytes=9-5 and bytes=5-x both become open-ended
// from their start. Several ranges, another unit, a zero suffix, a missing dash, a start that
// overflows 64 bits, and an explicit sign each make the whole header ignored.
INSTANTIATE_TEST_SUITE_P(
    Ranges, RangeTest,
    ::testing::Values(RangeCase{"FirstBytes", "bytes=0-499", {0, 500}}, RangeCase{"UpperCaseUnit", "Bytes=0-0", {0, 1}},
                      RangeCase{"OpenEnd", "bytes=500-", {500, M}}, RangeCase{"Suffix", "bytes=-500", {M, 500}},
                      RangeCase{"EndBeforeStart", "bytes=9-5", {9, M}}, RangeCase{"NonNumericEnd", "bytes=5-x", {5, M}},
                      RangeCase{"SeveralRanges", "bytes=0-1,5-6", {}}, RangeCase{"OtherUnit", "items=0-5", {}},
                      RangeCase{"ZeroSuffix", "bytes=-0", {}}, RangeCase{"NoDash", "bytes=5", {}},
                      RangeCase{"Overflow", "bytes=99999999999999999999-", {}},
                      RangeCase{"SignedStart", "bytes=+5-9", {}}),
    RowName());

// Only the first date form of If-Modified-Since is parsed, and the entity tag keeps its quotes.
// Gzip acceptance needs a lowercase gzip element, so GZIP alone is refused.
TEST(HttpServerRequestTest, ConditionalHeadersAndGzipAcceptance) {
    auto request = makeRequest({{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:10 GMT"},
                                {"if-none-match", "\"abc\""},
                                {"Accept-Encoding", "gzip, deflate"}},
                               "GET");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->ifModifiedSince(), HttpServerDate(std::chrono::seconds(10)));
    EXPECT_EQ(request->ifNoneMatch(), "\"abc\"");
    EXPECT_TRUE(request->acceptsGzipContentEncoding());
    auto other =
        makeRequest({{"If-Modified-Since", "Thursday, 01-Jan-70 00:00:10 GMT"}, {"Accept-Encoding", "GZIP"}}, "GET");
    // The second request has no If-None-Match, so this checks only that the value is absent.
    EXPECT_FALSE(other->ifModifiedSince().has_value());
    EXPECT_FALSE(other->ifNoneMatch().has_value());
    EXPECT_FALSE(other->acceptsGzipContentEncoding());
    EXPECT_FALSE(makeRequest({}, "GET")->acceptsGzipContentEncoding());
}

// regexCaptures() is null until a vector is stored under HttpServerRequestAttribute_RegexCaptures.
// Storing an empty std::any under a key removes it, so attribute() returns null again.
TEST(HttpServerRequestTest, AttributesAndCaptures) {
    auto request = makeRequest({}, "GET");
    EXPECT_EQ(request->regexCaptures(), nullptr);
    request->setAttribute(HttpServerRequestAttribute_RegexCaptures, std::vector<std::string>{"1.2.3", "4"});
    ASSERT_NE(request->regexCaptures(), nullptr);
    EXPECT_EQ(request->regexCaptures()->at(1), "4");
    request->setAttribute("k", std::string("v"));
    EXPECT_EQ(std::any_cast<std::string>(*request->attribute("k")), "v");
    request->setAttribute("k", std::any());
    EXPECT_EQ(request->attribute("k"), nullptr);
}

// A writer stage that records what passes through it.
class RecordingStage : public HttpServerBodyWriter {
public:
    // Holds references only, so next and log must outlive the stage. Here log lives on the test's
    // stack and next is the request's own writer.
    RecordingStage(HttpServerBodyWriter& next, std::string& log) : next_(next), log_(log) {}
    // Each override appends its tag before forwarding, so the log records the order in which calls
    // arrived, and a failure further down still returns false through this stage.
    bool open(Error* error) override {
        log_ += "open;";
        return next_.open(error);
    }
    bool writeData(std::string_view data, Error* error) override {
        log_ += "write:" + std::string(data) + ";";
        return next_.writeData(data, error);
    }
    bool close(Error* error) override {
        log_ += "close;";
        return next_.close(error);
    }

private:
    HttpServerBodyWriter& next_;
    std::string& log_;
};

// A request without Content-Encoding has no decoders after prepareForWriting. The pushed stage
// wraps whatever topWriter() was, so every perform call enters it first. A second performOpen
// after close fails and leaves the error's domain empty.
TEST(HttpServerRequestTest, WriterChainOpensOnceAndPassesThroughStages) {
    auto request = makeRequest({{"Content-Length", "3"}});
    request->prepareForWriting();
    EXPECT_EQ(request->decoderCount(), 0u);
    std::string log;
    request->pushDecoder(std::make_unique<RecordingStage>(request->topWriter(), log));
    Error error;
    EXPECT_TRUE(request->performOpen(&error));
    EXPECT_TRUE(request->performWriteData("abc", &error));
    EXPECT_TRUE(request->performClose(&error));
    EXPECT_EQ(log, "open;write:abc;close;");
    Error second;
    EXPECT_FALSE(request->performOpen(&second));
    EXPECT_TRUE(second.domain.empty());
}

// Each listed coding adds one decoder at prepareForWriting, and that decoder's open fails with an
// error that maps to status 415. The value compress, gzip is refused as a whole even though it
// names gzip. The Identity check at the end uses a base request and expects no decoder.
TEST(HttpServerRequestTest, UnsupportedContentEncodingIsRefusedWith415) {
    // A request that keeps its body; the base class drops bodies and so never decodes them.
    for (const char* coding : {"br", "deflate", "compress, gzip"}) {
        auto request = HttpServerRequest::make<HttpServerDataRequest>(
            "POST", *HttpServerURL::fromTarget("/"),
            HttpServerHeaders{{"Content-Length", "3"}, {"Content-Encoding", coding}}, "/", HttpServerArguments{});
        request->prepareForWriting();
        EXPECT_EQ(request->decoderCount(), 1u);
        Error error;
        EXPECT_FALSE(request->performOpen(&error));
        EXPECT_EQ(HttpServerStatusForBodyError(error), 415) << coding;
    }
    auto identity = makeRequest({{"Content-Length", "3"}, {"Content-Encoding", "Identity"}});
    identity->prepareForWriting();
    EXPECT_EQ(identity->decoderCount(), 0u);
}

// The description lists the method and path, then the arguments indented and sorted by name, then
// a blank line, then the headers sorted by name. The arguments are passed out of order so that the
// sort shows.
TEST(HttpServerRequestTest, Description) {
    auto request = HttpServerRequest::make("GET", *HttpServerURL::fromTarget("/a?b=2&a=1"),
                                           HttpServerHeaders{{"Host", "h"}, {"Accept", "x"}}, "/a",
                                           HttpServerArguments{{"b", "2"}, {"a", "1"}});
    EXPECT_EQ(request->description(), "GET /a\n  a = 1\n  b = 2\n\nAccept: x\nHost: h");
}

// Address strings stay empty until raw sockaddr bytes are set. Ports go in through htons because
// sockaddr holds them in network byte order. Both families print as address:port, and the IPv6
// address gets no brackets.
TEST(HttpServerRequestTest, AddressStrings) {
    auto request = makeRequest({}, "GET");
    EXPECT_EQ(request->remoteAddressString(), "");
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(8080);
    v6.sin6_addr = in6addr_loopback;
    request->setRemoteAddressData(std::string(reinterpret_cast<const char*>(&v6), sizeof v6));
    EXPECT_EQ(request->remoteAddressString(), "::1:8080");
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(80);
    ::inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
    request->setLocalAddressData(std::string(reinterpret_cast<const char*>(&v4), sizeof v4));
    EXPECT_EQ(request->localAddressString(), "127.0.0.1:80");
}

}  // namespace

namespace {

// The request takes its framing from the head's one decision, and the decision names the header at
// fault, so the request's warning and the connection's status always agree.
TEST(RequestFramingTest, FollowsTheHeadsDecision) {
    // Each row gives headers and the faults that HttpRequestHeadBodyFraming must report. gzip with
    // a length reports only the coding fault, while chunked with a length counts as an invalid
    // length.
    struct Case {
        HttpServerHeaders headers;
        bool unsupportedTransferEncoding;
        bool invalidContentLength;
    } cases[] = {
        {{}, false, false},
        {{{"Content-Length", "7"}}, false, false},
        {{{"Transfer-Encoding", "chunked"}}, false, false},
        {{{"Transfer-Encoding", "gzip"}}, true, false},
        {{{"Content-Length", "x"}}, false, true},
        {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "7"}}, false, true},
        {{{"Transfer-Encoding", "gzip"}, {"Content-Length", "7"}}, true, false},
        {{{"Transfer-Encoding", "gzip"}, {"Content-Length", "x"}}, true, true},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const auto& [name, value] : c.headers) trace += name + ": " + value + "; ";
        SCOPED_TRACE(trace);
        const HttpRequestBodyFraming framing = HttpRequestHeadBodyFraming(c.headers);
        EXPECT_EQ(framing.unsupportedTransferEncoding, c.unsupportedTransferEncoding);
        EXPECT_EQ(framing.invalidContentLength, c.invalidContentLength);
        harness::LogCapture log(HttpServerLogLevel());
        const auto request = makeRequest(c.headers);
        // One warning per reported fault, so the request's log agrees with the head's decision.
        EXPECT_EQ(log.leveledLines().size(), size_t(c.unsupportedTransferEncoding) + size_t(c.invalidContentLength));
        // The request exists exactly when the framing carries no error status.
        ASSERT_EQ(request != nullptr, framing.errorStatus == 0);
        if (!request) continue;
        EXPECT_EQ(request->usesChunkedTransferEncoding(), framing.kind == HttpRequestBodyFraming::Chunked);
        // Only Length framing gives a real length; every other kind reports kHttpServerMax.
        EXPECT_EQ(request->contentLength(),
                  framing.kind == HttpRequestBodyFraming::Length ? framing.length : kHttpServerMax);
    }
}

// The constructor and make both obey a framing decided elsewhere. Setting errorStatus alone makes
// otherwise valid headers invalid, and make then returns null.
TEST(HttpServerRequestTest, TakesTheBodyFramingTheHeadDecided) {
    const HttpServerHeaders headers{{"Content-Length", "5"}, {"Content-Type", "text/plain"}};
    HttpRequestBodyFraming framing = HttpRequestHeadBodyFraming(headers);
    const auto url = *HttpServerURL::fromTarget("/a");
    const HttpServerRequest usable("POST", url, headers, "/a", {}, framing);
    EXPECT_TRUE(usable.isValid());
    EXPECT_EQ(usable.contentLength(), 5u);
    // A refusal the head decided (say, chunked framing in HTTP/1.0) holds even for headers that alone
    // would pass.
    framing.errorStatus = 400;
    EXPECT_FALSE(HttpServerRequest("POST", url, headers, "/a", {}, framing).isValid());
    EXPECT_EQ(HttpServerRequest::make("POST", url, headers, std::string("/a"), HttpServerArguments(), framing),
              nullptr);
}

}  // namespace
