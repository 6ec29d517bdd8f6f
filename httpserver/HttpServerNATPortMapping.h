#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// Asks the network gateway, over NAT-PMP (libnatpmp), to forward a public TCP port to the server's
// port, renews the mapping before it lapses and removes it at stop. A thread of its own talks to
// the gateway; every answer is handed to the main queue, where the public address and port change
// and the update callback runs (success or failure alike, once per answer).
class HttpServerNATPortMapping {
public:
    // Called on the main queue after each gateway answer or failure.
    using UpdateCallback = std::function<void()>;

    // className names the server in log lines ("HttpServer").
    explicit HttpServerNATPortMapping(std::string className, UpdateCallback didUpdate = {});
    // Removes the mapping (stop()).
    ~HttpServerNATPortMapping();
    HttpServerNATPortMapping(const HttpServerNATPortMapping&) = delete;
    HttpServerNATPortMapping& operator=(const HttpServerNATPortMapping&) = delete;

    // Requests a mapping of port (TCP) to the same public port. A failure to set up the request is
    // logged; answers arrive later on the main queue. Call on the main thread.
    void start(uint16_t port);

    // Ends the request thread and asks the gateway to drop the mapping; the address is cleared.
    void stop();

    // True between a successful start() and stop().
    bool isRequested() const;

    // The gateway's public IPv4 address (numeric text) and mapped port from the last good answer.
    std::optional<std::string> publicAddress() const;
    uint16_t publicPort() const;

    // "http://ADDRESS/" (port 80) or "http://ADDRESS:PORT/"; none without a mapping.
    std::optional<std::string> publicServerURL() const;

    // Makes every later start() talk to this IPv4 gateway (network byte order) instead of the
    // default route's; tests point it at a responder on 127.0.0.1. None restores the default.
    static void setGatewayOverride(std::optional<uint32_t> gatewayAddress);

private:
    struct Session;
    std::string className_;
    UpdateCallback didUpdate_;
    std::shared_ptr<Session> session_;
    std::optional<std::string> address_;  // main thread only
    uint16_t port_ = 0;                   // main thread only
};
