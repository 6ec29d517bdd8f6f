/*
 * Supplies the default publisher, which owns at most one Bonjour registration and one NAT port
 * mapping per start, each made only when the options ask. Their callbacks forward events to the
 * server's notify methods. The accessors return none whenever the matching object is absent or has
 * nothing known yet.
 */
#include "httpserver/HttpServerPublisher.h"

#include "httpserver/HttpServer.h"
#include "httpserver/HttpServerBonjour.h"
#include "httpserver/HttpServerNATPortMapping.h"

namespace {

// Bonjour through Avahi and NAT-PMP port mapping, each only when the options ask for it.
class HttpServerDefaultPublisher : public HttpServerPublisher {
public:
    // Calling stop() first lets a second start replace the objects of the first.
    void start(HttpServer& server, const HttpServerOptions& options, uint16_t port) override {
        stop();
        port_ = port;
        if (options.bonjourName) {
            // The callbacks hold the server by reference; they go away with the objects at stop().
            bonjour_ = std::make_unique<HttpServerBonjour>(server.className(),
                                                           [&server] { server.notifyBonjourRegistrationComplete(); });
            // An empty "BonjourName" publishes under the server name.
            const std::string name = options.bonjourName->empty() ? server.serverName() : *options.bonjourName;
            // An empty type falls back to the default service type.
            const std::string type = options.bonjourType.empty() ? "_http._tcp" : options.bonjourType;
            bonjour_->start(name, type, options.bonjourTXTData.value_or(std::map<std::string, std::string>{}), port);
        }
        if (options.requestNATPortMapping) {
            mapping_ = std::make_unique<HttpServerNATPortMapping>(server.className(),
                                                                  [&server] { server.notifyNATPortMappingUpdated(); });
            mapping_->start(port);
        }
    }

    void stop() override {
        // The mapping goes first, then the service, as both are withdrawn before the sockets close.
        mapping_.reset();
        bonjour_.reset();
        // Clearing the port keeps bonjourServerURL from using a stale number.
        port_ = 0;
    }

    std::optional<std::string> bonjourServerURL() const override {
        if (!bonjour_) return std::nullopt;
        std::optional<std::string> host = bonjour_->targetHost();
        if (!host) return std::nullopt;
        // An empty URL from serverURL is reported as none.
        std::string url = HttpServerBonjour::serverURL(*host, port_);
        if (url.empty()) return std::nullopt;
        return url;
    }

    std::optional<std::string> publicServerURL() const override {
        return mapping_ ? mapping_->publicServerURL() : std::nullopt;
    }

    std::optional<std::string> bonjourName() const override { return bonjour_ ? bonjour_->name() : std::nullopt; }

    std::optional<std::string> bonjourType() const override { return bonjour_ ? bonjour_->type() : std::nullopt; }

    std::optional<std::string> bonjourHostName() const override {
        std::optional<std::string> host = bonjour_ ? bonjour_->targetHost() : std::nullopt;
        // An empty host counts as unknown.
        if (!host || host->empty()) return std::nullopt;
        return host;
    }

    std::optional<std::string> publicHostName() const override {
        // The address is offered only while the mapping yields a URL, that is, while its session
        // runs and the mapped port is not 0.
        return mapping_ && mapping_->publicServerURL() ? mapping_->publicAddress() : std::nullopt;
    }

private:
    std::unique_ptr<HttpServerBonjour> bonjour_;
    std::unique_ptr<HttpServerNATPortMapping> mapping_;
    uint16_t port_ = 0;
};

}  // namespace

std::unique_ptr<HttpServerPublisher> makeHttpServerPublisher() {
    return std::make_unique<HttpServerDefaultPublisher>();
}
