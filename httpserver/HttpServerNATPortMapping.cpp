#include "httpserver/HttpServerNATPortMapping.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include <natpmp.h>

#include "httpserver/HttpServerLogger.h"
#include "platform/MainQueue.h"
#include "platform/UniqueFd.h"

namespace {

// Lifetime asked of the gateway; the mapping is renewed at half of what the gateway grants.
constexpr uint32_t kRequestedLifetimeSeconds = 7200;
// Wait before asking again after a failed exchange.
constexpr int kRetryAfterFailureMilliseconds = 60 * 1000;

std::mutex gGatewayOverrideMutex;
std::optional<uint32_t> gGatewayOverride;

std::optional<uint32_t> gatewayOverride() {
    std::lock_guard<std::mutex> lock(gGatewayOverrideMutex);
    return gGatewayOverride;
}

}  // namespace

// The gateway conversation of one start(); its thread owns the natpmp state until it ends.
struct HttpServerNATPortMapping::Session {
    HttpServerNATPortMapping* owner = nullptr;  // valid while the session is the owner's
    std::weak_ptr<Session> self;
    natpmp_t natpmp{};
    UniqueFd wakeFd;  // eventfd written by stop() to end the thread's waits
    uint16_t port = 0;
    std::thread thread;

    // Hands an answer to the main queue; dropped when the session has been stopped by then.
    void postToMain(std::function<void(HttpServerNATPortMapping&)> task) {
        if (!MainQueue::hasMain()) return;
        MainQueue::main().post([weak = self, task = std::move(task)] {
            auto session = weak.lock();
            if (session && session->owner) task(*session->owner);
        });
    }

    // Waits up to milliseconds for stop(); true when stop() was called.
    bool waitForStop(int milliseconds) {
        pollfd fd{wakeFd.get(), POLLIN, 0};
        return ::poll(&fd, 1, milliseconds) > 0;
    }

    // Waits for the answer to the request just sent, letting libnatpmp resend on its schedule.
    // Returns 0 with the response, a negative libnatpmp code, or 1 when stop() was called.
    int awaitResponse(natpmpresp_t& response) {
        for (;;) {
            timeval timeout{};
            if (getnatpmprequesttimeout(&natpmp, &timeout) < 0) return NATPMP_ERR_GETTIMEOFDAYERR;
            const long milliseconds = std::max<long>(0, timeout.tv_sec * 1000 + timeout.tv_usec / 1000);
            pollfd fds[2] = {{natpmp.s, POLLIN, 0}, {wakeFd.get(), POLLIN, 0}};
            if (::poll(fds, 2, static_cast<int>(std::min<long>(milliseconds, 60 * 1000))) < 0 && errno != EINTR)
                return NATPMP_ERR_SOCKETERROR;
            if (fds[1].revents & POLLIN) return 1;
            const int result = readnatpmpresponseorretry(&natpmp, &response);
            if (result != NATPMP_TRYAGAIN) return result < 0 ? result : 0;
        }
    }

    void reportFailure(int code) {
        postToMain([code](HttpServerNATPortMapping& mapping) {
            HTTP_SERVER_LOG_ERROR("DNS service error %i", code);
            mapping.address_.reset();
            mapping.port_ = 0;
            if (mapping.didUpdate_) mapping.didUpdate_();
        });
    }

