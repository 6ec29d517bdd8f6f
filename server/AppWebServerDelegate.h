#pragma once

#include <string_view>

#include "httpserver/HttpServerDelegate.h"

// The web service's server delegate: writes one line per server callback to standard output and to
// the window's log, and does nothing else.
class AppWebServerDelegate : public HttpServerDelegate {
public:
    void webServerDidStart(HttpServer& server) override;
    void webServerDidCompleteBonjourRegistration(HttpServer& server) override;
    void webServerDidUpdateNATPortMapping(HttpServer& server) override;
    void webServerDidConnect(HttpServer& server) override;
    void webServerDidDisconnect(HttpServer& server) override;
    void webServerDidStop(HttpServer& server) override;

private:
    // Writes <DELEGATE METHOD "name" CALLED> to standard output and posts it as a log line.
    static void logDelegateCall(std::string_view selectorName);
};
