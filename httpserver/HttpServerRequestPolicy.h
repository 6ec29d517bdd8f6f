#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/HttpRequestHead.h"

// What every request head must satisfy before a handler is chosen and before any of its body is read.
// The server has no accounts and listens on every interface, so these checks are what keep other web
// sites out:
//
// - Host: an HTTP/1.1 request without one is malformed (400). A Host (or the authority of an
//   absolute-form target) must name this machine: a loopback name or address, its host name (plain,
//   first label, with ".local", canonical from the resolver, the Bonjour host name) or one of its
//   interface addresses; anything else is 421. A name is never accepted because it resolves to this
//   machine: that is exactly what a DNS-rebinding page arranges.
// - Cross-site writes: POST, PUT, PATCH and DELETE whose Origin is not one of this server's own origins
//   ("http://" + an accepted host + this port), or that a browser marks "Sec-Fetch-Site: cross-site",
//   are 403. Requests without Origin (curl, scripts) go through.
//
// The common case costs a few header lookups and string compares. The machine's names and addresses
// are learned at start and again, at most once a second, when a request names a host not known yet
// (an interface came up, the host was renamed); the slow resolver lookup of the canonical name runs in
// the background. Thread-safe: connections on every event loop call check() at once.

// A request refused before any handler: the status and a short plain-text reason for the client.
struct HttpServerRefusal {
    int statusCode = 400;
    std::string reason;
};

// A host as a Host header or an Origin names it, split from its port.
struct HttpServerHostAndPort {
    // Lower-case; a name without its trailing ".", an IPv6 address without its brackets.
    std::string host;
    // The address when the host is an IP literal (IPv4 as an IPv4-mapped IPv6 address).
    std::optional<std::array<uint8_t, 16>> address;
    // The port when one was written (an empty port counts as none).
    std::optional<uint16_t> port;
};

// Splits "host", "host:port", "[v6]" or "[v6]:port" (RFC 3986 host syntax); nothing when malformed.
std::optional<HttpServerHostAndPort> HttpServerParseHostAndPort(std::string_view text);

// The authority of an absolute-form request target ("http://host:8080/p" -> "host:8080", userinfo
// dropped), or nothing for the other forms.
std::optional<std::string_view> HttpServerAbsoluteTargetAuthority(std::string_view target);

class HttpServerRequestPolicy {
public:
    // Where the machine's names and addresses come from; the defaults ask the system (gethostname,
    // getifaddrs, getaddrinfo with AI_CANONNAME). Tests give their own.
    struct Sources {
        std::function<std::string()> hostName;
        std::function<std::vector<std::array<uint8_t, 16>>()> interfaceAddresses;
        // May block (it asks the resolver): called only through runInBackground.
        std::function<std::optional<std::string>(const std::string& hostName)> canonicalName;
        // Runs a task off the connections' event loops; empty: the task runs at once on the caller.
        std::function<void(std::function<void()>)> runInBackground;
        // Shortest time between two relearnings caused by unknown hosts.
        std::chrono::milliseconds relearnInterval{1000};
    };

    // The system's sources.
    static Sources systemSources();

    // A policy for a server listening on port; learns the names and addresses at once.
    static std::shared_ptr<HttpServerRequestPolicy> make(uint16_t port, Sources sources = systemSources());

    HttpServerRequestPolicy(const HttpServerRequestPolicy&) = delete;
    HttpServerRequestPolicy& operator=(const HttpServerRequestPolicy&) = delete;

    // The refusal for a request head, or nothing when it may go on to the handlers.
    std::optional<HttpServerRefusal> check(const HttpRequestHead& head);

    // True when host (a Host header's host, parsed) names this machine.
    bool isOwnHost(const HttpServerHostAndPort& host);

    // True when origin (an Origin header's value) is one of this server's own origins.
    bool isOwnOrigin(std::string_view origin);

    // Adds a name this server is reached under that the system does not tell (the Bonjour host name,
    // the address of a NAT mapping); kept until the policy goes.
    void addName(std::string_view name);

    uint16_t port() const { return port_; }

private:
    struct Snapshot;
    HttpServerRequestPolicy(uint16_t port, Sources sources);

    std::shared_ptr<const Snapshot> snapshot() const;
    // Learns the names and addresses again unless that was done less than relearnInterval ago;
    // true when it did.
    bool relearn(bool force);
    void learnCanonicalName(const std::string& hostName);

    const uint16_t port_;
    const Sources sources_;
    std::weak_ptr<HttpServerRequestPolicy> self_;

    mutable std::mutex mutex_;  // guards the members below
    std::shared_ptr<const Snapshot> snapshot_;
    std::vector<std::string> addedNames_;
    std::string canonicalFor_;  // the host name canonicalName_ belongs to
    std::optional<std::string> canonicalName_;
    std::mutex relearnMutex_;  // one relearning at a time
};
