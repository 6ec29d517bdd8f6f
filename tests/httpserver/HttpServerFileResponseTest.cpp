/*
 * Tests responses that serve a file from disk and responses that stream a body from a callback.
 * responseWithFile checks the file and resolves any byte range when it is called. The body is then
 * read through performOpen, readData until an empty block, and performClose, or sent partly as a
 * file region, with didSendFileBytes keeping both paths at the same next byte. The file tests
 * cover range resolution, refusing anything but regular files, validators, attachment names, and
 * files that shrink or are replaced after the response was made. The streamed tests cover
 * synchronous and asynchronous sources, extra completion calls, and chunked output from a live
 * loopback server.
 */
#include "httpserver/HttpServerFileResponse.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "ServerHarness.h"
#include "httpserver/HttpServerDates.h"
#include "httpserver/HttpServerLength.h"
#include "httpserver/HttpServerStreamedResponse.h"
#include "support/RowName.h"
#include "support/TestSupport.h"

namespace {

// In a range, location MAX with length 0 means no range, location MAX with a length is a suffix of
// that many bytes, and length MAX runs to the end of the file.
constexpr uint64_t MAX = kHttpServerMax;

// Letters a to z in a pattern that drifts by one every 26 bytes, so a body read from the wrong
// offset does not match.
std::string patternBytes(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return bytes;
}

// Reads the whole body through the response's chain (file responses read synchronously).
std::optional<std::string> readBody(HttpServerResponse& response, Error* error = nullptr) {
    Error local;
    // When open fails nothing was opened, so close is not called.
    if (!response.performOpen(&local)) {
        if (error) *error = local;
        return std::nullopt;
    }
    std::string body;
    for (;;) {
        std::optional<std::string> block = response.readData(&local);
        // A missing block is an error: the file is closed first, then the error is handed back.
        if (!block) {
            response.performClose();
            if (error) *error = local;
            return std::nullopt;
        }
        if (block->empty()) break;
        // No block may exceed 32 KiB.
        EXPECT_LE(block->size(), 32u * 1024);
        body += *block;
    }
    response.performClose();
    return body;
}

// An absent header reads as an empty string, so the tables can use "" for none.
std::string header(const HttpServerResponse& response, const std::string& name) {
    auto it = response.additionalHeaders().find(name);
    return it == response.additionalHeaders().end() ? "" : it->second;
}

// status 0 means responseWithFile returns nothing and reports RangeNotSatisfiable along with the
// file size; otherwise first and count give the slice of the file expected in the body.
struct RangeCase {
    const char* name;
    uint64_t fileSize;
    uint64_t location;
    uint64_t length;
    int status;  // 0: no response (unsatisfiable)
    const char* contentRange;
    uint64_t first;  // first byte sent
    uint64_t count;  // bytes sent
};

class HttpServerFileResponseRangeTest : public testing::TestWithParam<RangeCase> {};

TEST_P(HttpServerFileResponseRangeTest, ResolvesTheRangeAgainstTheFile) {
    const RangeCase& c = GetParam();
    ScopedTemporaryFolder folder;
    const std::string path = folder.path() + "/data.bin";
    const std::string content = patternBytes(c.fileSize);
    writeFile(path, content);
    HttpServerFileResponse::Failure failure;
    uint64_t size = 0;
    // Gzip is off here; failure and size are out-parameters, and the test reads them even when no
    // response is made.
    auto response = HttpServerFileResponse::responseWithFile(path, HttpServerByteRange{c.location, c.length}, false,
                                                             nullptr, &failure, &size);
    if (c.status == 0) {
        EXPECT_FALSE(response);
        EXPECT_EQ(failure, HttpServerFileResponse::Failure::RangeNotSatisfiable);
        EXPECT_EQ(size, c.fileSize);
        return;
    }
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode(), c.status);
    EXPECT_EQ(header(*response, "Content-Range"), c.contentRange);
    EXPECT_EQ(response->contentLength(), c.count);
    EXPECT_EQ(readBody(*response), content.substr(c.first, c.count));
}

