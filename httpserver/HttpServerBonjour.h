#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

// Publishes the server as a DNS-SD service ("_http._tcp" by default, domain "local.") through the
// Avahi daemon, then resolves the published service to learn the host name clients reach it under.
// Avahi runs its own poll thread; every outcome (log lines, the resolved host, the completion
// callback) is handed to the main queue, so the getters and the callback belong to the main thread.
// Without a reachable daemon nothing is published: the failure is logged and the server runs on.
class HttpServerBonjour {
public:
    // Called on the main queue once the service is registered and resolved.
    using CompletionCallback = std::function<void()>;

    // className names the server in log lines ("HttpServer").
    explicit HttpServerBonjour(std::string className, CompletionCallback didComplete = {});
    // Withdraws the service (stop()).
    ~HttpServerBonjour();
    HttpServerBonjour(const HttpServerBonjour&) = delete;
    HttpServerBonjour& operator=(const HttpServerBonjour&) = delete;

    // Registers the service under name and type on port with the given TXT record entries.
    // Failures are logged only; start() never fails the server's start. Call on the main thread.
    void start(const std::string& name, const std::string& type, const std::map<std::string, std::string>& txtRecord,
               uint16_t port);

    // Withdraws the service and stops the Avahi thread; posted results still pending are dropped.
    void stop();

    // The service name (after any rename Avahi made on a name collision); none when nothing is
    // published or the name is empty.
    std::optional<std::string> name() const;

    // The service type; none when nothing is published.
    std::optional<std::string> type() const;

    // The host name the service resolved to, as Avahi reports it; none until resolution succeeded.
    std::optional<std::string> targetHost() const;

    // "http://HOST/" (port 80) or "http://HOST:PORT/" for a resolved target host; a trailing "."
    // of a fully qualified name is dropped. Empty when host is empty.
    static std::string serverURL(const std::string& targetHost, uint16_t port);

private:
    struct Session;
    std::string className_;
    CompletionCallback didComplete_;
    std::shared_ptr<Session> session_;  // one per start(); shared with callbacks posted to main
};
