/*
 * Decides whether a parsed request head may be answered by this server. A Host header or
 * absolute-form target must name this machine, and state-changing methods must not come from
 * another site. What the machine is known as is held in an immutable Snapshot: host name, derived
 * names, interface addresses and the time it was learned. The snapshot is swapped whole under
 * mutex_ and read by copying its shared_ptr. relearn builds new snapshots no more often than
 * relearnInterval unless forced, and relearnMutex_ lets only one relearn run at a time. The
 * canonical name is looked up after the snapshot is stored, possibly in the background, and a
 * later snapshot adds it. make must be used to create a policy, because the background lookup
 * holds the policy through the weak self_.
 */
#include "httpserver/HttpServerRequestPolicy.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include "httpserver/HttpServerText.h"
#include "platform/Text.h"

using Address = std::array<uint8_t, 16>;

// What is known of this machine at one moment; replaced whole, never changed.
struct HttpServerRequestPolicy::Snapshot {
    // Compared against relearnInterval to decide whether a new snapshot may be learned.
    std::chrono::steady_clock::time_point learnedAt;
    std::string hostName;            // as the system gave it
    std::vector<std::string> names;  // lower-case, without a trailing "."
    std::vector<Address> addresses;  // IPv4 as IPv4-mapped IPv6
};

namespace {

constexpr std::string_view kHTTPScheme = "http://";
// Longest piece of a client's text quoted in a reason.
constexpr size_t kQuotedTextLimit = 100;

bool isUnreservedOrSubDelimiter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// An RFC 3986 reg-name or IPv4 address: unreserved characters, sub-delimiters and percent escapes.
bool isRegisteredName(std::string_view name) {
    // Percent escapes need two hex digits: "a%41" passes, while "a%4" and "a%zz" fail. An empty
    // name passes.
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%') {
            if (i + 2 >= name.size() || hexDigitValue(name[i + 1]) < 0 || hexDigitValue(name[i + 2]) < 0) {
                return false;
            }
            i += 2;
        } else if (!isUnreservedOrSubDelimiter(name[i])) {
            return false;
        }
    }
    return true;
}

