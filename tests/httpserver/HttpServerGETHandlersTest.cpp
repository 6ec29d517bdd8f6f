/*
 * Drives the server's GET handlers over loopback with curl and raw sockets. The fixture builds a
 * temporary tree with a 1000-byte pattern file, folders with and without an index, and symbolic
 * links that point inside and outside the tree. It registers the handlers and only then starts the
 * server, and each test reads status, headers and body back through Exchange. Range rows run
 * against both the single-file handler and the base-path handler. A derived fixture adds a 9 MiB
 * file and a gzip handler to exercise sends that must wait for socket room many times.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>

#include <optional>

#include <gtest/gtest.h>

#include "ServerHarness.h"
#include "httpserver/HttpServer.h"
#include "httpserver/HttpServerDataResponse.h"
#include "httpserver/HttpServerFileResponse.h"
#include "support/RowName.h"

namespace {

using harness::curl;
using harness::Exchange;

std::string patternBytes(size_t size) {
    std::string bytes(size, '\0');
    // Each byte is a capital letter from (i*13 + i/7) mod 26, so shifted or repeated pieces show
    // up. For example i=0 gives 'A', i=1 gives 'N', and i=7 gives 'O' because 91+1=92 and 92 mod
    // 26 = 14.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('A' + (i * 13 + i / 7) % 26);
    return bytes;
}

// A served folder: files, a sub-folder with an index, links in and out of the tree.
class HttpServerGETHandlersTest : public testing::Test {
protected:
    // Files and links must exist and handlers must be added before startServer. escape and
    // passwd-link point out of the tree, inside-link is a relative link to data.bin, and
    // plain-alias is an absolute link to a folder inside the tree.
    void SetUp() override {
        root_ = folder_.path() + "/www";
        outside_ = folder_.path() + "/secret";
        ::mkdir(root_.c_str(), 0755);
        ::mkdir(outside_.c_str(), 0755);
        writeFile(outside_ + "/passwd", "top secret");
        content_ = patternBytes(1000);
        writeFile(root_ + "/data.bin", content_);
        ::mkdir((root_ + "/docs").c_str(), 0755);
        writeFile(root_ + "/docs/index.html", "<h1>docs</h1>");
        ::mkdir((root_ + "/plain").c_str(), 0755);
        writeFile(root_ + "/plain/a.txt", "a");
        ASSERT_EQ(::symlink(outside_.c_str(), (root_ + "/escape").c_str()), 0);
        ASSERT_EQ(::symlink((outside_ + "/passwd").c_str(), (root_ + "/passwd-link").c_str()), 0);
        ASSERT_EQ(::symlink("data.bin", (root_ + "/inside-link").c_str()), 0);
        ASSERT_EQ(::symlink((root_ + "/plain").c_str(), (root_ + "/plain-alias").c_str()), 0);
        // /static answers fixed bytes with a cache age of 3600 s. As the tests show, /download
        // serves data.bin as an attachment with ranges, and /whole serves it without ranges.
        server_.server->addGETHandlerForPath("/static", std::string("static bytes"), "text/plain", 3600);
        server_.server->addGETHandlerForPath("/download", root_ + "/data.bin", true, 0, true);
        server_.server->addGETHandlerForPath("/whole", root_ + "/data.bin", false, 0, false);
        // A base path must begin and end with '/', so both other spellings are refused. The root
        // is served with index.html as index and a 60 s cache age.
        ASSERT_TRUE(server_.server->addGETHandlerForBasePath("/files/", root_, std::string("index.html"), 60, true));
        EXPECT_FALSE(server_.server->addGETHandlerForBasePath("files/", root_, std::nullopt, 0, true));
        EXPECT_FALSE(server_.server->addGETHandlerForBasePath("/files", root_, std::nullopt, 0, true));
        server_.startServer();
    }

    std::string url(const std::string& path) const { return server_.url(path); }

    ScopedTemporaryFolder folder_;
    std::string root_, outside_, content_;
    harness::LoopbackServer server_;
};

TEST_F(HttpServerGETHandlersTest, StaticDataIgnoresLetterCaseAndCarriesTheCacheAge) {
    // A data handler's path matches without letter case but only whole, so a trailing slash finds
    // no handler and gives 501.
    Exchange e = curl("", url("/STATIC"));
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(e.body, "static bytes");
    EXPECT_EQ(e.header("cache-control"), "max-age=3600, public");
    EXPECT_EQ(curl("", url("/static/")).status, 501);
}

// One range row: curlRange goes to curl -r, contentRange is the expected header ("" when absent),
// and first and count pick the expected bytes of content_.
struct RangeCase {
    const char* name;
    const char* curlRange;
    int status;
    const char* contentRange;
    size_t first;
    size_t count;
};

class HttpServerGETHandlersRangeTest : public HttpServerGETHandlersTest,
                                       public testing::WithParamInterface<RangeCase> {};

TEST_P(HttpServerGETHandlersRangeTest, AnswersEveryFormOfRange) {
    const RangeCase& c = GetParam();
    for (const char* path : {"/download", "/files/data.bin"}) {
        SCOPED_TRACE(path);
        Exchange e = curl(std::string("-r ") + c.curlRange, url(path));
        EXPECT_EQ(e.status, c.status) << e.head;
        EXPECT_EQ(e.header("accept-ranges"), "bytes");
        EXPECT_EQ(e.header("content-range"), c.contentRange);
        // A 416 answer has an empty body, while every other row must carry exactly the chosen
        // bytes with a matching Content-Length.
        if (c.status != 416) {
            EXPECT_EQ(e.body, content_.substr(c.first, c.count));
            EXPECT_EQ(e.header("content-length"), std::to_string(c.count));
        } else {
            EXPECT_EQ(e.body, "");
        }
    }
}

const RangeCase kRangeCases[] = {
    {"FirstHundred", "0-99", 206, "bytes 0-99/1000", 0, 100},
    {"FromHundred", "100-", 206, "bytes 100-999/1000", 100, 900},
    {"LastFiveHundred", "-500", 206, "bytes 500-999/1000", 500, 500},
    {"SuffixLargerThanFile", "-99999", 206, "bytes 0-999/1000", 0, 1000},
    {"EndPastFile", "900-5000", 206, "bytes 900-999/1000", 900, 100},
    {"ListMeansWholeFile", "0-1,5-6", 200, "", 0, 1000},
    {"StartPastEnd", "5000-", 416, "bytes */1000", 0, 0},
    {"StartAtEnd", "1000-1200", 416, "bytes */1000", 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Ranges, HttpServerGETHandlersRangeTest, testing::ValuesIn(kRangeCases), RowName());

