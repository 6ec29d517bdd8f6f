// The checks every request head passes before any handler: Host (DNS rebinding), cross-site writes,
// and how the machine's names and addresses are learned.

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "ServerHarness.h"
#include "httpserver/HttpServerDataRequest.h"
#include "httpserver/HttpServerRequestPolicy.h"
#include "support/RowName.h"

using namespace harness;

namespace {

using Address = std::array<uint8_t, 16>;

Address addressOf(const std::string& text) {
    Address address{};
    in6_addr v6{};
    in_addr v4{};
    // IPv6 parsing is tried first: dotted IPv4 text fails it and falls to the second branch, while
    // "::ffff:a.b.c.d" text is taken whole by the first.
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        std::memcpy(address.data(), &v6, 16);
    } else if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        address[10] = address[11] = 0xff;
        std::memcpy(address.data() + 12, &v4, 4);
    }
    return address;
}

// A machine named "Studio.corp.example" with a LAN address and a global IPv6 address, whose resolver
// calls the name "studio.lan.example". What the policy asks of it is counted.
struct FakeMachine {
    // Guards every field below, because the policy may call its sources from background tasks
    // while a test edits hostName or addresses; tests lock it too whenever they change them.
    std::mutex mutex;
    std::string hostName = "Studio.corp.example";
    std::vector<Address> addresses = {addressOf("127.0.0.1"), addressOf("::1"), addressOf("192.168.1.5"),
                                      addressOf("2001:db8::5")};
    std::vector<std::string> resolved;  // every name given to the resolver
    // Counts calls to interfaceAddresses, so tests can see when the policy rereads the machine's
    // addresses.
    int interfaceReads = 0;
    // Filled only when deferBackground is set; a test runs the tasks by hand, on its own thread
    // and at the moment it chooses.
    std::deque<std::function<void()>> background;  // tasks not run yet

    // The returned callbacks capture this, so the FakeMachine must outlive any policy made from
    // them. Only when deferBackground is true is runInBackground replaced; otherwise that field
    // keeps whatever the Sources default is.
    HttpServerRequestPolicy::Sources sources(std::chrono::milliseconds relearnInterval, bool deferBackground = false) {
        HttpServerRequestPolicy::Sources sources;
        sources.hostName = [this] {
            std::lock_guard<std::mutex> lock(mutex);
            return hostName;
        };
        sources.interfaceAddresses = [this] {
            std::lock_guard<std::mutex> lock(mutex);
            ++interfaceReads;
            return addresses;
        };
        // Records the asked name and always answers "studio.lan.example." with a trailing dot,
        // whatever name was asked.
        sources.canonicalName = [this](const std::string& name) -> std::optional<std::string> {
            std::lock_guard<std::mutex> lock(mutex);
            resolved.push_back(name);
            return std::string("studio.lan.example.");
        };
        if (deferBackground) {
            sources.runInBackground = [this](std::function<void()> task) {
                std::lock_guard<std::mutex> lock(mutex);
                background.push_back(std::move(task));
            };
        }
        sources.relearnInterval = relearnInterval;
        return sources;
    }
};

HttpRequestHead head(std::string method, std::vector<std::pair<std::string, std::string>> fields,
                     std::string target = "/api/studies", int minor = 1) {
    HttpRequestHead head;
    head.method = std::move(method);
    head.target = std::move(target);
    head.versionMinor = minor;
    for (auto& [name, value] : fields) head.headers[name] = value;
    return head;
}

// ---- Host syntax

struct HostSyntaxCase {
    const char* name;
    const char* text;
    bool valid;
    const char* host = "";
    int port = -1;  // -1: none written
    // Whether the host was recognised as an IP address literal rather than a name.
    bool address = false;
};