// A port: digits only, at most 65535; empty means none.
bool parsePort(std::string_view text, std::optional<uint16_t>& port) {
    if (text.empty()) return true;
    // Allowing five digits at most keeps value well inside unsigned before the 65535 test, which
    // rejects, for example, "65536".
    if (text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

Address mappedIPv4(const in_addr& address) {
    // Lays out ::ffff:a.b.c.d, so IPv4 and IPv6 addresses compare in one form.
    Address mapped{};
    mapped[10] = 0xff;
    mapped[11] = 0xff;
    std::memcpy(mapped.data() + 12, &address, 4);
    return mapped;
}

bool isLoopback(const Address& address) {
    static const Address ipv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const bool mapped = std::all_of(address.begin(), address.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                        address[10] == 0xff && address[11] == 0xff;
    // True for ::1 and for any IPv4-mapped address whose first byte is 127.
    return address == ipv6Loopback || (mapped && address[12] == 127);  // 127.0.0.0/8
}

// A name as compared: lower-case, without the trailing "." of an absolute name.
std::string comparableName(std::string_view name) {
    std::string result = HttpServerLowercased(name);
    // For example, "Box.Example.COM." becomes "box.example.com".
    if (!result.empty() && result.back() == '.') result.pop_back();
    return result;
}

bool isWrite(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

std::string quoted(std::string_view text) {
    // Texts longer than 100 characters are cut to 100 and marked with "..." so reasons stay short.
    if (text.size() > kQuotedTextLimit) return "\"" + std::string(text.substr(0, kQuotedTextLimit)) + "...\"";
    return "\"" + std::string(text) + "\"";
}

}  // namespace

std::optional<HttpServerHostAndPort> HttpServerParseHostAndPort(std::string_view text) {
    HttpServerHostAndPort result;
    std::string_view portText;
    // A bracketed IPv6 literal must parse as an address. Whatever follows the "]" must be empty or
    // start with ":".
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view inside = text.substr(1, close - 1);
        const std::string_view after = text.substr(close + 1);
        if (!after.empty() && after.front() != ':') return std::nullopt;
        if (!after.empty()) portText = after.substr(1);
        // A zone ("%25eth0") tells which link, not which address.
        if (const size_t zone = inside.find('%'); zone != std::string_view::npos) inside = inside.substr(0, zone);
        const std::string literal(inside);
        in6_addr address6{};
        if (::inet_pton(AF_INET6, literal.c_str(), &address6) != 1) return std::nullopt;
        Address address;
        std::memcpy(address.data(), &address6, 16);
        result.address = address;
        // host keeps the literal without brackets or zone, lower-cased.
        result.host = HttpServerLowercased(literal);
    } else {
        // Without brackets the first ":" ends the name, so an unbracketed IPv6 literal fails the
        // name check.
        const size_t colon = text.find(':');
        const std::string_view name = text.substr(0, colon);
        if (colon != std::string_view::npos) portText = text.substr(colon + 1);
        if (!isRegisteredName(name)) return std::nullopt;
        result.host = comparableName(name);
        in_addr address4{};
        // A dotted IPv4 name also gets an address, which is how loopback and interface checks
        // reach it.
        if (::inet_pton(AF_INET, result.host.c_str(), &address4) == 1) result.address = mappedIPv4(address4);
    }
    // A port is parsed last. When there is none, result.port stays empty, and callers pick a
    // default.
    if (!parsePort(portText, result.port)) return std::nullopt;
    return result;
}

std::optional<std::string_view> HttpServerAbsoluteTargetAuthority(std::string_view target) {
    if (target.empty() || target.front() == '/') return std::nullopt;
    const size_t separator = target.find("://");
    if (separator == std::string_view::npos || separator == 0) return std::nullopt;
    for (char c : target.substr(0, separator)) {
        const bool schemeCharacter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                     c == '+' || c == '-' || c == '.';
        if (!schemeCharacter) return std::nullopt;
    }
    std::string_view authority = target.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return authority;
}

// ---- Sources

HttpServerRequestPolicy::Sources HttpServerRequestPolicy::systemSources() {
    Sources sources;
    sources.hostName = [] {
        char name[256] = {};
        // The buffer is zeroed and one byte is held back, so the name stays terminated even if it
        // is truncated.
        if (::gethostname(name, sizeof name - 1) != 0) return std::string();
        return std::string(name);
    };
    sources.interfaceAddresses = [] {
        std::vector<Address> addresses;
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) return addresses;
        for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            // Entries without an address, and families other than IPv4 and IPv6, are skipped.
            if (!entry->ifa_addr) continue;
            if (entry->ifa_addr->sa_family == AF_INET) {
                addresses.push_back(mappedIPv4(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr));
            } else if (entry->ifa_addr->sa_family == AF_INET6) {
                Address address;
                std::memcpy(address.data(), &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, 16);
                addresses.push_back(address);
            }
        }
        ::freeifaddrs(list);
        return addresses;
    };
    sources.canonicalName = [](const std::string& hostName) -> std::optional<std::string> {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_CANONNAME;
        addrinfo* list = nullptr;
        // The lookup may block, and relearn therefore calls it only after releasing mutex_.
        if (hostName.empty() || ::getaddrinfo(hostName.c_str(), nullptr, &hints, &list) != 0) return std::nullopt;
        std::optional<std::string> name;
        // Only the first result's canonical name is used.
        if (list && list->ai_canonname) name = list->ai_canonname;
        ::freeaddrinfo(list);
        return name;
    };
    return sources;
}

// ---- Policy

std::shared_ptr<HttpServerRequestPolicy> HttpServerRequestPolicy::make(uint16_t port, Sources sources) {
    std::shared_ptr<HttpServerRequestPolicy> policy(new HttpServerRequestPolicy(port, std::move(sources)));
    // self_ is set before the first relearn so that the canonical-name task can find the policy.
    policy->self_ = policy;
    policy->relearn(true);
    return policy;
}