TEST_F(HttpServerGETHandlersTest, RangesAreIgnoredWhereNotAllowed) {
    // /whole is registered without range support, so the Range header is ignored and neither range
    // header is sent.
    Exchange e = curl("-r 0-9", url("/whole"));
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(e.body, content_);
    EXPECT_FALSE(e.has("content-range"));
    EXPECT_FALSE(e.has("accept-ranges"));
}

TEST_F(HttpServerGETHandlersTest, DownloadIsAnAttachmentAndResumes) {
    Exchange e = curl("", url("/download"));
    // The disposition carries both the plain filename and the UTF-8 encoded filename* form.
    EXPECT_EQ(e.header("content-disposition"), "attachment; filename=\"data.bin\"; filename*=UTF-8''data.bin");
    const std::string partial = folder_.path() + "/partial.bin";
    writeFile(partial, content_.substr(0, 321));
    // curl -C - finds 321 bytes already in the file and asks for the rest, so the file must end up
    // equal to content_.
    CommandResult resumed = runCommand("curl -sS -C - -o " + shellQuote(partial) + " " + shellQuote(url("/download")));
    EXPECT_EQ(resumed.status, 0) << resumed.output;
    EXPECT_EQ(readFile(partial), content_);
}

TEST_F(HttpServerGETHandlersTest, IfRangeWithAChangedFileSendsTheWholeFile) {
    Exchange first = curl("", url("/files/data.bin"));
    const std::string eTag = first.header("etag");
    const std::string lastModified = first.header("last-modified");
    ASSERT_FALSE(eTag.empty());
    ASSERT_FALSE(lastModified.empty());
    // If-Range with the current ETag, or with the Last-Modified date, lets the range through.
    Exchange same = curl("-r 10-19 -H " + shellQuote("If-Range: " + eTag), url("/files/data.bin"));
    EXPECT_EQ(same.status, 206);
    EXPECT_EQ(same.body, content_.substr(10, 10));
    Exchange sameDate = curl("-r 10-19 -H " + shellQuote("If-Range: " + lastModified), url("/files/data.bin"));
    EXPECT_EQ(sameDate.status, 206);

    // The replacement is 1004 bytes with other content. It is moved in with rename, so the path
    // switches to the new file in one step.
    const std::string changed = patternBytes(1200).substr(200);
    writeFile(root_ + "/data.bin.new", changed + "tail");
    ASSERT_EQ(::rename((root_ + "/data.bin.new").c_str(), (root_ + "/data.bin").c_str()), 0);
    Exchange stale = curl("-r 10-19 -H " + shellQuote("If-Range: " + eTag), url("/files/data.bin"));
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.body, changed + "tail");
    EXPECT_FALSE(stale.has("content-range"));
    // A weak tag never satisfies If-Range, even with the right value, so the whole file comes
    // back.
    Exchange weak = curl("-r 10-19 -H " + shellQuote("If-Range: W/" + eTag), url("/files/data.bin"));
    EXPECT_EQ(weak.status, 200);
}

