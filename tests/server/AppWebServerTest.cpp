/*
 * Exercises the application web server through WebServiceHarness and through AppWebServer objects
 * built directly. It covers route registration and its order, the start and stop log lines and
 * status posts, failure when the port is taken or the web root is missing, delegate callback
 * output, and a bounded stop while an upload is still in progress. The two tests that build
 * AppWebServer themselves first install an AsioMainQueue as MainQueue's main queue and clear it
 * again at the end. They stop the server and poll that queue inside an inner scope, so queued work
 * runs before the queue is unset. LogMessageCollector and StatusCollector record whatever the
 * server posts while they are alive.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "WebServiceTestSupport.h"
#include "server/AppWebServerDelegate.h"
#include "studystore/ZuvIngestStore.h"

// Only loads the DICOM dictionary; the uploads and fixtures used by these server tests are DICOM
// files.
void zuvTestSetUpBeforeThreads() { loadDicomDictionary(); }

namespace {

namespace fs = std::filesystem;

// A listening socket on every IPv4 interface, holding its port.
class PortBlocker {
public:
    // Binding to port 0 lets the kernel choose a free port, and listen marks that port as in use
    // on every interface. A server that later tries to bind it fails with EADDRINUSE; getsockname
    // then reads back which port was chosen.
    PortBlocker() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 1);
        // getsockname treats the length as both input and output, so it must hold the buffer size
        // before the call.
        socklen_t length = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
        // sin_port is in network byte order; ntohs turns it into the plain port number that tests
        // pass to startOnPort.
        port_ = ntohs(addr.sin_port);
    }
    // Closing the socket releases the port when the blocker leaves scope.
    ~PortBlocker() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

struct Route {
    const char* method;
    const char* path;
};

// Every route in registration order.
const Route kRegisteredRoutes[] = {
    {"POST", "/upload/dicom"},
    {"GET", "/studyList"},
    {"GET", "/studyList/"},
    {"GET", "/api/studies"},
    {"GET", "/api/studies/"},
    {"DELETE", "/api/studies"},
    {"GET", "/api/studies/tags"},
    {"GET", "/api/studies/tags/"},
    {"PATCH", "/api/studies/patient-id"},
    {"PATCH", "/api/studies/patient-name"},
    {"GET", "/api/series"},
    {"GET", "/api/series/"},
    {"GET", "/api/instances"},
    {"GET", "/api/instances/"},
    {"GET", "/api/dicom"},
    {"GET", "/api/dicom/"},
    {"GET", "/api/thumbnail"},
    {"GET", "/api/thumbnail/"},
    {"GET", "/"},
    {"GET", "/index.html"},
    {"GET", "/index.html/"},
    {"GET", "/tag.html"},
    {"GET", "/tag.html/"},
    {"GET", "/licenses.html"},
    {"GET", "/licenses.html/"},
    {"GET", "/viewer.html"},
    {"GET", "/viewer.html/"},
    {"GET", "/vr.html"},
    {"GET", "/vr.html/"},
    {"GET", "/favicon.ico"},
    {"GET", "/favicon.ico/"},
    {"GET", "/assets/app.js"},
    {"GET", "/data/vr.json"},
};

// Asks the handler's match block whether it would take this method and path, passing empty headers
// and arguments. A non-null result means the handler claims the request. A path that does not
// parse as a target counts as not accepted.
bool accepts(const HttpServerHandler& handler, const Route& route) {
    const std::optional<HttpServerURL> url = HttpServerURL::fromTarget(route.path);
    if (!url) return false;
    return handler.matchBlock()(route.method, *url, HttpServerHeaders{}, route.path, HttpServerArguments{}) != nullptr;
}

TEST(AppWebServerTest, RegistersEveryRouteOnceInOrder) {
    WebServiceHarness harness;
    ASSERT_TRUE(harness.started());
    const HttpServerHandlerList& handlers = harness.server().webServer().handlers();
    const std::size_t count = std::size(kRegisteredRoutes);
    ASSERT_EQ(handlers.size(), count);
    // The server keeps the newest first: the i-th registration sits at count - 1 - i.
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(std::string(kRegisteredRoutes[i].method) + " " + kRegisteredRoutes[i].path);
        for (std::size_t h = 0; h < count; ++h) {
            // Each route must be claimed by exactly one handler, and it must be the mirrored one.
            // With 33 routes, POST /upload/dicom (i = 0) may match only handler 32, and GET
            // /data/vr.json (i = 32) only handler 0.
            EXPECT_EQ(accepts(*handlers[h], kRegisteredRoutes[i]), h == count - 1 - i) << "handler " << h;
        }
    }
    // Stopping and starting again registers nothing more.
    harness.server().stop();
    // The restart uses a fresh loopback port. The handler count staying at 33 shows that routes
    // are registered once per server, not once per start.
    ASSERT_TRUE(harness.server().startOnPort(static_cast<unsigned long>(freeLoopbackPort())));
    EXPECT_EQ(harness.server().webServer().handlers().size(), count);
}

TEST(AppWebServerTest, StartAndStopPostLinesAndStatus) {
    LogMessageCollector log;
    StatusCollector status;
    {
        WebServiceHarness harness;
        ASSERT_TRUE(harness.started());
        ASSERT_TRUE(harness.server().serverURL().has_value());
        const std::string url = *harness.server().serverURL();
        EXPECT_TRUE(harness.server().isRunning());
        EXPECT_TRUE(harness.server().configured());
        EXPECT_TRUE(log.contains("Web server started: " + url));

        // A second start while running changes nothing, whatever the port.
        EXPECT_TRUE(harness.server().startOnPort(1));
        EXPECT_TRUE(log.contains("Web server already running: " + url));
        EXPECT_EQ(harness.server().serverURL(), url);

        harness.server().stop();
        EXPECT_FALSE(harness.server().isRunning());
        EXPECT_FALSE(harness.server().serverURL().has_value());
        EXPECT_TRUE(log.contains("Web server stopped : " + url));
        // This snapshot lets the second stop prove that it posts no further status.
        const std::size_t statusesAfterStop = status.statuses().size();
        harness.server().stop();
        EXPECT_EQ(status.statuses().size(), statusesAfterStop);

        const std::vector<nlohmann::json> statuses = status.statuses();
        // There are three posts: one for the first start, one repeated for the ignored second
        // start with the same URL, and one for the stop. The redundant stop adds nothing.
        ASSERT_EQ(statuses.size(), 3u);
        EXPECT_EQ(statuses[0], (nlohmann::json{{"running", true}, {"url", url}}));
        EXPECT_EQ(statuses[1], (nlohmann::json{{"running", true}, {"url", url}}));
        EXPECT_EQ(statuses[2], (nlohmann::json{{"running", false}}));
    }
}

TEST(AppWebServerTest, PortInUseFailsWithServerErrorAndKeepsRoutes) {
    ScopedTemporaryHome home;
    AsioMainQueue queue;
    MainQueue::setMain(&queue);
    {
        LogMessageCollector log;
        StatusCollector status;
        AppWebServer server;
        // The blocker holds the port on every IPv4 interface, so the server's bind on that port
        // fails even though it was configured first.
        PortBlocker blocker;
        Error error;
        EXPECT_FALSE(server.startOnPort(static_cast<unsigned long>(blocker.port()), &error));
        EXPECT_EQ(error.domain, kPOSIXErrorDomain);
        EXPECT_EQ(error.code, EADDRINUSE);
        EXPECT_TRUE(log.contains("Web server start failed: " + error.message)) << error.message;
        ASSERT_EQ(status.statuses().size(), 1u);
        EXPECT_EQ(status.statuses()[0], (nlohmann::json{{"running", false}}));
        // Configuration happened before the bind failed, so the server stays configured. The retry
        // below then reuses the same handlers rather than registering them again.
        EXPECT_TRUE(server.configured());
        const std::size_t routes = server.webServer().handlers().size();

        EXPECT_TRUE(server.startOnPort(static_cast<unsigned long>(freeLoopbackPort()), &error));
        EXPECT_EQ(server.webServer().handlers().size(), routes);
        server.stop();
        // Polling runs whatever the stop queued on the main queue while it is still installed,
        // before setMain(nullptr) clears it.
        queue.poll();
    }
    MainQueue::setMain(nullptr);
}

TEST(AppWebServerTest, WithoutWebRootEveryStartFailsUntilOneAppears) {
    ScopedTemporaryHome home;
    ScopedTemporaryFolder resources;
    AsioMainQueue queue;
    MainQueue::setMain(&queue);
    {
        // Pointing the resources folder at an empty temporary folder means the server finds no web
        // root when it configures.
        ScopedEnvironmentVariable resourcesFolder("ZUVARIN_RESOURCES", resources.path());
        LogMessageCollector log;
        AppWebServer server;
        // Two attempts show that configuration is retried on every start, not remembered as
        // failed. Each attempt gives the same error, leaves configured false and registers no
        // handlers.
        for (int attempt = 0; attempt < 2; ++attempt) {
            Error error;
            EXPECT_FALSE(server.startOnPort(static_cast<unsigned long>(freeLoopbackPort()), &error));
            EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
            EXPECT_EQ(error.code, 4);
            EXPECT_EQ(error.message, "htdocs / cornerstone/dist が見つかりません。");
            EXPECT_FALSE(server.configured());
            EXPECT_TRUE(server.webServer().handlers().empty());
        }
        EXPECT_TRUE(log.contains("Web server configure failed: htdocs / cornerstone/dist が見つかりません。"));

        // Without an error out-parameter the window only learns that something failed.
        log.clear();
        // With no Error pointer passed, the log falls back to "unknown error" instead of the
        // message.
        EXPECT_FALSE(server.startOnPort(static_cast<unsigned long>(freeLoopbackPort())));
        EXPECT_TRUE(log.contains("Web server configure failed: unknown error"));

        // Creating htdocs alone, with one page, is enough for the next start to configure, and "/"
        // is then served from that file.
        fs::create_directories(resources.path() + "/htdocs");
        writeFile(resources.path() + "/htdocs/index.html", "<p>home</p>");
        EXPECT_TRUE(server.startOnPort(static_cast<unsigned long>(freeLoopbackPort())));
        EXPECT_TRUE(server.configured());
        const HttpAnswer page = curlGet("http://127.0.0.1:" + std::to_string(server.webServer().port()) + "/");
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.body, "<p>home</p>");
        server.stop();
        queue.poll();
    }
    MainQueue::setMain(nullptr);
}

TEST(AppWebServerTest, DelegateCallbacksGoToStandardOutputAndTheLog) {
    LogMessageCollector log;
    // Capture starts before the harness exists, so lines printed during its start and stop are
    // caught too.
    testing::internal::CaptureStdout();
    {
        WebServiceHarness harness;
        ASSERT_TRUE(harness.started());
        // The callbacks reach the log through the harness queue, so the queue is driven until each
        // expected line appears or 5 seconds pass.
        harness.queue().runUntil([&] { return log.contains("<DELEGATE METHOD \"webServerDidStart:\" CALLED>"); },
                                 std::chrono::seconds(5));
        // One real request is what produces the connect and disconnect callbacks.
        EXPECT_EQ(curlGet(harness.baseURL() + "/api/studies").status, 200);
        harness.queue().runUntil([&] { return log.contains("<DELEGATE METHOD \"webServerDidDisconnect:\" CALLED>"); },
                                 std::chrono::seconds(5));
        harness.server().stop();
        harness.queue().runUntil([&] { return log.contains("<DELEGATE METHOD \"webServerDidStop:\" CALLED>"); },
                                 std::chrono::seconds(5));
    }
    // Standard output is read only after the harness is destroyed, so the stop callback's line is
    // already written.
    const std::string output = testing::internal::GetCapturedStdout();
    for (const char* name :
         {"webServerDidStart:", "webServerDidConnect:", "webServerDidDisconnect:", "webServerDidStop:"}) {
        const std::string line = std::string("<DELEGATE METHOD \"") + name + "\" CALLED>";
        EXPECT_TRUE(log.contains(line)) << line;
        // Each callback must also appear on standard output as a whole line ending in a newline.
        EXPECT_NE(output.find(line + "\n"), std::string::npos) << line;
    }
}

TEST(AppWebServerTest, EmptyLogTextPostsNothing) {
    LogMessageCollector log;
    postLogMessage("");
    postLogMessage("one line");
    // The empty text left no entry at all, so only the second message is recorded.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"one line"});
}

TEST(AppWebServerTest, StopWaitsBoundedForALiveConnectionAndServerGoesAwaySafely) {
    ScopedTemporaryFolder files;
    const std::string body = files.path() + "/slow.bin";
    // A 256 KiB body sent at 16 KiB per second takes about 16 seconds, so the upload is still
    // running when the server goes away.
    writeFile(body, std::string(256 * 1024, 'x'));
    auto harness = std::make_unique<WebServiceHarness>();
    ASSERT_TRUE(harness->started());
    // A client that sends its body slowly keeps a connection open while the server stops.
    const std::string command = "curl -q -sS --max-time 30 --limit-rate 16K -o /dev/null -F " +
                                shellQuote("file=@" + body) + " " + harness->baseURL() +
                                "/upload/dicom >/dev/null 2>&1 &";
    // The trailing & backgrounds curl, so runCommand returns at once and the status checked is the
    // shell's.
    ASSERT_EQ(runCommand(command).status, 0);
    // The pause gives curl time to connect and begin sending before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto before = std::chrono::steady_clock::now();
    // Destroying the harness stops the server while the slow connection is open. It must finish
    // well before the roughly 16 seconds the upload would need, within 10.
    harness.reset();
    const auto elapsed = std::chrono::steady_clock::now() - before;
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

}  // namespace
