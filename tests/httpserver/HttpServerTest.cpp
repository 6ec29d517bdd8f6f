// The server object: start, stop, listening sockets, options and the server URL.

#include "ServerHarness.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>

#include "httpserver/HttpServerDigest.h"
#include "httpserver/HttpServerNetwork.h"

using namespace harness;

namespace {

// Builds on ServerTest, whose server, port and startServer the tests below rely on. addHelloRoute
// registers a GET /hello handler that answers hello.
class HttpServerLifecycleTest : public ServerTest {
protected:
    void addHelloRoute() {
        server->addHandlerForMethod("GET", "/hello", [](HttpServerRequest&) { return textResponse("hello"); });
    }
};

// The last roundTrip argument picks IPv6, so both families must reach the same handler on the
// single port each round.
TEST_F(HttpServerLifecycleTest, PortZeroListensOnTheSameNumberForBothFamilies) {
    addHelloRoute();
    // Run it many times: the number the system picks for IPv4 may be taken for IPv6.
    for (int round = 0; round < 30; ++round) {
        startServer();
        ASSERT_NE(port, 0);
        std::string v4 = roundTrip(port, "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false);
        std::string v6 = roundTrip(port, "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true);
        EXPECT_EQ(statusOf(v4), 200) << v4;
        EXPECT_EQ(statusOf(v6), 200) << v6;
        EXPECT_EQ(bodyOf(v6), "hello");
        server->stop();
    }
}

// Starting a running server fails without writing to the error, so the preset domain and code
// survive and the port is unchanged.
TEST_F(HttpServerLifecycleTest, StartWhileRunningLeavesTheErrorUntouched) {
    startServer();
    Error error{"untouched", 42, "still here"};
    EXPECT_FALSE(server->startWithOptions(loopbackOptions(), &error));
    EXPECT_EQ(error.domain, "untouched");
    EXPECT_EQ(error.code, 42);
    EXPECT_TRUE(server->isRunning());
    EXPECT_EQ(server->port(), port);
}

// Binding a second server to the first one's port fails with EADDRINUSE in the POSIX domain, with
// the strerror message and an error line for the IPv4 socket. The failed server still reports port
// 0.
TEST_F(HttpServerLifecycleTest, PortInUseFailsWithThePOSIXError) {
    startServer();
    HttpServer second;
    HttpServerOptions options = loopbackOptions();
    options.port = static_cast<uint16_t>(port);
    LogCapture log;
    Error error;
    EXPECT_FALSE(second.startWithOptions(options, &error));
    EXPECT_EQ(error.domain, kPOSIXErrorDomain);
    EXPECT_EQ(error.code, EADDRINUSE);
    EXPECT_EQ(error.message, std::strerror(EADDRINUSE));
    EXPECT_FALSE(second.isRunning());
    EXPECT_EQ(second.port(), 0);
    EXPECT_TRUE(log.contains("Failed binding IPv4 listening socket: ", kHttpServerLogLevelError));
}

// Stopping closes both listening sockets and clears the port and the URL. Registered handlers
// survive for the restart, which may get a new port.
TEST_F(HttpServerLifecycleTest, StopRefusesConnectionsAndRestartKeepsHandlers) {
    addHelloRoute();
    startServer();
    const int firstPort = port;
    server->stop();
    server->stop();  // a second stop does nothing
    EXPECT_FALSE(server->isRunning());
    EXPECT_EQ(server->port(), 0);
    EXPECT_FALSE(server->serverURL().has_value());
    EXPECT_FALSE(connectTo(firstPort, false).valid());
    EXPECT_FALSE(connectTo(firstPort, true).valid());

    startServer();
    EXPECT_EQ(server->handlers().size(), 1u);
    EXPECT_EQ(bodyOf(roundTrip(port, "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")), "hello");
}

// When bound to loopback, the URL names localhost with the chosen port.
TEST_F(HttpServerLifecycleTest, ServerURLNamesLocalhostWhenBoundToLoopback) {
    startServer();
    EXPECT_EQ(server->serverURL().value_or(""), "http://localhost:" + std::to_string(port) + "/");
}

// Without localhost binding, the URL uses HttpServerPrimaryIPv4Address, or is absent when there is
// none. No handler is registered here, so any answer, 501 as expected, proves that loopback still
// connects.
TEST_F(HttpServerLifecycleTest, ServerURLUsesThePrimaryAddressOtherwise) {
    HttpServerOptions options = loopbackOptions();
    options.bindToLocalhost = false;
    startServer(options);
    std::optional<std::string> address = HttpServerPrimaryIPv4Address(false);
    if (!address) {
        EXPECT_FALSE(server->serverURL().has_value());
    } else {
        EXPECT_EQ(server->serverURL().value_or(""), "http://" + *address + ":" + std::to_string(port) + "/");
    }
    // The wildcard sockets still answer on loopback.
    EXPECT_EQ(statusOf(roundTrip(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")), 501);
}

// Name, realm and accounts come from the options only while the server runs, and stop clears them.
// Basic accounts are stored in an encoded form. Digest accounts are stored as the MD5 hex of user,
// server name and password joined by colons, since the realm follows the server name.
TEST_F(HttpServerLifecycleTest, SettingsComeFromTheOptionsAndAreClearedByStop) {
    HttpServerOptions options = loopbackOptions();
    options.authenticationMethod = "Basic";
    options.authenticationAccounts = {{"user", "pass"}};
    startServer(options);
    EXPECT_EQ(server->serverName(), "HttpServer");
    EXPECT_EQ(server->authenticationRealm().value_or(""), "HttpServer");
    ASSERT_TRUE(server->authenticationBasicAccounts());
    EXPECT_EQ(server->authenticationBasicAccounts()->at("user"), "dXNlcjpwYXNz");
    EXPECT_FALSE(server->authenticationDigestAccounts());
    server->stop();
    EXPECT_EQ(server->serverName(), "");
    EXPECT_FALSE(server->authenticationRealm());
    EXPECT_FALSE(server->authenticationBasicAccounts());

    options.authenticationMethod = "DigestAccess";
    options.serverName = "Zuv";
    startServer(options);
    ASSERT_TRUE(server->authenticationDigestAccounts());
    EXPECT_EQ(server->authenticationDigestAccounts()->at("user"), HttpServerMD5HexDigest("user:Zuv:pass"));
}

// A capture at Info sees both the start and stop lines; a capture at Warning sees no start line.
TEST_F(HttpServerLifecycleTest, StartLineIsWrittenAtInfoAndSilencedAboveIt) {
    {
        LogCapture log(kHttpServerLogLevelInfo);
        startServer();
        EXPECT_TRUE(
            log.contains("HttpServer started on port " + std::to_string(port) + " and reachable at http://localhost:"));
        server->stop();
        EXPECT_TRUE(log.contains("HttpServer stopped"));
    }
    {
        LogCapture log(kHttpServerLogLevelWarning);
        startServer();
        EXPECT_FALSE(log.contains("started on port"));
    }
}

// Resetting the owning pointer destroys the server, which must close its listening socket.
TEST_F(HttpServerLifecycleTest, DestroyingARunningServerStopsIt) {
    startServer();
    const int oldPort = port;
    server.reset();
    EXPECT_FALSE(connectTo(oldPort).valid());
}

}  // namespace

namespace {

// runWithOptions blocks while it drives the main queue until SIGINT. The posted task runs the
// client on its own thread and joins it before raising the signal, so the answer is in hand before
// the stop. The time bound catches a loop that ignores the signal.
TEST_F(HttpServerLifecycleTest, RunWithOptionsServesUntilSIGINTThenStops) {
    server->addHandlerForMethod("GET", "/hello", [](HttpServerRequest&) { return textResponse("hello"); });
    std::string answer;
    mainQueue.postAfter(std::chrono::milliseconds(100), [&] {
        // Runs on the main queue while runWithOptions drives it.
        std::thread client(
            [&] { answer = roundTrip(server->port(), "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); });
        client.join();
        ::raise(SIGINT);
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(server->runWithOptions(loopbackOptions()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    EXPECT_EQ(bodyOf(answer), "hello");
    EXPECT_FALSE(server->isRunning());
}

// Runs in a child process: with the descriptor limit lowered, accept fails with EMFILE; the server must
// rest between attempts instead of spinning, and serve again once descriptors are free.
int runOutOfDescriptorsScenario() {
    // Installs its own queue as main for the server and detaches it at the end. Each failing step
    // returns its own nonzero code, which becomes the child's exit status.
    AsioMainQueue queue;
    MainQueue::setMain(&queue);
    LogCapture log(kHttpServerLogLevelError);
    HttpServer server;
    server.addHandlerForMethod("GET", "/ok", [](HttpServerRequest&) { return textResponse("ok"); });
    HttpServerOptions options;
    options.bindToLocalhost = true;
    options.ioThreads = 1;
    options.workerThreads = 1;
    options.maxPendingConnections = 64;
    if (!server.startWithOptions(options)) return 10;
    const int port = server.port();
    // Before the limit comes down: one request served, and one connection dropped by its client in the
    // middle of a head. This matters under UndefinedBehaviorSanitizer: its first check of each dynamic
    // type probes memory through a pipe, and with no descriptor left that probe fails and reads as an
    // invalid object, so the paths taken while out of descriptors must have run once already.
    if (bodyOf(roundTrip(port, "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) != "ok") return 16;
    {
        ClientSocket dropped = connectTo(port);
        sendAll(dropped.fd(), "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    // Waits up to 5 s (100 × 50 ms) for the log line showing that the dropped connection was
    // handled.
    for (int i = 0; i < 100 && !log.contains("No more data available"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // Counts open descriptors by probing 0 to 4095 with F_GETFD, then sets the soft limit 25 above
    // that count.
    int open = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) ++open;
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(open + 25);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 11;

    std::vector<ClientSocket> clients;
    // Each connection costs this process a client descriptor and an accepted one, so twenty
    // connections exceed the 25 spare and accepts start failing.
    for (int i = 0; i < 20; ++i) clients.push_back(connectTo(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const int linesBefore = log.count("Failed accepting IPv4 socket");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const int linesInOneSecond = log.count("Failed accepting IPv4 socket") - linesBefore;
    // User plus system CPU time, in microseconds.
    auto cpu = [](const rusage& usage) {
        return usage.ru_utime.tv_sec * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_sec * 1e6 +
               usage.ru_stime.tv_usec;
    };
    const double cpuMicroseconds = cpu(after) - cpu(before);
    if (linesBefore == 0) return 12;  // the limit was never reached
    // Within one second, more than 0.3 s of CPU time or more than 25 logged accept failures counts
    // as spinning.
    if (cpuMicroseconds > 300000) {
        std::fprintf(stderr, "cpu %.0f us in one second\n", cpuMicroseconds);
        return 13;
    }
    if (linesInOneSecond > 25) {
        std::fprintf(stderr, "%d accept failures logged in one second\n", linesInOneSecond);
        return 14;
    }
    // Closing ten clients makes room to accept again, and the half-second wait lets the server
    // resume before the new request.
    clients.erase(clients.begin(), clients.begin() + 10);  // frees descriptors on both ends
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string answer = roundTrip(port, "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (bodyOf(answer) != "ok") {
        std::fprintf(stderr, "after freeing descriptors: %s\n", answer.c_str());
        return 15;
    }
    clients.clear();
    server.stop();
    // poll runs whatever stop left on the queue before the queue is detached and destroyed.
    queue.poll();
    MainQueue::setMain(nullptr);
    return 0;
}

// The child process keeps the lowered descriptor limit away from the rest of the suite. The
// threadsafe style re-runs the test binary instead of forking a process that already has threads.
TEST(HttpServerAcceptTest, RunningOutOfDescriptorsRestsInsteadOfSpinning) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(runOutOfDescriptorsScenario()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