TEST_F(HttpServerGETHandlersTest, ConditionalRequestsAnswer304) {
    Exchange first = curl("", url("/files/data.bin"));
    ASSERT_EQ(first.status, 200);
    // A match anywhere in an If-None-Match list gives 304 with no body, and the 304 still carries
    // the ETag.
    Exchange byTag =
        curl("-H " + shellQuote("If-None-Match: \"other\", " + first.header("etag")), url("/files/data.bin"));
    EXPECT_EQ(byTag.status, 304);
    EXPECT_EQ(byTag.body, "");
    EXPECT_EQ(byTag.header("etag"), first.header("etag"));
    Exchange byDate =
        curl("-H " + shellQuote("If-Modified-Since: " + first.header("last-modified")), url("/files/data.bin"));
    EXPECT_EQ(byDate.status, 304);
    // A tag that no longer matches wins over a date that would.
    Exchange tagWins =
        curl("-H 'If-None-Match: \"stale\"' -H " + shellQuote("If-Modified-Since: " + first.header("last-modified")),
             url("/files/data.bin"));
    EXPECT_EQ(tagWins.status, 200);
}

TEST_F(HttpServerGETHandlersTest, HeadHasTheHeadOfGetAndNoBody) {
    Exchange get = curl("", url("/files/data.bin"));
    Exchange head = curl("-I", url("/files/data.bin"));
    EXPECT_EQ(head.status, 200);
    // With -I curl writes the head where the body would go: nothing may follow it.
    EXPECT_EQ(head.body, head.head);
    EXPECT_EQ(head.header("content-length"), "1000");
    EXPECT_EQ(head.header("etag"), get.header("etag"));
    EXPECT_EQ(head.header("content-type"), get.header("content-type"));
}

