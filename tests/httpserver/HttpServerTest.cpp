// The server object: start, stop, listening sockets, options and the server URL.

#include "ServerHarness.h"

#include <cerrno>
#include <cstring>

#include "httpserver/HttpServerFunctions.h"

using namespace harness;

namespace {

class HttpServerLifecycleTest : public ServerTest {
protected:
    void addHelloRoute() {
        server->addHandlerForMethod("GET", "/hello", [](HttpServerRequest&) { return textResponse("hello"); });
    }
};

TEST_F(HttpServerLifecycleTest, PortZeroListensOnTheSameNumberForBothFamilies) {
    addHelloRoute();
    // Run it many times: the number the system picks for IPv4 may be taken for IPv6.
    for (int round = 0; round < 30; ++round) {
        startServer();
        ASSERT_NE(port, 0);
        std::string v4 = roundTrip(port, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", false);
        std::string v6 = roundTrip(port, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", true);
        EXPECT_EQ(statusOf(v4), 200) << v4;
        EXPECT_EQ(statusOf(v6), 200) << v6;
        EXPECT_EQ(bodyOf(v6), "hello");
        server->stop();
    }
}

TEST_F(HttpServerLifecycleTest, StartWhileRunningLeavesTheErrorUntouched) {
    startServer();
    Error error{"untouched", 42, "still here"};
    EXPECT_FALSE(server->startWithOptions(loopbackOptions(), &error));
    EXPECT_EQ(error.domain, "untouched");
    EXPECT_EQ(error.code, 42);
    EXPECT_TRUE(server->isRunning());
    EXPECT_EQ(server->port(), port);
}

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
    EXPECT_EQ(bodyOf(roundTrip(port, "GET /hello HTTP/1.1\r\n\r\n")), "hello");
}

TEST_F(HttpServerLifecycleTest, ServerURLNamesLocalhostWhenBoundToLoopback) {
    startServer();
    EXPECT_EQ(server->serverURL().value_or(""), "http://localhost:" + std::to_string(port) + "/");
}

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
    EXPECT_EQ(statusOf(roundTrip(port, "GET / HTTP/1.1\r\n\r\n")), 501);
}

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

TEST_F(HttpServerLifecycleTest, StartLineIsWrittenAtInfoAndSilencedAboveIt) {
    {
        LogCapture log(kHttpServerLogLevelInfo);
        startServer();
        EXPECT_TRUE(log.contains("HttpServer started on port " + std::to_string(port) + " and reachable at http://localhost:"));
        server->stop();
        EXPECT_TRUE(log.contains("HttpServer stopped"));
    }
    {
        LogCapture log(kHttpServerLogLevelWarning);
        startServer();
        EXPECT_FALSE(log.contains("started on port"));
    }
}

TEST_F(HttpServerLifecycleTest, DestroyingARunningServerStopsIt) {
    startServer();
    const int oldPort = port;
    server.reset();
    EXPECT_FALSE(connectTo(oldPort).valid());
}

}  // namespace