HttpServerRequestPolicy::HttpServerRequestPolicy(uint16_t port, Sources sources)
    : port_(port), sources_(std::move(sources)) {}

std::shared_ptr<const HttpServerRequestPolicy::Snapshot> HttpServerRequestPolicy::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshot_;
}

namespace {

// The names a host name stands for: itself, its first label and that label under ".local" (where
// Bonjour publishes the host), plus the canonical name and the names added by the server.
std::vector<std::string> namesOf(const std::string& hostName, const std::optional<std::string>& canonicalName,
                                 const std::vector<std::string>& addedNames) {
    std::vector<std::string> names;
    // Empty names and duplicates are skipped, so a host name without dots adds just itself and its
    // ".local" form.
    auto add = [&names](std::string name) {
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(std::move(name));
        }
    };
    const std::string name = comparableName(hostName);
    if (!name.empty()) {
        // For example, "box.example.com" yields "box.example.com", "box" and "box.local".
        const std::string firstLabel = name.substr(0, name.find('.'));
        add(name);
        add(firstLabel);
        add(firstLabel + ".local");
    }
    if (canonicalName) add(comparableName(*canonicalName));
    for (const std::string& added : addedNames) add(added);
    return names;
}

}  // namespace

bool HttpServerRequestPolicy::relearn(bool force) {
    std::lock_guard<std::mutex> relearnLock(relearnMutex_);
    const auto now = std::chrono::steady_clock::now();
    std::shared_ptr<const Snapshot> current = snapshot();
    // An unforced call within relearnInterval of the last snapshot learns nothing and returns
    // false. Without a snapshot, it always relearns.
    if (!force && current && now - current->learnedAt < sources_.relearnInterval) return false;

    auto next = std::make_shared<Snapshot>();
    next->learnedAt = now;
    if (sources_.hostName) next->hostName = sources_.hostName();
    if (sources_.interfaceAddresses) next->addresses = sources_.interfaceAddresses();
    bool lookUpCanonicalName = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The canonical name is kept while the host name is unchanged. A new name clears it, and
        // the lookup is started only after the lock is released.
        if (canonicalFor_ != next->hostName) {
            // A new host name: its canonical name is asked for anew.
            canonicalFor_ = next->hostName;
            canonicalName_.reset();
            lookUpCanonicalName = !next->hostName.empty() && static_cast<bool>(sources_.canonicalName);
        }
        next->names = namesOf(next->hostName, canonicalName_, addedNames_);
        snapshot_ = std::move(next);
    }
    if (lookUpCanonicalName) learnCanonicalName(canonicalFor_);
    return true;
}

void HttpServerRequestPolicy::learnCanonicalName(const std::string& hostName) {
    auto task = [weak = self_, hostName] {
        std::shared_ptr<HttpServerRequestPolicy> policy = weak.lock();
        if (!policy) return;
        std::optional<std::string> canonical = policy->sources_.canonicalName(hostName);
        if (!canonical) return;
        std::lock_guard<std::mutex> lock(policy->mutex_);
        // A result for a host name that has since been replaced is discarded.
        if (policy->canonicalFor_ != hostName || !policy->snapshot_) return;  // renamed meanwhile
        policy->canonicalName_ = std::move(canonical);
        // The current snapshot is copied and only its names are rebuilt; its addresses and
        // learning time stay as they were.
        auto next = std::make_shared<Snapshot>(*policy->snapshot_);
        next->names = namesOf(next->hostName, policy->canonicalName_, policy->addedNames_);
        policy->snapshot_ = std::move(next);
    };
    if (sources_.runInBackground) {
        sources_.runInBackground(std::move(task));
    } else {
        // Without a background runner the lookup blocks the caller, for example the first relearn
        // in make.
        task();
    }
}

