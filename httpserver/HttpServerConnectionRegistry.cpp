#include "httpserver/HttpServerConnectionRegistry.h"

#include <sys/socket.h>

void HttpServerConnectionRegistry::add(Entry& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entry.older = newest_;
    entry.newer = nullptr;
    if (newest_) {
        newest_->newer = &entry;
    } else {
        oldest_ = &entry;
    }
    newest_ = &entry;
}

void HttpServerConnectionRegistry::remove(Entry& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    (entry.older ? entry.older->newer : oldest_) = entry.newer;
    (entry.newer ? entry.newer->older : newest_) = entry.older;
    entry.older = entry.newer = nullptr;
}

std::shared_ptr<HttpServerConnection> HttpServerConnectionRegistry::takeOldestAwaitingHead() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry* entry = oldest_; entry; entry = entry->newer) {
        if (!entry->awaitingHead.exchange(false)) continue;  // closed once; it ends on its own loop
        if (std::shared_ptr<HttpServerConnection> connection = entry->connection.lock()) return connection;
    }
    return nullptr;
}

bool HttpServerConnectionRegistry::anyAwaitingHead() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry* entry = oldest_; entry; entry = entry->newer) {
        if (entry->awaitingHead) return true;
    }
    return false;
}

void HttpServerConnectionRegistry::shutDownAll() {
    // Under the lock: a connection leaves the list before its socket closes, so no descriptor here
    // can have been closed and reused.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry* entry = oldest_; entry; entry = entry->newer) {
        if (entry->fd >= 0) ::shutdown(entry->fd, SHUT_RDWR);
    }
}
