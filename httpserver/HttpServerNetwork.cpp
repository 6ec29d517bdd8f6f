/*
 * Turns socket addresses into numeric text and finds the machine's primary address.
 * HttpServerPrimaryIPv4Address chains the other helpers: it takes the interface name from the
 * route table parser, scans the system's interface list for the first up entry of the asked family
 * on that interface, and formats it with the sockaddr converter. The string_view overload copies
 * raw bytes into an aligned buffer and defers to the sockaddr overload.
 */
#include "httpserver/HttpServerNetwork.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <netinet/in.h>

std::string HttpServerStringFromSocketAddress(const sockaddr* address, socklen_t length, bool includePort) {
    if (!address) return {};
    socklen_t expected;
    if (address->sa_family == AF_INET) {
        expected = sizeof(sockaddr_in);
    } else if (address->sa_family == AF_INET6) {
        expected = sizeof(sockaddr_in6);
    } else {
        return {};
    }
    // The length must cover the whole structure of its family; getnameinfo is then given the
    // family's size, not the caller's length.
    if (length < expected) return {};
    char host[1025];
    char service[32];
    // The numeric flags keep getnameinfo from doing any DNS or service lookup.
    if (::getnameinfo(address, expected, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV | NI_NOFQDN) != 0) {
        return {};
    }
    return includePort ? std::string(host) + ":" + service : std::string(host);
}

std::string HttpServerStringFromSocketAddress(std::string_view addressData, bool includePort) {
    // Fewer bytes than the family field cannot be read at all.
    if (addressData.size() < sizeof(sa_family_t)) return {};
    sockaddr_storage storage{};
    // The zeroed, aligned storage leaves missing bytes at zero and drops any bytes beyond
    // sockaddr_storage; a short address is then rejected by the length check.
    std::memcpy(&storage, addressData.data(), std::min(addressData.size(), sizeof storage));
    return HttpServerStringFromSocketAddress(reinterpret_cast<const sockaddr*>(&storage),
                                             static_cast<socklen_t>(std::min(addressData.size(), sizeof storage)),
                                             includePort);
}

std::string HttpServerPrimaryInterfaceName(const std::string& routeTablePath) {
    std::ifstream file(routeTablePath);
    std::string line;
    std::string best;
    unsigned long bestMetric = 0;
    // The first line of the route table holds column titles.
    bool header = true;
    while (std::getline(file, line)) {
        if (header) {
            header = false;
            continue;
        }
        std::istringstream fields(line);
        std::string name, destination, gateway, flagsText, refCount, use, metricText;
        // Lines with fewer than seven fields are skipped.
        if (!(fields >> name >> destination >> gateway >> flagsText >> refCount >> use >> metricText)) continue;
        // The route table writes the destination in hex; all zeros is a default route.
        if (destination != "00000000") continue;
        const unsigned long flags = std::strtoul(flagsText.c_str(), nullptr, 16);
        if (!(flags & RTF_UP)) continue;
        const unsigned long metric = std::strtoul(metricText.c_str(), nullptr, 10);
        // Ties keep the earlier line: eth0 at metric 100 and wlan0 at metric 600 give eth0.
        if (best.empty() || metric < bestMetric) {
            best = name;
            bestMetric = metric;
        }
    }
    // An unreadable file or no up default route gives "lo".
    return best.empty() ? "lo" : best;
}

std::optional<std::string> HttpServerPrimaryIPv4Address(bool useIPv6) {
    const std::string primary = HttpServerPrimaryInterfaceName();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, ::freeifaddrs);
    const int family = useIPv6 ? AF_INET6 : AF_INET;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || !entry->ifa_name) continue;
        if (primary != entry->ifa_name || !(entry->ifa_flags & IFF_UP) || entry->ifa_addr->sa_family != family) {
            continue;
        }
        // ifaddrs entries carry no length, so the family decides it.
        const socklen_t length = useIPv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        return HttpServerStringFromSocketAddress(entry->ifa_addr, length, false);
    }
    return std::nullopt;
}
