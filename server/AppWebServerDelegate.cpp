/*
 * Reports each server callback (start, Bonjour registration, NAT port mapping update, connect,
 * disconnect, stop) under its own name with a trailing colon, through logDelegateCall. That call
 * writes the line with a newline to standard output in one write, then posts it without the
 * newline as a window log line.
 */
#include "server/AppWebServerDelegate.h"

#include <string>

#include <unistd.h>

#include "platform/FileSystem.h"
#include "server/AppWebServer.h"

void AppWebServerDelegate::logDelegateCall(std::string_view selectorName) {
    // For example, a connect gives <DELEGATE METHOD "webServerDidConnect:" CALLED>.
    const std::string line = "<DELEGATE METHOD \"" + std::string(selectorName) + "\" CALLED>";
    // One write per line, so lines from different callbacks never interleave.
    const std::string output = line + "\n";
    // The result of writeAll is not checked, so the line is posted to the window even when the
    // write fails.
    writeAll(STDOUT_FILENO, output.data(), output.size(), nullptr);
    postLogMessage(line);
}

void AppWebServerDelegate::webServerDidStart(HttpServer&) { logDelegateCall("webServerDidStart:"); }

void AppWebServerDelegate::webServerDidCompleteBonjourRegistration(HttpServer&) {
    logDelegateCall("webServerDidCompleteBonjourRegistration:");
}

void AppWebServerDelegate::webServerDidUpdateNATPortMapping(HttpServer&) {
    logDelegateCall("webServerDidUpdateNATPortMapping:");
}

void AppWebServerDelegate::webServerDidConnect(HttpServer&) { logDelegateCall("webServerDidConnect:"); }

void AppWebServerDelegate::webServerDidDisconnect(HttpServer&) { logDelegateCall("webServerDidDisconnect:"); }

void AppWebServerDelegate::webServerDidStop(HttpServer&) { logDelegateCall("webServerDidStop:"); }
