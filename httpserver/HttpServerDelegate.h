#pragma once

class HttpServer;

// Receives the life events of an HttpServer. Every call arrives on the main queue
// (MainQueue::main()); every method is optional (the defaults do nothing). The server holds its
// delegate weakly and looks it up again when a call is made, so a delegate that is gone hears nothing.
class HttpServerDelegate {
public:
    virtual ~HttpServerDelegate() = default;

    // The server started listening.
    virtual void webServerDidStart(HttpServer& /*server*/) {}

    // The Bonjour service was registered and resolved.
    virtual void webServerDidCompleteBonjourRegistration(HttpServer& /*server*/) {}

    // The gateway answered a NAT port-mapping request (success or failure).
    virtual void webServerDidUpdateNATPortMapping(HttpServer& /*server*/) {}

    // The first connection of a busy period started.
    virtual void webServerDidConnect(HttpServer& /*server*/) {}

    // The last connection ended and none came within the coalescing interval (or the server stopped).
    virtual void webServerDidDisconnect(HttpServer& /*server*/) {}

    // The server stopped listening.
    virtual void webServerDidStop(HttpServer& /*server*/) {}
};