TEST_F(HttpServerGETHandlersTest, DirectoriesServeTheirIndexOrAListing) {
    // A folder with index.html serves it with no-cache instead of the base path's 60 s. A folder
    // without an index gets an HTML listing with the base cache age.
    Exchange index = curl("", url("/files/docs/"));
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body, "<h1>docs</h1>");
    EXPECT_EQ(index.header("cache-control"), "no-cache");
    Exchange listing = curl("", url("/files/plain/"));
    EXPECT_EQ(listing.status, 200);
    EXPECT_EQ(listing.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(listing.header("cache-control"), "max-age=60, public");
    EXPECT_NE(listing.body.find("<li><a href=\"a.txt\">a.txt</a></li>"), std::string::npos) << listing.body;
    Exchange base = curl("", url("/files/"));
    EXPECT_EQ(base.status, 200);
    // Unlike a data handler, the base path matches only with its trailing slash and its letter
    // case.
    EXPECT_EQ(curl("", url("/files")).status, 501);
    EXPECT_EQ(curl("", url("/FILES/data.bin")).status, 501);
}

TEST_F(HttpServerGETHandlersTest, ListingOrdersNaturallyAndHidesDotNames) {
    const std::string dir = root_ + "/sorted";
    ::mkdir(dir.c_str(), 0755);
    for (const char* name : {"b.txt", "a10.txt", "a2.txt", ".hidden", "My File.txt"}) writeFile(dir + "/" + name, "x");
    ::mkdir((dir + "/docs").c_str(), 0755);
    Exchange e = curl("", url("/files/sorted/"));
    // Names sort naturally, a2 before a10, and without letter case, so My File.txt comes last. Dot
    // names are hidden, folders get a trailing slash, and hrefs are percent-escaped.
    EXPECT_EQ(e.body,
              "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head><body>\n<ul>\n"
              "<li><a href=\"a2.txt\">a2.txt</a></li>\n"
              "<li><a href=\"a10.txt\">a10.txt</a></li>\n"
              "<li><a href=\"b.txt\">b.txt</a></li>\n"
              "<li><a href=\"docs/\">docs/</a></li>\n"
              "<li><a href=\"My%20File.txt\">My File.txt</a></li>\n"
              "</ul>\n</body></html>\n");
}

TEST_F(HttpServerGETHandlersTest, HostileNamesAreEscapedInListings) {
    const std::string dir = root_ + "/hostile";
    ::mkdir(dir.c_str(), 0755);
    const char* names[] = {
        "<script>alert(1)<", "a\"onmouseover=\"alert(1)", "it's & more", "javascript:alert(1)", "line\nbreak", "q?x#y"};
    for (const char* name : names) writeFile(dir + "/" + name, "x");
    Exchange e = curl("", url("/files/hostile/"));
    ASSERT_EQ(e.status, 200);
    // Link text is HTML-escaped and hrefs are percent-escaped, so no name can open a tag, leave an
    // attribute or start a javascript: link. The colon becomes %3A, which keeps the link relative.
    EXPECT_EQ(e.body.find("<script"), std::string::npos) << e.body;
    EXPECT_EQ(e.body.find("\"onmouseover"), std::string::npos) << e.body;
    EXPECT_EQ(e.body.find("href=\"javascript:"), std::string::npos) << e.body;
    EXPECT_NE(e.body.find("&lt;script&gt;alert(1)&lt;</a>"), std::string::npos) << e.body;
    EXPECT_NE(e.body.find(">it&#39;s &amp; more</a>"), std::string::npos) << e.body;
    EXPECT_NE(e.body.find("href=\"javascript%3Aalert(1)\""), std::string::npos) << e.body;
    EXPECT_NE(e.body.find("href=\"q%3Fx%23y\""), std::string::npos) << e.body;
    EXPECT_NE(e.body.find("href=\"line%0Abreak\""), std::string::npos) << e.body;
    // Every listed link leads back to its file.
    Exchange file = curl("", url("/files/hostile/javascript%3Aalert(1)"));
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "x");
}

