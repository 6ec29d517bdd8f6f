// Connection accounting of HttpServer: the live-connection count, the connected state reported to the
// delegate and the coalescing of disconnects. The count is exact under its mutex; the busy and idle
// steps it posts run on the main queue in the order of the count's transitions.

#include <chrono>

#include <sys/socket.h>

#include "httpserver/HttpServerConnection.h"
#include "httpserver/HttpServerCore.h"
#include "httpserver/HttpServerListener.h"

namespace {
// The oldest live connection still waiting for its request head, taken off the waiting ones; none
// when every connection has sent its head. Called with the mutex held.
std::shared_ptr<HttpServerConnection> takeOldestAwaitingHead(std::list<HttpServer::Core::LiveConnection>& live) {
    for (HttpServer::Core::LiveConnection& entry : live) {
        if (!entry.awaitingHead) continue;
        entry.awaitingHead = false;  // closed once; it ends on its own loop
        if (std::shared_ptr<HttpServerConnection> connection = entry.connection.lock()) return connection;
    }
    return nullptr;
}

bool anyAwaitingHead(const std::list<HttpServer::Core::LiveConnection>& live) {
    for (const HttpServer::Core::LiveConnection& entry : live) {
        if (entry.awaitingHead) return true;
    }
    return false;
}
}  // namespace

bool HttpServer::Core::tryWillStartConnection() {
    std::shared_ptr<HttpServerConnection> evicted;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (activeConnections >= static_cast<int64_t>(maxConnections)) {
            // Sockets that never send a head (or send it byte by byte) must not keep real clients
            // waiting: the oldest of them makes room. The count stays above the cap until it ends.
            evicted = takeOldestAwaitingHead(liveConnections);
            if (!evicted) {
                acceptWaitingForCapacity = true;
                return false;
            }
        }
        if (activeConnections == 0 && !abandoned) {
            MainQueue::main().post([core = shared_from_this()] { core->busyStep(); });
        }
        ++activeConnections;
    }
    if (evicted) evicted->closeWhileAwaitingHead();
    return true;
}

void HttpServer::Core::didEndConnection() {
    std::shared_ptr<HttpServerListener> resume4, resume6;
    {
        std::lock_guard<std::mutex> lock(mutex);
        --activeConnections;
        if (activeConnections == 0 && !abandoned) {
            MainQueue::main().post([core = shared_from_this()] { core->idleStep(); });
        }
        if (acceptWaitingForCapacity && activeConnections < static_cast<int64_t>(maxConnections)) {
            acceptWaitingForCapacity = false;
            resume4 = listener4;
            resume6 = listener6;
        }
    }
    countChanged.notify_all();
    if (resume4) resume4->resumeAfterCapacity();
    if (resume6) resume6->resumeAfterCapacity();
}

bool HttpServer::Core::reserveAcceptCapacity() {
    std::lock_guard<std::mutex> lock(mutex);
    if (activeConnections < static_cast<int64_t>(maxConnections) || anyAwaitingHead(liveConnections)) return true;
    acceptWaitingForCapacity = true;
    return false;
}

HttpServer::Core::LiveConnectionEntry HttpServer::Core::addLiveConnection(
    const std::shared_ptr<HttpServerConnection>& connection, int fd) {
    std::lock_guard<std::mutex> lock(mutex);
    return liveConnections.insert(liveConnections.end(), LiveConnection{connection, fd, true});
}

void HttpServer::Core::removeLiveConnection(LiveConnectionEntry entry) {
    std::lock_guard<std::mutex> lock(mutex);
    liveConnections.erase(entry);
}

void HttpServer::Core::headCompleted(LiveConnectionEntry entry) {
    std::lock_guard<std::mutex> lock(mutex);
    entry->awaitingHead = false;
}

void HttpServer::Core::shutDownLiveConnections() {
    // Under the lock: a connection leaves the list before its socket closes, so no descriptor here
    // can have been closed and reused.
    std::lock_guard<std::mutex> lock(mutex);
    for (const LiveConnection& entry : liveConnections) {
        if (entry.fd >= 0) ::shutdown(entry.fd, SHUT_RDWR);
    }
}

bool HttpServer::Core::waitForConnectionsToEnd(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return countChanged.wait_for(lock, timeout, [this] { return activeConnections == 0; });
}

void HttpServer::Core::busyStep() {
    if (disconnectTimer) {
        disconnectTimer->cancel();
        disconnectTimer.reset();
    }
    if (!connected) didConnect();
}

void HttpServer::Core::idleStep() {
    if (disconnectDelay > 0 && listening) {
        if (disconnectTimer) disconnectTimer->cancel();
        auto delay = std::chrono::milliseconds(static_cast<long long>(disconnectDelay * 1000.0));
        // The timer holds the core strongly, as the pending report must reach the delegate.
        disconnectTimer = MainQueue::main().postAfter(delay, [core = shared_from_this()] {
            core->disconnectTimer.reset();
            core->didDisconnect();
        });
    } else {
        didDisconnect();
    }
}

void HttpServer::Core::flushPendingDisconnect() {
    if (!disconnectTimer) return;
    disconnectTimer->cancel();
    disconnectTimer.reset();
    didDisconnect();
}

void HttpServer::Core::didConnect() {
    connected = true;
    if (auto target = delegate.lock(); target && owner) target->webServerDidConnect(*owner);
}

void HttpServer::Core::didDisconnect() {
    connected = false;
    if (auto target = delegate.lock(); target && owner) target->webServerDidDisconnect(*owner);
}

void HttpServer::Core::postDelegateCall(void (HttpServerDelegate::*method)(HttpServer&)) {
    MainQueue::main().post([core = shared_from_this(), method] {
        if (auto target = core->delegate.lock(); target && core->owner) ((*target).*method)(*core->owner);
    });
}
