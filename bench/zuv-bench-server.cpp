// Runs the Zuvarin web service without the desktop app, for benchmarks and scripted runs:
//   zuv-bench-server PORT
// Data goes to $HOME/ZuvData; the server stops cleanly on SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/AsioMainQueue.h"
#include "platform/FileSystem.h"
#include "server/AppWebServer.h"
#include "server/ServerPort.h"
#include "studystore/ZuvIngestStore.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    const std::optional<unsigned long> port = parseServerPort(argv[1]);
    if (!port) {
        std::fprintf(stderr, "invalid port: %s\n", argv[1]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    loadDicomDictionary();

    AsioMainQueue queue;
    MainQueue::setMain(&queue);
    int status = 0;
    {
        AppWebServer server;
        Error error;
        if (!server.startOnPort(*port, &error)) {
            std::fprintf(stderr, "start failed: %s\n", error.description().c_str());
            status = 1;
        } else {
            queue.onTerminationSignal([&queue](int) { queue.stop(); });
            queue.run();
            server.stop();
            queue.poll();
        }
    }
    MainQueue::setMain(nullptr);
    removePrivateTemporaryFolder();
    return status;
}
