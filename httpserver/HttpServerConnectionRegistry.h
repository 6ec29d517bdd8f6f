#pragma once

#include <atomic>
#include <memory>
#include <mutex>

class HttpServerConnection;

// The server's list of live connections, in the order they started. Each connection keeps its own
// entry and links it in when it begins and out before its socket closes, so the list allocates
// nothing per connection. The server walks it to make room at the connection cap (closing the oldest
// connection still waiting for its request head) and to shut every socket down when it goes away
// with handlers still running. Thread-safe; its mutex is taken after the core's count mutex when both
// are held.
class HttpServerConnectionRegistry {
public:
    // One live connection as the server sees it.
    struct Entry {
        std::weak_ptr<HttpServerConnection> connection;
        int fd = -1;
        // Its request head is not complete yet: it may be closed at the cap. Cleared without the lock.
        std::atomic<bool> awaitingHead{true};
        Entry* older = nullptr;  // links, guarded by the registry's mutex
        Entry* newer = nullptr;
    };

    HttpServerConnectionRegistry() = default;
    HttpServerConnectionRegistry(const HttpServerConnectionRegistry&) = delete;
    HttpServerConnectionRegistry& operator=(const HttpServerConnectionRegistry&) = delete;

    // Links a started connection's entry in as the newest; remove unlinks it (before its socket closes).
    void add(Entry& entry);
    void remove(Entry& entry);

    // The oldest live connection still waiting for its request head, taken off the waiting ones; none
    // when every connection has sent its head. An entry whose connection is already gone is passed
    // over (it ends on its own loop).
    std::shared_ptr<HttpServerConnection> takeOldestAwaitingHead();
    // True when some live connection still waits for its request head.
    bool anyAwaitingHead() const;

    // Shuts down both directions of every live connection's socket (the connections end on their own
    // later).
    void shutDownAll();

private:
    mutable std::mutex mutex_;
    Entry* oldest_ = nullptr;
    Entry* newest_ = nullptr;
};
