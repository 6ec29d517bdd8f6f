/*
 * Tests the two request body sinks: one keeps the body in memory, the other writes it to a private
 * temporary file. Each body goes through the request's own write chain via deliver, in a fixed
 * order: prepareForWriting, performOpen, one performWriteData per block, then performClose. The
 * in-memory tests check text decoding by charset, the JSON parsing limits and the size cap. The
 * file tests check permissions, removal when the request is destroyed, moving the file out, and a
 * temporary directory that cannot be used.
 */
#include "httpserver/HttpServerDataRequest.h"
#include "httpserver/HttpServerFileRequest.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "httpserver/HttpServerErrors.h"
#include "httpserver/HttpServerEscaping.h"
#include "httpserver/HttpServerText.h"
#include "platform/FileSystem.h"
#include "support/RowName.h"
#include "support/TestSupport.h"

namespace {

// Builds a POST to /p with no query arguments; the headers alone decide the length, the transfer
// encoding and the content type.
template <class T>
std::shared_ptr<T> makeRequest(const HttpServerHeaders& headers) {
    return HttpServerRequest::make<T>("POST", *HttpServerURL::fromTarget("/p"), headers, "/p", HttpServerArguments());
}

// Runs the body through the request's chain in blocks of `block` bytes; false when a step fails.
bool deliver(HttpServerRequest& request, const std::string& body, size_t block, Error* error) {
    request.prepareForWriting();
    if (!request.performOpen(error)) return false;
    // substr clamps the last block, so a 5-byte body in blocks of 3 is written as 3 and then 2
    // bytes; an empty body writes nothing and goes straight to close.
    for (size_t offset = 0; offset < body.size(); offset += block) {
        if (!request.performWriteData(std::string_view(body).substr(offset, block), error)) return false;
    }
    return request.performClose(error);
}

// Blocks of 3 make every body cross write boundaries; a failed delivery is reported, but the
// request is still returned so the caller can inspect it.
std::shared_ptr<HttpServerDataRequest> dataRequest(const std::string& type, const std::string& body) {
    auto request =
        makeRequest<HttpServerDataRequest>({{"Content-Type", type}, {"Content-Length", std::to_string(body.size())}});
    Error error;
    EXPECT_TRUE(deliver(*request, body, 3, &error)) << error.message;
    return request;
}

TEST(HttpServerDataRequestTest, KeepsTheBodyAndDecodesText) {
    auto request = dataRequest("text/plain", "hello");
    EXPECT_EQ(request->data(), "hello");
    EXPECT_EQ(request->text(), "hello");
    // Only a text content type yields text; an octet stream gives no value even though its bytes
    // would decode.
    EXPECT_FALSE(dataRequest("application/octet-stream", "hello")->text().has_value());
    // 0xE9 is é in ISO-8859-1, so with that charset it comes back as the UTF-8 pair C3 A9; without
    // a charset the lone byte fails decoding and gives no text.
    EXPECT_EQ(dataRequest("text/plain; charset=iso-8859-1", "\xe9")->text(), "\xc3\xa9");
    EXPECT_FALSE(dataRequest("text/plain", "\xe9")->text().has_value());
    // The description is method and path, a blank line, the headers in name order (Content-Length
    // before Content-Type, though they were given the other way), a blank line, then the body.
    EXPECT_EQ(request->description(), "POST /p\n\nContent-Length: 5\nContent-Type: text/plain\n\nhello");
}

// One table row: the body is sent with this Content-Type, and parses says whether jsonObject must
// return a value.
struct JSONCase {
    const char* name;
    std::string type;
    std::string body;
    bool parses;
};

// Lets gtest print a row by its name instead of dumping the struct's bytes.
void PrintTo(const JSONCase& c, std::ostream* out) { *out << c.name; }

class JSONBodyTest : public ::testing::TestWithParam<JSONCase> {};

TEST_P(JSONBodyTest, Parses) {
    auto request = dataRequest(GetParam().type, GetParam().body);
    const nlohmann::json* value = request->jsonObject();
    // A scalar body such as 1 counts as not parsed, so any value returned is an object or an
    // array.
    EXPECT_EQ(value != nullptr, GetParam().parses);
    if (value) {
        EXPECT_TRUE(value->is_object() || value->is_array());
    }
}

// nested(3) is [[[]]]: depth opening brackets followed by as many closing ones.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The rows fix the rules: the type is matched case-insensitively among application/json, text/json
// and text/javascript; nesting is allowed to 64 levels and refused at 65 or at 100000; brackets
// inside strings do not count towards depth; invalid UTF-8 is refused.
INSTANTIATE_TEST_SUITE_P(JSON, JSONBodyTest,
                         ::testing::Values(JSONCase{"Object", "application/json; charset=utf-8", "{\"a\":1}", true},
                                           JSONCase{"UpperCaseType", "Application/JSON", "{\"a\":1}", true},
                                           JSONCase{"TextJson", "text/json", "[1,2]", true},
                                           JSONCase{"TextJavascript", "text/javascript", "[]", true},
                                           JSONCase{"OtherType", "application/x-json", "{\"a\":1}", false},
                                           JSONCase{"Scalar", "application/json", "1", false},
                                           JSONCase{"Empty", "application/json", "", false},
                                           JSONCase{"SyntaxError", "application/json", "{\"a\":", false},
                                           JSONCase{"InvalidUTF8", "application/json", "{\"a\":\"\xff\"}", false},
                                           JSONCase{"Depth64", "application/json", nested(64), true},
                                           JSONCase{"Depth65", "application/json", nested(65), false},
                                           JSONCase{"BracketsInStringsDoNotCount", "application/json",
                                                    "{\"a\":\"" + std::string(100, '[') + "\\\"\"}", true},
                                           JSONCase{"VeryDeep", "application/json", nested(100000), false}),
                         RowName());

TEST(HttpServerDataRequestTest, DeclaredLengthOverTheCapIsRefusedAtOpen) {
    // A declared length of 9,000,000,000,000 bytes is refused in performOpen, before any body byte
    // is written, and maps to 413.
    auto request = makeRequest<HttpServerDataRequest>({{"Content-Length", "9000000000000"}});
    Error error;
    request->prepareForWriting();
    EXPECT_FALSE(request->performOpen(&error));
    EXPECT_EQ(HttpServerStatusForBodyError(error), 413);
}

TEST(HttpServerDataRequestTest, ChunkedBodyOverTheCapIsRefused) {
    // Chunked encoding gives no length to check at open, so the cap is enforced as blocks arrive:
    // 11 bytes fail and exactly 10 pass, which makes the cap inclusive.
    auto request = makeRequest<HttpServerDataRequest>({{"Transfer-Encoding", "chunked"}});
    request->setMaximumInMemoryBodySize(10);
    Error error;
    EXPECT_FALSE(deliver(*request, std::string(11, 'a'), 4, &error));
    EXPECT_EQ(HttpServerStatusForBodyError(error), 413);
    auto fits = makeRequest<HttpServerDataRequest>({{"Transfer-Encoding", "chunked"}});
    fits->setMaximumInMemoryBodySize(10);
    EXPECT_TRUE(deliver(*fits, std::string(10, 'a'), 4, &error));
    EXPECT_EQ(fits->data().size(), 10u);
}

class HttpServerFileRequestTest : public ::testing::Test {
protected:
    // Removing the private folder after each test makes the next test create it again under
    // whatever TMPDIR it then sees.
    void TearDown() override { removePrivateTemporaryFolder(); }
    // Tests may point TMPDIR elsewhere; it is restored after the private folder is gone.
    ScopedEnvironmentVariable temporaryDirectory_{"TMPDIR"};
};

TEST_F(HttpServerFileRequestTest, BodyInAPrivateFileRemovedWithTheRequest) {
    std::string body(1024 * 1024, '\0');
    // i * 7 truncated to a char gives a repeating pattern that includes non-text bytes, so a
    // dropped or misplaced block changes what is read back.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    auto request = makeRequest<HttpServerFileRequest>({{"Content-Length", std::to_string(body.size())}});
    Error error;
    // Blocks of 65536 deliver the 1 MiB body in 16 writes.
    ASSERT_TRUE(deliver(*request, body, 65536, &error)) << error.message;
    const std::string path = request->temporaryPath();
    EXPECT_EQ(readFile(path), body);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The body file is 0644, inside a folder that only its owner can enter (0700).
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    struct stat folder {};
    ASSERT_EQ(::stat(privateTemporaryFolder().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    // Instead of the body bytes, the description ends with the file path in braces after a blank
    // line.
    EXPECT_NE(request->description().find("\n\n{" + path + "}"), std::string::npos);
    // Destroying the request removes its file.
    request.reset();
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST_F(HttpServerFileRequestTest, BodyCutShortClosesAndRemovesTheFile) {
    std::string path;
    {
        // 100 bytes are announced but only 7 arrive and close is never called; leaving the scope
        // destroys the request in the middle of the body.
        auto request = makeRequest<HttpServerFileRequest>({{"Content-Length", "100"}});
        Error error;
        request->prepareForWriting();
        ASSERT_TRUE(request->performOpen(&error));
        ASSERT_TRUE(request->performWriteData("partial", &error));
        path = request->temporaryPath();
    }
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST_F(HttpServerFileRequestTest, MoveToKeepsTheBody) {
    ScopedTemporaryFolder destination;
    auto request = makeRequest<HttpServerFileRequest>({{"Content-Length", "4"}});
    Error error;
    ASSERT_TRUE(deliver(*request, "data", 4, &error));
    // Moving the file out keeps it after the request is destroyed, unlike the file in the tests
    // above.
    ASSERT_TRUE(request->moveTo(destination.path() + "/body", &error)) << error.message;
    request.reset();
    EXPECT_EQ(readFile(destination.path() + "/body"), "data");
}

TEST_F(HttpServerFileRequestTest, UnusableTemporaryDirectoryFailsWithAPOSIXError) {
    ScopedTemporaryFolder folder;
    writeFile(folder.path() + "/file", "");
    // Drops any folder left by earlier tests, so the next open must create one under the new
    // TMPDIR.
    removePrivateTemporaryFolder();
    // With TMPDIR pointing at a plain file, creating the private folder fails and performOpen
    // reports a POSIX error with a nonzero code.
    temporaryDirectory_.set(folder.path() + "/file");  // not a directory
    auto request = makeRequest<HttpServerFileRequest>({{"Content-Length", "4"}});
    Error error;
    request->prepareForWriting();
    EXPECT_FALSE(request->performOpen(&error));
    EXPECT_EQ(error.domain, "NSPOSIXErrorDomain");
    EXPECT_NE(error.code, 0);
}

}  // namespace
