// Serves GET /1k and GET /1m (fixed bytes), and with FILE GET /file (that file, as a file response), on
// 127.0.0.1:PORT until SIGINT or SIGTERM, for bench/http/run. Usage: http-bench-server PORT [FILE]

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "httpserver/HttpServer.h"
#include "httpserver/HttpServerDataResponse.h"
#include "httpserver/HttpServerLogger.h"
#include "platform/AsioMainQueue.h"

namespace {
// The same bytes nginx serves from its files: a repeating alphabet.
std::string benchBody(size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
    return body;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [FILE]\n", argv[0]);
        return 2;
    }
    AsioMainQueue mainQueue;
    MainQueue::setMain(&mainQueue);
    HttpServerSetLogLevel(kHttpServerLogLevelWarning);

    const auto small = std::make_shared<const std::string>(benchBody(1024));
    const auto large = std::make_shared<const std::string>(benchBody(1024 * 1024));
    auto server = std::make_unique<HttpServer>();
    server->addHandlerForMethod("GET", "/1k", [small](HttpServerRequest&) {
        return HttpServerDataResponse::responseWithData(*small, "application/octet-stream");
    });
    server->addHandlerForMethod("GET", "/1m", [large](HttpServerRequest&) {
        return HttpServerDataResponse::responseWithData(*large, "application/octet-stream");
    });

    if (argc > 2) server->addGETHandlerForPath("/file", argv[2], false, 0, true);

    HttpServerOptions options;
    options.port = static_cast<uint16_t>(std::atoi(argv[1]));
    options.bindToLocalhost = true;
    options.maxPendingConnections = 511;  // as nginx's default backlog
    if (const char* io = std::getenv("ZUV_IO_THREADS")) options.ioThreads = static_cast<unsigned>(std::atoi(io));
    if (const char* workers = std::getenv("ZUV_WORKER_THREADS")) {
        options.workerThreads = static_cast<unsigned>(std::atoi(workers));
    }
    Error error;
    if (!server->startWithOptions(options, &error)) {
        std::fprintf(stderr, "start failed: %s\n", error.description().c_str());
        return 1;
    }
    std::printf("listening on %u\n", static_cast<unsigned>(server->port()));
    std::fflush(stdout);
    mainQueue.onTerminationSignal([&](int) { mainQueue.stop(); });
    mainQueue.run();
    server.reset();
    mainQueue.poll();
    MainQueue::setMain(nullptr);
    return 0;
}
