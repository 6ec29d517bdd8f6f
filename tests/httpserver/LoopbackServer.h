#pragma once

// A real HttpServer on 127.0.0.1 and a curl client for the response, codec and handler suites.

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "httpserver/HttpServer.h"
#include "platform/AsioMainQueue.h"
#include "support/TestSupport.h"

namespace loopback {

// The server with the test's main queue; stops it at the end of the test.
class Server {
public:
    Server() { MainQueue::setMain(&queue); }
    ~Server() {
        server.stop();
        queue.poll();
        MainQueue::setMain(nullptr);
    }

    // Starts on a port the system picks, bound to loopback only.
    void start() {
        HttpServerOptions options;
        options.port = 0;
        options.bindToLocalhost = true;
        Error error;
        ASSERT_TRUE(server.startWithOptions(options, &error)) << error.description();
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server.port()) + path;
    }

    AsioMainQueue queue;
    HttpServer server;
};

// One curl exchange: status, response head fields (last value of each name, lower-case names) and
// the body bytes as received.
struct Exchange {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string head;
    std::string body;
    std::string curlOutput;

    std::string header(const std::string& lowerCaseName) const {
        auto it = headers.find(lowerCaseName);
        return it == headers.end() ? "" : it->second;
    }
    bool has(const std::string& lowerCaseName) const { return headers.count(lowerCaseName) > 0; }
};

// Runs curl with the extra arguments (already shell-quoted where needed) against url.
inline Exchange curl(const std::string& arguments, const std::string& url) {
    ScopedTemporaryFolder folder;
    const std::string headPath = folder.path() + "/head";
    const std::string bodyPath = folder.path() + "/body";
    CommandResult result = runCommand("curl -sS --max-time 120 -o " + shellQuote(bodyPath) + " -D " +
                                      shellQuote(headPath) + " -w '%{http_code}' " + arguments + " " +
                                      shellQuote(url) + " 2>&1");
    Exchange exchange;
    exchange.curlOutput = result.output;
    const std::string digits = result.output.size() >= 3 ? result.output.substr(result.output.size() - 3) : "";
    exchange.status = std::atoi(digits.c_str());
    exchange.head = readFile(headPath);
    exchange.body = readFile(bodyPath);
    size_t start = 0;
    while (start < exchange.head.size()) {
        size_t end = exchange.head.find("\r\n", start);
        if (end == std::string::npos) end = exchange.head.size();
        const std::string line = exchange.head.substr(start, end - start);
        const size_t colon = line.find(':');
        if (colon != std::string::npos && line.rfind("HTTP/", 0) != 0) {
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            size_t valueStart = colon + 1;
            while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
            exchange.headers[name] = line.substr(valueStart);
        }
        start = end + 2;
    }
    return exchange;
}

// Resident and peak memory of this process in KiB (VmRSS, VmHWM).
inline long processMemoryKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size() + 1);
    }
    return -1;
}

}  // namespace loopback