// Examples: a 500-byte suffix of 1000 bytes sends 500-999, and 900 plus 500 is clipped to 900-999.
// A range starting at or past the end, or any range on an empty file, cannot be satisfied. An
// empty file with no range is a 200 with no body, and a range covering the whole file still
// answers 206.
const RangeCase kRangeCases[] = {
    {"NoRange", 1000, MAX, 0, 200, "", 0, 1000},
    {"WholeFileAsRange", 1000, 0, MAX, 206, "bytes 0-999/1000", 0, 1000},
    {"Suffix", 1000, MAX, 500, 206, "bytes 500-999/1000", 500, 500},
    {"SuffixLargerThanFile", 1000, MAX, 5000, 206, "bytes 0-999/1000", 0, 1000},
    {"Middle", 1000, 100, 50, 206, "bytes 100-149/1000", 100, 50},
    {"OpenEnded", 1000, 990, MAX, 206, "bytes 990-999/1000", 990, 10},
    {"LastByte", 1000, 999, 1, 206, "bytes 999-999/1000", 999, 1},
    {"LengthPastEnd", 1000, 900, 500, 206, "bytes 900-999/1000", 900, 100},
    {"StartAtEnd", 1000, 1000, MAX, 0, "", 0, 0},
    {"StartPastEnd", 1000, 5000, 10, 0, "", 0, 0},
    {"RangeOnEmptyFile", 0, 0, MAX, 0, "", 0, 0},
    {"SuffixOnEmptyFile", 0, MAX, 10, 0, "", 0, 0},
    {"EmptyFileWhole", 0, MAX, 0, 200, "", 0, 0},
    {"LargerThanOneBlock", 100000, 1, 70000, 206, "bytes 1-70000/100000", 1, 70000},
};

INSTANTIATE_TEST_SUITE_P(Ranges, HttpServerFileResponseRangeTest, testing::ValuesIn(kRangeCases), RowName());

TEST(HttpServerFileResponseTest, OnlyRegularFilesAreServed) {
    ScopedTemporaryFolder folder;
    const std::string file = folder.path() + "/real.txt";
    writeFile(file, "content");
    // A symlink, a directory and a bound Unix socket sit beside the regular file; each of them,
    // like a missing name, must fail as NotFound.
    ASSERT_EQ(::symlink(file.c_str(), (folder.path() + "/link.txt").c_str()), 0);
    ASSERT_EQ(::mkdir((folder.path() + "/dir").c_str(), 0755), 0);
    const std::string socketPath = folder.path() + "/sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    for (const std::string name : {"link.txt", "dir", "sock", "missing.txt"}) {
        SCOPED_TRACE(name);
        HttpServerFileResponse::Failure failure;
        EXPECT_FALSE(HttpServerFileResponse::responseWithFile(folder.path() + "/" + name, HttpServerByteRange{}, false,
                                                              nullptr, &failure));
        EXPECT_EQ(failure, HttpServerFileResponse::Failure::NotFound);
    }
    ::close(fd);
    auto response = HttpServerFileResponse::responseWithFile(file);
    ASSERT_TRUE(response);
    // The content type comes from the .txt extension.
    EXPECT_EQ(response->contentType(), std::optional<std::string>("text/plain"));
    EXPECT_EQ(readBody(*response), "content");
}

