/*
 * Tests gzip handling in both directions of the HTTP server: request bodies sent with a gzip
 * content coding are inflated before they reach the request's own writer, and responses with gzip
 * enabled are deflated as they are read. Decoder tests drive a RecordingRequest by hand through
 * prepareForWriting, performOpen, performWriteData and performClose, in that order, feeding inputs
 * built by the local zlib helpers. Encoder tests read a response's chain with readAll, which
 * blocks on each asynchronous read, and check the output with gunzip. Server tests start a
 * loopback server in SetUp and check headers, statuses, handler calls and memory use through curl.
 */
#include "httpserver/HttpServerGZip.h"

#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "ServerHarness.h"
#include "httpserver/HttpServerDataRequest.h"
#include "httpserver/HttpServerDataResponse.h"
#include "httpserver/HttpServerErrors.h"
#include "httpserver/HttpServerEscaping.h"
#include "httpserver/HttpServerLength.h"
#include "httpserver/HttpServerStreamedResponse.h"
#include "httpserver/HttpServerText.h"
#include "support/RowName.h"

namespace {

using harness::curl;
using harness::Exchange;

// The largest block the tests accept from either the decoder or the encoder; the bomb test also
// expects the decoder's largest block to equal it exactly.
constexpr size_t kBlock = 256 * 1024;

// Compresses a whole string in one deflate call. windowBits 31 is a 15-bit window plus 16, which
// selects the gzip wrapper, so the output carries a gzip header and trailer. The buffer is sized
// from deflateBound plus slack so that a single Z_FINISH can complete; if it does not, the EXPECT
// fails the calling test.
std::string gzipCompress(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // The bytes written are the buffer size minus what deflate left unused in avail_out.
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

// Inflates one gzip stream and returns nullopt unless inflate reached Z_STREAM_END with all input
// consumed. A truncated stream, trailing bytes or a second concatenated member all yield nullopt,
// because inflate stops at the end of the first member.
std::optional<std::string> gunzip(const std::string& data) {
    z_stream z{};
    inflateInit2(&z, 31);
    std::string out;
    char buffer[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int result;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        result = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    } while (result == Z_OK);
    inflateEnd(&z);
    if (result != Z_STREAM_END || z.avail_in != 0) return std::nullopt;
    return out;
}

// Deterministic for a given seed, so failures reproduce. Random bytes barely compress, so the
// compressed size stays close to the original size.
std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

// Runs of 64 equal bytes with random values: compresses about twenty-fold, well within the hundredfold
// a decoded body may grow to.
std::string runsOfBytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (size_t at = 0; at < size; at += 64) {
        const char value = static_cast<char>(generator());
        // std::min trims the last run when the size is not a multiple of 64; for example, size 10
        // gives one run of 10 equal bytes.
        for (size_t i = at; i < std::min(size, at + 64); ++i) bytes[i] = value;
    }
    return bytes;
}

// A request that records what reaches its own writer.
class RecordingRequest : public HttpServerRequest {
public:
    // Content-Length defaults to 100. The Content-Encoding header is what prepareForWriting reads
    // to decide whether a decoder is installed, as decoderCount shows in the tests.
    explicit RecordingRequest(const std::string& contentEncoding, uint64_t length = 100)
        : HttpServerRequest("POST", *HttpServerURL::fromTarget("/upload"),
                            HttpServerHeaders{{"Content-Encoding", contentEncoding},
                                              {"Content-Length", std::to_string(length)},
                                              {"Content-Type", "application/octet-stream"}},
                            "/upload", {}) {}
    bool open(Error*) override {
        opened = true;
        return true;
    }
    // Receives the bytes after decoding. Each block size is recorded so tests can check the
    // bounds; with keepBytes false the bytes are dropped but still counted in total, so the bomb
    // tests do not hold hundreds of MiB.
    bool writeData(std::string_view data, Error*) override {
        blocks.push_back(data.size());
        if (keepBytes) body.append(data);
        total += data.size();
        return true;
    }
    bool close(Error*) override {
        closed = true;
        return true;
    }

