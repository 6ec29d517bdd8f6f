// The connection: reading heads and bodies, malformed and hostile input, timeouts, authentication,
// conditional requests, response framing, lingering close and stop under load.

#include "ServerHarness.h"

#include <thread>

#include "httpserver/HttpServerDataRequest.h"
#include "httpserver/HttpServerDates.h"
#include "httpserver/HttpServerDigest.h"
#include "httpserver/HttpServerMultiPartFormRequest.h"
#include "httpserver/HttpServerStreamedResponse.h"
#include "support/RowName.h"
#include "support/TestSupport.h"

using namespace harness;

namespace {

// A response whose body comes in the given blocks; an unset length sends it chunked.
class BlockResponse : public HttpServerResponse {
public:
    // A length given here sets Content-Length, and the blocks must add up to it. Without a length
    // the server frames the body in chunks.
    BlockResponse(std::vector<std::string> blocks, std::optional<uint64_t> length) : blocks_(std::move(blocks)) {
        setContentType("application/octet-stream");
        if (length) setContentLength(*length);
    }
    std::optional<std::string> readData(Error*) override {
        // An empty string marks the end of the body, so every block passed in must be non-empty or
        // the body ends early.
        if (next_ == blocks_.size()) return std::string();
        return blocks_[next_++];
    }

private:
    std::vector<std::string> blocks_;
    size_t next_ = 0;
};

// Reads until the peer ends the connection; orderly is set when it ended with a FIN, not a reset.
std::string readToTheEnd(int fd, bool& orderly) {
    std::string received;
    orderly = false;
    char buffer[4096];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        // A ten-second poll with no data ends the read with what has arrived so far, and orderly
        // stays false.
        if (::poll(&p, 1, 10000) <= 0) return received;
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n == 0) {
            orderly = true;
            return received;
        }
        // A receive error, such as a reset, returns what was read and leaves orderly false, which
        // is how callers tell a reset from a FIN.
        if (n < 0) return received;
        received.append(buffer, static_cast<size_t>(n));
    }
}