// Worked rows: "Studio.Local:5555" is lowercased to "studio.local" with port 5555.
// "studio.local.:80" loses its trailing dot. "localhost:" is valid with no port.
// "[fe80::1%25eth0]" keeps the address without its zone. "127.1" stays a name, not an address.
// 65536 is past the largest port, and a percent sign must start a valid escape.
const HostSyntaxCase kHostSyntaxCases[] = {
    {"Name", "localhost", true, "localhost"},
    {"NameWithPort", "Studio.Local:5555", true, "studio.local", 5555},
    {"AbsoluteName", "studio.local.:80", true, "studio.local", 80},
    {"EmptyPort", "localhost:", true, "localhost"},
    {"Empty", "", true, ""},
    {"IPv4", "192.168.1.5:5555", true, "192.168.1.5", 5555, true},
    {"IPv6", "[::1]:5555", true, "::1", 5555, true},
    {"IPv6Mapped", "[::FFFF:127.0.0.1]", true, "::ffff:127.0.0.1", -1, true},
    {"IPv6WithZone", "[fe80::1%25eth0]", true, "fe80::1", -1, true},
    {"ShortIPv4IsAName", "127.1", true, "127.1"},
    {"Space", "a b", false},
    {"Slash", "a/b", false},
    {"UserInfo", "user@localhost", false},
    {"TwoColons", "localhost:1:2", false},
    {"PortTooLarge", "localhost:65536", false},
    {"PortNotDigits", "localhost:8o", false},
    {"UnclosedBracket", "[::1", false},
    {"TextAfterBracket", "[::1]x", false},
    {"NotIPv6", "[evil.example]", false},
    {"BadEscape", "a%zz", false},
};

class HostSyntaxTest : public testing::TestWithParam<HostSyntaxCase> {};

TEST_P(HostSyntaxTest, SplitsHostAndPort) {
    const HostSyntaxCase& row = GetParam();
    const auto parsed = HttpServerParseHostAndPort(row.text);
    ASSERT_EQ(parsed.has_value(), row.valid);
    if (!parsed) return;
    EXPECT_EQ(parsed->host, row.host);
    // An absent port is compared as -1, the row's marker for none written.
    EXPECT_EQ(parsed->port ? int(*parsed->port) : -1, row.port);
    EXPECT_EQ(parsed->address.has_value(), row.address);
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostSyntaxTest, testing::ValuesIn(kHostSyntaxCases), RowName());

// Only an absolute-form target yields an authority: the scheme matches in any case, user info is
// dropped, port and brackets are kept. An origin-form path with a URL in its query, "*", and
// authority form give nothing, leaving the Host header to decide.
TEST(HostSyntaxTest, AbsoluteFormAuthority) {
    EXPECT_EQ(HttpServerAbsoluteTargetAuthority("http://evil.example:5555/api?x=1").value_or("-"), "evil.example:5555");
    EXPECT_EQ(HttpServerAbsoluteTargetAuthority("HTTP://user:pw@localhost/").value_or("-"), "localhost");
    EXPECT_EQ(HttpServerAbsoluteTargetAuthority("http://[::1]:80").value_or("-"), "[::1]:80");
    EXPECT_FALSE(HttpServerAbsoluteTargetAuthority("/api/studies?u=http://evil.example/"));
    EXPECT_FALSE(HttpServerAbsoluteTargetAuthority("*"));
    EXPECT_FALSE(HttpServerAbsoluteTargetAuthority("localhost:443"));  // authority form: Host decides
}

// ---- The checks, for a server on port 5555 of the fake machine

struct CheckCase {
    const char* name;
    HttpRequestHead head;
    // The expected refusal status; rows read 421 for a host that is not this machine, 400 for a
    // malformed or missing Host, and 403 for a refused write.
    int status;  // 0: let through
};