    bool opened = false, closed = false, keepBytes = true;
    std::string body;
    uint64_t total = 0;
    std::vector<size_t> blocks;
};

// Feeds data through the request's chain in pieces of `split` bytes.
bool feed(HttpServerRequest& request, const std::string& data, size_t split, Error* error) {
    // substr clamps the final piece, and a split larger than the data gives a single call. The
    // function stops at the first refused piece and leaves the error as set by the chain.
    for (size_t i = 0; i < data.size(); i += split) {
        if (!request.performWriteData(std::string_view(data).substr(i, split), error)) return false;
    }
    return true;
}

// One row of the parameterized decode test; random chooses randomBytes over runsOfBytes.
struct DecodeCase {
    const char* name;
    size_t size;
    bool random;
    size_t split;  // 0: one block
};

class HttpServerGZipDecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(HttpServerGZipDecodeTest, DeliversTheOriginalBytesInBoundedNonEmptyBlocks) {
    const DecodeCase& c = GetParam();
    const std::string original = c.random ? randomBytes(c.size, 7) : runsOfBytes(c.size, 7);
    const std::string compressed = gzipCompress(original);
    auto request = std::make_shared<RecordingRequest>("gzip");
    request->prepareForWriting();
    ASSERT_EQ(request->decoderCount(), 1u);
    Error error;
    ASSERT_TRUE(request->performOpen(&error));
    // A split of 0 becomes one more than the stream length, so feed passes the whole compressed
    // stream in a single write.
    ASSERT_TRUE(feed(*request, compressed, c.split ? c.split : compressed.size() + 1, &error)) << error.code;
    ASSERT_TRUE(request->performClose(&error)) << error.domain << " " << error.code;
    EXPECT_TRUE(request->closed);
    EXPECT_EQ(request->body.size(), original.size());
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing both bodies, which run up
    // to 1 MiB.
    EXPECT_TRUE(request->body == original);
    // Every block must be non-empty and no larger than kBlock, even when a small compressed write
    // expands into several blocks, as in the 600 KiB case of runs.
    for (size_t size : request->blocks) {
        EXPECT_GT(size, 0u);
        EXPECT_LE(size, kBlock);
    }
}

// The block-sized rows probe exact boundaries, the split of 1 feeds the stream byte by byte, and
// 4097 gives pieces that never line up with block or header boundaries.
const DecodeCase kDecodeCases[] = {
    {"Empty", 0, false, 0},
    {"TenBytes", 10, true, 0},
    {"ExactlyOneBlock", kBlock, false, 0},
    {"ExactlyTwoBlocks", 2 * kBlock, false, 0},
    {"ExactlyOneBlockRandom", kBlock, true, 0},
    {"SixHundredKiBOfRunsInOneSmallBlock", 600 * 1024, false, 0},
    {"SixtyFourKiBRandomByteByByte", 64 * 1024, true, 1},
    {"OneMiBRandomInOddPieces", 1024 * 1024, true, 4097},
};

INSTANTIATE_TEST_SUITE_P(Bodies, HttpServerGZipDecodeTest, testing::ValuesIn(kDecodeCases), RowName());

// Two gzip members back to back must decode to the joined text. Splits of 1 and 5 cut the member
// boundary and the second header across pieces. x-gzip is accepted as a name for the same coding.
TEST(HttpServerGZipDecoderTest, ConcatenatedMembersAreAllDecoded) {
    const std::string compressed = gzipCompress("first member,") + gzipCompress(" second member");
    for (size_t split : {size_t(1), size_t(5), compressed.size()}) {
        SCOPED_TRACE(split);
        auto request = std::make_shared<RecordingRequest>("x-gzip");
        request->prepareForWriting();
        Error error;
        ASSERT_TRUE(request->performOpen(&error));
        ASSERT_TRUE(feed(*request, compressed, split, &error));
        ASSERT_TRUE(request->performClose(&error));
        EXPECT_EQ(request->body, "first member, second member");
    }
}

// The upper-case name still installs a decoder. Plain text fails on its very first write with
// zlib's Z_DATA_ERROR, because the gzip header check fails.
TEST(HttpServerGZipDecoderTest, NotGzipFailsTheFirstBlockWithADataError) {
    auto request = std::make_shared<RecordingRequest>("GZIP");
    request->prepareForWriting();
    ASSERT_EQ(request->decoderCount(), 1u);
    Error error;
    ASSERT_TRUE(request->performOpen(&error));
    EXPECT_FALSE(request->performWriteData("this is plain text, not gzip", &error));
    EXPECT_EQ(error.domain, "ZlibErrorDomain");
    EXPECT_EQ(error.code, Z_DATA_ERROR);
}

// Bytes after a complete member that do not start another member fail the write that carries them,
// not only the close.
TEST(HttpServerGZipDecoderTest, TrailingGarbageAfterAMemberIsAnError) {
    auto request = std::make_shared<RecordingRequest>("gzip");
    request->prepareForWriting();
    Error error;
    ASSERT_TRUE(request->performOpen(&error));
    EXPECT_FALSE(request->performWriteData(gzipCompress("body") + "garbage!", &error));
    EXPECT_EQ(error.domain, "ZlibErrorDomain");
}

TEST(HttpServerGZipDecoderTest, ABodyCutBeforeTheTrailerFailsClose) {
    const std::string original = randomBytes(100000, 3);
    const std::string compressed = gzipCompress(original);
    // A cut of 5 ends inside the 10-byte gzip header, half ends mid-data, and size minus 4 drops
    // part of the 8-byte trailer. Each write succeeds, but close fails with Z_BUF_ERROR, zlib's
    // code for a stream that needs more input.
    for (size_t cut : {size_t(5), compressed.size() / 2, compressed.size() - 4}) {
        SCOPED_TRACE(cut);
        auto request = std::make_shared<RecordingRequest>("gzip");
        request->prepareForWriting();
        Error error;
        ASSERT_TRUE(request->performOpen(&error));
        ASSERT_TRUE(request->performWriteData(std::string_view(compressed).substr(0, cut), &error));
        EXPECT_FALSE(request->performClose(&error));
        EXPECT_EQ(error.domain, "ZlibErrorDomain");
        EXPECT_EQ(error.code, Z_BUF_ERROR);
    }
}

TEST(HttpServerGZipDecoderTest, ABombIsRefusedWith413OnceItGrowsAHundredfold) {
    // 256 MiB of zeros compress to about 256 KiB; one write would expand a thousand-fold.
    const uint64_t expanded = 256ull * 1024 * 1024;
    std::string compressed;
    {
        z_stream z{};
        // The stream is built from the same 1 MiB of zeros fed 256 times, so no 256 MiB input
        // string is ever allocated.
        deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
        const std::string zeros(1 << 20, '\0');
        std::string out(1 << 20, '\0');
        for (uint64_t done = 0; done < expanded; done += zeros.size()) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
            z.avail_in = static_cast<uInt>(zeros.size());
            // Only the final MiB is deflated with Z_FINISH, which writes the gzip trailer.
            const bool last = done + zeros.size() >= expanded;
            do {
                z.next_out = reinterpret_cast<Bytef*>(out.data());
                z.avail_out = static_cast<uInt>(out.size());
                deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
                compressed.append(out.data(), out.size() - z.avail_out);
            } while (z.avail_out == 0);
        }
        deflateEnd(&z);
    }
    auto request = std::make_shared<RecordingRequest>("gzip");
    request->keepBytes = false;
    request->prepareForWriting();
    Error error;
    ASSERT_TRUE(request->performOpen(&error));
    // The whole bomb arrives in one write, so the decoder has to stop partway through that write.
    EXPECT_FALSE(request->performWriteData(compressed, &error));
    EXPECT_EQ(HttpServerStatusForBodyError(error), 413) << error.message;
    // Decoded block by block, never in a growing buffer, and stopped at the bound.
    EXPECT_LE(request->total, compressed.size() * HttpServerGZipDecoder::kMaximumExpansion);
    EXPECT_GE(request->total, compressed.size() * HttpServerGZipDecoder::kMaximumExpansion - kBlock);
    // The decoder emits full kBlock blocks while the data keeps expanding, so the largest block
    // equals kBlock.
    EXPECT_EQ(*std::max_element(request->blocks.begin(), request->blocks.end()), kBlock);
}