    void reportMapping(in_addr address, uint16_t publicPort) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address, text, sizeof text);
        postToMain([host = std::string(text), publicPort](HttpServerNATPortMapping& mapping) {
            mapping.address_ = host;
            mapping.port_ = publicPort;
            HTTP_SERVER_LOG_INFO("%s now publicly reachable at %s", mapping.className_.c_str(),
                                 mapping.publicServerURL().value_or("").c_str());
            if (mapping.didUpdate_) mapping.didUpdate_();
        });
    }

    // Sends one request and waits for its answer: 0 with the response, a negative libnatpmp code,
    // or 1 when stop() was called.
    template <class Send>
    int exchange(Send send, natpmpresp_t& response) {
        const int result = send();
        return result < 0 ? result : awaitResponse(response);
    }

    // Asks for the public address and the mapping, then renews it, until stop().
    void run() {
        for (;;) {
            natpmpresp_t address{};
            natpmpresp_t mapping{};
            int result = exchange([this] { return sendpublicaddressrequest(&natpmp); }, address);
            if (result == 0) {
                result = exchange(
                    [this] {
                        return sendnewportmappingrequest(&natpmp, NATPMP_PROTOCOL_TCP, port, port,
                                                         kRequestedLifetimeSeconds);
                    },
                    mapping);
            }
            if (result == 1) break;
            int waitMilliseconds = kRetryAfterFailureMilliseconds;
            if (result < 0) {
                reportFailure(result);
            } else {
                reportMapping(address.pnu.publicaddress.addr, mapping.pnu.newportmapping.mappedpublicport);
                // Renewed at half the granted lifetime.
                const uint32_t lifetime = mapping.pnu.newportmapping.lifetime;
                waitMilliseconds = static_cast<int>(std::clamp<uint32_t>(lifetime / 2, 1, 3600)) * 1000;
            }
            if (waitForStop(waitMilliseconds)) break;
        }
        // Asks the gateway to drop the mapping (lifetime 0); the answer is not awaited.
        sendnewportmappingrequest(&natpmp, NATPMP_PROTOCOL_TCP, port, 0, 0);
        closenatpmp(&natpmp);
    }
};

HttpServerNATPortMapping::HttpServerNATPortMapping(std::string className, UpdateCallback didUpdate)
    : className_(std::move(className)), didUpdate_(std::move(didUpdate)) {}

HttpServerNATPortMapping::~HttpServerNATPortMapping() { stop(); }

void HttpServerNATPortMapping::start(uint16_t port) {
    stop();
    auto session = std::make_shared<Session>();
    session->self = session;
    session->owner = this;
    session->port = port;
    const std::optional<uint32_t> gateway = gatewayOverride();
    const int result = initnatpmp(&session->natpmp, gateway ? 1 : 0, gateway.value_or(0));
    if (result < 0) {
        HTTP_SERVER_LOG_ERROR("Failed creating NAT port mapping (%i)", result);
        return;
    }
    session->wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!session->wakeFd) {
        closenatpmp(&session->natpmp);
        HTTP_SERVER_LOG_ERROR("Failed creating NAT port mapping (%i)", NATPMP_ERR_SOCKETERROR);
        return;
    }
    Session* raw = session.get();
    session->thread = std::thread([raw] { raw->run(); });
    session_ = std::move(session);
}

void HttpServerNATPortMapping::stop() {
    address_.reset();
    port_ = 0;
    if (!session_) return;
    std::shared_ptr<Session> session = std::move(session_);
    session_.reset();
    session->owner = nullptr;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(session->wakeFd.get(), &one, sizeof one);
    if (session->thread.joinable()) session->thread.join();
}

bool HttpServerNATPortMapping::isRequested() const { return session_ != nullptr; }

std::optional<std::string> HttpServerNATPortMapping::publicAddress() const { return address_; }

uint16_t HttpServerNATPortMapping::publicPort() const { return port_; }

std::optional<std::string> HttpServerNATPortMapping::publicServerURL() const {
    if (!session_ || !address_ || port_ == 0) return std::nullopt;
    if (port_ == 80) return "http://" + *address_ + "/";
    return "http://" + *address_ + ":" + std::to_string(port_) + "/";
}

void HttpServerNATPortMapping::setGatewayOverride(std::optional<uint32_t> gatewayAddress) {
    std::lock_guard<std::mutex> lock(gGatewayOverrideMutex);
    gGatewayOverride = gatewayAddress;
}
