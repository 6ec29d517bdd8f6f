#pragma once

// A real server on loopback and its clients for the server suites: raw sockets and curl.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "httpserver/HttpServer.h"
#include "httpserver/HttpServerDataResponse.h"
#include "httpserver/HttpServerLogger.h"
#include "platform/AsioMainQueue.h"
#include "support/TestSupport.h"

namespace harness {

// An owned client socket.
class ClientSocket {
public:
    ClientSocket() = default;
    explicit ClientSocket(int fd) : fd_(fd) {}
    ~ClientSocket() { reset(); }
    ClientSocket(ClientSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ClientSocket& operator=(ClientSocket&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Connects to the loopback address of the family on port (blocking).
inline ClientSocket connectTo(int port, bool ipv6 = false) {
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    int rc;
    if (ipv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        address.sin6_addr = in6addr_loopback;
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    if (rc != 0) {
        ::close(fd);
        return {};
    }
    return ClientSocket(fd);
}

inline bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads, at most blockSize bytes at a time, until done(received) holds, the peer closes (or resets),
// or timeout.
template <size_t blockSize, typename Done>
std::string readWhile(int fd, std::chrono::milliseconds timeout, Done done) {
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[blockSize];
    while (!done(received)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
    }
    return received;
}

// Reads until the peer closes (or resets), or until timeout.
inline std::string readUntilClose(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return readWhile<65536>(fd, timeout, [](const std::string&) { return false; });
}

// Reads until marker has arrived (or the peer closes, or timeout).
inline std::string readUntil(int fd, std::string_view marker,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return readWhile<4096>(
        fd, timeout, [marker](const std::string& received) { return received.find(marker) != std::string::npos; });
}

// True when the peer closed the connection within timeout.
inline bool peerClosed(int fd, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return true;
    }
}

// Sends a whole request and returns everything the server answered before closing.
inline std::string roundTrip(int port, std::string_view request, bool ipv6 = false) {
    ClientSocket socket = connectTo(port, ipv6);
    if (!socket.valid()) return "<connect failed>";
    sendAll(socket.fd(), request);
    return readUntilClose(socket.fd());
}

// The status code of a response ("HTTP/1.1 200 OK" -> 200), 0 when there is none.
inline int statusOf(const std::string& response) {
    if (response.size() < 12 || response.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
    return std::atoi(response.c_str() + 9);
}

// The head of a response (up to the empty line).
inline std::string headOf(const std::string& response) {
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? response : response.substr(0, end + 4);
}

// The bytes after the head.
inline std::string bodyOf(const std::string& response) {
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// The value of a header field of a response ("" when absent).
inline std::string headerOf(const std::string& response, const std::string& name) {
    std::string head = headOf(response);
    std::string needle = "\r\n" + name + ": ";
    size_t at = head.find(needle);
    if (at == std::string::npos) return "";
    size_t start = at + needle.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

// Collects the server's log lines while it lives. The lines are shared with the logger, as a line being
// written on a server thread when the capture goes may still arrive after it.
class LogCapture {
public:
    explicit LogCapture(int level = kHttpServerLogLevelDebug) : previousLevel_(HttpServerLogLevel()) {
        HttpServerSetLogLevel(level);
        HttpServerSetBuiltInLogger([captured = captured_](int lineLevel, const std::string& message) {
            std::lock_guard<std::mutex> lock(captured->mutex);
            captured->lines.emplace_back(lineLevel, message);
        });
    }
    ~LogCapture() {
        HttpServerSetBuiltInLogger(nullptr);
        HttpServerSetLogLevel(previousLevel_);
    }
    // Number of lines containing fragment (at level, or any level when -1).
    int count(const std::string& fragment, int level = -1) const {
        std::lock_guard<std::mutex> lock(captured_->mutex);
        int n = 0;
        for (const auto& [lineLevel, message] : captured_->lines) {
            if ((level < 0 || level == lineLevel) && message.find(fragment) != std::string::npos) ++n;
        }
        return n;
    }
    bool contains(const std::string& fragment, int level = -1) const { return count(fragment, level) > 0; }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(captured_->mutex);
        std::vector<std::string> out;
        for (const auto& entry : captured_->lines) out.push_back(entry.second);
        return out;
    }
    // Each line as "LEVEL message".
    std::vector<std::string> leveledLines() const {
        std::lock_guard<std::mutex> lock(captured_->mutex);
        std::vector<std::string> out;
        for (const auto& [lineLevel, message] : captured_->lines)
            out.push_back(std::string(HttpServerLogLevelName(lineLevel)) + " " + message);
        return out;
    }

private:
    int previousLevel_;
    struct Captured {
        std::mutex mutex;
        std::vector<std::pair<int, std::string>> lines;
    };
    std::shared_ptr<Captured> captured_ = std::make_shared<Captured>();
};

// A real HttpServer on loopback and the test thread's main queue, pumped by the test. At destruction
// the server goes first, then what it still posted to the queue runs.
class LoopbackServer {
public:
    LoopbackServer() { MainQueue::setMain(&mainQueue); }
    ~LoopbackServer() {
        server.reset();
        mainQueue.poll();
        MainQueue::setMain(nullptr);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Options for a loopback server on a system-chosen port.
    static HttpServerOptions loopbackOptions() {
        HttpServerOptions options;
        options.bindToLocalhost = true;
        options.ioThreads = 2;
        options.workerThreads = 4;
        return options;
    }

    // Starts the server (failing the test when it does not start).
    void startServer(HttpServerOptions options = loopbackOptions()) {
        Error error;
        ASSERT_TRUE(server->startWithOptions(options, &error)) << error.message;
        port = server->port();
    }

    // Pumps the main queue until predicate holds or timeout.
    bool pumpUntil(const std::function<bool()>& predicate,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return mainQueue.runUntil(predicate, timeout);
    }

    // "http://127.0.0.1:<port><path>"
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    AsioMainQueue mainQueue;
    std::unique_ptr<HttpServer> server = std::make_unique<HttpServer>();
    int port = 0;
};

// A fixture base: the loopback server, configured by the test before startServer().
class ServerTest : public ::testing::Test, public LoopbackServer {};

// One curl exchange (status, head fields by lower-case name, body).
using Exchange = CurlExchange;

// Runs curl with the extra arguments (already shell-quoted where needed) against url.
inline Exchange curl(const std::string& arguments, const std::string& url) {
    return runCurl(arguments + " " + shellQuote(url));
}

// A text response.
inline std::shared_ptr<HttpServerResponse> textResponse(const std::string& text) {
    return HttpServerDataResponse::responseWithData(text, "text/plain");
}

}  // namespace harness