TEST(HttpServerGZipDecoderTest, TheRatioBoundFollowsTheCompressedBytesTakenSoFar) {
    // The same bomb fed in small pieces: each piece may add at most a hundred times its size, so the
    // refusal comes early, long before the whole body has been sent.
    const std::string compressed = gzipCompress(std::string(64 * 1024 * 1024, '\0'));
    auto request = std::make_shared<RecordingRequest>("gzip");
    request->keepBytes = false;
    request->prepareForWriting();
    Error error;
    ASSERT_TRUE(request->performOpen(&error));
    size_t fed = 0;
    bool refused = false;
    // The for increment runs before the condition is tested, so after a refusal fed already counts
    // the refused piece.
    for (; fed < compressed.size() && !refused; fed += 1024) {
        refused = !request->performWriteData(std::string_view(compressed).substr(fed, 1024), &error);
        // After each 1 KiB piece, total may not exceed the compressed bytes taken so far, clamped
        // to the stream length for the last piece, times the factor.
        EXPECT_LE(request->total, std::min(compressed.size(), fed + 1024) * HttpServerGZipDecoder::kMaximumExpansion);
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(HttpServerStatusForBodyError(error), 413);
    EXPECT_LT(fed, compressed.size() / 2);
}

TEST(HttpServerGZipDecoderTest, TheDecodedSizeCapRefusesWith413) {
    // Random data barely compresses, so only the decoded-size cap, not the ratio bound, can refuse
    // this body.
    const std::string original = randomBytes(300 * 1024, 5);
    const std::string compressed = gzipCompress(original);
    for (const auto& [cap, accepted] :
         {std::pair<uint64_t, bool>{original.size(), true}, {original.size() - 1, false}}) {
        SCOPED_TRACE(cap);
        auto request = std::make_shared<RecordingRequest>("gzip");
        request->setMaximumDecodedBodySize(cap);
        request->prepareForWriting();
        Error error;
        ASSERT_TRUE(request->performOpen(&error));
        // && skips close after a failed feed, so the 413 may come either from a write or from
        // close.
        EXPECT_EQ(feed(*request, compressed, 4096, &error) && request->performClose(&error), accepted);
        if (!accepted) {
            EXPECT_EQ(HttpServerStatusForBodyError(error), 413);
        }
    }
}

TEST(HttpServerGZipDecoderTest, ABodyThatIsDroppedIsNotDecoded) {
    // The base request drops its body: nothing is inflated, and even an unknown coding is no error.
    for (const char* coding : {"gzip", "br"}) {
        // A request from make drops its body: no decoder is installed even for an unknown coding,
        // and junk is written and closed without error.
        auto request = HttpServerRequest::make("POST", *HttpServerURL::fromTarget("/"),
                                               HttpServerHeaders{{"Content-Encoding", coding}, {"Content-Length", "4"}},
                                               "/", HttpServerArguments{});
        ASSERT_TRUE(request);
        request->prepareForWriting();
        EXPECT_EQ(request->decoderCount(), 0u) << coding;
        Error error;
        EXPECT_TRUE(request->performOpen(&error));
        EXPECT_TRUE(request->performWriteData("junk", &error));
        EXPECT_TRUE(request->performClose(&error));
    }
}

TEST(HttpServerGZipDecoderTest, AnUnsupportedEncodingIsRefusedWith415) {
    auto request = std::make_shared<RecordingRequest>("br");
    request->prepareForWriting();
    Error error;
    // The unsupported coding is refused at open with 415, before the request's own open runs, so
    // opened stays false.
    EXPECT_FALSE(request->performOpen(&error));
    EXPECT_EQ(HttpServerStatusForBodyError(error), 415);
    EXPECT_FALSE(request->opened);
}

// ---- encoder

// Reads a response's whole body through its chain; counts the empty blocks seen at the end.
struct ReadBack {
    std::vector<std::string> blocks;
    bool failed = false;
    Error error;
};

// Opens the response, then reads until the end. Each read waits on a condition variable until its
// completion fires, which may happen on the calling thread or on another one. A nullopt block
// marks failure and keeps the error. An empty block marks the end; extraReads sets how many
// further reads are made after it, to check that the end repeats. The million-read limit bounds a
// stream that never ends. Close is called after every successful open.
ReadBack readAll(HttpServerResponse& response, int extraReads = 1) {
    ReadBack result;
    Error error;
    if (!response.performOpen(&error)) {
        result.failed = true;
        result.error = error;
        return result;
    }
    for (int i = 0; i < 1000000; ++i) {
        // These are fresh for each read, so each wait only sees its own completion.
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        std::optional<std::string> block;
        // The completion captures the locals by reference; the wait below keeps them alive until
        // done is set.
        response.performReadData([&](std::optional<std::string> data, const Error& e) {
            std::lock_guard<std::mutex> lock(mutex);
            block = std::move(data);
            error = e;
            done = true;
            changed.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return done; });
        if (!block) {
            result.failed = true;
            result.error = error;
            break;
        }
        result.blocks.push_back(*block);
        // With extraReads 1, the first empty block brings it to 0 and reading continues; the
        // second brings it to -1 and stops, which leaves two trailing empty blocks.
        if (block->empty() && --extraReads < 0) break;
    }
    response.performClose();
    return result;
}

std::string joined(const std::vector<std::string>& blocks) {
    std::string all;
    for (const auto& b : blocks) all += b;
    return all;
}

// With gzip enabled, the length becomes kHttpServerMax, the response is sent chunked, and a
// Content-Encoding header of gzip is added.
TEST(HttpServerGZipEncoderTest, TenBytesBecomeOneGzipStreamThenTheEnd) {
    auto response = HttpServerDataResponse::responseWithData("0123456789", "text/plain");
    response->setGzipContentEncodingEnabled(true);
    response->prepareForReading();
    ASSERT_EQ(response->encoderCount(), 1u);
    EXPECT_EQ(response->contentLength(), kHttpServerMax);
    EXPECT_TRUE(response->usesChunkedTransferEncoding());
    ASSERT_TRUE(response->additionalHeaders().count("Content-Encoding"));
    EXPECT_EQ(response->additionalHeaders().at("Content-Encoding"), "gzip");
    ReadBack back = readAll(*response, 1);
    ASSERT_FALSE(back.failed);
    ASSERT_GE(back.blocks.size(), 3u);
    EXPECT_GE(back.blocks.front().size(), 10u);  // the gzip header already comes with the first block
    EXPECT_EQ(back.blocks[back.blocks.size() - 1], "");
    EXPECT_EQ(back.blocks[back.blocks.size() - 2], "");
    // Every block before the two trailing empty ones carries data.
    for (size_t i = 0; i + 2 < back.blocks.size(); ++i) EXPECT_FALSE(back.blocks[i].empty());
    EXPECT_EQ(gunzip(joined(back.blocks)), std::optional<std::string>("0123456789"));
}

TEST(HttpServerGZipEncoderTest, AnEmptyBodyIsAnEmptyGzipStream) {
    auto response = HttpServerDataResponse::responseWithData("", "text/plain");
    response->setGzipContentEncodingEnabled(true);
    response->prepareForReading();
    // With no extra reads, an empty body gives one non-empty block holding a complete gzip stream
    // of header and trailer, then the empty end block.
    ReadBack back = readAll(*response, 0);
    ASSERT_FALSE(back.failed);
    ASSERT_EQ(back.blocks.size(), 2u);
    EXPECT_FALSE(back.blocks[0].empty());
    EXPECT_EQ(gunzip(back.blocks[0]), std::optional<std::string>(""));
}

TEST(HttpServerGZipEncoderTest, LargeBodiesComeOutInBoundedBlocks) {
    // One exact block and three blocks plus 17 bytes of incompressible data, whose deflated output
    // may slightly exceed the input, must still come out in blocks of at most kBlock.
    for (size_t size : {kBlock, 3 * kBlock + 17}) {
        const std::string original = randomBytes(size, 11);
        auto response = HttpServerDataResponse::responseWithData(original, "application/octet-stream");
        response->setGzipContentEncodingEnabled(true);
        response->prepareForReading();
        ReadBack back = readAll(*response, 0);
        ASSERT_FALSE(back.failed);
        for (const auto& b : back.blocks) EXPECT_LE(b.size(), kBlock);
        EXPECT_TRUE(gunzip(joined(back.blocks)) == original);
    }
}

TEST(HttpServerGZipEncoderTest, APartialResponseIsNeverCompressed) {
    auto response = HttpServerDataResponse::responseWithData("abc", "text/plain");
    // A 206 status keeps the encoder off even though gzip is enabled, so the length stays 3 and no
    // Content-Encoding header is added.
    response->setStatusCode(206);
    response->setGzipContentEncodingEnabled(true);
    response->prepareForReading();
    EXPECT_EQ(response->encoderCount(), 0u);
    EXPECT_EQ(response->contentLength(), 3u);
    EXPECT_FALSE(response->additionalHeaders().count("Content-Encoding"));
}

TEST(HttpServerGZipEncoderTest, CompressesAStreamedBodyProducedOnAnotherThread) {
    std::vector<std::thread> threads;
    std::mutex threadsMutex;
    // The piece counter is shared through a shared_ptr captured by value. The threads vector is
    // guarded by a mutex because it is filled from the read callback and joined by the test.
    auto piece = std::make_shared<std::atomic<int>>(0);
    auto response = HttpServerStreamedResponse::responseWithContentType(
        "text/plain", AsyncStreamBodyBlock([&, piece](HttpServerBodyReadCompletion completion) {
            const int n = piece->fetch_add(1);
            std::lock_guard<std::mutex> lock(threadsMutex);
            // n and completion are captured by value because the body callback has returned by the
            // time the thread runs. Pieces 0 to 49 carry text, and the empty string after them
            // ends the stream.
            threads.emplace_back([n, completion] {
                completion(n < 50 ? std::string("piece ") + std::to_string(n) + "\n" : std::string(), Error{});
            });
        }));
    response->setGzipContentEncodingEnabled(true);
    response->prepareForReading();
    ASSERT_EQ(response->encoderCount(), 1u);
    ReadBack back = readAll(*response, 0);
    {
        std::lock_guard<std::mutex> lock(threadsMutex);
        for (auto& t : threads) t.join();
    }
    ASSERT_FALSE(back.failed);
    std::string expected;
    for (int n = 0; n < 50; ++n) expected += "piece " + std::to_string(n) + "\n";
    EXPECT_EQ(gunzip(joined(back.blocks)), std::optional<std::string>(expected));
}

TEST(HttpServerGZipEncoderTest, ManyTinySynchronousPiecesDoNotDeepenTheStack) {
    auto count = std::make_shared<int>(0);
    auto response = HttpServerStreamedResponse::responseWithContentType(
        "text/plain", StreamBodyBlock([count](Error*) -> std::optional<std::string> {
            // 300000 synchronous 2-byte pieces make 600000 bytes; handling each piece with one
            // more nested call would need 300000 stack frames.
            return ++*count <= 300000 ? std::string("ab") : std::string();
        }));
    response->setGzipContentEncodingEnabled(true);
    response->prepareForReading();
    ReadBack back = readAll(*response, 0);
    ASSERT_FALSE(back.failed);
    std::optional<std::string> body = gunzip(joined(back.blocks));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), 600000u);
}

