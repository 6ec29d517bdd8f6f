#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "httpserver/HttpServer.h"
#include "platform/Error.h"
#include "platform/UniqueFd.h"

struct HttpServerConfiguration;

// One listening socket (IPv4 or IPv6) and its accept loops. The socket is made with the POSIX calls
// (socket, SO_REUSEADDR, bind, listen); every I/O loop then accepts on it (each through a duplicate
// of the descriptor), so a connection is taken by a loop that is free and served on that same loop,
// with no hand-over between threads. Accepting pauses 100 ms after a failure for lack of descriptors
// or memory, and waits while the server is at its connection cap.
class HttpServerListener : public std::enable_shared_from_this<HttpServerListener> {
public:
    // Makes a listening socket bound to address; none on failure (logged at ERROR, error filled).
    static UniqueFd createListeningSocket(bool isIPv6, const sockaddr* address, socklen_t length, unsigned backlog,
                                          Error* error);

    // Takes ownership of the listening descriptor fd.
    HttpServerListener(std::shared_ptr<HttpServer::Core> core, bool isIPv6, UniqueFd fd);

    // Starts accepting with the configuration of the running server (posted to every accept loop).
    void resume(std::shared_ptr<const HttpServerConfiguration> configuration);

    // Accepts again after the connection count fell below the cap (posted to every accept loop).
    void resumeAfterCapacity();

    // Closes the socket on every accept loop and returns once it is closed.
    void close();

private:
    // The accept state of one I/O loop; touched on that loop only.
    struct Lane {
        explicit Lane(asio::io_context& context) : acceptor(context), pauseTimer(context) {}
        asio::ip::tcp::acceptor acceptor;
        asio::steady_timer pauseTimer;
        // The peer address of the connection being accepted (filled by accept itself).
        asio::ip::tcp::endpoint peer;
        // A socket accepted while the server was at its cap, and its peer address: started when a
        // connection ends.
        std::optional<asio::ip::tcp::socket> waiting;
        std::string waitingPeer;
        bool accepting = false;  // an accept or pause is pending
        bool closed = false;
    };

    void accept(Lane& lane);
    void handleAccept(Lane& lane, const std::error_code& error, asio::ip::tcp::socket socket);
    // Counts the connection in and starts it; false (socket untouched) when the server is at its cap.
    // remoteAddressData: the peer's raw socket address.
    bool startConnection(asio::ip::tcp::socket& socket, std::string& remoteAddressData);
    const char* familyName() const { return isIPv6_ ? "IPv6" : "IPv4"; }

    std::shared_ptr<HttpServer::Core> core_;
    const bool isIPv6_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    // Set by resume before any lane accepts; read-only afterwards.
    std::shared_ptr<const HttpServerConfiguration> configuration_;
};