void HttpServerRequestPolicy::addName(std::string_view name) {
    // Names are stored in comparable form. An empty name is ignored, and a name already added is
    // kept only once.
    std::string added = comparableName(name);
    if (added.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(addedNames_.begin(), addedNames_.end(), added) != addedNames_.end()) return;
    addedNames_.push_back(std::move(added));
    // Before the first snapshot the name is only remembered, and the next relearn includes it.
    if (!snapshot_) return;
    auto next = std::make_shared<Snapshot>(*snapshot_);
    next->names = namesOf(next->hostName, canonicalName_, addedNames_);
    snapshot_ = std::move(next);
}

bool HttpServerRequestPolicy::isOwnHost(const HttpServerHostAndPort& host) {
    if (host.address && isLoopback(*host.address)) return true;
    // "localhost" counts only when the host is not an address.
    if (!host.address && host.host == "localhost") return true;
    if (host.host.empty()) return false;
    auto known = [&host](const Snapshot& snapshot) {
        // An address may also be among the names (the gateway's public address is added as one).
        return (host.address && std::find(snapshot.addresses.begin(), snapshot.addresses.end(), *host.address) !=
                                    snapshot.addresses.end()) ||
               std::find(snapshot.names.begin(), snapshot.names.end(), host.host) != snapshot.names.end();
    };
    if (std::shared_ptr<const Snapshot> current = snapshot(); current && known(*current)) return true;
    // Not known (yet): the machine may have a new address or name since it was last asked.
    if (!relearn(false)) return false;
    std::shared_ptr<const Snapshot> current = snapshot();
    return current && known(*current);
}

bool HttpServerRequestPolicy::isOwnOrigin(std::string_view origin) {
    if (origin.size() <= kHTTPScheme.size() || !HttpServerEqualsIgnoringCase(origin.substr(0, 7), kHTTPScheme)) {
        return false;
    }
    const std::optional<HttpServerHostAndPort> host = HttpServerParseHostAndPort(origin.substr(kHTTPScheme.size()));
    // The origin's port, 80 when absent, must equal the port the policy was made for.
    return host && host->port.value_or(80) == port_ && isOwnHost(*host);
}

std::optional<HttpServerRefusal> HttpServerRequestPolicy::check(const HttpRequestHead& head) {
    const auto hostHeader = head.headers.find("Host");
    // Only HTTP/1.1 and later 1.x requests must carry a Host header; HTTP/1.0 requests without one
    // pass this check.
    if (hostHeader == head.headers.end() && head.versionMajor == 1 && head.versionMinor >= 1) {
        return HttpServerRefusal{400, "HTTP/1.1 request without a Host header"};
    }
    // An absolute-form target names the host itself; its Host header is then not looked at.
    std::optional<std::string_view> named = HttpServerAbsoluteTargetAuthority(head.target);
    if (!named && hostHeader != head.headers.end()) named = hostHeader->second;
    if (named) {
        const std::optional<HttpServerHostAndPort> host = HttpServerParseHostAndPort(*named);
        if (!host) return HttpServerRefusal{400, "Invalid host " + quoted(*named)};
        if (!isOwnHost(*host)) {
            // 421 tells the client the request reached a server that does not serve that host.
            return HttpServerRefusal{421, "This server does not answer to the host name " + quoted(host->host)};
        }
    }
    // Only POST, PUT, PATCH and DELETE face these site checks.
    if (isWrite(head.method)) {
        const auto fetchSite = head.headers.find("Sec-Fetch-Site");
        // A browser's "cross-site" marker refuses the write even if no Origin header is present.
        if (fetchSite != head.headers.end() && HttpServerEqualsIgnoringCase(fetchSite->second, "cross-site")) {
            return HttpServerRefusal{403, "Cross-site requests may not change anything here"};
        }
        const auto origin = head.headers.find("Origin");
        if (origin != head.headers.end() && !isOwnOrigin(origin->second)) {
            return HttpServerRefusal{
                403, "Requests from the origin " + quoted(origin->second) + " may not change anything here"};
        }
    }
    return std::nullopt;
}