TEST(HttpServerFileResponseTest, ValidatorsFollowTheFile) {
    ScopedTemporaryFolder folder;
    const std::string file = folder.path() + "/page.html";
    writeFile(file, "<p>hi</p>");
    auto first = HttpServerFileResponse::responseWithFile(file);
    auto second = HttpServerFileResponse::responseWithFile(file);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->eTag());
    // Two responses for an unchanged file get the same ETag, wrapped in double quotes.
    EXPECT_EQ(first->eTag(), second->eTag());
    EXPECT_EQ(first->eTag()->front(), '"');
    EXPECT_EQ(first->eTag()->back(), '"');
    EXPECT_TRUE(first->lastModifiedDate());
    EXPECT_EQ(first->contentType(), std::optional<std::string>("text/html"));

    // Setting both times to 1,000,000,000 s and 5 ns changes the modification time, so the ETag
    // changes and Last-Modified follows in whole seconds.
    timespec times[2] = {{1000000000, 5}, {1000000000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    auto touched = HttpServerFileResponse::responseWithFile(file);
    ASSERT_TRUE(touched);
    EXPECT_NE(touched->eTag(), first->eTag());
    EXPECT_EQ(HttpServerRFC822StringFromDate(*touched->lastModifiedDate()), "Sun, 09 Sep 2001 01:46:40 GMT");
}

// The region the connection hands to sendfile, and the block reader after part of it went that way,
// must agree on the next byte; a body with a gzip stage is never sent as a raw file region.
TEST(HttpServerFileResponseTest, TheFileRegionAndTheBlockReaderAgreeOnTheNextByte) {
    ScopedTemporaryFolder folder;
    const std::string file = folder.path() + "/data.bin";
    writeFile(file, "0123456789abcdefghij");
    // Offset 5 for 10 bytes of the file is "56789abcde".
    auto response = HttpServerFileResponse::responseWithFile(file, HttpServerByteRange{5, 10});
    ASSERT_TRUE(response);
    response->prepareForReading();
    EXPECT_EQ(response->performFileRegion().fd, -1);  // not open yet
    ASSERT_TRUE(response->performOpen(nullptr));
    HttpServerFileRegion region = response->performFileRegion();
    EXPECT_GE(region.fd, 0);
    EXPECT_EQ(region.offset, 5u);
    EXPECT_EQ(region.length, 10u);
    // After 4 bytes go out through the region, the region starts at 9 with 6 bytes left; readData
    // then returns exactly those 6 bytes, leaving a region of length 0.
    response->didSendFileBytes(4);
    region = response->performFileRegion();
    EXPECT_EQ(region.offset, 9u);
    EXPECT_EQ(region.length, 6u);
    Error error;
    EXPECT_EQ(response->readData(&error), std::optional<std::string>("9abcde"));
    EXPECT_EQ(response->performFileRegion().length, 0u);
    response->performClose();
    // Close releases the descriptor, so the region reports -1 again.
    EXPECT_EQ(response->performFileRegion().fd, -1);

    auto compressed = HttpServerFileResponse::responseWithFile(file);
    ASSERT_TRUE(compressed);
    // With gzip on, performFileRegion reports no descriptor even while the file is open, so every
    // byte goes through the compressing reader.
    compressed->setGzipContentEncodingEnabled(true);
    compressed->prepareForReading();
    ASSERT_TRUE(compressed->performOpen(nullptr));
    EXPECT_EQ(compressed->performFileRegion().fd, -1);
    compressed->performClose();
}

TEST(HttpServerFileResponseTest, AttachmentNamesKeepTheHeaderSafe) {
    // Each row gives the name on disk, the quoted filename (quotes dropped; each non-ASCII
    // character, control character or backslash becomes one underscore) and the percent-escaped
    // UTF-8 form for filename*.
    struct Case {
        std::string fileName;
        std::string plain;
        std::string encoded;
    } cases[] = {
        {"report.pdf", "report.pdf", "report.pdf"},
        {"say \"hi\".txt", "say hi.txt", "say%20%22hi%22.txt"},
        {"Ünïcødé 東京.txt", "_n_c_d_ __.txt", "%C3%9Cn%C3%AFc%C3%B8d%C3%A9%20%E6%9D%B1%E4%BA%AC.txt"},
        {"evil\r\nSet-Cookie: a=b.txt", "evil__Set-Cookie: a=b.txt", "evil%0D%0ASet-Cookie%3A%20a%3Db.txt"},
        {"back\\slash.txt", "back_slash.txt", "back%5Cslash.txt"},
    };
    ScopedTemporaryFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileName);
        const std::string path = folder.path() + "/" + c.fileName;
        writeFile(path, "x");
        // true asks for an attachment Content-Disposition header.
        auto response = HttpServerFileResponse::responseWithFile(path, true);
        ASSERT_TRUE(response);
        const std::string disposition = header(*response, "Content-Disposition");
        EXPECT_EQ(disposition, "attachment; filename=\"" + c.plain + "\"; filename*=UTF-8''" + c.encoded);
        // Every byte of the header must be printable ASCII, so no CR or LF from a file name can
        // reach the header block.
        for (char ch : disposition) {
            EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 && static_cast<unsigned char>(ch) < 0x7F);
        }
    }
}

