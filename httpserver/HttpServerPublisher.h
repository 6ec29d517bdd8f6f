#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "httpserver/HttpServerOptions.h"

class HttpServer;

// Publishes a running server beyond its sockets: Bonjour registration and NAT port mapping. The
// server starts it after both listening sockets exist (only when "BonjourName" is present or a NAT
// mapping is requested) and stops it before they close; both calls come on the main queue's thread.
// Failures are logged by the publisher and never fail the start. Events are reported through
// HttpServer::notifyBonjourRegistrationComplete and notifyNATPortMappingUpdated.
class HttpServerPublisher {
public:
    virtual ~HttpServerPublisher() = default;

    // Starts publication for server, now listening on port, as options ask.
    virtual void start(HttpServer& server, const HttpServerOptions& options, uint16_t port) = 0;

    // Ends publication; no event is reported afterwards.
    virtual void stop() = 0;

    // The URL Bonjour resolved, the public URL of the NAT mapping, the published name and type.
    virtual std::optional<std::string> bonjourServerURL() const = 0;
    virtual std::optional<std::string> publicServerURL() const = 0;
    virtual std::optional<std::string> bonjourName() const = 0;
    virtual std::optional<std::string> bonjourType() const = 0;

    // The host names in those URLs: the host Bonjour published the service on ("name.local") and the
    // gateway's public address; none until known.
    virtual std::optional<std::string> bonjourHostName() const = 0;
    virtual std::optional<std::string> publicHostName() const = 0;
};

// Makes the publisher a server uses (defined with the Bonjour and NAT code).
std::unique_ptr<HttpServerPublisher> makeHttpServerPublisher();
