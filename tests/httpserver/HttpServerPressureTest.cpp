// The server under pressure: floods of idle sockets, many large in-memory bodies at once, slow
// handlers next to quick ones, and destruction while a handler still runs. Memory figures are the
// process's resident size (the server runs in this process); sanitizer builds skip those checks, as
// their shadow memory dwarfs what is measured.

#include "ServerHarness.h"

#include <sys/wait.h>

#include <thread>

#include "httpserver/HttpServerDataRequest.h"
#include "support/TestSupport.h"

using namespace harness;

namespace {

// Milliseconds a GET of /ok takes on a new connection, or -1 when it is not answered 200.
long quickGetMilliseconds(int port) {
    const auto started = std::chrono::steady_clock::now();
    const std::string answer = roundTrip(port, "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (statusOf(answer) != 200) return -1;
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

class HttpServerPressureTest : public ServerTest {
protected:
    void addQuickRoute() {
        server->addHandlerForMethod("GET", "/ok", [](HttpServerRequest&) { return textResponse("ok"); });
    }
};

TEST_F(HttpServerPressureTest, SixHundredIdleSocketsDoNotKeepANewClientWaiting) {
    LogCapture log(kHttpServerLogLevelVerbose);
    addQuickRoute();
    HttpServerOptions options = loopbackOptions();  // the default cap of 512 connections
    // A backlog that takes a burst of connects, as the application's does: with the default 16 a
    // client connecting faster than a slow (sanitizer) build accepts has its SYNs dropped for 1 s.
    options.maxPendingConnections = 512;
    startServer(options);
    std::vector<ClientSocket> idle;
    for (int i = 0; i < 600; ++i) {
        idle.push_back(connectTo(port));
        ASSERT_TRUE(idle.back().valid()) << i;
    }
    // The oldest sockets without a request head made room for the newer ones, and for this client.
    for (int round = 0; round < 3; ++round) {
        const long milliseconds = quickGetMilliseconds(port);
        EXPECT_GE(milliseconds, 0);
        EXPECT_LT(milliseconds, 1000) << "round " << round;
    }
    // The closes happen on the connections' own loops: wait for them, boundedly.
    int closedByServer = 0;
    std::vector<bool> closed(idle.size(), false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (closedByServer < 600 - 512 && std::chrono::steady_clock::now() < deadline) {
        for (size_t i = 0; i < idle.size(); ++i) {
            char byte;
            if (!closed[i] && ::recv(idle[i].fd(), &byte, 1, MSG_DONTWAIT) == 0) {
                closed[i] = true;
                ++closedByServer;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(closedByServer, 600 - 512);
    EXPECT_GE(log.count("without a complete request head", kHttpServerLogLevelVerbose), 600 - 512);
}

TEST_F(HttpServerPressureTest, InMemoryBodiesShareOneBudget) {
    addQuickRoute();
    server->addHandlerForMethod<HttpServerDataRequest>("POST", "/hold", [](HttpServerDataRequest& request) {
        return textResponse(std::to_string(request.data().size()));
    });
    HttpServerOptions options = loopbackOptions();
    options.inMemoryBodyBudget = 256ull * 1024 * 1024;
    startServer(options);
    const uint64_t before = residentBytes();

    // Forty clients each announce a 16 MiB body: sixteen fit the budget, the others are refused at
    // once, before they send their bodies.
    constexpr size_t kBody = 16 * 1024 * 1024;
    const std::string head =
        "POST /hold HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    std::vector<ClientSocket> clients;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(connectTo(port));
        ASSERT_TRUE(sendAll(clients.back().fd(), head));
    }
    std::vector<int> accepted;
    int refused = 0;
    for (int i = 0; i < 40; ++i) {
        const std::string answer = readUntil(clients[i].fd(), "\r\n\r\n", std::chrono::milliseconds(300));
        if (answer.empty()) {
            accepted.push_back(i);
            continue;
        }
        EXPECT_EQ(statusOf(answer), 503) << answer;
        EXPECT_EQ(headerOf(answer, "Retry-After"), "1");
        ++refused;
    }
    EXPECT_EQ(accepted.size(), 16u);
    EXPECT_EQ(refused, 24);

    // The sixteen send all but their last byte, so the server holds 16 MiB for each.
    const std::string block(1024 * 1024, 'b');
    std::vector<std::thread> senders;
    for (int i : accepted) {
        senders.emplace_back([&, fd = clients[i].fd()] {
            for (size_t sent = 0; sent + block.size() <= kBody; sent += block.size()) {
                sendAll(fd, sent + block.size() == kBody ? std::string_view(block).substr(1) : std::string_view(block));
            }
        });
    }
    for (std::thread& sender : senders) sender.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last blocks reach the server
    if (kResidentMemoryIsMeaningful) {
        // The process held `before` already (earlier tests in this binary); a server of its own starts
        // near 22 MiB, so growing by less than 298 MiB keeps such a server under 320 MiB.
        EXPECT_LT(residentBytes() - before, 298ull * 1024 * 1024) << "before: " << before;
    }
    // A quick request is answered at once, and another body is refused while the budget is spent.
    const long milliseconds = quickGetMilliseconds(port);
    EXPECT_GE(milliseconds, 0);
    EXPECT_LT(milliseconds, 500);
    const std::string late =
        roundTrip(port, "POST /hold HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n0123456789");
    EXPECT_EQ(statusOf(late), 503) << late;
    EXPECT_EQ(headerOf(late, "Retry-After"), "1");

    // The held bodies complete; their memory goes back to the budget.
    for (int i : accepted) {
        sendAll(clients[i].fd(), "b");
        const std::string answer = readUntilClose(clients[i].fd());
        EXPECT_EQ(statusOf(answer), 200);
        EXPECT_EQ(bodyOf(answer), std::to_string(kBody));
    }
    std::string again;
    for (int attempt = 0; attempt < 50 && statusOf(again) != 200; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        again = roundTrip(port, "POST /hold HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n0123456789");
    }
    EXPECT_EQ(statusOf(again), 200) << again;
}

TEST_F(HttpServerPressureTest, LongHandlersNeverMakeQuickRequestsWait) {
    addQuickRoute();
    // Shared with the handlers, which may run on for a moment after a failed assertion ends the test.
    auto running = std::make_shared<std::atomic<int>>(0);
    auto mostAtOnce = std::make_shared<std::atomic<int>>(0);
    server->addHandlerForMethod(
        "GET", "/render",
        [running, mostAtOnce](HttpServerRequest&) {
            const int now = ++*running;
            int seen = mostAtOnce->load();
            while (now > seen && !mostAtOnce->compare_exchange_weak(seen, now)) {}
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            --*running;
            return textResponse("rendered");
        },
        HttpServerHandlerOptions::longRunning());
    HttpServerOptions options = loopbackOptions();
    options.workerThreads = 2;
    options.longWorkerThreads = 2;
    startServer(options);
    // Eight slow requests: two run, six wait for the long pool.
    std::vector<ClientSocket> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(connectTo(port));
        sendAll(slow.back().fd(), "GET /render HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    ASSERT_TRUE(pumpUntil([&] { return running->load() == 2; }, std::chrono::seconds(5)));
    for (int i = 0; i < 20; ++i) {
        const long milliseconds = quickGetMilliseconds(port);
        EXPECT_GE(milliseconds, 0);
        EXPECT_LT(milliseconds, 300) << "request " << i;
    }
    // Every slow request is answered in turn, never more than two at once.
    for (ClientSocket& client : slow) EXPECT_EQ(statusOf(readUntilClose(client.fd(), std::chrono::seconds(15))), 200);
    EXPECT_EQ(mostAtOnce->load(), 2);
}

// A route's quick answers run on the event loop: they are given while every worker is busy, and a
// request of the same route that its test does not find quick waits for a worker as before.
TEST_F(HttpServerPressureTest, QuickAnswersOnTheEventLoopNeedNoWorker) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto blocking = std::make_shared<std::atomic<bool>>(false);
    server->addHandlerForMethod("GET", "/block", [release, blocking](HttpServerRequest&) {
        blocking->store(true);
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return textResponse("released");
    });
    server->addHandlerForMethod(
        "GET", "/small", [](HttpServerRequest& request) { return textResponse("small " + request.path()); },
        HttpServerHandlerOptions::inlineWhen(
            [](const HttpServerRequest& request) { return request.query().count("quick") > 0; }));
    HttpServerOptions options = loopbackOptions();
    options.workerThreads = 1;
    startServer(options);

    ClientSocket blocker = connectTo(port);
    sendAll(blocker.fd(), "GET /block HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(pumpUntil([&] { return blocking->load(); }, std::chrono::seconds(5)));
    for (int i = 0; i < 5; ++i) {
        const std::string answer = roundTrip(port, "GET /small?quick=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(statusOf(answer), 200) << answer;
        EXPECT_EQ(bodyOf(answer), "small /small");
    }
    ClientSocket waiting = connectTo(port);
    sendAll(waiting.fd(), "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    pollfd answer{waiting.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&answer, 1, 300), 0);  // nothing yet: no worker is free
    release->store(true);
    EXPECT_EQ(statusOf(readUntilClose(blocker.fd())), 200);
    EXPECT_EQ(bodyOf(readUntilClose(waiting.fd())), "small /small");
}

// ---- Destruction while a handler runs: in a child process, whose exit time is measured.

TEST(HttpServerPressureChild, DestroysTheServerWhileAHandlerRuns) {
    if (!std::getenv("ZUV_PRESSURE_CHILD")) GTEST_SKIP() << "runs as a child of HttpServerExitTest";
    AsioMainQueue queue;
    MainQueue::setMain(&queue);
    auto server = std::make_unique<HttpServer>();
    // Captures nothing it does not own: it outlives the server, and this test.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    server->addHandlerForMethod(
        "GET", "/long",
        [flag](HttpServerRequest&) {
            flag->store(true);
            std::this_thread::sleep_for(std::chrono::seconds(20));
            return textResponse("late");
        },
        HttpServerHandlerOptions::longRunning());
    HttpServerOptions options;
    options.bindToLocalhost = true;
    ASSERT_TRUE(server->startWithOptions(options));
    ClientSocket client = connectTo(server->port());
    sendAll(client.fd(), "GET /long HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(queue.runUntil([&] { return flag->load(); }, std::chrono::seconds(5)));
    const auto started = std::chrono::steady_clock::now();
    server.reset();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::milliseconds(6000));
    // The client of the abandoned handler is not left hanging.
    EXPECT_TRUE(peerClosed(client.fd(), std::chrono::seconds(1)));
    queue.poll();
    MainQueue::setMain(nullptr);
}

TEST(HttpServerExitTest, AHandlerRunningTwentySecondsDoesNotHoldExitBeyondTheStopBound) {
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("ZUV_PRESSURE_CHILD", "1", 1);
        ::unsetenv("GTEST_TOTAL_SHARDS");  // a sharded outer run would filter the child test away
        ::unsetenv("GTEST_SHARD_INDEX");
        ::execl("/proc/self/exe", "httpserver_tests", "--gtest_filter=HttpServerPressureChild.*",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The stop bound is 5 s; the handler would take 20.
    EXPECT_LT(took, std::chrono::seconds(12));
}

}  // namespace