TEST(HttpServerFileResponseTest, AFileThatShrinksWhileSentFailsInsteadOfEndingShort) {
    ScopedTemporaryFolder folder;
    const std::string file = folder.path() + "/shrinking.bin";
    writeFile(file, patternBytes(100000));
    auto response = HttpServerFileResponse::responseWithFile(file);
    ASSERT_TRUE(response);
    // Truncating after the response was made leaves fewer bytes than its content length; the read
    // must fail with EIO instead of ending the body early.
    ASSERT_EQ(::truncate(file.c_str(), 40000), 0);
    Error error;
    EXPECT_FALSE(readBody(*response, &error));
    EXPECT_EQ(error.domain, kPOSIXErrorDomain);
    EXPECT_EQ(error.code, EIO);
}

TEST(HttpServerFileResponseTest, AFileReplacedAfterTheHeadWasMadeIsNotSent) {
    ScopedTemporaryFolder folder;
    const std::string file = folder.path() + "/swapped.txt";
    writeFile(file, "original");
    auto response = HttpServerFileResponse::responseWithFile(file);
    ASSERT_TRUE(response);
    writeFile(folder.path() + "/other.txt", "replacement");
    // rename puts a different file under the same path; opening must then fail with ESTALE instead
    // of sending the new file's bytes.
    ASSERT_EQ(::rename((folder.path() + "/other.txt").c_str(), file.c_str()), 0);
    Error error;
    EXPECT_FALSE(response->performOpen(&error));
    EXPECT_EQ(error.domain, kPOSIXErrorDomain);
    EXPECT_EQ(error.code, ESTALE);
}

TEST(HttpServerFileResponseTest, DescriptionEndsWithThePath) {
    ScopedTemporaryFolder folder;
    writeFile(folder.path() + "/a.txt", "abc");
    auto response = HttpServerFileResponse::responseWithFile(folder.path() + "/a.txt");
    ASSERT_TRUE(response);
    const std::string text = response->description();
    // The slice is the folder path plus 10 characters: two newlines, two braces and "/a.txt".
    EXPECT_EQ(text.substr(text.size() - folder.path().size() - 10), "\n\n{" + folder.path() + "/a.txt}");
}

TEST(HttpServerFileResponseTest, UnsatisfiableRangeAnswerNamesTheSize) {
    auto response = HttpServerFileResponse::rangeNotSatisfiableResponse(1234);
    EXPECT_EQ(response->statusCode(), 416);
    EXPECT_EQ(header(*response, "Content-Range"), "bytes */1234");
    EXPECT_FALSE(response->hasBody());
}

// ---- streamed responses

TEST(HttpServerStreamedResponseTest, ASynchronousBlockIsCalledUntilItEnds) {
    // The synchronous source returns "1", "2", "3" and then an empty string, which ends the body.
    auto count = std::make_shared<int>(0);
    auto response = HttpServerStreamedResponse::responseWithContentType(
        "text/plain", StreamBodyBlock([count](Error*) -> std::optional<std::string> {
            return ++*count <= 3 ? std::to_string(*count) : std::string();
        }));
    // With no known length, the response uses chunked encoding.
    EXPECT_TRUE(response->usesChunkedTransferEncoding());
    EXPECT_EQ(response->statusCode(), 200);
    response->prepareForReading();
    Error error;
    ASSERT_TRUE(response->performOpen(&error));
    std::string body;
    bool ended = false;
    // The loop stops after ten calls at most; the source is synchronous, so each completion runs
    // before performReadData returns and ended is set inside the loop.
    for (int i = 0; i < 10 && !ended; ++i) {
        response->performReadData([&](std::optional<std::string> data, const Error&) {
            ASSERT_TRUE(data);
            if (data->empty()) ended = true;
            body += *data;
        });
    }
    response->performClose();
    EXPECT_TRUE(ended);
    EXPECT_EQ(body, "123");
    // A streamed body is described as <STREAM>.
    EXPECT_EQ(response->description().substr(response->description().size() - 10), "\n\n<STREAM>");
}

