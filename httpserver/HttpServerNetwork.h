#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>

// Socket addresses as text, and the machine's primary network interface (for the server's URLs).

// Numeric text of a socket address ("192.168.1.5", with the port "192.168.1.5:8080" or "::1:8080");
// "" when it cannot be converted.
std::string HttpServerStringFromSocketAddress(const sockaddr* address, socklen_t length, bool includePort);

// The same for raw socket-address bytes as the request keeps them.
std::string HttpServerStringFromSocketAddress(std::string_view addressData, bool includePort);

// The name of the interface of the default route (lowest metric in the route table), or "lo".
std::string HttpServerPrimaryInterfaceName(const std::string& routeTablePath = "/proc/net/route");

// The numeric address of the primary interface (first up entry of the family), or nothing.
std::optional<std::string> HttpServerPrimaryIPv4Address(bool useIPv6);