TEST(HttpServerGZipEncoderTest, AStreamFailureIsPassedOn) {
    auto response = HttpServerStreamedResponse::responseWithContentType(
        "text/plain", StreamBodyBlock([](Error* error) -> std::optional<std::string> {
            // The error set by the body source must reach the reader with its domain and code
            // unchanged through the encoder.
            setError(error, Error{"TestDomain", 42, "broken source"});
            return std::nullopt;
        }));
    response->setGzipContentEncodingEnabled(true);
    response->prepareForReading();
    ReadBack back = readAll(*response, 0);
    ASSERT_TRUE(back.failed);
    EXPECT_EQ(back.error.domain, "TestDomain");
    EXPECT_EQ(back.error.code, 42);
}

// ---- over the wire: a real server and curl

class HttpServerGZipServerTest : public testing::Test {
protected:
    void SetUp() override {
        // The text is 5000 similar lines, so it compresses well. Each handler gets its own copy,
        // and both GET handlers enable gzip only when the request accepts it.
        for (int i = 0; i < 5000; ++i) text_ += "line " + std::to_string(i) + " of a very compressible body\n";
        const std::string text = text_;
        server_.server->addHandlerForMethod<HttpServerRequest>(
            "GET", "/text", [text](HttpServerRequest& request) -> std::shared_ptr<HttpServerResponse> {
                auto response = HttpServerDataResponse::responseWithData(text, "text/plain");
                response->setGzipContentEncodingEnabled(request.acceptsGzipContentEncoding());
                return response;
            });
        server_.server->addHandlerForMethod<HttpServerRequest>(
            "GET", "/stream", [](HttpServerRequest& request) -> std::shared_ptr<HttpServerResponse> {
                auto count = std::make_shared<int>(0);
                auto response = HttpServerStreamedResponse::responseWithContentType(
                    "text/plain", StreamBodyBlock([count](Error*) -> std::optional<std::string> {
                        return ++*count <= 1000 ? "piece " + std::to_string(*count) + "\n" : std::string();
                    }));
                response->setGzipContentEncodingEnabled(request.acceptsGzipContentEncoding());
                return response;
            });
        // /echo returns the body collected by HttpServerDataRequest and counts its calls, so tests
        // can show that broken bodies never reach it.
        server_.server->addHandlerForMethod<HttpServerDataRequest>(
            "POST", "/echo", [this](HttpServerDataRequest& request) -> std::shared_ptr<HttpServerResponse> {
                ++handled_;
                return HttpServerDataResponse::responseWithData(request.data(), "application/octet-stream");
            });
        server_.startServer();
    }