TEST(HttpServerStreamedResponseTest, AnExtraCompletionCallIsIgnored) {
    auto response = HttpServerStreamedResponse::responseWithContentType(
        "text/plain", AsyncStreamBodyBlock([](HttpServerBodyReadCompletion completion) {
            // The source calls completion twice; only the first call reaches the reader.
            completion(std::string("once"), Error{});
            completion(std::string("twice"), Error{});
        }));
    response->prepareForReading();
    std::vector<std::string> seen;
    response->performReadData(
        [&](std::optional<std::string> data, const Error&) { seen.push_back(data.value_or("")); });
    EXPECT_EQ(seen, std::vector<std::string>{"once"});
}

TEST(HttpServerStreamedResponseTest, StreamsChunkedOverTheWireFromAnotherThread) {
    harness::LoopbackServer server;
    server.server->addHandlerForMethod<HttpServerRequest>(
        "GET", "/async", [](HttpServerRequest&) -> std::shared_ptr<HttpServerResponse> {
            // Each call counts up and answers from a detached thread 5 ms later; the sixth call
            // gives the empty string that ends the stream.
            auto piece = std::make_shared<std::atomic<int>>(0);
            return HttpServerStreamedResponse::responseWithContentType(
                "text/plain", AsyncStreamBodyBlock([piece](HttpServerBodyReadCompletion completion) {
                    const int n = ++*piece;
                    std::thread([n, completion] {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        completion(n <= 5 ? "part" + std::to_string(n) + ";" : std::string(), Error{});
                    }).detach();
                }));
        });
    server.server->addHandlerForMethod<HttpServerRequest>(
        "GET", "/empty", [](HttpServerRequest&) -> std::shared_ptr<HttpServerResponse> {
            return HttpServerStreamedResponse::responseWithContentType(
                "text/plain", StreamBodyBlock([](Error*) -> std::optional<std::string> { return std::string(); }));
        });
    server.server->addHandlerForMethod<HttpServerRequest>(
        "GET", "/broken", [](HttpServerRequest&) -> std::shared_ptr<HttpServerResponse> {
            auto calls = std::make_shared<int>(0);
            return HttpServerStreamedResponse::responseWithContentType(
                "text/plain", StreamBodyBlock([calls](Error* error) -> std::optional<std::string> {
                    // The first call gives one piece; the second sets an error and returns no
                    // value.
                    if (++*calls == 1) return std::string("first;");
                    setError(error, Error{"TestDomain", 7, "source failed"});
                    return std::nullopt;
                }));
        });
    server.startServer();

    // --raw keeps the chunk framing: each "partN;" is 6 bytes, so each chunk is 6\r\n, the piece,
    // \r\n, and the body ends with 0\r\n\r\n.
    harness::Exchange async = harness::curl("--raw", server.url("/async"));
    EXPECT_EQ(async.status, 200);
    EXPECT_EQ(async.header("transfer-encoding"), "chunked");
    EXPECT_EQ(async.body, "6\r\npart1;\r\n6\r\npart2;\r\n6\r\npart3;\r\n6\r\npart4;\r\n6\r\npart5;\r\n0\r\n\r\n");

    harness::Exchange empty = harness::curl("--raw", server.url("/empty"));
    EXPECT_EQ(empty.status, 200);
    // A source that is empty at once gives only the final zero-length chunk.
    EXPECT_EQ(empty.body, "0\r\n\r\n");

    // A source that fails midway cuts the body: the client never sees a complete chunked body.
    harness::Exchange broken = harness::curl("--raw", server.url("/broken"));
    EXPECT_EQ(broken.body.find("0\r\n\r\n"), std::string::npos) << broken.body;
}

}  // namespace
