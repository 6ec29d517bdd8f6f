#pragma once

#include <memory>
#include <mutex>

#include <sys/socket.h>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "httpserver/HttpServer.h"
#include "platform/Error.h"

struct HttpServerConfiguration;

// One listening socket (IPv4 or IPv6) and its accept loop. The socket is made with the POSIX calls
// (socket, SO_REUSEADDR, bind, listen) and then handed to the accept event loop. Each accepted
// socket goes to the next I/O loop and becomes a connection. Accepting pauses 100 ms after a failure
// for lack of descriptors or memory, and waits while the server is at its connection cap.
class HttpServerListener : public std::enable_shared_from_this<HttpServerListener> {
public:
    // Makes a listening socket bound to address; -1 on failure (logged at ERROR, error filled).
    static int createListeningSocket(bool isIPv6, const sockaddr* address, socklen_t length,
                                     unsigned backlog, Error* error);

    // Takes ownership of the listening descriptor fd.
    HttpServerListener(std::shared_ptr<HttpServer::Core> core, bool isIPv6, int fd);

    // Starts accepting with the configuration of the running server (posted to the accept loop).
    void resume(std::shared_ptr<const HttpServerConfiguration> configuration);

    // Accepts again after the connection count fell below the cap (posted to the accept loop).
    void resumeAfterCapacity();

    // Closes the socket on the accept loop and returns once it is closed (or after timeout).
    void close();

private:
    void accept();
    void handleAccept(const std::error_code& error, asio::ip::tcp::socket socket);
    void startConnection(asio::ip::tcp::socket socket);
    const char* familyName() const { return isIPv6_ ? "IPv6" : "IPv4"; }

    std::shared_ptr<HttpServer::Core> core_;
    const bool isIPv6_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer pauseTimer_;
    std::shared_ptr<const HttpServerConfiguration> configuration_;
    bool accepting_ = false;  // an accept or pause is pending (accept loop only)
    bool closed_ = false;     // accept loop only
};