    std::string gzipFile(const std::string& name, const std::string& content) {
        const std::string path = folder_.path() + "/" + name;
        writeFile(path, gzipCompress(content));
        return path;
    }

    ScopedTemporaryFolder folder_;
    harness::LoopbackServer server_;
    std::string text_;
    // Atomic because the handler runs on the server's thread while the test body reads the count.
    std::atomic<int> handled_{0};
};

TEST_F(HttpServerGZipServerTest, CompressesForClientsThatAcceptIt) {
    // --compressed makes curl decode the body itself. The raw request only sends the
    // Accept-Encoding header, so its body stays gzip and must be under a quarter of the text. A
    // plain request gets the text with a Content-Length.
    Exchange compressed = curl("--compressed", server_.url("/text"));
    EXPECT_EQ(compressed.status, 200);
    EXPECT_EQ(compressed.header("content-encoding"), "gzip");
    EXPECT_EQ(compressed.header("transfer-encoding"), "chunked");
    EXPECT_FALSE(compressed.has("content-length"));
    EXPECT_TRUE(compressed.body == text_);
    Exchange raw = curl("-H 'Accept-Encoding: gzip'", server_.url("/text"));
    EXPECT_LT(raw.body.size(), text_.size() / 4);
    EXPECT_TRUE(gunzip(raw.body) == text_);
    Exchange plain = curl("", server_.url("/text"));
    EXPECT_FALSE(plain.has("content-encoding"));
    EXPECT_EQ(plain.header("content-length"), std::to_string(text_.size()));
    EXPECT_TRUE(plain.body == text_);
}

