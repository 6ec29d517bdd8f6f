/*
 * Tests HttpServerResponse's defaults, its choice between chunked and fixed-length framing,
 * redirects, additional headers, and its body reader chain. A response gets a type and maybe a
 * length, then prepareForReading sets up its readers. performOpen, performReadData and
 * performClose then drive the top reader, which is either the response itself or a pushed encoder
 * stage. performReadData passes each block to a callback, later rather than inline when the top
 * reader is asynchronous, and an empty string marks the end of the body.
 */
#include "httpserver/HttpServerDates.h"
#include "httpserver/HttpServerErrors.h"
#include "httpserver/HttpServerLength.h"
#include "httpserver/HttpServerResponse.h"

#include <gtest/gtest.h>

namespace {

// A fresh response has status 200, no body and no known length. Its description includes the cache
// max age even when it is 0.
TEST(HttpServerResponseTest, Defaults) {
    auto response = HttpServerResponse::response();
    EXPECT_EQ(response->statusCode(), 200);
    EXPECT_FALSE(response->hasBody());
    EXPECT_FALSE(response->usesChunkedTransferEncoding());
    EXPECT_EQ(response->contentLength(), kHttpServerMax);
    EXPECT_EQ(response->description(), "Status Code = 200\nCache Control Max Age = 0");
}

// A content type alone means a body of unknown length, which is sent chunked. Any set length, even
// 0, switches to fixed length and keeps the body.
TEST(HttpServerResponseTest, ChunkedOnlyWithABodyOfUnknownLength) {
    HttpServerResponse response(201);
    response.setContentType("text/plain");
    EXPECT_TRUE(response.usesChunkedTransferEncoding());
    response.setContentLength(0);
    EXPECT_TRUE(response.hasBody());
    EXPECT_FALSE(response.usesChunkedTransferEncoding());
}

// A permanent redirect uses 301 and any other uses 307. The target is stored as an additional
// header looked up as location, and no body is set.
TEST(HttpServerResponseTest, Redirects) {
    auto permanent = HttpServerResponse::responseWithRedirect("http://h/x", true);
    EXPECT_EQ(permanent->statusCode(), 301);
    EXPECT_EQ(permanent->additionalHeaders().at("location"), "http://h/x");
    EXPECT_FALSE(permanent->hasBody());
    EXPECT_EQ(HttpServerResponse::responseWithRedirect("/y", false)->statusCode(), 307);
}

// Header names match in any case, so x-a replaces the value of X-A while the printed name stays
// X-A, and nullopt removes a header. The description prints the set fields in a fixed order, then
// a blank line, then the headers by name.
TEST(HttpServerResponseTest, AdditionalHeadersAndDescription) {
    auto response = HttpServerResponse::responseWithStatusCode(404);
    response->setValueForAdditionalHeader("1", "X-B");
    response->setValueForAdditionalHeader("2", "X-A");
    response->setValueForAdditionalHeader("3", "x-a");  // same header, any case
    response->setValueForAdditionalHeader("gone", "X-C");
    response->setValueForAdditionalHeader(std::nullopt, "X-C");
    response->setContentType("text/html");
    response->setContentLength(12);
    response->setCacheControlMaxAge(3600);
    response->setLastModifiedDate(HttpServerDate(std::chrono::seconds(784111777)));
    response->setETag("\"e\"");
    EXPECT_EQ(response->description(),
              "Status Code = 404\nContent Type = text/html\nContent Length = 12\nCache Control Max Age = 3600"
              "\nLast Modified Date = 1994-11-06 08:49:37 +0000\nETag = \"e\"\n\nX-A: 3\nX-B: 1");
}

// The base response supplies an empty body: one read returns an empty string, which ends it. A
// second open fails without filling in the error.
TEST(HttpServerResponseTest, BaseBodyIsEmpty) {
    HttpServerResponse response;
    response.setContentType("text/plain");
    response.prepareForReading();
    Error error;
    ASSERT_TRUE(response.performOpen(&error));
    Error second;
    EXPECT_FALSE(response.performOpen(&second));
    EXPECT_TRUE(second.domain.empty());
    int calls = 0;
    response.performReadData([&](std::optional<std::string> data, const Error&) {
        ++calls;
        ASSERT_TRUE(data.has_value());
        EXPECT_EQ(*data, "");
    });
    EXPECT_EQ(calls, 1);
    response.performClose();
}

// A stage that produces its blocks later, from a queue the test drains.
class DeferredStage : public HttpServerBodyReader {
public:
    // Keeps a reference to the test's queue, which must outlive every queued completion.
    explicit DeferredStage(std::vector<std::function<void()>>& queue) : queue_(queue) {}
    bool open(Error*) override { return true; }
    // Fails on purpose, so the test notices if the response reads synchronously instead of
    // asynchronously.
    std::optional<std::string> readData(Error* error) override {
        setError(error, HttpServerError("not used"));
        return std::nullopt;
    }
    void close() override {}
    bool implementsAsyncRead() const override { return true; }
    // Queues the completion instead of calling it. The first two completions deliver x and later
    // ones deliver the empty end marker. The lambda captures this, so the stage must live until
    // the queue has drained.
    void asyncReadData(HttpServerBodyReadCompletion completion) override {
        queue_.push_back([completion, this] { completion(blocks_++ < 2 ? std::string("x") : std::string(), Error()); });
    }

private:
    std::vector<std::function<void()>>& queue_;
    int blocks_ = 0;
};

// Because the pushed stage reports async reading, performReadData must go through asyncReadData,
// and nothing arrives until the queue is drained. readNext re-arms from inside each completion, so
// draining yields x, x, then the end.
TEST(HttpServerResponseTest, AsyncTopReaderIsUsedAsync) {
    HttpServerResponse response;
    response.setContentType("text/plain");
    response.prepareForReading();
    std::vector<std::function<void()>> queue;
    response.pushEncoder(std::make_unique<DeferredStage>(queue));
    EXPECT_EQ(response.encoderCount(), 1u);
    std::string body;
    bool ended = false;
    std::function<void()> readNext = [&] {
        response.performReadData([&](std::optional<std::string> data, const Error&) {
            ASSERT_TRUE(data.has_value());
            if (data->empty()) {
                ended = true;
            } else {
                body += *data;
                readNext();
            }
        });
    };
    readNext();
    EXPECT_TRUE(body.empty());  // nothing delivered inline
    // The entry is erased before it runs, because running it can push the next completion onto the
    // same queue.
    while (!queue.empty()) {
        auto next = std::move(queue.front());
        queue.erase(queue.begin());
        next();
    }
    EXPECT_EQ(body, "xx");
    EXPECT_TRUE(ended);
}

// A failing sync reader without an error still reports one.
class FailingReader : public HttpServerResponse {
public:
    // Returns no data and leaves the error untouched.
    std::optional<std::string> readData(Error*) override { return std::nullopt; }
};

// Even so, performReadData must hand the callback an error with a non-empty domain.
TEST(HttpServerResponseTest, ReadFailureAlwaysCarriesAnError) {
    FailingReader response;
    response.setContentType("text/plain");
    response.prepareForReading();
    bool called = false;
    response.performReadData([&](std::optional<std::string> data, const Error& error) {
        called = true;
        EXPECT_FALSE(data.has_value());
        EXPECT_FALSE(error.domain.empty());
    });
    EXPECT_TRUE(called);
}

// With status 206, enabling gzip has no effect: no encoder is pushed, the length is kept, and no
// Content-Encoding header is added.
TEST(HttpServerResponseTest, GzipIsNeverAppliedToPartialContent) {
    HttpServerResponse response(206);
    response.setContentType("text/plain");
    response.setContentLength(10);
    response.setGzipContentEncodingEnabled(true);
    response.prepareForReading();
    EXPECT_EQ(response.encoderCount(), 0u);
    EXPECT_EQ(response.contentLength(), 10u);
    EXPECT_EQ(response.additionalHeaders().count("Content-Encoding"), 0u);
}

}  // namespace
