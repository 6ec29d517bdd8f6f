// A server for the file benchmark: serves one file at /file (with byte ranges) until SIGINT or
// SIGTERM. Usage: zuv-bench-file-server PORT FILE
#include <cstdio>
#include <cstdlib>
#include <string>

#include "httpserver/HttpServer.h"
#include "httpserver/HttpServerLogger.h"
#include "platform/AsioMainQueue.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT FILE\n", argv[0]);
        return 2;
    }
    AsioMainQueue queue;
    MainQueue::setMain(&queue);
    HttpServerSetLogLevel(3);
    HttpServer server;
    server.addGETHandlerForPath("/file", argv[2], false, 0, true);
    HttpServerOptions options;
    options.port = static_cast<uint16_t>(std::atoi(argv[1]));
    options.bindToLocalhost = true;
    options.maxPendingConnections = 512;
    Error error;
    if (!server.runWithOptions(options, &error)) {
        std::fprintf(stderr, "could not start: %s\n", error.description().c_str());
        return 1;
    }
    MainQueue::setMain(nullptr);
    return 0;
}