TEST_F(HttpServerGZipServerTest, CompressesAStreamedResponse) {
    std::string expected;
    for (int i = 1; i <= 1000; ++i) expected += "piece " + std::to_string(i) + "\n";
    Exchange e = curl("--compressed", server_.url("/stream"));
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(e.header("content-encoding"), "gzip");
    EXPECT_EQ(e.body, expected);
}

TEST_F(HttpServerGZipServerTest, DecodesRequestBodiesOfOneOrMoreMembers) {
    const std::string one = gzipFile("one.gz", "hello, compressed world");
    // One member, then two concatenated members, then the same two members sent with chunked
    // transfer encoding must all echo the decoded text.
    Exchange e = curl("-H 'Content-Encoding: gzip' --data-binary @" + shellQuote(one), server_.url("/echo"));
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(e.body, "hello, compressed world");

    const std::string two = folder_.path() + "/two.gz";
    writeFile(two, gzipCompress("first,") + gzipCompress("second"));
    e = curl("-H 'Content-Encoding: gzip' --data-binary @" + shellQuote(two), server_.url("/echo"));
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(e.body, "first,second");

    // The same as one chunked body.
    e = curl("-H 'Content-Encoding: gzip' -H 'Transfer-Encoding: chunked' --data-binary @" + shellQuote(two),
             server_.url("/echo"));
    EXPECT_EQ(e.body, "first,second");
}

