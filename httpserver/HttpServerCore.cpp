// The server's shared state at work: the connection count against the cap, the connected state
// reported to the delegate and the coalescing of disconnects. The count is exact under its mutex; the
// busy and idle steps it posts run on the main queue in the order of the count's transitions.

#include "httpserver/HttpServerCore.h"

#include <chrono>

#include "httpserver/HttpServerConnection.h"
#include "httpserver/HttpServerListener.h"

bool HttpServer::Core::tryWillStartConnection() {
    std::shared_ptr<HttpServerConnection> evicted;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (activeConnections >= static_cast<int64_t>(maxConnections)) {
            // Sockets that never send a head (or send it byte by byte) must not keep real clients
            // waiting: the oldest of them makes room. The count stays above the cap until it ends.
            evicted = liveConnections.takeOldestAwaitingHead();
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
    if (activeConnections < static_cast<int64_t>(maxConnections) || liveConnections.anyAwaitingHead()) return true;
    acceptWaitingForCapacity = true;
    return false;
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