std::vector<CheckCase> checkCases() {
    const auto get = [](const char* host) { return head("GET", {{"Host", host}}); };
    const auto write = [](const char* method, std::vector<std::pair<std::string, std::string>> fields) {
        fields.emplace_back("Host", "127.0.0.1:5555");
        return head(method, std::move(fields));
    };
    // The port in Host is not compared: localhost:8080 passes on a server at 5555. "STUDIO" passes
    // as the first label of the host name, in any case. "127.1" is refused, being a name as the
    // syntax rows show. HTTP/1.0 may omit Host while 1.1 gets 400. An absolute target overrides
    // Host either way. A write's Origin must be http, have the exact port and no path, and a
    // Sec-Fetch-Site of cross-site refuses it in any case, even with an own Origin. GET and
    // OPTIONS are not checked for origin.
    return {
        // Loopback names and addresses.
        {"Localhost", get("localhost:5555"), 0},
        {"LocalhostCapitals", get("LocalHost"), 0},
        {"LoopbackIPv4", get("127.0.0.1:5555"), 0},
        {"AnyLoopbackIPv4", get("127.3.2.1"), 0},
        {"LoopbackIPv6", get("[::1]:5555"), 0},
        {"LoopbackIPv4MappedInIPv6", get("[::ffff:127.0.0.1]"), 0},
        // The machine's names and addresses.
        {"HostName", get("studio.corp.example:5555"), 0},
        {"HostNameFirstLabel", get("STUDIO"), 0},
        {"HostNameDotLocal", get("studio.local.:5555"), 0},
        {"InterfaceIPv4", get("192.168.1.5:5555"), 0},
        {"InterfaceIPv6", get("[2001:db8::5]:5555"), 0},
        {"OtherPortStillThisMachine", get("localhost:8080"), 0},
        // Names of others, however they resolve.
        {"ForeignName", get("evil.example:5555"), 421},
        {"EmptyHost", get(""), 421},
        {"ForeignAddress", get("10.9.8.7:5555"), 421},
        {"AnyAddress", get("0.0.0.0:5555"), 421},
        {"HostNameUnderForeignDomain", get("studio.evil.example"), 421},
        {"LocalhostUnderForeignDomain", get("localhost.evil.example"), 421},
        {"LoopbackAddressAsName", get("127.0.0.1.nip.io"), 421},
        {"ShortLoopbackForm", get("127.1"), 421},
        {"MalformedHost", get("evil example"), 400},
        // Versions and request targets.
        {"NoHostInHTTP11", head("GET", {}), 400},
        {"NoHostInHTTP10", head("GET", {}, "/api/studies", 0), 0},
        {"ForeignHostInHTTP10", head("GET", {{"Host", "evil.example"}}, "/", 0), 421},
        {"AbsoluteTargetNamesForeignHost", head("GET", {{"Host", "localhost"}}, "http://evil.example/api/studies"),
         421},
        {"AbsoluteTargetNamesThisHost", head("GET", {{"Host", "evil.example"}}, "http://localhost:5555/api/studies"),
         0},
        // Writes and where they come from.
        {"WriteWithoutOrigin", write("POST", {}), 0},
        {"WriteFromOwnOrigin", write("POST", {{"Origin", "http://127.0.0.1:5555"}}), 0},
        {"WriteFromOwnOriginByName", write("DELETE", {{"Origin", "http://studio.local:5555"}}), 0},
        {"WriteFromOwnOriginSameOriginFetch",
         write("PATCH", {{"Origin", "http://localhost:5555"}, {"Sec-Fetch-Site", "same-origin"}}), 0},
        {"WriteFromOtherPort", write("POST", {{"Origin", "http://127.0.0.1:5556"}}), 403},
        {"WriteFromOriginWithoutPort", write("POST", {{"Origin", "http://127.0.0.1"}}), 403},
        {"WriteFromHTTPS", write("POST", {{"Origin", "https://127.0.0.1:5555"}}), 403},
        {"WriteFromForeignSite", write("PUT", {{"Origin", "http://evil.example:5555"}}), 403},
        {"WriteFromOpaqueOrigin", write("POST", {{"Origin", "null"}}), 403},
        {"WriteWithOriginPath", write("POST", {{"Origin", "http://127.0.0.1:5555/"}}), 403},
        {"DeleteFromForeignSite", write("DELETE", {{"Origin", "http://evil.example"}}), 403},
        {"PatchFromForeignSite", write("PATCH", {{"Origin", "http://evil.example"}}), 403},
        {"CrossSiteFetchWithoutOrigin", write("POST", {{"Sec-Fetch-Site", "cross-site"}}), 403},
        {"CrossSiteFetchWithOwnOrigin",
         write("POST", {{"Origin", "http://127.0.0.1:5555"}, {"Sec-Fetch-Site", "Cross-Site"}}), 403},
        {"ReadFromForeignSite", head("GET", {{"Host", "127.0.0.1:5555"}, {"Origin", "http://evil.example"}}), 0},
        {"OptionsFromForeignSite", head("OPTIONS", {{"Host", "127.0.0.1:5555"}, {"Origin", "http://evil.example"}}), 0},
    };
}

