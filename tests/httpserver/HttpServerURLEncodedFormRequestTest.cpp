/*
 * Drives a URL-encoded form request through the order its writing needs: prepareForWriting,
 * performOpen, performWriteData, then performClose, after which the decoded arguments are read.
 * The cases cover plain decoding, repeated keys, a declared charset, bodies that are not text, a
 * size cap on a chunked body and the text description.
 */
#include "httpserver/HttpServerErrors.h"
#include "httpserver/HttpServerEscaping.h"
#include "httpserver/HttpServerText.h"
#include "httpserver/HttpServerURLEncodedFormRequest.h"

#include <gtest/gtest.h>

namespace {

// Content-Length is set to the body's size, and each step of the write is expected to succeed, so
// a failing case shows up here rather than as a missing argument set.
std::shared_ptr<HttpServerURLEncodedFormRequest> post(const std::string& type, const std::string& body) {
    auto request = HttpServerRequest::make<HttpServerURLEncodedFormRequest>(
        "POST", *HttpServerURL::fromTarget("/f"),
        HttpServerHeaders{{"Content-Type", type}, {"Content-Length", std::to_string(body.size())}}, "/f",
        HttpServerArguments());
    Error error;
    request->prepareForWriting();
    EXPECT_TRUE(request->performOpen(&error));
    EXPECT_FALSE(request->arguments().has_value());  // nothing before the body is complete
    EXPECT_TRUE(request->performWriteData(body, &error));
    EXPECT_TRUE(request->performClose(&error));
    return request;
}

const char* kType = "application/x-www-form-urlencoded";

TEST(HttpServerURLEncodedFormRequestTest, DecodesTheForm) {
    EXPECT_EQ(*post(kType, "a=1&b=x+y")->arguments(), (HttpServerArguments{{"a", "1"}, {"b", "x y"}}));
    // A repeated key keeps only its last value: "k=1&k=2" gives k = 2.
    EXPECT_EQ(*post(kType, "k=1&k=2")->arguments(), (HttpServerArguments{{"k", "2"}}));
    // An empty body still gives an argument set, one that is present but empty.
    EXPECT_TRUE(post(kType, "")->arguments()->empty());
    EXPECT_STREQ(HttpServerURLEncodedFormRequest::mimeType(), kType);
}

TEST(HttpServerURLEncodedFormRequestTest, DecodesInTheDeclaredCharset) {
    const std::string type = std::string(kType) + "; charset=iso-8859-1";
    // The raw byte and its percent-escape %E9 decode the same way in the declared charset, and
    // both come out as the same two UTF-8 bytes.
    EXPECT_EQ(*post(type, "n=\xe9t\xe9&e=%E9")->arguments(),
              (HttpServerArguments{{"n", "\xc3\xa9t\xc3\xa9"}, {"e", "\xc3\xa9"}}));
}

TEST(HttpServerURLEncodedFormRequestTest, BodyThatIsNotTextGivesAnEmptyForm) {
    // Bytes that do not decode as text give an empty form while performClose still succeeds,
    // because the helper expects it to.
    EXPECT_TRUE(post(kType, "a=\xff")->arguments()->empty());
}

TEST(HttpServerURLEncodedFormRequestTest, BodyOverTheCapFails) {
    // Chunked, with no Content-Length, so the size is only known as data arrives.
    auto request = HttpServerRequest::make<HttpServerURLEncodedFormRequest>(
        "POST", *HttpServerURL::fromTarget("/f"),
        HttpServerHeaders{{"Content-Type", kType}, {"Transfer-Encoding", "chunked"}}, "/f", HttpServerArguments());
    // A cap of 4 bytes against the 7-byte body "a=12345", so the first write already fails.
    request->setMaximumInMemoryBodySize(4);
    Error error;
    request->prepareForWriting();
    ASSERT_TRUE(request->performOpen(&error));
    EXPECT_FALSE(request->performWriteData("a=12345", &error));
    EXPECT_EQ(HttpServerStatusForBodyError(error), 413);
}

TEST(HttpServerURLEncodedFormRequestTest, Description) {
    const std::string text = post(kType, "b=2&a=1")->description();
    // The last 13 characters are a blank line, then the arguments sorted by name: "a = 1" comes
    // before "b = 2" although the body sent b first.
    EXPECT_EQ(text.substr(text.size() - 13), "\n\na = 1\nb = 2");
}

}  // namespace
