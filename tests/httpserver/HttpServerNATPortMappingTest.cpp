#include "httpserver/HttpServerNATPortMapping.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ServerHarness.h"
#include "httpserver/HttpServerLogger.h"
#include "platform/AsioMainQueue.h"

namespace {

// A NAT-PMP gateway on 127.0.0.1:5351 (the protocol's fixed port), so that no request ever
// leaves the machine. It answers the public-address and TCP-mapping requests as told.
class FakeNATPMPGateway {
public:
    // The serve thread starts only if bind succeeds; otherwise the test skips.
    FakeNATPMPGateway() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(5351);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (bound_) thread_ = std::thread([this] { serve(); });
    }
    // serve checks `stop_` at least every 50 ms poll timeout, so join returns soon after.
    ~FakeNATPMPGateway() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    bool bound() const { return bound_; }

    // Result code for the next answers (0 success, 3 network failure).
    std::atomic<uint16_t> resultCode{0};
    // Lifetime granted to mappings: a short one makes the client renew quickly.
    std::atomic<uint32_t> lifetime{2};
    // Mapping requests seen, as (internal port, requested public port, lifetime).
    std::vector<std::tuple<uint16_t, uint16_t, uint32_t>> mappingRequests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    // Drops datagrams shorter than 2 bytes or not version 0. Opcode 0 gets a public-address reply
    // (opcode 128) and opcode 2 with at least 12 bytes a TCP-mapping reply (130); every reply
    // carries the current result code and a fixed epoch of 1000.
    void serve() {
        while (!stop_) {
            pollfd fd{fd_, POLLIN, 0};
            if (::poll(&fd, 1, 50) <= 0) continue;
            unsigned char in[64];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            ssize_t n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 2 || in[0] != 0) continue;
            unsigned char out[16] = {};
            size_t length = 0;
            const uint16_t result = htons(resultCode.load());
            const uint32_t epoch = htonl(1000);
            if (in[1] == 0) {
                out[1] = 128;
                std::memcpy(out + 2, &result, 2);
                std::memcpy(out + 4, &epoch, 4);
                // inet_addr already returns network byte order, so the bytes are copied as they
                // are.
                const uint32_t address = inet_addr("203.0.113.7");
                std::memcpy(out + 8, &address, 4);
                length = 12;
            } else if (in[1] == 2 && n >= 12) {
                uint16_t internal, external;
                uint32_t requestedLifetime;
                // Ports and lifetime stay in network order so they can be echoed back; they are
                // converted only for the record.
                std::memcpy(&internal, in + 4, 2);
                std::memcpy(&external, in + 6, 2);
                std::memcpy(&requestedLifetime, in + 8, 4);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.emplace_back(ntohs(internal), ntohs(external), ntohl(requestedLifetime));
                }
                out[1] = 130;
                std::memcpy(out + 2, &result, 2);
                std::memcpy(out + 4, &epoch, 4);
                std::memcpy(out + 8, &internal, 2);
                const uint16_t mapped = htons(40000);
                std::memcpy(out + 10, &mapped, 2);
                // A requested lifetime of 0 is a deletion and is answered with 0; any other
                // request gets the configured lifetime.
                const uint32_t granted = htonl(requestedLifetime == 0 ? 0 : lifetime.load());
                std::memcpy(out + 12, &granted, 4);
                length = 16;
            } else {
                continue;
            }
            ::sendto(fd_, out, length, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        }
    }

    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::tuple<uint16_t, uint16_t, uint32_t>> requests_;
};

}  // namespace

TEST(HttpServerNATPortMappingTest, MapsRenewsReportsFailureAndRemovesTheMappingAtStop) {
    FakeNATPMPGateway gateway;
    if (!gateway.bound()) GTEST_SKIP() << "UDP port 5351 on 127.0.0.1 is taken";
    // Sends the client's requests to the fake on loopback instead of the real gateway.
    HttpServerNATPortMapping::setGatewayOverride(inet_addr("127.0.0.1"));
    harness::LogCapture log;
    AsioMainQueue queue;
    MainQueue::setMain(&queue);
    {
        int updates = 0;
        HttpServerNATPortMapping mapping("HttpServer", [&] { ++updates; });
        mapping.start(8123);
        ASSERT_TRUE(mapping.isRequested());
        // Pumps the queue until the update callback fires or 10 s pass.
        ASSERT_TRUE(queue.runUntil([&] { return updates >= 1; }, std::chrono::seconds(10)));
        EXPECT_EQ(mapping.publicAddress(), std::optional<std::string>("203.0.113.7"));
        EXPECT_EQ(mapping.publicPort(), 40000);
        EXPECT_EQ(mapping.publicServerURL(), std::optional<std::string>("http://203.0.113.7:40000/"));
        EXPECT_TRUE(
            log.contains("HttpServer now publicly reachable at http://203.0.113.7:40000/", kHttpServerLogLevelInfo));

        // The renewal (after half of the 2 s lifetime) meets a failing gateway: the mapping is
        // cleared and the update is still reported.
        gateway.resultCode = 3;
        ASSERT_TRUE(queue.runUntil([&] { return updates >= 2; }, std::chrono::seconds(10)));
        EXPECT_FALSE(mapping.publicAddress());
        EXPECT_EQ(mapping.publicPort(), 0);
        EXPECT_FALSE(mapping.publicServerURL());
        EXPECT_TRUE(log.contains("DNS service error -52", kHttpServerLogLevelError));

        gateway.resultCode = 0;
        mapping.stop();
        EXPECT_FALSE(mapping.isRequested());
        const int updatesAtStop = updates;
        // The predicate never holds, so this runs the queue for the full 200 ms; any renewal still
        // scheduled after stop would raise `updates`.
        queue.runUntil([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_EQ(updates, updatesAtStop);
    }
    const auto requests = gateway.mappingRequests();
    ASSERT_GE(requests.size(), 2u);
    // The first request maps 8123 to the same public port with a lifetime of 7200.
    EXPECT_EQ(requests.front(), std::make_tuple(uint16_t(8123), uint16_t(8123), uint32_t(7200)));
    // The last request asks the gateway to drop the mapping.
    EXPECT_EQ(requests.back(), std::make_tuple(uint16_t(8123), uint16_t(0), uint32_t(0)));
    HttpServerNATPortMapping::setGatewayOverride(std::nullopt);
    MainQueue::setMain(nullptr);
}