class RequestPolicyCheckTest : public testing::TestWithParam<CheckCase> {};

TEST_P(RequestPolicyCheckTest, RefusesOnlyWhatIsNotForThisServer) {
    FakeMachine machine;
    // A zero relearn interval lets every unknown host make the policy reread the fake machine at
    // once.
    auto policy = HttpServerRequestPolicy::make(5555, machine.sources(std::chrono::milliseconds(0)));
    const std::optional<HttpServerRefusal> refusal = policy->check(GetParam().head);
    // A status of 0 means check returned no refusal; on a mismatch the refusal's reason is
    // printed.
    EXPECT_EQ(refusal ? refusal->statusCode : 0, GetParam().status) << (refusal ? refusal->reason : "");
    if (refusal) {
        EXPECT_FALSE(refusal->reason.empty());
    }
    // Whatever the request named, only the machine's own name went to the resolver.
    for (const std::string& name : machine.resolved) EXPECT_EQ(name, "Studio.corp.example");
}

INSTANTIATE_TEST_SUITE_P(Heads, RequestPolicyCheckTest, testing::ValuesIn(checkCases()), RowName());

// On port 80 the own origin matches with or without an explicit ":80", but any other port does
// not.
TEST(RequestPolicyTest, OwnOriginOnPort80HasNoPort) {
    FakeMachine machine;
    auto policy = HttpServerRequestPolicy::make(80, machine.sources(std::chrono::milliseconds(0)));
    EXPECT_TRUE(policy->isOwnOrigin("http://localhost"));
    EXPECT_TRUE(policy->isOwnOrigin("http://localhost:80"));
    EXPECT_FALSE(policy->isOwnOrigin("http://localhost:5555"));
}

TEST(RequestPolicyTest, ReasonsNameTheRefusedHostAndOrigin) {
    FakeMachine machine;
    auto policy = HttpServerRequestPolicy::make(5555, machine.sources(std::chrono::milliseconds(0)));
    auto refusal = policy->check(head("GET", {{"Host", "Evil.Example:5555"}}));
    ASSERT_TRUE(refusal);
    // The refused host is named lowercased and without its port: "Evil.Example:5555" is reported
    // as "evil.example".
    EXPECT_EQ(refusal->reason, "This server does not answer to the host name \"evil.example\"");
    refusal = policy->check(head("POST", {{"Host", "localhost"}, {"Origin", "http://evil.example"}}));
    ASSERT_TRUE(refusal);
    // The origin is quoted exactly as sent.
    EXPECT_EQ(refusal->reason, "Requests from the origin \"http://evil.example\" may not change anything here");
}

// ---- Learning the machine's names and addresses

