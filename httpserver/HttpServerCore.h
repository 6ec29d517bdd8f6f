#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "httpserver/HttpServer.h"
#include "httpserver/HttpServerConnectionRegistry.h"
#include "httpserver/HttpServerThreadPools.h"
#include "platform/MainQueue.h"

class HttpServerConnection;
class HttpServerListener;
class HttpServerRequestPolicy;

// What connections read of the server, copied at start and never changed afterwards: a connection
// that outlives stop keeps the values it started with.
struct HttpServerConfiguration {
    std::string serverName;
    std::optional<std::string> authenticationRealm;
    std::optional<std::map<std::string, std::string>> basicAccounts;
    std::optional<std::map<std::string, std::string>> digestAccounts;
    bool mapHEADToGET = true;
    std::shared_ptr<const HttpServerHandlerList> handlers;
    HttpServerConnectionFactory connectionFactory;
    std::chrono::milliseconds requestHeadTimeout{30000};
    std::chrono::milliseconds bodyReadTimeout{60000};
    std::chrono::milliseconds responseWriteTimeout{60000};
    uint64_t maxInMemoryBodySize = 0;
    uint64_t maxDecodedBodySize = 0;
    uint64_t minimumBodyRate = 0;
    std::chrono::milliseconds bodyRateGracePeriod{60000};
    // Shared by every connection of the server (and kept by requests that outlive it).
    std::shared_ptr<HttpServerBodyBudget> inMemoryBodyBudget;
    std::size_t maxRequestHeadSize = 0;
    std::size_t maxRequestHeaderFields = 0;
    // The checks every request head passes before a handler is chosen (Host, cross-site writes).
    std::shared_ptr<HttpServerRequestPolicy> requestPolicy;
};

// The server's shared state. The HttpServer owns it; connections and the tasks it posts to the main
// queue keep it alive, so none of them ever reaches a freed server. Fields marked "main" are used on
// the main queue's thread only; the connection count is guarded by mutex.
struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
    // main: the server object, cleared when it is destroyed (delegate calls are then skipped).
    HttpServer* owner = nullptr;
    // main: the delegate.
    std::weak_ptr<HttpServerDelegate> delegate;
    // main: the connected state last reported, the pending disconnect report and its interval.
    bool connected = false;
    std::shared_ptr<MainQueue::Cancellable> disconnectTimer;
    double disconnectDelay = 1.0;
    // main: the listening sockets exist.
    bool listening = false;

    // The event loops and workers; made at the first start, ended by the server's destructor.
    std::unique_ptr<HttpServerThreadPools> pools;
    // The listeners of the running server (touched on the main thread and the accept loops).
    std::shared_ptr<HttpServerListener> listener4;
    std::shared_ptr<HttpServerListener> listener6;

    // The connection count, the cap, and the listeners waiting for the count to fall below it.
    std::mutex mutex;
    std::condition_variable countChanged;
    int64_t activeConnections = 0;
    std::size_t maxConnections = 512;
    bool acceptWaitingForCapacity = false;
    // The live connections, oldest first (its own mutex is taken after mutex when both are held).
    HttpServerConnectionRegistry liveConnections;
    // The server object is gone with handlers still running: nothing more is posted to the main queue.
    bool abandoned = false;

    // Counts a new connection in (posting the busy step when it is the first). At the cap, the oldest
    // connection still waiting for its request head is closed to make room and the new one counted
    // in; with none such, counts nothing, marks the listeners as waiting and returns false.
    bool tryWillStartConnection();
    // Counts a connection out (posting the idle step when it was the last).
    void didEndConnection();
    // True when a new connection may be accepted now (below the cap, or one may be closed to make
    // room); otherwise marks the listeners as waiting.
    bool reserveAcceptCapacity();
    // Waits until no connection is live or timeout passes; true when none is live.
    bool waitForConnectionsToEnd(std::chrono::milliseconds timeout);

    // main: the steps of the connected state.
    void busyStep();
    void idleStep();
    void flushPendingDisconnect();
    void didConnect();
    void didDisconnect();

    // Calls one delegate method on the main queue (the delegate and server are looked up when it runs).
    void postDelegateCall(void (HttpServerDelegate::*method)(HttpServer&));
};