TEST_F(HttpServerGETHandlersTest, SymbolicLinksNeverLeadOutOfTheTree) {
    for (const char* path : {"/files/escape/passwd", "/files/escape/", "/files/passwd-link", "/files/inside-link",
                             "/files/../secret/passwd", "/files/%2e%2e/secret/passwd",
                             "/files/plain/../../secret/passwd", "/files/missing.txt"}) {
        SCOPED_TRACE(path);
        // --path-as-is stops curl from resolving ".." before sending, so the server sees each path
        // as written. Every one must give 404 without the secret text, including inside-link,
        // whose target lies in the tree.
        Exchange e = curl("--path-as-is", url(path));
        EXPECT_EQ(e.status, 404) << e.body;
        EXPECT_EQ(e.body.find("top secret"), std::string::npos);
    }
    // A link that stays inside the tree leads to its folder like the folder itself.
    Exchange alias = curl("", url("/files/plain-alias/a.txt"));
    EXPECT_EQ(alias.status, 200);
    // The root listing must leave out escape, passwd-link and inside-link.
    Exchange listing = curl("", url("/files/"));
    EXPECT_EQ(listing.body.find("escape"), std::string::npos);
    EXPECT_EQ(listing.body.find("passwd-link"), std::string::npos);
    EXPECT_EQ(listing.body.find("inside-link"), std::string::npos);
}

TEST_F(HttpServerGETHandlersTest, AFourGiBFileIsServedWithFlatMemory) {
    const std::string big = root_ + "/big.bin";
    {
        int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // The file is 4294967296 bytes, and "END!" fills its last four so a range past 32-bit
        // offsets can be read back.
        ASSERT_EQ(::ftruncate(fd, 4LL * 1024 * 1024 * 1024), 0);  // sparse: no disk used
        ASSERT_EQ(::pwrite(fd, "END!", 4, 4LL * 1024 * 1024 * 1024 - 4), 4);
        ::close(fd);
    }
    // Peak resident memory is reset so that only growth during the download counts, measured in
    // KiB.
    resetPeakResidentBytes();
    const long before = static_cast<long>(residentBytes() / 1024);
    CommandResult result = runCommand("curl -sS --max-time 110 -o /dev/null -w '%{http_code} %{size_download}' " +
                                      shellQuote(url("/files/big.bin")));
    EXPECT_EQ(result.output, "200 4294967296");
    const long peak = static_cast<long>(peakResidentBytes() / 1024);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed blocks in quarantine: resident memory says nothing there.
    const long allowed = 512 * 1024;
#else
    // 64 * 1024 KiB allows 64 MiB of growth while 4 GiB are sent.
    const long allowed = 64 * 1024;
#endif
    EXPECT_LT(peak - before, allowed) << "resident memory grew from " << before << " KiB to a peak of " << peak
                                      << " KiB";
    // "-r -4" asks for the last four bytes, whose offsets 4294967292-4294967295 do not fit in 32
    // bits.
    Exchange tail = curl("-r -4", url("/files/big.bin"));
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, "END!");
    EXPECT_EQ(tail.header("content-range"), "bytes 4294967292-4294967295/4294967296");
}

// Bodies larger than the socket can take at once, and than one turn of the connection's loop sends:
// the server waits for room again and again and must still send every byte once, in order.
class HttpServerLargeFileTest : public HttpServerGETHandlersTest {
protected:
    // The /gzip handler must be added before the base SetUp starts the server. The handler opens
    // large.bin on each request, so writing the file after start is enough.
    void SetUp() override {
        // The same file through a gzip stage (registered before the server starts).
        server_.server->addHandlerForMethod(
            "GET", "/gzip", [this](HttpServerRequest&) -> std::shared_ptr<HttpServerResponse> {
                auto response = HttpServerFileResponse::responseWithFile(root_ + "/large.bin");
                // A null response, when the file cannot be opened, is returned unchanged.
                if (response) response->setGzipContentEncodingEnabled(true);
                return response;
            });
        HttpServerGETHandlersTest::SetUp();
        // 9 MiB plus 123 bytes, that is 9437307 bytes, is more than the small receive buffer and
        // one send turn can hold.
        large_ = patternBytes(9 * 1024 * 1024 + 123);
        writeFile(root_ + "/large.bin", large_);
    }