class HttpServerConnectionTest : public ServerTest {
protected:
    // Routes used by most tests: GET /ok, POST /echo (body in memory), POST /form (a multipart form).
    void addRoutes() {
        server->addHandlerForMethod("GET", "/ok", [](HttpServerRequest&) { return textResponse("ok"); });
        // echoCalls counts only the handlers that were reached. Tests of refused requests expect
        // it to stay zero, because the server must answer them before any handler runs.
        server->addHandlerForMethod<HttpServerDataRequest>("POST", "/echo", [this](HttpServerDataRequest& request) {
            ++echoCalls;
            return textResponse(request.data());
        });
        server->addHandlerForMethod<HttpServerMultiPartFormRequest>("POST", "/form",
                                                                    [this](HttpServerMultiPartFormRequest&) {
                                                                        ++echoCalls;
                                                                        return textResponse("form");
                                                                    });
    }
    void expectStillServing() {
        // A fresh connection gets a normal answer, which shows the server is still accepting and
        // serving after whatever the test did before.
        std::string answer = roundTrip(port, "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(statusOf(answer), 200) << answer;
        EXPECT_EQ(bodyOf(answer), "ok");
    }
    std::atomic<int> echoCalls{0};
};

// ---- Malformed input: a table of requests, the status each must get and the reason its body gives.

struct MalformedCase {
    const char* name;
    std::string request;
    int status;
    // A fragment of the plain-text body that says why; nullptr: an answer a Part fixes as a bare head.
    const char* reason;
    // Shut the sending side after the request: the client ends its request early.
    bool closeAfterSending = false;
};

// A POST of body to path with the head fields given (each ending in CRLF) and its Content-Length.
std::string post(const std::string& path, const std::string& fields, const std::string& body) {
    // Content-Length is taken from body.size(), so the framing always matches the body and only
    // the fields passed in vary.
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A multipart form body for the boundary "XyZ" posted to /form.
std::string form(const std::string& body, const std::string& type = "multipart/form-data; boundary=XyZ") {
    return post("/form", "Content-Type: " + type + "\r\n", body);
}

std::string chunked(const std::string& framing) {
    return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + framing;
}

// A form (boundary "XyZ") whose part holds a multipart/mixed part, and so on, levels deep in all.
std::string nestedForm(int levels) {
    // Level 1 uses "XyZ", the boundary that form() declares. Each deeper level uses "b" plus its
    // number, so every nested Content-Type names the boundary of the level inside it.
    auto boundary = [](int level) { return level == 1 ? std::string("XyZ") : "b" + std::to_string(level); };
    std::string body = "--" + boundary(levels) + "\r\nContent-Disposition: file; filename=\"a\"\r\n\r\nx\r\n--" +
                       boundary(levels) + "--";
    // The body is wrapped from the inside out. For nestedForm(2), the innermost part uses boundary
    // b2, and it is wrapped in one XyZ part whose Content-Type is multipart/mixed; boundary=b2.
    for (int level = levels - 1; level >= 1; --level) {
        body = "--" + boundary(level) + "\r\nContent-Disposition: form-data; name=\"n\"\r\n" +
               "Content-Type: multipart/mixed; boundary=" + boundary(level + 1) + "\r\n\r\n" + body + "\r\n--" +
               boundary(level) + "--";
    }
    return form(body);
}

// This is posted with Content-Encoding: gzip in the GzipCutShort row, and the server must refuse
// it as not valid gzip.
const char* const kGZipHeader = "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03";

std::vector<MalformedCase> malformedCases() {
    std::string manyFields = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // Together with Host, the head holds 130 fields, two more than the 128-field limit that the
    // TooManyFields row expects.
    for (int i = 0; i < 129; ++i) manyFields += "X-F" + std::to_string(i) + ": v\r\n";
    manyFields += "\r\n";
    // This opens a form-data part named "a". Rows append a value, and sometimes the closing
    // delimiter, to build forms that are valid or cut short.
    const std::string field = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n";
    return {
        // The request head.
        {"BadRequestLine", "GARBAGE\r\n\r\n", 400, "Malformed request line"},
        {"SpaceInMethod", "GE T /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, "Malformed request line"},
        {"BadVersion", "GET /ok HTTP/x\r\n\r\n", 400, "Invalid HTTP version"},
        {"HTTP09RequestLine", "GET /ok\r\n", 400, "HTTP/0.9"},
        {"EmptyHead", "\r\n\r\n", 400, "Empty request head"},
        {"HeadCutShort", "GET /ok HTTP/1.1\r\nHost: 127", 400, "before the request head was complete", true},
        {"NothingSent", "", 400, "No request received", true},
        {"NoHost", "GET /ok HTTP/1.1\r\n\r\n", 400, "without a Host header"},
        {"TwoHosts", "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: localhost\r\n\r\n", 400, "Several Host headers"},
        {"HostNotAHostName", "GET /ok HTTP/1.1\r\nHost: a b\r\n\r\n", 400, "Invalid host"},
        {"HeaderWithoutColon", "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nNoColon\r\n\r\n", 400, "without colon"},
        {"SpaceBeforeColon", "GET /ok HTTP/1.1\r\nHost : x\r\n\r\n", 400, "Invalid header name"},
        {"FoldedHeader", "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: 1\r\n  2\r\n\r\n", 400, "Folded header"},
        {"OversizedHead", "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
         431, "larger than 65536 bytes"},
        {"TooManyFields", manyFields, 431, "More than 128 header fields"},
        {"NulInPath", "GET /ok%00.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, "request path"},
        {"InvalidUTF8InPath", "GET /%C0%AE HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, "request path"},
        {"LowerCaseMethod", "get /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 501, nullptr},
        // Body framing.
        {"ContentLengthNotANumber", post("/echo", "Content-Length: abc\r\n", ""), 400, "Invalid Content-Length"},
        {"NegativeContentLength", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -1\r\n\r\n", 400,
         "Invalid Content-Length"},
        {"HugeContentLength", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
         400, "Invalid Content-Length"},
        {"DifferingContentLengths",
         "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400,
         "Conflicting Content-Length"},
        {"ContentLengthList", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5, 5\r\n\r\nabcde", 400,
         "Invalid Content-Length"},
        {"ContentLengthWithChunked",
         "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nTransfer-Encoding: "
         "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         400, "Content-Length together with Transfer-Encoding"},
        {"TransferEncodingOnHTTP10", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         400, "Transfer-Encoding in an HTTP/1.0 request"},
        {"GzipTransferEncoding", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
         "Unsupported Transfer-Encoding"},
        {"GzipThenChunked",
         "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501,
         "Unsupported Transfer-Encoding"},
        {"UnsupportedExpect", post("/echo", "Expect: 200-ok\r\n", "ab"), 417, "Unsupported Expect"},
        {"BodyCutShort", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n12345", 400,
         "before the request body was complete", true},
        // Chunked framing.
        {"InvalidChunkSize", chunked("1g\r\nx\r\n0\r\n\r\n"), 400, "Invalid chunk size"},
        {"NegativeChunkSize", chunked("-1\r\nx\r\n0\r\n\r\n"), 400, "Invalid chunk size"},
        {"ChunkSizeOverflow", chunked("10000000000000000\r\nx\r\n0\r\n\r\n"), 400, "Invalid chunk size"},
        {"ChunkWithoutCRLF", chunked("3\r\nabcXY0\r\n\r\n"), 400, "no CRLF after it"},
        {"ChunkSizeLineTooLong", chunked("1;" + std::string(5000, 'e') + "\r\nx\r\n0\r\n\r\n"), 400,
         "Chunk size line longer than 4096 bytes"},
        {"ChunkedTrailerTooLarge", chunked("1\r\nx\r\n0\r\nX-T: " + std::string(70 * 1024, 't') + "\r\n\r\n"), 400,
         "trailer larger than 65536 bytes"},
        {"ChunkedBodyCutShort", chunked("5\r\nhel"), 400, "before the last chunk", true},
        // Content coding.
        {"UnsupportedContentEncoding", post("/echo", "Content-Encoding: br\r\n", "ab"), 415,
         "Unsupported Content-Encoding"},
        {"GzipThatIsNotGzip", post("/echo", "Content-Encoding: gzip\r\n", "hello"), 400, "not valid gzip"},
        {"GzipCutShort", post("/echo", "Content-Encoding: gzip\r\n", kGZipHeader), 400, "not valid gzip"},
        // Multipart forms.
        {"FormWithoutBoundary", form(field + "v\r\n--XyZ--", "multipart/form-data"), 400, "no boundary"},
        {"FormWithoutContentType", post("/form", "", field + "v\r\n--XyZ--"), 400, "no boundary"},
        {"FormBoundaryNotASCII", form(field + "v\r\n--XyZ--", "multipart/form-data; boundary=\"caf\xc3\xa9\""), 400,
         "invalid boundary"},
        {"FormWithoutDelimiter", form("just some bytes"), 400, "ends before its closing boundary"},
        {"FormCutInAPart", form(field + "value without an end"), 400, "ends before its closing boundary"},
        {"FormCutInPartHeaders", form("--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n"), 400,
         "ends before its closing boundary"},
        {"FormPartWithoutName", form("--XyZ\r\nContent-Type: text/plain\r\n\r\nv\r\n--XyZ--"), 400,
         "no form-data name"},
        {"FormPartHeadersTooLarge",
         form("--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Pad: " + std::string(17 * 1024, 'p') +
              "\r\n\r\nv\r\n--XyZ--"),
         413, "header block is larger than 16384 bytes"},
        {"FormFieldTooLarge", form(field + std::string(1024 * 1024 + 1, 'a') + "\r\n--XyZ--"), 413,
         "a form field larger than 1048576 bytes"},
        {"FormNestedWithoutBoundary",
         form("--XyZ\r\nContent-Disposition: form-data; name=\"n\"\r\nContent-Type: "
              "multipart/mixed\r\n\r\nx\r\n--XyZ--"),
         400, "nested multipart part has no valid boundary"},
        {"FormNestedNotClosed",
         form(
             "--XyZ\r\nContent-Disposition: form-data; name=\"n\"\r\nContent-Type: multipart/mixed; boundary=in\r\n\r\n"
             "--in\r\nContent-Disposition: file; filename=\"a\"\r\n\r\nx\r\n--XyZ--"),
         400, "ends without its closing boundary"},
        {"FormNestedTooDeep", nestedForm(9), 400, "nested deeper than 8 levels"},
    };
}

// This combines the connection fixture's routes and echoCalls counter with one MalformedCase row
// per test instance.
class HttpServerMalformedTest : public HttpServerConnectionTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(HttpServerMalformedTest, AnswersTheStatusWithItsReasonAndKeepsServing) {
    addRoutes();
    startServer();
    const MalformedCase& row = GetParam();
    ClientSocket client = connectTo(port);
    ASSERT_TRUE(client.valid());
    sendAll(client.fd(), row.request);
    // Shutting the write side sends a FIN, so the server sees the request end at this point
    // instead of waiting for more bytes until a timeout.
    if (row.closeAfterSending) ::shutdown(client.fd(), SHUT_WR);
    const std::string answer = readUntilClose(client.fd());
    EXPECT_EQ(statusOf(answer), row.status) << answer;
    // Every refusal closes the connection, and its head must say so with Connection: Close.
    EXPECT_EQ(headerOf(answer, "Connection"), "Close");
    EXPECT_EQ(headerOf(answer, "X-Content-Type-Options"), "nosniff");
    if (row.reason) {
        EXPECT_EQ(headerOf(answer, "Content-Type"), "text/plain; charset=utf-8");
        // Reason bodies are plain UTF-8 text whose Content-Length matches the bytes that were
        // actually sent.
        EXPECT_EQ(headerOf(answer, "Content-Length"), std::to_string(bodyOf(answer).size()));
        EXPECT_NE(bodyOf(answer).find(row.reason), std::string::npos) << bodyOf(answer);
    }
    // No malformed request may reach a handler, not even one that targets the /echo or /form
    // routes.
    EXPECT_EQ(echoCalls.load(), 0);
    expectStillServing();
}

INSTANTIATE_TEST_SUITE_P(Requests, HttpServerMalformedTest, ::testing::ValuesIn(malformedCases()), RowName());

// ---- Heads and bodies that arrive in pieces.

TEST_F(HttpServerConnectionTest, HeadSplitOverManyPacketsIsAssembled) {
    addRoutes();
    startServer();
    ClientSocket client = connectTo(port);
    const std::string request = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(3000, 'z') + "\r\n\r\n";
    int nodelay = 1;
    ::setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof(nodelay));
    for (size_t at = 0; at < request.size(); at += 97) {
        sendAll(client.fd(), request.substr(at, 97));
        // There is a 2 ms pause at every tenth piece, when at is a multiple of 970, which helps
        // the pieces arrive in separate reads.
        if (at % 970 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::string answer = readUntilClose(client.fd());
    EXPECT_EQ(statusOf(answer), 200);
    EXPECT_EQ(bodyOf(answer), "ok");
}

TEST_F(HttpServerConnectionTest, ChunkedBodySplitAcrossReadsIsDecodedAndWaitsForTheLastEmptyLine) {
    addRoutes();
    startServer();
    ClientSocket client = connectTo(port);
    int nodelay = 1;
    ::setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof(nodelay));
    // Only "hel" of the first 5-byte chunk is sent here, so the chunk is split across reads.
    sendAll(client.fd(),
            "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nContent-Type: "
            "text/plain\r\n\r\n5\r\nhel");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The sizes are 0x6, A and a, the last with an extension, so hex prefixes, both letter cases
    // and extensions are parsed across reads. The final piece ends at the last chunk's size line
    // with no closing empty line.
    for (const char* piece :
         {"lo\r\n", "0x6\r\n wor", "ld\r\n", "A;ext=1\r\n0123456789\r\n", "a\r\nABCDEFGHIJ\r\n0\r\n"}) {
        sendAll(client.fd(), piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The last chunk without its empty line: the server must still be waiting.
    EXPECT_FALSE(peerClosed(client.fd(), std::chrono::milliseconds(200)));
    // The handler has not run yet, because the body is complete only after the trailer section
    // ends.
    EXPECT_EQ(echoCalls.load(), 0);
    sendAll(client.fd(), "X-Trailer: t\r\n\r\n");
    std::string answer = readUntilClose(client.fd());
    EXPECT_EQ(statusOf(answer), 200) << answer;
    EXPECT_EQ(bodyOf(answer), "hello world0123456789ABCDEFGHIJ");
}

TEST_F(HttpServerConnectionTest, SeveralChunksInTheFirstPacketAreAllDecoded) {
    addRoutes();
    startServer();
    // The Transfer-Encoding value is written as "Chunked" with a capital C. It is still
    // recognized, and all four chunks in the single packet are decoded.
    std::string answer = roundTrip(port,
                                   "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: Chunked\r\n\r\n"
                                   "1\r\na\r\n2\r\nbc\r\n3\r\ndef\r\n0\r\n\r\n");
    EXPECT_EQ(bodyOf(answer), "abcdef");
}

TEST_F(HttpServerConnectionTest, FixedBodyInManyBlocksReachesTheHandler) {
    addRoutes();
    startServer();
    // The body is 3 MiB plus 17 bytes filled with a to z. This odd length does not line up with
    // any power-of-two read size.
    std::string body(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    ClientSocket client = connectTo(port);
    // The sending runs on its own thread, because the server echoes the body back while it
    // arrives. Sending 3 MiB before reading could fill both socket buffers and stall.
    std::thread sender([&] {
        sendAll(client.fd(),
                "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n");
        sendAll(client.fd(), body);
    });
    std::string answer = readUntilClose(client.fd(), std::chrono::seconds(20));
    sender.join();
    EXPECT_EQ(statusOf(answer), 200);
    EXPECT_TRUE(bodyOf(answer) == body) << "body of " << bodyOf(answer).size() << " bytes";
}

TEST_F(HttpServerConnectionTest, ExpectContinueGetsTheInterimHeadBeforeTheBodyIsSent) {
    addRoutes();
    startServer();
    ClientSocket client = connectTo(port);
    sendAll(client.fd(),
            "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nContent-Type: text/plain\r\nExpect: "
            "100-CONTINUE\r\n\r\n");
    std::string interim = readUntil(client.fd(), "\r\n\r\n");
    // The interim head is exactly a status line and an empty line. It comes before any body bytes
    // are sent, even though the Expect value is upper case.
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    sendAll(client.fd(), "hello");
    std::string answer = readUntilClose(client.fd());
    EXPECT_EQ(statusOf(answer), 200);
    EXPECT_EQ(bodyOf(answer), "hello");

    // Body-less requests never look at Expect.
    EXPECT_EQ(statusOf(roundTrip(port, "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: nonsense\r\n\r\n")), 200);
}

TEST_F(HttpServerConnectionTest, CurlUploadWithExpectContinue) {
    addRoutes();
    startServer();
    ScopedTemporaryFolder folder;
    const std::string path = folder.path() + "/upload.bin";
    writeFile(path, std::string(2 * 1024 * 1024, 'q'));
    CommandResult result = runCommand(
        "curl -s -o /dev/null -w '%{http_code} %{size_download}' -H 'Expect: 100-continue' "
        "-H 'Content-Type: application/octet-stream' --data-binary @" +
        shellQuote(path) + " http://127.0.0.1:" + std::to_string(port) + "/echo");
    // The 200 status and 2097152 downloaded bytes show the full 2 MiB file was echoed after curl's
    // Expect: 100-continue exchange.
    EXPECT_EQ(result.output, "200 2097152");
}

TEST_F(HttpServerConnectionTest, ClientsThatVanishMidHeadOrMidBodyDoNotReachTheHandler) {
    addRoutes();
    LogCapture log;
    startServer();
    {
        ClientSocket client = connectTo(port);
        // Each client block ends after a partial head, a partial body, or nothing at all, with the
        // client abandoning the connection.
        sendAll(client.fd(), "GET /ok HT");
    }
    {
        ClientSocket client = connectTo(port);
        sendAll(client.fd(), "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n0123456789");
    }
    {
        ClientSocket client = connectTo(port);  // says nothing at all
    }
    expectStillServing();
    // The pause gives the I/O threads time to notice the vanished clients and log them before the
    // counts are checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(echoCalls.load(), 0);
    // The two clients that vanished mid-head and mid-body each log an error. The silent one logs
    // only a warning, and invalid requests get an access line.
    EXPECT_EQ(log.count("No more data available on socket", kHttpServerLogLevelError), 2);
    EXPECT_TRUE(log.contains("No data received from socket", kHttpServerLogLevelWarning));
    EXPECT_TRUE(log.contains("\"(invalid request)\"", kHttpServerLogLevelVerbose));
}

// ---- Timeouts and slow clients.

TEST_F(HttpServerConnectionTest, IdleClientsAreClosedOnTimeWhileOthersAreServed) {
    addRoutes();
    HttpServerOptions options = loopbackOptions();
    options.requestHeadTimeout = std::chrono::milliseconds(2000);
    startServer(options);
    std::vector<ClientSocket> idle;
    for (int i = 0; i < 200; ++i) {
        // The second argument alternates, so half of the 200 idle connections use IPv6. Every
        // fourth one, 50 in all, starts a head that never ends.
        idle.push_back(connectTo(port, i % 2 == 1));
        ASSERT_TRUE(idle.back().valid());
        if (i % 4 == 0) sendAll(idle.back().fd(), "GET /ok HTTP/1.1\r\nHost:");  // a head that never ends
    }
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) expectStillServing();
    // Served while all 200 still hold their connections.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1800));
    int closed = 0;
    int timedOutWith408 = 0;
    for (int i = 0; i < 200; ++i) {
        std::string rest = readUntilClose(idle[i].fd(), std::chrono::milliseconds(5000));
        // A client that started a head gets a 408 answer on timeout. A client that sent nothing is
        // closed with no bytes at all.
        if (i % 4 == 0 && statusOf(rest) == 408) ++timedOutWith408;
        if (i % 4 != 0 && rest.empty()) ++closed;
    }
    // All 200 idle connections are closed within 6 s of the start, well inside the 5 s read limit
    // each one was given.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(6000));
    EXPECT_EQ(timedOutWith408, 50);
    EXPECT_EQ(closed, 150);
    expectStillServing();
}

TEST_F(HttpServerConnectionTest, BodyThatStopsArrivingIsClosedAfterTheBodyTimeout) {
    addRoutes();
    LogCapture log;
    HttpServerOptions options = loopbackOptions();
    options.bodyReadTimeout = std::chrono::milliseconds(500);
    startServer(options);
    ClientSocket client = connectTo(port);
    sendAll(client.fd(), "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n0123456789");
    // Ten of the 100 declared body bytes arrive. After the 500 ms body timeout the connection is
    // closed and the handler is never called.
    EXPECT_TRUE(peerClosed(client.fd(), std::chrono::seconds(3)));
    EXPECT_EQ(echoCalls.load(), 0);
    EXPECT_TRUE(log.contains("Timed out reading request body", kHttpServerLogLevelError));
}

TEST_F(HttpServerConnectionTest, DeadlinesOfDifferentLengthsOnOneLoopEachFireOnTime) {
    // One loop keeps every connection's deadline: a short one armed after a long one still fires on
    // time, the long one is not brought forward, and one taken away with its answer never fires.
    addRoutes();
    LogCapture log;
    HttpServerOptions options = loopbackOptions();
    // With one I/O thread, the head deadline and the body deadline are kept by the same loop, so
    // their order within that loop is what is under test.
    options.ioThreads = 1;
    options.requestHeadTimeout = std::chrono::milliseconds(2500);
    options.bodyReadTimeout = std::chrono::milliseconds(400);
    startServer(options);
    const auto started = std::chrono::steady_clock::now();
    ClientSocket silent = connectTo(port);  // the head deadline, 2.5 s
    ASSERT_TRUE(silent.valid());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // This connects about 100 ms after the silent client. Its 400 ms body deadline falls near the
    // 500 ms mark, far earlier than the silent client's deadline near 2.5 s.
    ClientSocket stalled = connectTo(port);  // then a body deadline, 0.4 s, that fires first
    sendAll(stalled.fd(), "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n0123456789");
    // A full request on a third connection is answered in between and must not disturb either
    // pending deadline.
    EXPECT_EQ(statusOf(roundTrip(port, "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")), 200);
    EXPECT_TRUE(peerClosed(stalled.fd(), std::chrono::seconds(2)));
    const auto stalledClosed = std::chrono::steady_clock::now() - started;
    // The bounds are 450 ms and 1.5 s, measured from the start. They allow for the 100 ms delay
    // plus the 400 ms timeout, with scheduling slack on both sides.
    EXPECT_GE(stalledClosed, std::chrono::milliseconds(450));
    EXPECT_LT(stalledClosed, std::chrono::milliseconds(1500));
    EXPECT_TRUE(log.contains("Timed out reading request body", kHttpServerLogLevelError));
    // The silent client still holds its connection until its own deadline.
    EXPECT_FALSE(peerClosed(silent.fd(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::milliseconds(1500) - stalledClosed)));
    EXPECT_TRUE(peerClosed(silent.fd(), std::chrono::seconds(3)));
    const auto silentClosed = std::chrono::steady_clock::now() - started;
    // Closing between 2.4 s and 4.5 s shows the 2.5 s head deadline fired on time, neither brought
    // forward nor lost.
    EXPECT_GE(silentClosed, std::chrono::milliseconds(2400));
    EXPECT_LT(silentClosed, std::chrono::milliseconds(4500));
    // The answered request's connection left no deadline behind, since no write timeout fired for
    // it.
    EXPECT_FALSE(log.contains("Timed out writing to socket", kHttpServerLogLevelError));
    expectStillServing();
}

TEST_F(HttpServerConnectionTest, ConnectionCapMakesAcceptingWait) {
    addRoutes();
    HttpServerOptions options = loopbackOptions();
    // With a cap of four connections, the four clients below fill every slot. Their heads are
    // complete and each is waiting for a 100-byte body.
    options.maxConnections = 4;
    options.bodyReadTimeout = std::chrono::milliseconds(800);
    startServer(options);
    // Four clients whose heads are complete and whose bodies are still to come: none of them may be
    // closed to make room.
    std::vector<ClientSocket> busy;
    for (int i = 0; i < 4; ++i) {
        busy.push_back(connectTo(port));
        sendAll(busy.back().fd(), "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A fifth client connects (the backlog takes it) but is served only when a slot frees up.
    auto started = std::chrono::steady_clock::now();
    expectStillServing();
    // The fifth request is served only after a waiting body hits its 800 ms timeout and frees a
    // slot. About 100 ms have already passed, so at least 500 ms must go by.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
}

TEST_F(HttpServerConnectionTest, ClientThatStopsReadingIsClosedAfterTheWriteTimeout) {
    LogCapture log;
    // A body without end: only the write timeout can finish this exchange.
    server->addHandlerForMethod("GET", "/endless", [](HttpServerRequest&) -> std::shared_ptr<HttpServerResponse> {
        return HttpServerStreamedResponse::responseWithContentType(
            "application/octet-stream",
            StreamBodyBlock([](Error*) -> std::optional<std::string> { return std::string(64 * 1024, 'e'); }));
    });
    addRoutes();
    HttpServerOptions options = loopbackOptions();
    options.responseWriteTimeout = std::chrono::milliseconds(500);
    startServer(options);
    ClientSocket client = connectTo(port);
    sendAll(client.fd(), "GET /endless HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The client reads nothing: once both socket buffers are full the write stalls, times out, and
    // the connection ends (its access line is written when it does).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The access line appears when the connection ends. The loop waits up to 15 s for it, because
    // the kernel buffers must fill before the write can stall.
    while (!log.contains("\"GET /endless\"") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(log.contains("Timed out writing to socket", kHttpServerLogLevelError));
    EXPECT_TRUE(log.contains("\"GET /endless\"", kHttpServerLogLevelVerbose));
    // What was sent before the deadline can still be read, and then the connection is over.
    bool orderly = false;
    std::string received = readToTheEnd(client.fd(), orderly);
    EXPECT_EQ(statusOf(received), 200);
    // After the write timeout the connection still ends with a FIN, so the bytes already sent can
    // be read in full.
    EXPECT_TRUE(orderly);
    // The terminating zero-size chunk never appears, so the client can tell the body was cut
    // short.
    EXPECT_EQ(received.find("0\r\n\r\n"), std::string::npos);  // never a complete body
    expectStillServing();
}

TEST_F(HttpServerConnectionTest, NoTimeoutRunsWhileAHandlerWorks) {
    server->addHandlerForMethod<HttpServerDataRequest>("POST", "/slow", [](HttpServerDataRequest& request) {
        // The handler sleeps for 1.5 s, longer than all three 300 ms timeouts. The answer still
        // arrives, so none of those timers may be running while a handler works.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return textResponse(request.data());
    });
    HttpServerOptions options = loopbackOptions();
    options.requestHeadTimeout = std::chrono::milliseconds(300);
    options.bodyReadTimeout = std::chrono::milliseconds(300);
    options.responseWriteTimeout = std::chrono::milliseconds(300);
    startServer(options);
    for (bool ipv6 : {false, true}) {
        std::string answer = roundTrip(
            port, "POST /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nbody",
            ipv6);
        EXPECT_EQ(statusOf(answer), 200) << answer;
        EXPECT_EQ(bodyOf(answer), "body");
    }
}

// ---- One request per connection.

TEST_F(HttpServerConnectionTest, APipelinedSecondRequestIsNeverAnsweredAndTheFirstAnswerArrivesWhole) {
    std::atomic<int> slowCalls{0};
    server->addHandlerForMethod("GET", "/slow", [&slowCalls](HttpServerRequest&) {
        ++slowCalls;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return textResponse("slow");
    });
    addRoutes();
    startServer();
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        // Both requests in the first packet: one answer, then the end of the connection.
        ClientSocket both = connectTo(port, ipv6);
        // Both requests arrive in one packet. Only the first is answered, and nothing follows its
        // body before the FIN.
        sendAll(both.fd(), "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        bool orderly = false;
        std::string answer = readToTheEnd(both.fd(), orderly);
        EXPECT_EQ(statusOf(answer), 200) << answer;
        EXPECT_EQ(headerOf(answer, "Connection"), "Close");
        EXPECT_EQ(bodyOf(answer), "ok");  // nothing follows the first answer
        EXPECT_TRUE(orderly);

        // The second request arrives while the first is handled: it is left unread, and the
        // connection still ends with the answer and a FIN, not a reset that could lose the answer.
        const int before = slowCalls.load();
        ClientSocket later = connectTo(port, ipv6);
        sendAll(later.fd(), "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        while (slowCalls.load() == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sendAll(later.fd(), "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        answer = readToTheEnd(later.fd(), orderly);
        EXPECT_EQ(statusOf(answer), 200) << answer;
        EXPECT_EQ(bodyOf(answer), "slow");
        // The unread second request must not turn the close into a reset, which could destroy the
        // answer before the client reads it.
        EXPECT_TRUE(orderly) << "the connection was reset";
    }
    // This is one /slow call per address family. Neither pipelined second request ever reaches a
    // handler.
    EXPECT_EQ(slowCalls.load(), 2);
}

// ---- Authentication.

class HttpServerAuthenticationTest : public HttpServerConnectionTest {
protected:
    void startWith(const std::string& method) {
        addRoutes();
        HttpServerOptions options = loopbackOptions();
        options.authenticationMethod = method;
        // Two accounts are stored, so the tests check that any stored account is accepted, not
        // just the first.
        options.authenticationAccounts = {{"user", "pass"}, {"other", "secret"}};
        startServer(options);
    }
    std::string getWithAuthorization(const std::string& value) {
        return roundTrip(port, "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + value + "\r\n\r\n");
    }
};

TEST_F(HttpServerAuthenticationTest, BasicAcceptsAnyStoredAccountAndRefusesTheRest) {
    startWith("Basic");
    EXPECT_EQ(statusOf(getWithAuthorization("Basic dXNlcjpwYXNz")), 200);
    EXPECT_EQ(statusOf(getWithAuthorization("Basic b3RoZXI6c2VjcmV0")), 200);
    // The refused values are a credential that differs in its last character, a lower-case scheme,
    // two spaces after the scheme, and a Digest header sent to a Basic server. Each one gets the
    // Basic challenge again.
    for (const char* refused : {"Basic dXNlcjpwYXNy", "basic dXNlcjpwYXNz", "Basic  dXNlcjpwYXNz", "Digest x"}) {
        std::string answer = getWithAuthorization(refused);
        EXPECT_EQ(statusOf(answer), 401) << refused;
        EXPECT_EQ(headerOf(answer, "WWW-Authenticate"), "Basic realm=\"HttpServer\"");
    }
    // A request with no Authorization field at all is refused as well.
    EXPECT_EQ(statusOf(roundTrip(port, "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")), 401);
    CommandResult curl = runCommand("curl -s -u user:pass http://127.0.0.1:" + std::to_string(port) + "/ok");
    EXPECT_EQ(curl.output, "ok");
}

TEST_F(HttpServerAuthenticationTest, DigestWithCurlAndRefusals) {
    startWith("DigestAccess");
    CommandResult curl = runCommand("curl -s --digest -u user:pass http://127.0.0.1:" + std::to_string(port) + "/ok");
    EXPECT_EQ(curl.output, "ok");
    CommandResult wrong = runCommand("curl -s -o /dev/null -w '%{http_code}' --digest -u user:nope http://127.0.0.1:" +
                                     std::to_string(port) + "/ok");
    EXPECT_EQ(wrong.output, "401");

    std::string challenge =
        headerOf(roundTrip(port, "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "WWW-Authenticate");
    // The challenge must start with the realm and then the nonce. The next line reads the nonce as
    // the 32 characters after nonce=".
    ASSERT_EQ(challenge.rfind("Digest realm=\"HttpServer\", nonce=\"", 0), 0u) << challenge;
    const std::string nonce = challenge.substr(challenge.find("nonce=\"") + 7, 32);
    // A first challenge, answering a request with no credentials, carries no stale flag.
    EXPECT_EQ(challenge.find("stale"), std::string::npos);

    const std::string ha1 = HttpServerMD5HexDigest("user:HttpServer:pass");
    const std::string ha2 = HttpServerMD5HexDigest("GET:/ok");
    // This builds the response without qop: MD5 of HA1, the nonce and HA2, joined by colons. HA1
    // covers user, realm and password, and HA2 covers method and URI.
    const std::string good = HttpServerMD5HexDigest("%s:%s:%s", ha1.c_str(), nonce.c_str(), ha2.c_str());
    auto header = [&](const std::string& user, const std::string& useNonce, const std::string& response) {
        return "Digest username=\"" + user + "\", realm=\"HttpServer\", nonce=\"" + useNonce +
               "\", uri=\"/ok\", response=\"" + response + "\"";
    };
    EXPECT_EQ(statusOf(getWithAuthorization(header("user", nonce, good))), 200);
    // A HEAD mapped to GET is checked with the GET method.
    EXPECT_EQ(statusOf(roundTrip(port, "HEAD /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                                           header("user", nonce, good) + "\r\n\r\n")),
              200);
    EXPECT_EQ(statusOf(getWithAuthorization(header("nobody", nonce, good))), 401);
    // A nonce of 32 zeros was never issued. The request is refused with stale=TRUE, which asks the
    // client to retry with a fresh nonce rather than new credentials.
    std::string stale = getWithAuthorization(header("user", std::string(32, '0'), good));
    EXPECT_EQ(statusOf(stale), 401);
    EXPECT_NE(headerOf(stale, "WWW-Authenticate").find(", stale=TRUE"), std::string::npos);
    // A realm that does not match is also answered with stale=TRUE, not with a plain refusal.
    std::string wrongRealm = getWithAuthorization("Digest username=\"user\", realm=\"Other\", nonce=\"" +
                                                  std::string(32, '1') + "\", uri=\"/ok\", response=\"" + good + "\"");
    EXPECT_NE(headerOf(wrongRealm, "WWW-Authenticate").find(", stale=TRUE"), std::string::npos);
    std::string noNonce = getWithAuthorization("Digest username=\"user\", realm=\"HttpServer\", uri=\"/ok\"");
    EXPECT_EQ(statusOf(noNonce), 401);
    // With no nonce at all, the answer is a plain challenge without a stale flag.
    EXPECT_EQ(headerOf(noNonce, "WWW-Authenticate").find("stale"), std::string::npos);
}

// ---- Conditional requests.

struct ConditionalCase {
    const char* name;
    const char* method;
    int status;
    // The fraction of .4 s matters. If-Modified-Since has whole-second resolution, so a date
    // naming the same second must count as not modified.
    bool lastModified;  // the response's Last-Modified is 1000000000.4 s after the epoch
    const char* eTag;   // the response's entity tag, or nullptr
    const char* ifModifiedSince;
    const char* ifNoneMatch;
    int expected;
};

// HEAD follows GET, while POST and error statuses keep their answers. Dates later than the server
// clock are ignored. A present If-None-Match decides the answer even when the date would match. A
// star matches only a response that has an entity tag, and weak tags compare equal to strong ones.
const ConditionalCase kConditionalCases[] = {
    {"SameSecondIsNotModified", "GET", 200, true, nullptr, "Sun, 09 Sep 2001 01:46:40 GMT", nullptr, 304},
    {"HeadToo", "HEAD", 200, true, nullptr, "Sun, 09 Sep 2001 01:46:40 GMT", nullptr, 304},
    {"PostKeepsItsAnswer", "POST", 200, true, "\"t\"", "Sun, 09 Sep 2001 01:46:40 GMT", "\"t\"", 200},
    {"OlderCopyIsModified", "GET", 200, true, nullptr, "Sun, 09 Sep 2001 01:46:39 GMT", nullptr, 200},
    {"DateBeyondTheClockIsIgnored", "GET", 200, true, nullptr, "Sun, 06 Nov 3988 08:49:37 GMT", nullptr, 200},
    {"MatchingTag", "GET", 201, false, "\"abc\"", nullptr, "\"abc\"", 304},
    {"WeakTagInList", "GET", 200, false, "\"abc\"", nullptr, "\"x\", W/\"abc\"", 304},
    {"StarWithTag", "GET", 200, false, "\"abc\"", nullptr, "*", 304},
    {"StarWithoutTag", "GET", 200, false, nullptr, nullptr, "*", 200},
    {"IfNoneMatchWinsOverDate", "GET", 200, true, "\"new\"", "Sun, 09 Sep 2001 01:46:40 GMT", "\"old\"", 200},
    {"ErrorsNeverChange", "GET", 404, true, "\"abc\"", "Sun, 09 Sep 2001 01:46:40 GMT", "\"abc\"", 404},
};

class HttpServerConditionalTest : public ServerTest, public ::testing::WithParamInterface<ConditionalCase> {};

TEST_P(HttpServerConditionalTest, AnswersAsTheTableSays) {
    const ConditionalCase& row = GetParam();
    // The row is captured by value, so the handler does not depend on the parameter's storage
    // while the server runs it.
    auto handler = [row](HttpServerRequest&) {
        auto response = textResponse("body");
        response->setStatusCode(row.status);
        response->setCacheControlMaxAge(60);
        if (row.lastModified) {
            response->setLastModifiedDate(HttpServerDate(std::chrono::milliseconds(1000000000400)));
        }
        if (row.eTag) response->setETag(std::string(row.eTag));
        return response;
    };
    server->addHandlerForMethod("GET", "/c", handler);
    // No HEAD route is added. The HeadToo row relies on HEAD being served by the GET handler.
    server->addHandlerForMethod("POST", "/c", handler);
    startServer();
    std::string request = std::string(row.method) + " /c HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (row.ifModifiedSince) request += "If-Modified-Since: " + std::string(row.ifModifiedSince) + "\r\n";
    if (row.ifNoneMatch) request += "If-None-Match: " + std::string(row.ifNoneMatch) + "\r\n";
    std::string answer = roundTrip(port, request + "\r\n");
    EXPECT_EQ(statusOf(answer), row.expected) << answer;
    if (row.expected == 304) {
        EXPECT_EQ(bodyOf(answer), "");
        // A 304 drops Cache-Control and Content-Type and sends an empty body. It keeps ETag and
        // Last-Modified so the client can match its cached copy.
        EXPECT_EQ(headerOf(answer, "Cache-Control"), "");
        EXPECT_EQ(headerOf(answer, "Content-Type"), "");
        if (row.eTag) {
            EXPECT_EQ(headerOf(answer, "ETag"), row.eTag);
        }
        if (row.lastModified) {
            EXPECT_EQ(headerOf(answer, "Last-Modified"), "Sun, 09 Sep 2001 01:46:40 GMT");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, HttpServerConditionalTest, ::testing::ValuesIn(kConditionalCases), RowName());

// ---- Response heads and bodies.

TEST_F(HttpServerConnectionTest, HeadFieldsComeInOrderWithCacheControlAndReplacements) {
    server->addHandlerForMethod("GET", "/cached", [](HttpServerRequest&) {
        auto response = textResponse("x");
        response->setCacheControlMaxAge(3600);
        // Setting Server replaces the default value in place, so it still appears right after
        // Connection in the checked order.
        response->setValueForAdditionalHeader(std::string("Custom"), "Server");
        response->setValueForAdditionalHeader(std::string("v"), "X-Extra");
        return response;
    });
    server->addHandlerForMethod("GET", "/plain", [](HttpServerRequest&) { return textResponse("x"); });
    startServer();
    std::string cached = roundTrip(port, "GET /cached HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string head = headOf(cached);
    // The head starts with the status line, Connection, Server and Date, in that order.
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\nConnection: Close\r\nServer: Custom\r\nDate: ", 0), 0u) << head;
    EXPECT_EQ(headerOf(cached, "Cache-Control"), "max-age=3600, public");
    EXPECT_EQ(headerOf(cached, "Content-Type"), "text/plain");
    EXPECT_EQ(headerOf(cached, "Content-Length"), "1");
    EXPECT_EQ(headerOf(cached, "X-Extra"), "v");
    EXPECT_EQ(headerOf(cached, "X-Content-Type-Options"), "nosniff");
    EXPECT_LT(head.find("\r\nDate:"), head.find("\r\nX-Content-Type-Options:"));
    EXPECT_LT(head.find("\r\nCache-Control:"), head.find("\r\nContent-Type:"));
    EXPECT_LT(head.find("\r\nContent-Length:"), head.find("\r\nX-Extra:"));
    // A response that sets no max-age is sent with Cache-Control: no-cache.
    EXPECT_EQ(headerOf(roundTrip(port, "GET /plain HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "Cache-Control"), "no-cache");
}

TEST_F(HttpServerConnectionTest, UnknownLengthIsSentChunked) {
    server->addHandlerForMethod("GET", "/chunked", [](HttpServerRequest&) {
        return std::make_shared<BlockResponse>(std::vector<std::string>{std::string(20, 'a'), "bc"}, std::nullopt);
    });
    startServer();
    std::string answer = roundTrip(port, "GET /chunked HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(headerOf(answer, "Transfer-Encoding"), "chunked");
    EXPECT_EQ(headerOf(answer, "Content-Length"), "");
    EXPECT_EQ(bodyOf(answer), "14\r\n" + std::string(20, 'a') + "\r\n2\r\nbc\r\n0\r\n\r\n");
}

TEST_F(HttpServerConnectionTest, ShortFixedLengthBodyIsAnErrorNotASuccess) {
    LogCapture log;
    server->addHandlerForMethod("GET", "/short", [](HttpServerRequest&) {
        return std::make_shared<BlockResponse>(std::vector<std::string>{"12345"}, 10);
    });
    startServer();
    std::string answer = roundTrip(port, "GET /short HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The head promised 10 bytes and only 5 were sent. The connection closes after those 5, and
    // the mismatch is logged as an error.
    EXPECT_EQ(headerOf(answer, "Content-Length"), "10");
    EXPECT_EQ(bodyOf(answer), "12345");
    EXPECT_TRUE(log.contains("ended after 5 of 10 bytes", kHttpServerLogLevelError));
}

TEST_F(HttpServerConnectionTest, HeaderValuesWithLineBreaksAreNeverWritten) {
    server->addHandlerForMethod("GET", "/split", [](HttpServerRequest&) {
        auto response = textResponse("x");
        response->setValueForAdditionalHeader(std::string("a\r\nSet-Cookie: evil=1"), "X-Injected");
        return response;
    });
    startServer();
    std::string answer = roundTrip(port, "GET /split HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(statusOf(answer), 200);
    // The whole field is dropped instead of being sent with a line break, so no second header can
    // appear. The response itself still succeeds.
    EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos);
}

TEST_F(HttpServerConnectionTest, AccessLineNamesStatusAndByteCounts) {
    LogCapture log(kHttpServerLogLevelVerbose);
    server->addHandlerForMethod("GET", "/missing", [](HttpServerRequest&) {
        auto response = textResponse(std::string(300, 'n'));
        response->setStatusCode(404);
        return response;
    });
    startServer();
    // The fixed text takes 51 bytes: a 23-byte request line, a 17-byte Host line, 7 bytes of
    // "X-Pad: " and the final 4 bytes. So 69 pad bytes make exactly 120 bytes.
    const std::string request = "GET /missing HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string("X-Pad: ") +
                                std::string(120 - 51, 'p') + "\r\n\r\n";
    ASSERT_EQ(request.size(), 120u);
    std::string answer = roundTrip(port, request);
    ASSERT_EQ(statusOf(answer), 404);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The access line shows the status, the quoted method and path, and then the request bytes and
    // response bytes inside parentheses.
    const std::string expected = "404 \"GET /missing\" (120 | " + std::to_string(answer.size()) + ")";
    EXPECT_TRUE(log.contains(expected, kHttpServerLogLevelVerbose)) << expected;
    // The line begins with the listening address in brackets, then the client's address.
    EXPECT_TRUE(log.contains("[127.0.0.1:" + std::to_string(port) + "] 127.0.0.1:"));
}

TEST_F(HttpServerConnectionTest, BodyOverTheInMemoryCapIs413) {
    addRoutes();
    HttpServerOptions options = loopbackOptions();
    options.maxInMemoryBodySize = 1000;
    startServer(options);
    std::string answer = roundTrip(
        port, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'b'));
    EXPECT_EQ(statusOf(answer), 413);
    std::string chunked =
        roundTrip(port, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" +
                            std::string(2000, 'b') + "\r\n0\r\n\r\n");
    EXPECT_EQ(statusOf(chunked), 413);
    EXPECT_EQ(echoCalls.load(), 0);
}

TEST_F(HttpServerConnectionTest, AnswerBeforeTheBodyStillReachesTheClient) {
    addRoutes();
    startServer();
    // 512 KiB to a path nobody serves: the 501 goes out before the body is read; without the
    // lingering close the unread bytes would make the kernel reset the connection and lose it.
    for (int round = 0; round < 5; ++round) {
        ClientSocket client = connectTo(port);
        std::string body(512 * 1024, 'u');
        std::thread sender([&] {
            sendAll(client.fd(),
                    "POST /unknown HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nContent-Type: application/octet-stream\r\n\r\n");
            sendAll(client.fd(), body);
        });
        // The short wait lets the answer be sent before the client starts reading, while its body
        // is still being sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string answer = readUntilClose(client.fd());
        sender.join();
        EXPECT_EQ(statusOf(answer), 501) << "round " << round;
    }
}

// ---- Limits on request bodies.

TEST_F(HttpServerConnectionTest, BytesAfterAFixedLengthBodyInTheSameReadAreDropped) {
    addRoutes();
    startServer();
    // However the bytes after the body arrive, the request is the same.
    for (const std::string& extra : {std::string("12"), std::string("GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")}) {
        std::string answer =
            roundTrip(port, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n1234567890" + extra);
        EXPECT_EQ(statusOf(answer), 200) << answer;
        EXPECT_EQ(bodyOf(answer), "1234567890");
    }
    // One handler call per loop pass shows the pipelined GET was never served.
    EXPECT_EQ(echoCalls.load(), 2);
}

TEST_F(HttpServerConnectionTest, AFullInMemoryBudgetIsAnswered503WithRetryAfter) {
    addRoutes();
    HttpServerOptions options = loopbackOptions();
    options.inMemoryBodyBudget = 3000;
    startServer(options);
    // The first body takes 2000 of the 3000 bytes while it arrives.
    ClientSocket holder = connectTo(port);
    // The full 2000 declared bytes are reserved against the 3000-byte budget when the head
    // arrives, although only 1000 have been sent.
    sendAll(holder.fd(),
            "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000\r\n\r\n" + std::string(1000, 'h'));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The second request uses chunked framing with a size of 5dc, which is 1500 in hex. So 1500
    // more bytes would exceed the budget in both framings.
    for (const std::string& request :
         {"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1500\r\n\r\n" + std::string(1500, 'x'),
          "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5dc\r\n" +
              std::string(1500, 'x') + "\r\n0\r\n\r\n"}) {
        std::string refused = roundTrip(port, request);
        EXPECT_EQ(statusOf(refused), 503) << refused;
        EXPECT_EQ(headerOf(refused, "Retry-After"), "1");
    }
    // 900 bytes still fit, since 2000 plus 900 is at most 3000. Only requests that would go over
    // the budget are refused.
    EXPECT_EQ(statusOf(roundTrip(port, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 900\r\n\r\n" +
                                           std::string(900, 'x'))),
              200);
    // Once the first body is answered its bytes are free again.
    sendAll(holder.fd(), std::string(1000, 'h'));
    EXPECT_EQ(statusOf(readUntilClose(holder.fd())), 200);
    std::string later;
    // The holder's reservation is released after its answer is written. The request is retried up
    // to fifty times at 20 ms intervals in case the release lags behind the answer.
    for (int attempt = 0; attempt < 50 && statusOf(later) != 200; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        later = roundTrip(
            port, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1500\r\n\r\n" + std::string(1500, 'x'));
    }
    EXPECT_EQ(statusOf(later), 200);
}

TEST_F(HttpServerConnectionTest, ABodyTrickledBelowTheMinimumRateIsAnswered408) {
    LogCapture log;
    addRoutes();
    HttpServerOptions options = loopbackOptions();
    // The body must average 1024 bytes/s once the first 1000 ms have passed. Before that point it
    // is not judged.
    options.minimumBodyRate = 1024;
    options.bodyRateGracePeriod = std::chrono::milliseconds(1000);
    startServer(options);
    ClientSocket client = connectTo(port);
    sendAll(client.fd(), "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n");
    // A byte every 100 ms keeps the body read timeout away but averages 10 bytes/s.
    const auto started = std::chrono::steady_clock::now();
    std::string answer;
    while (answer.empty() && std::chrono::steady_clock::now() - started < std::chrono::seconds(5)) {
        sendAll(client.fd(), "t");
        answer = readUntil(client.fd(), "\r\n\r\n", std::chrono::milliseconds(100));
    }
    EXPECT_EQ(statusOf(answer), 408) << answer << testing::PrintToString(log.lines());
    const auto took = std::chrono::steady_clock::now() - started;
    // The 408 comes no earlier than about the end of the grace period, and well before the 5 s
    // loop limit.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    EXPECT_TRUE(log.contains("arrives slower than 1024 bytes/s", kHttpServerLogLevelError));
    // A body that keeps up is not affected by the rule.
    std::string quick = roundTrip(
        port, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3000\r\n\r\n" + std::string(3000, 'q'));
    EXPECT_EQ(statusOf(quick), 200);
    // Only the quick request reached the handler. The trickled one was answered 408 without it.
    EXPECT_EQ(echoCalls.load(), 1);
}

// ---- "100 Continue" only for a body that will be taken.

struct ContinueCase {
    const char* name;
    std::string headers;  // after the request line; the body is never sent
    int status;
};

class HttpServerContinueRefusalTest : public HttpServerConnectionTest,
                                      public ::testing::WithParamInterface<ContinueCase> {};

TEST_P(HttpServerContinueRefusalTest, TheRefusalComesInsteadOfTheInterimHead) {
    addRoutes();
    HttpServerOptions options = loopbackOptions();
    options.maxInMemoryBodySize = 1000;
    options.inMemoryBodyBudget = 5000;
    // Only the Unauthenticated row turns on authentication, so the other rows are refused for
    // their own reason alone.
    if (std::string(GetParam().name) == "Unauthenticated") {
        options.authenticationMethod = "Basic";
        options.authenticationAccounts = {{"user", "pass"}};
    }
    startServer(options);
    // Five bodies of 1000 bytes in the middle of arriving spend the budget.
    std::vector<ClientSocket> holders;
    // The five holders each declare 1000 bytes but send one, which reserves the whole 5000-byte
    // budget.
    if (std::string(GetParam().name) == "BudgetSpent") {
        for (int i = 0; i < 5; ++i) {
            holders.push_back(connectTo(port));
            sendAll(holders.back().fd(), "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\nx");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ClientSocket client = connectTo(port);
    sendAll(client.fd(),
            "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n" + GetParam().headers + "\r\n");
    const std::string answer = readUntilClose(client.fd(), std::chrono::seconds(5));
    EXPECT_EQ(statusOf(answer), GetParam().status) << answer;
    // Each refusal comes instead of the interim head, so the client never sends a body that would
    // be thrown away.
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
    EXPECT_EQ(echoCalls.load(), 0);
}

// The rows are refused for four reasons: over the size cap (413), an unsupported coding (415),
// missing credentials (401) and a spent budget (503).
INSTANTIATE_TEST_SUITE_P(Refusals, HttpServerContinueRefusalTest,
                         ::testing::ValuesIn(std::vector<ContinueCase>{
                             {"OverTheSizeCap", "Content-Length: 2000\r\n", 413},
                             {"UnsupportedCoding", "Content-Length: 20\r\nContent-Encoding: br\r\n", 415},
                             {"Unauthenticated", "Content-Length: 20\r\n", 401},
                             {"BudgetSpent", "Content-Length: 20\r\n", 503},
                         }),
                         RowName());

TEST_F(HttpServerConnectionTest, AuthenticatedExpectContinueStillGetsTheInterimHead) {
    addRoutes();
    HttpServerOptions options = loopbackOptions();
    options.authenticationMethod = "Basic";
    options.authenticationAccounts = {{"user", "pass"}};
    startServer(options);
    ClientSocket client = connectTo(port);
    sendAll(client.fd(),
            "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic dXNlcjpwYXNz\r\nContent-Length: 5\r\n"
            "Expect: 100-continue\r\n\r\n");
    // With valid credentials the interim head is sent, so the refusal for a missing Authorization
    // field does not block an authenticated client.
    EXPECT_EQ(readUntil(client.fd(), "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    sendAll(client.fd(), "hello");
    const std::string answer = readUntilClose(client.fd());
    EXPECT_EQ(statusOf(answer), 200);
    EXPECT_EQ(bodyOf(answer), "hello");
}

// ---- HTTP/1.0 clients.

TEST_F(HttpServerConnectionTest, HTTP10ClientsGetABodyOfUnknownLengthUnframed) {
    server->addHandlerForMethod("GET", "/chunked", [](HttpServerRequest&) {
        return std::make_shared<BlockResponse>(std::vector<std::string>{std::string(20, 'a'), "bc"}, std::nullopt);
    });
    startServer();
    bool orderly = false;
    ClientSocket client = connectTo(port);
    // An HTTP/1.0 request without a Host field is accepted.
    sendAll(client.fd(), "GET /chunked HTTP/1.0\r\n\r\n");
    const std::string answer = readToTheEnd(client.fd(), orderly);
    EXPECT_EQ(statusOf(answer), 200) << answer;
    // HTTP/1.0 has no chunked framing, so there is neither a Transfer-Encoding nor a
    // Content-Length field, and the close marks the end of the body.
    EXPECT_EQ(headerOf(answer, "Transfer-Encoding"), "");
    EXPECT_EQ(headerOf(answer, "Content-Length"), "");
    EXPECT_EQ(bodyOf(answer), std::string(20, 'a') + "bc");  // delimited by the close
    EXPECT_TRUE(orderly);
    CommandResult curl = runCommand("curl -s --http1.0 http://127.0.0.1:" + std::to_string(port) + "/chunked");
    EXPECT_EQ(curl.output, std::string(20, 'a') + "bc");
}

// ---- Stop under load.

TEST_F(HttpServerConnectionTest, StopWithManyClientsMidRequestReturnsWithinTheBound) {
    std::atomic<int> inHandler{0};
    server->addHandlerForMethod("GET", "/slow", [&inHandler](HttpServerRequest&) {
        ++inHandler;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return textResponse(std::string(100000, 's'));
    });
    startServer();
    std::vector<ClientSocket> clients;
    // The clients alternate between address families, and by i % 3 each one is left mid-head, in
    // the handler, or mid-body when stop is called.
    for (int i = 0; i < 64; ++i) {
        clients.push_back(connectTo(port, i % 2 == 0));
        ASSERT_TRUE(clients.back().valid());
        if (i % 3 == 0) {
            sendAll(clients.back().fd(), "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nHo");  // mid-head
        } else if (i % 3 == 1) {
            sendAll(clients.back().fd(), "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");  // in the handler
        } else {
            sendAll(clients.back().fd(),
                    "POST /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n12");  // mid-body
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto started = std::chrono::steady_clock::now();
    server->stop();
    // stop must return within 6 s, even though some handlers are still sleeping and sockets are
    // still open.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(6000));
    // After stop the listening socket is closed, so no new connection can be made.
    EXPECT_FALSE(connectTo(port).valid());
    server.reset();  // ends what is still open
    // Every client, whatever state it was left in, sees its connection end within 5 s of the
    // server being destroyed.
    for (auto& client : clients) EXPECT_TRUE(peerClosed(client.fd(), std::chrono::seconds(5)));
}

}  // namespace
