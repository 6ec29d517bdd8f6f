#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class HttpServerConnection;
struct HttpServerConnectionInit;

// Makes the connection object for one accepted socket; the default makes an HttpServerConnection.
// A subclass overrides the connection's hooks ("ConnectionClass").
using HttpServerConnectionFactory = std::function<std::unique_ptr<HttpServerConnection>(HttpServerConnectionInit init)>;

// The options a server is started with. Each member names the option key it stands for; a member
// left at its default takes the key's default. The server copies them at start: what a running
// server and its connections read never changes until the next start.
struct HttpServerOptions {
    // "Port": TCP port of the IPv4 and IPv6 sockets; 0 lets the system choose (both get the same number).
    uint16_t port = 0;

    // "BonjourName": absent: no Bonjour publication; empty: publish under the server name.
    std::optional<std::string> bonjourName;

    // "BonjourType": Bonjour service type.
    std::string bonjourType = "_http._tcp";

    // "BonjourTXTData": TXT record of the Bonjour service, when present.
    std::optional<std::map<std::string, std::string>> bonjourTXTData;

    // "RequestNATPortMapping": ask the gateway for a TCP port mapping.
    bool requestNATPortMapping = false;

    // "BindToLocalhost": bind 127.0.0.1 and ::1 instead of the wildcard addresses.
    bool bindToLocalhost = false;

    // "MaxPendingConnections": listen backlog of both sockets.
    unsigned maxPendingConnections = 16;

    // "ServerName": the "Server" header, default realm and Bonjour name; absent: the class name.
    std::optional<std::string> serverName;

    // "AuthenticationMethod": "Basic" or "DigestAccess"; anything else means no authentication.
    std::string authenticationMethod;

    // "AuthenticationRealm": absent: the server name.
    std::optional<std::string> authenticationRealm;

    // "AuthenticationAccounts": user name to password.
    std::map<std::string, std::string> authenticationAccounts;

    // "ConnectionClass": makes the connection for each accepted socket; empty: HttpServerConnection.
    HttpServerConnectionFactory connectionClass;

    // "AutomaticallyMapHEADToGET": HEAD requests are offered to the GET handlers.
    bool automaticallyMapHEADToGET = true;

    // "ConnectedStateCoalescingInterval": seconds between the last connection's end and
    // webServerDidDisconnect; 0 or less reports at once.
    double connectedStateCoalescingInterval = 1.0;

    // "DispatchQueuePriority": kept for callers; threads here run at the default priority.
    long dispatchQueuePriority = 0;

    // Limits that keep slow or hostile clients from holding the server.

    // "RequestHeadTimeout": time from accept to a complete request head (408, or a plain close when
    // nothing arrived).
    std::chrono::milliseconds requestHeadTimeout{std::chrono::seconds(30)};

    // "BodyReadTimeout": longest wait for body bytes without progress (close).
    std::chrono::milliseconds bodyReadTimeout{std::chrono::seconds(60)};

    // "ResponseWriteTimeout": longest wait for the client to take response bytes (close).
    std::chrono::milliseconds responseWriteTimeout{std::chrono::seconds(60)};

    // "MaxConnections": live connections at most; at the cap, accepting waits.
    std::size_t maxConnections = 512;

    // "MaxInMemoryBodySize": largest body kept in memory (data, JSON, URL-encoded requests); beyond: 413.
    uint64_t maxInMemoryBodySize = 16ull * 1024 * 1024;

    // "MaxDecodedBodySize": a compressed request body decodes to at most this many bytes, and to at
    // most 100 times the compressed bytes read so far; beyond either: 413.
    uint64_t maxDecodedBodySize = 4ull * 1024 * 1024 * 1024;

    // "InMemoryBodyBudget": what all in-memory request bodies together may take; a request whose
    // body would go beyond it is answered 503 with "Retry-After: 1".
    uint64_t inMemoryBodyBudget = 256ull * 1024 * 1024;

    // "MinimumBodyRate" and "BodyRateGracePeriod": once a body has been arriving for the grace
    // period, it must have averaged at least this many bytes per second, else 408.
    uint64_t minimumBodyRate = 1024;
    std::chrono::milliseconds bodyRateGracePeriod{std::chrono::seconds(60)};

    // "StopTimeout": how long stop (and destruction) wait for live connections and running handlers;
    // handlers still running afterwards are abandoned and their connections closed.
    std::chrono::milliseconds stopTimeout{std::chrono::seconds(5)};

    // "MaxRequestHeadSize" and "MaxRequestHeaderFields": beyond either: 431.
    std::size_t maxRequestHeadSize = 64 * 1024;
    std::size_t maxRequestHeaderFields = 128;

    // "IOThreads": socket I/O threads (one event loop each); 0: half the cores, 1 to 4. Read at the
    // first start only (the threads live as long as the server object).
    unsigned ioThreads = 0;

    // "WorkerThreads": threads that run handler process blocks; 0: max(cores, 4). Read at the
    // first start only.
    unsigned workerThreads = 0;

    // "LongWorkerThreads": threads that run the process blocks of handlers registered as long
    // running (uploads, edits, renders), apart from the others so quick requests never wait behind
    // them; 0: max(cores, 4). Read at the first start only.
    unsigned longWorkerThreads = 0;
};