TEST(RequestPolicyTest, AnAddressThatAppearsLaterIsLearnedWhenARequestNamesIt) {
    FakeMachine machine;
    auto policy = HttpServerRequestPolicy::make(5555, machine.sources(std::chrono::milliseconds(0)));
    const HttpRequestHead request = head("GET", {{"Host", "10.0.0.7:5555"}});
    EXPECT_EQ(policy->check(request)->statusCode, 421);
    {
        std::lock_guard<std::mutex> lock(machine.mutex);
        // Added under the mutex, since the policy reads addresses through the same lock.
        machine.addresses.push_back(addressOf("10.0.0.7"));  // a new network comes up
    }
    // The unknown host made the policy relearn, so it now finds 10.0.0.7.
    EXPECT_FALSE(policy->check(request));
    {
        std::lock_guard<std::mutex> lock(machine.mutex);
        machine.addresses.pop_back();  // and goes away again
    }
    EXPECT_EQ(policy->check(head("GET", {{"Host", "evil.example"}}))->statusCode, 421);  // relearns
    EXPECT_EQ(policy->check(request)->statusCode, 421);
}

TEST(RequestPolicyTest, UnknownHostsRelearnAtMostOncePerInterval) {
    FakeMachine machine;
    // An hour-long interval means no unknown host within this test may cause a reread.
    auto policy = HttpServerRequestPolicy::make(5555, machine.sources(std::chrono::hours(1)));
    // Taken after make, which may already have read the interfaces once.
    const int readsAtStart = machine.interfaceReads;
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(policy->check(head("GET", {{"Host", "evil" + std::to_string(i) + ".example"}}))->statusCode, 421);
    }
    EXPECT_EQ(machine.interfaceReads, readsAtStart);  // the snapshot is younger than the interval
    // Known hosts never cost a relearning.
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(policy->check(head("GET", {{"Host", "192.168.1.5"}})));
    EXPECT_EQ(machine.interfaceReads, readsAtStart);
}

// With interval 0, the unknown host "workstation.local" makes the policy reread the changed host
// name, and the old name's ".local" form stops being accepted.
TEST(RequestPolicyTest, ARenamedMachineIsKnownByItsNewName) {
    FakeMachine machine;
    auto policy = HttpServerRequestPolicy::make(5555, machine.sources(std::chrono::milliseconds(0)));
    {
        std::lock_guard<std::mutex> lock(machine.mutex);
        machine.hostName = "workstation";
    }
    EXPECT_FALSE(policy->check(head("GET", {{"Host", "workstation.local"}})));
    EXPECT_EQ(policy->check(head("GET", {{"Host", "studio.local"}}))->statusCode, 421);
}

// Here the resolver's tasks are queued rather than run. The first check refuses because the
// canonical name is not known yet. Running the single queued task teaches it, and the resolver was
// given the host name exactly as the machine reports it, capitals included.
TEST(RequestPolicyTest, CanonicalNameIsAskedOffTheCallerAndKnownOnceAnswered) {
    FakeMachine machine;
    auto policy = HttpServerRequestPolicy::make(5555, machine.sources(std::chrono::milliseconds(0), true));
    const HttpRequestHead request = head("GET", {{"Host", "studio.lan.example:5555"}});
    EXPECT_EQ(policy->check(request)->statusCode, 421);
    EXPECT_TRUE(machine.resolved.empty());  // not asked on the caller's thread
    ASSERT_EQ(machine.background.size(), 1u);
    machine.background.front()();
    EXPECT_FALSE(policy->check(request));
    EXPECT_EQ(machine.resolved, std::vector<std::string>{"Studio.corp.example"});
}

TEST(RequestPolicyTest, AddedNamesAreAccepted) {
    FakeMachine machine;
    auto policy = HttpServerRequestPolicy::make(5555, machine.sources(std::chrono::milliseconds(0)));
    EXPECT_EQ(policy->check(head("GET", {{"Host", "studio-2.local"}}))->statusCode, 421);
    // A trailing dot and capitals are normalised, since the later checks use "studio-2.local" in
    // lower case without the dot.
    policy->addName("Studio-2.local.");  // the name Bonjour published the host under
    policy->addName("203.0.113.9");      // a gateway's public address
    EXPECT_FALSE(policy->check(head("GET", {{"Host", "studio-2.local:5555"}})));
    EXPECT_FALSE(policy->check(head("GET", {{"Host", "203.0.113.9:5555"}})));
    // Added names also count as own origins for writes.
    EXPECT_TRUE(policy->isOwnOrigin("http://studio-2.local:5555"));
}