TEST_F(HttpServerGZipServerTest, BrokenOrUnsupportedBodiesNeverReachTheHandler) {
    // A truncated stream and non-gzip bytes must fail with some 4xx or 5xx status, an unsupported
    // coding exactly with 415, and none may call the handler.
    const std::string compressed = gzipCompress(randomBytes(50000, 5));
    const std::string truncated = folder_.path() + "/truncated.gz";
    writeFile(truncated, compressed.substr(0, compressed.size() / 2));
    Exchange cut = curl("-H 'Content-Encoding: gzip' --data-binary @" + shellQuote(truncated), server_.url("/echo"));
    EXPECT_GE(cut.status, 400);
    const std::string garbage = folder_.path() + "/garbage";
    writeFile(garbage, "this is not gzip at all");
    Exchange bad = curl("-H 'Content-Encoding: gzip' --data-binary @" + shellQuote(garbage), server_.url("/echo"));
    EXPECT_GE(bad.status, 400);
    Exchange unsupported =
        curl("-H 'Content-Encoding: br' --data-binary @" + shellQuote(garbage), server_.url("/echo"));
    EXPECT_EQ(unsupported.status, 415);
    EXPECT_EQ(handled_.load(), 0);
    // The server goes on serving.
    EXPECT_EQ(curl("", server_.url("/text")).status, 200);
}

TEST_F(HttpServerGZipServerTest, AGigabyteBombIsRefusedWithBoundedMemory) {
    const std::string bomb = folder_.path() + "/bomb.gz";
    {
        // Sixteen members of 64 MiB of zeros each: 1 GiB decoded from about 1 MB sent.
        const std::string member = gzipCompress(std::string(64u << 20, '\0'));
        std::string all;
        for (int i = 0; i < 16; ++i) all += member;
        writeFile(bomb, all);
    }
    // The peak is reset so the measurement covers only this exchange.
    resetPeakResidentBytes();
    const long before = static_cast<long>(residentBytes() / 1024);
    Exchange e =
        curl("-H 'Content-Encoding: gzip' -H 'Expect:' --data-binary @" + shellQuote(bomb), server_.url("/echo"));
    EXPECT_EQ(e.status, 413) << e.curlOutput;
    const long peak = static_cast<long>(peakResidentBytes() / 1024);
    // Peak resident memory may grow by less than 96 MiB, while the full decoded body would be 1
    // GiB.
    EXPECT_LT(peak - before, 96 * 1024) << "peak " << peak << " KiB from " << before << " KiB";
    EXPECT_EQ(handled_.load(), 0);
}

}  // namespace
