#include "httpserver/HttpServerListener.h"

#include <cerrno>
#include <cstring>
#include <future>

#include <netinet/in.h>
#include <unistd.h>

#include <asio/post.hpp>

#include "httpserver/HttpServerConnection.h"
#include "httpserver/HttpServerCore.h"
#include "httpserver/HttpServerLogger.h"

namespace {
// How long accepting rests after running out of descriptors or memory (no busy loop).
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

bool isResourceExhaustion(int value) {
    return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

std::string socketAddressData(int fd, bool peer) {
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length)
                  : ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    if (rc != 0) return {};
    return std::string(reinterpret_cast<const char*>(&storage), length);
}
}  // namespace

int HttpServerListener::createListeningSocket(bool isIPv6, const sockaddr* address, socklen_t length,
                                              unsigned backlog, Error* error) {
    const char* family = isIPv6 ? "IPv6" : "IPv4";
    // Descriptor 0 is a valid socket (stdin may be closed): only a negative result is a failure.
    int fd = ::socket(isIPv6 ? PF_INET6 : PF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        int code = errno;
        setError(error, Error::posix(code));
        HTTP_SERVER_LOG_ERROR("Failed creating %s listening socket: %s (%i)", family, std::strerror(code), code);
        return -1;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    // The IPv6 socket serves IPv6 only; the IPv4 socket on the same port serves IPv4.
    if (isIPv6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes));
    if (::bind(fd, address, length) != 0) {
        int code = errno;
        setError(error, Error::posix(code));
        HTTP_SERVER_LOG_ERROR("Failed binding %s listening socket: %s (%i)", family, std::strerror(code), code);
        ::close(fd);
        return -1;
    }
    if (::listen(fd, static_cast<int>(backlog)) != 0) {
        int code = errno;
        setError(error, Error::posix(code));
        HTTP_SERVER_LOG_ERROR("Failed starting %s listening socket: %s (%i)", family, std::strerror(code), code);
        ::close(fd);
        return -1;
    }
    return fd;
}

HttpServerListener::HttpServerListener(std::shared_ptr<HttpServer::Core> core, bool isIPv6, int fd)
    : core_(std::move(core)),
      isIPv6_(isIPv6),
      acceptor_(core_->pools->acceptContext()),
      pauseTimer_(core_->pools->acceptContext()) {
    std::error_code ignored;
    acceptor_.assign(isIPv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ignored);
}

void HttpServerListener::resume(std::shared_ptr<const HttpServerConfiguration> configuration) {
    asio::post(acceptor_.get_executor(), [self = shared_from_this(), configuration = std::move(configuration)] {
        self->configuration_ = configuration;
        self->accept();
    });
}

void HttpServerListener::resumeAfterCapacity() {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
        if (!self->accepting_) self->accept();
    });
}

void HttpServerListener::accept() {
    if (closed_ || accepting_) return;
    if (!core_->reserveAcceptCapacity()) return;  // resumed when a connection ends
    accepting_ = true;
    acceptor_.async_accept(core_->pools->nextContext(),
                           [self = shared_from_this()](const std::error_code& error, asio::ip::tcp::socket socket) {
                               self->handleAccept(error, std::move(socket));
                           });
}

void HttpServerListener::handleAccept(const std::error_code& error, asio::ip::tcp::socket socket) {
    accepting_ = false;
    if (closed_ || error == asio::error::operation_aborted) return;
    if (error) {
        HTTP_SERVER_LOG_ERROR("Failed accepting %s socket: %s (%i)", familyName(), error.message().c_str(),
                              error.value());
        if (isResourceExhaustion(error.value())) {
            // The pending connection stays in the backlog; retrying at once would spin.
            accepting_ = true;
            pauseTimer_.expires_after(kAcceptPause);
            pauseTimer_.async_wait([self = shared_from_this()](const std::error_code&) {
                self->accepting_ = false;
                self->accept();
            });
            return;
        }
        accept();
        return;
    }
    startConnection(std::move(socket));
    accept();
}

void HttpServerListener::startConnection(asio::ip::tcp::socket socket) {
    const int fd = socket.native_handle();
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    HttpServerConnectionInit init{core_, configuration_, std::move(socket), socketAddressData(fd, false),
                                  socketAddressData(fd, true)};
    core_->willStartConnection();
    std::shared_ptr<HttpServerConnection> connection =
        HttpServerConnection::create(configuration_->connectionFactory, std::move(init));
    if (connection) HttpServerConnection::begin(std::move(connection));
}

void HttpServerListener::close() {
    std::promise<void> closed;
    std::future<void> done = closed.get_future();
    asio::post(acceptor_.get_executor(), [self = shared_from_this(), &closed] {
        self->closed_ = true;
        self->pauseTimer_.cancel();
        std::error_code error;
        self->acceptor_.close(error);
        if (error) {
            HTTP_SERVER_LOG_ERROR("Failed closing %s listening socket: %s (%i)", self->familyName(),
                                  error.message().c_str(), error.value());
        }
        closed.set_value();
    });
    done.wait();
}