TEST(RequestPolicyTest, SystemSourcesKnowThisMachine) {
    // Built with the system sources, no fake machine.
    auto policy = HttpServerRequestPolicy::make(5555);
    char name[256] = {};
    // One byte is held back so the zero-filled buffer always ends in a terminator, even when the
    // name is truncated.
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    EXPECT_FALSE(policy->check(head("GET", {{"Host", name}}))) << name;
    const std::string firstLabel = std::string(name).substr(0, std::string(name).find('.'));
    // The first label of the real host name with ".local" appended is accepted too.
    EXPECT_FALSE(policy->check(head("GET", {{"Host", firstLabel + ".local"}})));
    EXPECT_EQ(policy->check(head("GET", {{"Host", "evil.example"}}))->statusCode, 421);
}

// ---- On a real server: refused before any handler and before the body

class RequestPolicyServerTest : public ServerTest {
protected:
    // Routes are registered before startServer; each handler bumps calls, so a test can show that
    // a refused request reached no handler.
    void SetUp() override {
        server->addHandlerForMethod("GET", "/ok", [this](HttpServerRequest&) {
            ++calls;
            return textResponse("ok");
        });
        server->addHandlerForMethod<HttpServerDataRequest>("POST", "/write", [this](HttpServerDataRequest&) {
            ++calls;
            return textResponse("written");
        });
        startServer();
    }
    // Atomic because handlers may run off the test thread.
    std::atomic<int> calls{0};
};

TEST_F(RequestPolicyServerTest, ForeignHostGets421WithItsReasonAndNoData) {
    // The same refusal is checked over an IPv4 and an IPv6 connection.
    for (bool ipv6 : {false, true}) {
        const std::string answer =
            roundTrip(port, "GET /ok HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n\r\n", ipv6);
        EXPECT_EQ(statusOf(answer), 421) << answer;
        // The body is the refusal reason followed by a newline, served as plain UTF-8 text.
        EXPECT_EQ(bodyOf(answer), "This server does not answer to the host name \"evil.example\"\n");
        EXPECT_EQ(headerOf(answer, "Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(calls.load(), 0);
    // Each permitted host, with the server's port, reaches the handler, raising calls from 0 to 3.
    for (const std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
        EXPECT_EQ(curl("-s -H " + shellQuote("Host: " + host + ":" + std::to_string(port)), url("/ok")).body, "ok");
    }
    EXPECT_EQ(calls.load(), 3);
}

TEST_F(RequestPolicyServerTest, CrossSiteWriteIsRefusedBeforeContinueAndBody) {
    ClientSocket client = connectTo(port);
    // The five-byte body is never sent; the head asks for 100 Continue, so a refusal must come
    // from the head alone.
    sendAll(client.fd(),
            "POST /write HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
            "Content-Type: text/plain\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // The refusal comes at once, without "100 Continue" and without waiting for the body.
    const std::string answer = readUntil(client.fd(), "here\n", std::chrono::seconds(5));
    EXPECT_EQ(statusOf(answer), 403) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
    EXPECT_NE(bodyOf(answer).find("may not change anything here"), std::string::npos);
    EXPECT_EQ(calls.load(), 0);
    // From its own origin the same write goes through.
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    // The same write from its own origin, with the port written out, reaches the handler.
    EXPECT_EQ(curl("-s -H 'Content-Type: text/plain' -H " + shellQuote("Origin: " + own) + " --data-binary hello",
                   url("/write"))
                  .body,
              "written");
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace
