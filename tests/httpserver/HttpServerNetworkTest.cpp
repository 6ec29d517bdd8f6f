/*
 * Checks the address-formatting helpers on hand-built IPv4 and IPv6 socket addresses and picks the
 * primary interface from sample and absent route tables. It also checks that whatever primary IPv4
 * address this machine reports parses as a numeric address.
 */
#include "httpserver/HttpServerNetwork.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

TEST(HttpServerNetworkTest, SocketAddresses) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(80);
    ::inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
    EXPECT_EQ(HttpServerStringFromSocketAddress(reinterpret_cast<sockaddr*>(&v4), sizeof v4, true), "127.0.0.1:80");
    EXPECT_EQ(HttpServerStringFromSocketAddress(reinterpret_cast<sockaddr*>(&v4), sizeof v4, false), "127.0.0.1");
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(8080);
    v6.sin6_addr = in6addr_loopback;
    // The raw bytes of the sockaddr_in6 are wrapped in a string to exercise the overload that
    // takes a byte string instead of a pointer and length.
    const std::string data(reinterpret_cast<const char*>(&v6), sizeof v6);
    // The IPv6 loopback is written with its port after one colon and no brackets, so "::1" plus
    // port 8080 reads "::1:8080".
    EXPECT_EQ(HttpServerStringFromSocketAddress(data, true), "::1:8080");
    EXPECT_EQ(HttpServerStringFromSocketAddress(std::string(), true), "");
    // Eight bytes are shorter than a sockaddr_in6, and such truncated input gives an empty string,
    // just as empty input does.
    EXPECT_EQ(HttpServerStringFromSocketAddress(data.substr(0, 8), true), "");
}

TEST(HttpServerNetworkTest, PrimaryInterfaceFromRouteTable) {
    ScopedTemporaryFolder folder;
    const std::string table = folder.path() + "/route";
    writeFile(table,
              "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
              "eth1\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
              "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
              "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
              "down0\t00000000\t0101A8C0\t0002\t0\t0\t1\t00000000\t0\t0\t0\n");
    // Of the default routes (destination 00000000), eth1 has metric 600 and wlan0 has 100, so
    // wlan0 wins. down0 has the smallest metric, 1, yet is passed over: its flags are 0002, not
    // the 0003 the others carry.
    EXPECT_EQ(HttpServerPrimaryInterfaceName(table), "wlan0");
    // An unreadable route table falls back to the loopback interface name.
    EXPECT_EQ(HttpServerPrimaryInterfaceName(folder.path() + "/missing"), "lo");
    // Whatever the machine has, an answer is a numeric address.
    if (auto address = HttpServerPrimaryIPv4Address(false)) {
        in_addr parsed{};
        EXPECT_EQ(::inet_pton(AF_INET, address->c_str(), &parsed), 1) << *address;
    }
}

}  // namespace
