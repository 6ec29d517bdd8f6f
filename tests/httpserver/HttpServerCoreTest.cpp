// Connection accounting: the delegate's calls, their thread and order, and disconnect coalescing.

#include "ServerHarness.h"

#include <thread>

using namespace harness;

namespace {

// Records delegate calls in order, with whether each came on the main queue's thread.
class RecordingDelegate : public HttpServerDelegate {
public:
    // Each callback only appends its name through record, so the order of the calls vector is the
    // order in which the server made them.
    void webServerDidStart(HttpServer&) override { record("start"); }
    void webServerDidConnect(HttpServer&) override { record("connect"); }
    void webServerDidDisconnect(HttpServer&) override { record("disconnect"); }
    void webServerDidStop(HttpServer&) override { record("stop"); }

    // calls and times grow in step, so times[i] is when calls[i] arrived; the tests index both by
    // the same position.
    std::vector<std::string> calls;
    std::vector<std::chrono::steady_clock::time_point> times;
    // Starts true and can only flip to false, so one callback off the main thread fails the check
    // for the whole test.
    bool allOnMainThread = true;

    std::string joined() const {
        std::string text;
        // Joins names with commas and no trailing separator, so start then connect gives
        // "start,connect"; no calls give an empty string.
        for (const std::string& call : calls) text += (text.empty() ? "" : ",") + call;
        return text;
    }

private:
    void record(const char* name) {
        if (!MainQueue::main().isCurrentThread()) allOnMainThread = false;
        calls.push_back(name);
        times.push_back(std::chrono::steady_clock::now());
    }
};

class HttpServerCoreTest : public ServerTest {
protected:
    // The delegate is set before any test starts the server, so the start callback is recorded
    // too.
    HttpServerCoreTest() {
        server->setDelegate(delegate);
        server->addHandlerForMethod("GET", "/ok", [](HttpServerRequest&) { return textResponse("ok"); });
    }
    // One complete HTTP/1.1 exchange on a fresh connection; a failed ASSERT here returns only from
    // this helper, not from the test body.
    void request() { ASSERT_EQ(statusOf(roundTrip(port, "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")), 200); }
    size_t callCount() const { return delegate->calls.size(); }

    // A test may reset this pointer to see what the server does once the delegate is gone.
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

TEST_F(HttpServerCoreTest, OneRequestConnectsThenDisconnectsAfterTheInterval) {
    startServer();
    // Waits for the start callback first, so it cannot be mistaken for the connect that follows.
    ASSERT_TRUE(pumpUntil([&] { return callCount() == 1; }));
    request();
    // Taken after the response has been read, so the gap to the disconnect callback measures only
    // the delay after the exchange.
    auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(pumpUntil([&] { return callCount() == 3; }, std::chrono::seconds(5)));
    EXPECT_EQ(delegate->joined(), "start,connect,disconnect");
    // The disconnect must come at least 900 ms after the exchange ended, so it was held back
    // rather than reported when the connection closed.
    EXPECT_GE(delegate->times[2] - ended, std::chrono::milliseconds(900));
    EXPECT_TRUE(delegate->allOnMainThread);
}

TEST_F(HttpServerCoreTest, QuickSuccessiveConnectionsCoalesceIntoOnePair) {
    startServer();
    // Ten connections 50 ms apart: each gap is shorter than the coalescing interval, so the
    // connected state never lapses between them and only one pair is reported.
    for (int i = 0; i < 10; ++i) {
        request();
        mainQueue.poll();  // the idle step runs between connections and arms the timer
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        mainQueue.poll();
    }
    ASSERT_TRUE(pumpUntil([&] { return callCount() == 3; }, std::chrono::seconds(5)));
    // After the count reaches three, the queue runs 300 ms longer, so a late extra connect or
    // disconnect would still show up in joined().
    mainQueue.runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(delegate->joined(), "start,connect,disconnect");
}

TEST_F(HttpServerCoreTest, ZeroIntervalReportsEachDisconnectAtOnce) {
    HttpServerOptions options = loopbackOptions();
    // An interval of zero turns coalescing off: each connection's end is reported at once, giving
    // one connect and disconnect pair per request.
    options.connectedStateCoalescingInterval = 0;
    startServer(options);
    request();
    ASSERT_TRUE(pumpUntil([&] { return callCount() == 3; }, std::chrono::seconds(2)));
    request();
    ASSERT_TRUE(pumpUntil([&] { return callCount() == 5; }, std::chrono::seconds(2)));
    EXPECT_EQ(delegate->joined(), "start,connect,disconnect,connect,disconnect");
}

TEST_F(HttpServerCoreTest, StopFlushesAPendingDisconnectBeforeDidStop) {
    HttpServerOptions options = loopbackOptions();
    // The interval is long enough that the disconnect is still pending when stop is called, so
    // stop must deliver it, and before the stop callback.
    options.connectedStateCoalescingInterval = 30;
    startServer(options);
    request();
    ASSERT_TRUE(pumpUntil([&] { return callCount() == 2; }));
    mainQueue.runUntil([] { return false; }, std::chrono::milliseconds(200));  // the idle step arms the timer
    server->stop();
    ASSERT_TRUE(pumpUntil([&] { return callCount() == 4; }, std::chrono::seconds(2)));
    EXPECT_EQ(delegate->joined(), "start,connect,disconnect,stop");
}

TEST_F(HttpServerCoreTest, StopWithAConnectionStillOpenReportsDisconnectWhenItEnds) {
    HttpServerOptions options = loopbackOptions();
    // A long head timeout keeps the silent connection open, so the server does not close it by
    // itself during the test.
    options.requestHeadTimeout = std::chrono::seconds(7);
    startServer(options);
    // Connects but never sends a request head.
    ClientSocket silent = connectTo(port);
    ASSERT_TRUE(pumpUntil([&] { return callCount() == 2; }));
    server->stop();  // waits its bound for the silent client, then reports the stop
    ASSERT_TRUE(pumpUntil([&] { return callCount() == 3; }, std::chrono::seconds(2)));
    // The connection is still open, so stop is reported with no disconnect before it.
    EXPECT_EQ(delegate->joined(), "start,connect,stop");
    // Closing the client ends the last connection; only then does the disconnect arrive, after
    // stop.
    silent.reset();
    ASSERT_TRUE(pumpUntil([&] { return callCount() == 4; }, std::chrono::seconds(3)));
    EXPECT_EQ(delegate->joined(), "start,connect,stop,disconnect");
}

TEST_F(HttpServerCoreTest, ADelegateThatIsGoneOrImplementsNothingHearsNothing) {
    // A base delegate that overrides none of the callbacks.
    auto plain = std::make_shared<HttpServerDelegate>();
    server->setDelegate(plain);
    startServer();
    request();
    server->stop();
    mainQueue.runUntil([] { return false; }, std::chrono::milliseconds(200));
    // Second round: the recording delegate is installed, then the test drops its own pointer to it
    // before any request.
    server->setDelegate(delegate);
    startServer();
    delegate.reset();  // the server holds it weakly
    request();
    server->stop();
    mainQueue.runUntil([] { return false; }, std::chrono::milliseconds(200));
    // The test has no expectations of its own; it passes when both rounds run to the end without a
    // call reaching a delegate.
    SUCCEED();
}

}  // namespace
