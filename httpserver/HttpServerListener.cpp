/*
 * Runs the accept side of one listening socket across every I/O loop. The constructor gives each
 * loop a Lane with its own acceptor on a duplicate of the descriptor; resume then posts accept to
 * each lane. accept reserves capacity with the core before each async_accept, and handleAccept
 * either starts a connection on that loop or parks the socket in the lane when the cap was reached
 * meanwhile. resumeAfterCapacity starts parked sockets first, then accepts again. All lane work is
 * posted to the lane's executor, so lane fields need no lock; close posts the shutdown to each
 * lane and blocks until every lane has run it.
 */
#include "httpserver/HttpServerListener.h"

#include <cerrno>
#include <cstring>
#include <future>

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <asio/post.hpp>

#include "httpserver/HttpServerConnection.h"
#include "httpserver/HttpServerCore.h"
#include "httpserver/HttpServerLogger.h"

namespace {
// How long accepting rests after running out of descriptors or memory (no busy loop).
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Running out of descriptors (per process or system-wide), buffer space or memory: these make the
// lane pause instead of retrying at once.
bool isResourceExhaustion(int value) {
    return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

// The local end as raw sockaddr bytes, as long as getsockname reports (16 for IPv4, 28 for IPv6);
// an empty string when the call fails.
std::string localAddressData(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
    return std::string(reinterpret_cast<const char*>(&storage), length);
}
}  // namespace

UniqueFd HttpServerListener::createListeningSocket(bool isIPv6, const sockaddr* address, socklen_t length,
                                                   unsigned backlog, Error* error) {
    const char* family = isIPv6 ? "IPv6" : "IPv4";
    // Descriptor 0 is a valid socket (stdin may be closed): only a negative result is a failure.
    UniqueFd fd(::socket(isIPv6 ? PF_INET6 : PF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd) {
        int code = errno;
        setError(error, Error::posix(code));
        HTTP_SERVER_LOG_ERROR("Failed creating %s listening socket: %s (%i)", family, std::strerror(code), code);
        return {};
    }
    // The same value serves both setsockopt calls; their results are not checked, so any trouble
    // shows up at bind or listen.
    int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    // The IPv6 socket serves IPv6 only; the IPv4 socket on the same port serves IPv4.
    if (isIPv6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes));
    if (::bind(fd.get(), address, length) != 0) {
        int code = errno;
        setError(error, Error::posix(code));
        HTTP_SERVER_LOG_ERROR("Failed binding %s listening socket: %s (%i)", family, std::strerror(code), code);
        return {};
    }
    if (::listen(fd.get(), static_cast<int>(backlog)) != 0) {
        int code = errno;
        setError(error, Error::posix(code));
        HTTP_SERVER_LOG_ERROR("Failed starting %s listening socket: %s (%i)", family, std::strerror(code), code);
        return {};
    }
    return fd;
}

// Lane i runs on pool loop i. A loop whose duplicate fails gets no lane and never accepts, while
// the others still do.
HttpServerListener::HttpServerListener(std::shared_ptr<HttpServer::Core> core, bool isIPv6, UniqueFd fd)
    : core_(std::move(core)), isIPv6_(isIPv6) {
    const asio::ip::tcp protocol = isIPv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
    const std::size_t loops = core_->pools->loopCount();
    const int listening = fd.get();
    for (std::size_t i = 0; i < loops; ++i) {
        auto lane = std::make_unique<Lane>(core_->pools->loop(i));
        // The first loop takes the descriptor itself, the others a duplicate: the socket closes with
        // the last of them.
        UniqueFd laneFd(i == 0 ? fd.release() : ::fcntl(listening, F_DUPFD_CLOEXEC, 0));
        if (!laneFd) continue;
        std::error_code error;
        lane->acceptor.assign(protocol, laneFd.get(), error);
        // When assign fails, laneFd still owns the descriptor and closes it at the end of this
        // iteration.
        if (!error) laneFd.release();  // the acceptor owns it now
        lanes_.push_back(std::move(lane));
    }
}

// The configuration is stored before anything is posted, so every lane reads it after it is set;
// shared_from_this keeps the listener alive until each posted task has run.
void HttpServerListener::resume(std::shared_ptr<const HttpServerConfiguration> configuration) {
    configuration_ = std::move(configuration);
    for (auto& lane : lanes_) {
        asio::post(lane->acceptor.get_executor(),
                   [self = shared_from_this(), lane = lane.get()] { self->accept(*lane); });
    }
}

void HttpServerListener::resumeAfterCapacity() {
    for (auto& lane : lanes_) {
        asio::post(lane->acceptor.get_executor(), [self = shared_from_this(), lane = lane.get()] {
            if (lane->closed) return;
            if (lane->waiting) {
                // The parked socket goes first, so it is not overtaken by newer connections; while
                // still at the cap the lane stays stopped until the next call.
                if (!self->startConnection(*lane->waiting, lane->waitingPeer)) return;  // still at the cap
                lane->waiting.reset();
                lane->waitingPeer.clear();
            }
            if (!lane->accepting) self->accept(*lane);
        });
    }
}

void HttpServerListener::accept(Lane& lane) {
    // A closed lane, a pending accept or pause, or a parked socket all mean there is nothing to
    // start.
    if (lane.closed || lane.accepting || lane.waiting) return;
    // When no capacity is left, the lane simply stops; only resumeAfterCapacity starts it again.
    if (!core_->reserveAcceptCapacity()) return;  // resumed when a connection ends
    lane.accepting = true;
    // The peer address comes with the accept: no getpeername per connection.
    lane.acceptor.async_accept(lane.peer, [self = shared_from_this(), lane = &lane](const std::error_code& error,
                                                                                    asio::ip::tcp::socket socket) {
        self->handleAccept(*lane, error, std::move(socket));
    });
}

void HttpServerListener::handleAccept(Lane& lane, const std::error_code& error, asio::ip::tcp::socket socket) {
    lane.accepting = false;
    // operation_aborted is what a pending accept receives when close shuts the acceptor.
    if (lane.closed || error == asio::error::operation_aborted) return;
    if (error) {
        // Several loops wait on the same socket: one of them takes a connection, the others find none.
        if (error == asio::error::would_block || error == asio::error::try_again) {
            accept(lane);
            return;
        }
        HTTP_SERVER_LOG_ERROR("Failed accepting %s socket: %s (%i)", familyName(), error.message().c_str(),
                              error.value());
        if (isResourceExhaustion(error.value())) {
            // The pending connection stays in the backlog; retrying at once would spin.
            lane.accepting = true;
            lane.pauseTimer.expires_after(kAcceptPause);
            lane.pauseTimer.async_wait([self = shared_from_this(), lane = &lane](const std::error_code&) {
                lane->accepting = false;
                self->accept(*lane);
            });
            return;
        }
        // Any other failure concerns only the connection that failed, so accepting goes on at
        // once.
        accept(lane);
        return;
    }
    // The peer endpoint's bytes are its raw sockaddr, the same form localAddressData gives.
    std::string peer(reinterpret_cast<const char*>(lane.peer.data()), lane.peer.size());
    if (!startConnection(socket, peer)) {
        // Another loop filled the last place meanwhile: this one waits for a connection to end.
        lane.waiting.emplace(std::move(socket));
        lane.waitingPeer = std::move(peer);
        return;
    }
    accept(lane);
}

bool HttpServerListener::startConnection(asio::ip::tcp::socket& socket, std::string& remoteAddressData) {
    if (!core_->tryWillStartConnection()) return false;
    // The descriptor is read before the socket is moved into init, since afterwards this socket no
    // longer holds it.
    const int fd = socket.native_handle();
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    HttpServerConnectionInit init{core_, configuration_, std::move(socket), localAddressData(fd),
                                  std::move(remoteAddressData)};
    std::shared_ptr<HttpServerConnection> connection =
        HttpServerConnection::create(configuration_->connectionFactory, std::move(init));
    if (connection) HttpServerConnection::begin(std::move(connection));
    return true;
}

void HttpServerListener::close() {
    std::vector<std::future<void>> done;
    for (auto& lane : lanes_) {
        auto closed = std::make_shared<std::promise<void>>();
        done.push_back(closed->get_future());
        asio::post(lane->acceptor.get_executor(), [self = shared_from_this(), lane = lane.get(), closed] {
            // closed is set first, so timer or accept handlers that run after this task return
            // without accepting again.
            lane->closed = true;
            lane->pauseTimer.cancel();
            // Dropping the parked socket closes that waiting connection.
            lane->waiting.reset();
            std::error_code error;
            lane->acceptor.close(error);
            if (error) {
                HTTP_SERVER_LOG_ERROR("Failed closing %s listening socket: %s (%i)", self->familyName(),
                                      error.message().c_str(), error.value());
            }
            closed->set_value();
        });
    }
    // Blocks the calling thread until every lane's task has run on its loop.
    for (auto& future : done) future.wait();
}