    // Sends a GET for path on a raw socket and returns the socket after the response head arrived
    // (with the head and any body bytes received so far in received).
    harness::ClientSocket requestOnRawSocket(const std::string& path, std::string& received) {
        // The socket is returned still open, so the caller decides how and when the client leaves.
        harness::ClientSocket client = harness::connectTo(server_.server->port());
        EXPECT_TRUE(client.valid());
        // A small receive buffer keeps most of the body in the server, still to send.
        const int small = 16 * 1024;
        ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        EXPECT_TRUE(harness::sendAll(client.fd(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        // Reading stops once the head has ended, and body bytes that came with it stay in
        // received.
        received = harness::readUntil(client.fd(), "\r\n\r\n");
        return client;
    }

    std::string large_;
};

TEST_F(HttpServerLargeFileTest, WholeFilesAndRangesFarIntoThemArriveExactly) {
    // --limit-rate holds curl to 40 MB/s, so the server must wait for room many times.
    Exchange whole = curl("--limit-rate 40M", url("/files/large.bin"));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("content-length"), std::to_string(large_.size()));
    EXPECT_TRUE(whole.body == large_) << "received " << whole.body.size() << " of " << large_.size() << " bytes";

    // Bytes 5000000-7999999 are 3000000 bytes, starting far into the file.
    Exchange middle = curl("-r 5000000-7999999", url("/files/large.bin"));
    EXPECT_EQ(middle.status, 206);
    EXPECT_EQ(middle.header("content-range"), "bytes 5000000-7999999/" + std::to_string(large_.size()));
    EXPECT_TRUE(middle.body == large_.substr(5000000, 3000000));

    Exchange tail = curl("-r -100", url("/files/large.bin"));
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, large_.substr(large_.size() - 100));

    Exchange small = curl("", url("/files/plain/a.txt"));
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(small.body, "a");
}

TEST_F(HttpServerLargeFileTest, AClientLeavingMidBodyLeavesTheServerServing) {
    for (int round = 0; round < 4; ++round) {
        std::string received;
        harness::ClientSocket client = requestOnRawSocket("/files/large.bin", received);
        ASSERT_NE(received.find("200 OK"), std::string::npos) << received.substr(0, 200);
        // Odd rounds set SO_LINGER with a zero timeout, so closing resets the connection, while
        // even rounds close normally. After four rounds the server must still serve the whole
        // file.
        if (round % 2 == 1) {
            // An abortive close: the server's next send meets a reset.
            const linger abort{1, 0};
            ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        client.reset();
    }
    Exchange after = curl("", url("/files/large.bin"));
    EXPECT_EQ(after.status, 200);
    EXPECT_TRUE(after.body == large_);
}

TEST_F(HttpServerLargeFileTest, AFileThatShrinksWhileSentEndsTheConnectionShort) {
    std::string received;
    harness::ClientSocket client = requestOnRawSocket("/files/large.bin", received);
    // Content-Length promises all 9437307 bytes before the file is cut to 1 MiB.
    ASSERT_NE(received.find("Content-Length: " + std::to_string(large_.size())), std::string::npos);
    const size_t headEnd = received.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    const std::string before = received.substr(headEnd + 4);
    EXPECT_TRUE(before == large_.substr(0, before.size()));
    ASSERT_EQ(::truncate((root_ + "/large.bin").c_str(), 1024 * 1024), 0);
    // Pages in flight while the file shrinks may reach the client in any state; what counts is that
    // the connection closes with fewer bytes than announced, so the client can tell the body is cut.
    const std::string after = harness::readUntilClose(client.fd(), std::chrono::seconds(20));
    // The total received must fall short of the announced length.
    EXPECT_LT(before.size() + after.size(), large_.size());
}

TEST_F(HttpServerLargeFileTest, ACompressedFileBodyIsTheFileOnceDecoded) {
    // --compressed makes curl ask for gzip and decode it, so the body is compared with the file
    // itself.
    Exchange e = curl("--compressed", url("/gzip"));
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(e.header("content-encoding"), "gzip");
    EXPECT_TRUE(e.body == large_) << "received " << e.body.size() << " of " << large_.size() << " bytes";
}

}  // namespace
