/*
 * Tests the Bonjour publisher, both alone and through the whole server. With the system bus
 * pointed at a missing socket, registration fails, the failure is logged, nothing is published,
 * and the server still answers plain HTTP. A table checks how serverURL turns a resolved host and
 * port into a URL. As root with the tools installed, the outer namespace test writes a bus config,
 * an Avahi config and a script. It then runs that script in private network and mount namespaces,
 * where it starts both daemons and reruns this binary with a marker variable so only the inner
 * test runs. Each test installs an AsioMainQueue as the main queue and clears it at the end.
 */
#include "httpserver/HttpServerBonjour.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpserver/HttpServer.h"
#include "httpserver/HttpServerDataResponse.h"
#include "ServerHarness.h"
#include "httpserver/HttpServerLogger.h"
#include "platform/AsioMainQueue.h"
#include "support/RowName.h"
#include "support/TestSupport.h"

namespace {

// Points the Avahi client at a system bus that does not exist (no daemon, as on CI).
const char* const kNoSystemBus = "unix:path=/nonexistent/zuvarin-test-bus";

// Joins the captured log so a failed expectation shows everything that was logged.
std::string allLines(const harness::LogCapture& log) {
    std::string text;
    for (const auto& line : log.lines()) text += line + "\n";
    return text;
}

}  // namespace

TEST(HttpServerBonjourTest, WithoutDaemonNothingIsPublishedAndTheFailureIsLogged) {
    // No daemon can be reached over this bus address, so registration must fail.
    ScopedEnvironmentVariable noBus("DBUS_SYSTEM_BUS_ADDRESS", kNoSystemBus);
    harness::LogCapture log;
    AsioMainQueue queue;
    // The publisher posts its work to the main queue, so the queue is installed before the
    // publisher is created.
    MainQueue::setMain(&queue);
    bool completed = false;
    {
        HttpServerBonjour bonjour("HttpServer", [&] { completed = true; });
        bonjour.start("Zuvarin", "_http._tcp", {}, 5555);
        // The predicate never holds, so the queue simply runs the full 200 ms, giving the
        // asynchronous failure time to be logged.
        queue.runUntil([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_TRUE(log.contains("Failed creating CFNetService for registration", kHttpServerLogLevelError))
            << allLines(log);
        EXPECT_FALSE(bonjour.name());
        EXPECT_FALSE(bonjour.type());
        EXPECT_FALSE(bonjour.targetHost());
        // Calling stop twice must be harmless after a failed start; the completion callback must
        // not have run.
        bonjour.stop();
        bonjour.stop();
    }
    EXPECT_FALSE(completed);
    // Cleared only after the publisher's block ends, so its destructor still sees the queue.
    MainQueue::setMain(nullptr);
}

namespace {

// Counts the publication callbacks of a server.
class PublicationDelegate : public HttpServerDelegate {
public:
    // Counters the tests read after running the queue.
    void webServerDidCompleteBonjourRegistration(HttpServer&) override { ++bonjourCompletions; }
    void webServerDidUpdateNATPortMapping(HttpServer&) override { ++natUpdates; }
    int bonjourCompletions = 0;
    int natUpdates = 0;
};

}  // namespace

TEST(HttpServerBonjourTest, AServerWithoutDaemonRunsUnpublished) {
    ScopedEnvironmentVariable noBus("DBUS_SYSTEM_BUS_ADDRESS", kNoSystemBus);
    harness::LogCapture log;
    AsioMainQueue queue;
    MainQueue::setMain(&queue);
    {
        auto delegate = std::make_shared<PublicationDelegate>();
        HttpServer server;
        server.setDelegate(delegate);
        server.addHandlerForMethod<HttpServerRequest>(
            "GET", "/", [](HttpServerRequest&) { return HttpServerDataResponse::responseWithText("up"); });
        HttpServerOptions options;
        options.bindToLocalhost = true;
        // An empty name still requests publication, which fails here; the inner test shows it
        // publishes as "HttpServer".
        options.bonjourName = std::string();
        Error error;
        ASSERT_TRUE(server.startWithOptions(options, &error)) << error.description();
        queue.runUntil([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_TRUE(log.contains("Failed creating CFNetService for registration", kHttpServerLogLevelError))
            << allLines(log);
        EXPECT_FALSE(server.bonjourServerURL());
        EXPECT_FALSE(server.bonjourName());
        EXPECT_FALSE(server.publicServerURL());
        // The server keeps serving over loopback even though publication failed.
        CommandResult reply = runCommand("curl -s http://127.0.0.1:" + std::to_string(server.port()) + "/");
        EXPECT_EQ(reply.output, "up");
        EXPECT_EQ(delegate->bonjourCompletions, 0);
        server.stop();
        queue.poll();
    }
    MainQueue::setMain(nullptr);
}

struct BonjourURLCase {
    const char* name;
    const char* host;
    uint16_t port;
    const char* url;
};

class HttpServerBonjourURLTest : public testing::TestWithParam<BonjourURLCase> {};

TEST_P(HttpServerBonjourURLTest, BuildsTheURLFromTheResolvedHost) {
    EXPECT_EQ(HttpServerBonjour::serverURL(GetParam().host, GetParam().port), GetParam().url);
}

// Exactly one trailing dot is stripped, port 80 is left out of the URL, and an empty or lone-dot
// host yields an empty URL.
const BonjourURLCase kBonjourURLCases[] = {
    {"TrailingDotStripped", "studio.local.", 8080, "http://studio.local:8080/"},
    {"AvahiNameKeptWhole", "studio.local", 8080, "http://studio.local:8080/"},
    {"Port80HasNoPort", "studio.local.", 80, "http://studio.local/"},
    {"OnlyOneDotStripped", "studio.local..", 5555, "http://studio.local.:5555/"},
    {"EmptyHost", "", 5555, ""},
    {"OnlyADot", ".", 5555, ""},
};

INSTANTIATE_TEST_SUITE_P(Hosts, HttpServerBonjourURLTest, testing::ValuesIn(kBonjourURLCases), RowName());

// The publication against a real Avahi daemon. avahi-daemon multicasts on every interface it
// uses, so it only ever runs inside a network namespace of its own that holds nothing but the
// loopback interface: the outer test builds that namespace (with a private mount namespace for
// the daemon's run folder), starts a private D-Bus system bus and avahi-daemon in it, and runs
// the inner test of this binary there.
namespace {

// Set only by run.sh; it decides which of the two namespace tests runs and which skips.
const char* kInsideNamespaceVariable = "ZUV_BONJOUR_INSIDE_NAMESPACE";

// Path of the running binary, which the script reruns inside the namespace; empty if readlink
// fails.
std::string selfExecutable() {
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

TEST(HttpServerBonjourNamespaceTest, PublishesThroughAvahiInsideAPrivateNetworkNamespace) {
    if (std::getenv(kInsideNamespaceVariable)) GTEST_SKIP() << "runs only from outside the namespace";
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    for (const char* tool : {"unshare", "dbus-daemon", "avahi-daemon", "avahi-browse", "ip"}) {
        if (runCommand(std::string("command -v ") + tool + " >/dev/null 2>&1").status != 0)
            GTEST_SKIP() << tool << " is not installed";
    }
    // Probes the same mount and loopback steps run.sh needs in a throwaway namespace, so a host
    // that forbids them skips the test instead of failing it.
    if (runCommand("unshare -n -m --propagation private sh -c "
                   "'mount -t tmpfs tmpfs /run && ip link set lo up && ip link set lo multicast on' 2>/dev/null")
            .status != 0)
        GTEST_SKIP()
            << "creating network and mount namespaces (with a private /run and loopback) is not permitted here";

    ScopedTemporaryFolder folder;
    const std::string dir = folder.path();
    // A system-type bus listening on a socket in the temporary folder, with a policy that allows
    // every owner and message, so avahi-daemon can claim its name and the test can reach it.
    writeFile(dir + "/bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>system</type>\n"
              "  <listen>unix:path=" +
                  dir +
                  "/bus.sock</listen>\n"
                  "  <auth>EXTERNAL</auth>\n"
                  "  <policy context=\"default\">\n"
                  "    <allow user=\"*\"/><allow own=\"*\"/>\n"
                  "    <allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>\n"
                  "  </policy>\n"
                  "</busconfig>\n");
    // Avahi is limited to loopback, with wide-area lookup, host info and workstation records
    // switched off, so only the test's services are published.
    writeFile(dir + "/avahi.conf",
              "[server]\nuse-ipv4=yes\nuse-ipv6=yes\nallow-interfaces=lo\nenable-dbus=yes\n"
              "[wide-area]\nenable-wide-area=no\n"
              "[publish]\npublish-hinfo=no\npublish-workstation=no\n"
              "[reflector]\nenable-reflector=no\n[rlimits]\n");
    // Everything below runs inside the new namespaces; the trap ends both daemons on every path.
    writeFile(
        dir + "/run.sh",
        "set -u\n"
        "D=" +
            shellQuote(dir) +
            "\n"
            "mount -t tmpfs tmpfs /run || exit 90\n"
            "mkdir -p /run/avahi-daemon\n"
            "ip link set lo up && ip link set lo multicast on || exit 91\n"
            "if ip -o link show | grep -v ': lo:' | grep -q .; then echo 'namespace has other links'; exit 92; fi\n"
            "dbus-daemon --config-file=\"$D/bus.conf\" --fork --print-pid > \"$D/dbus.pid\" || exit 93\n"
            "export DBUS_SYSTEM_BUS_ADDRESS=unix:path=\"$D/bus.sock\"\n"
            "stop() { A=$(cat /run/avahi-daemon/pid 2>/dev/null); [ -n \"$A\" ] && kill $A 2>/dev/null;\n"
            "  for i in $(seq 50); do [ -n \"$A\" ] && kill -0 $A 2>/dev/null || break; sleep 0.1; done;\n"
            "  kill $(cat \"$D/dbus.pid\") 2>/dev/null; }\n"
            "trap stop EXIT\n"
            "avahi-daemon -f \"$D/avahi.conf\" --no-drop-root --no-chroot --no-rlimits -D || exit 94\n"
            "for i in $(seq 50); do avahi-daemon -c && break; sleep 0.1; done\n"
            // Another program already holds the name "Taken" on this network.
            "avahi-publish -s Taken _http._tcp 1 >/dev/null 2>&1 &\n"
            "sleep 1\n"
            // Shard settings from a sharded outer run would filter the inner test away.
            "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX ZUV_BONJOUR_INSIDE_NAMESPACE=1 " +
            shellQuote(selfExecutable()) + " --gtest_filter='HttpServerBonjourNamespaceTest.Inside*' 2>&1\n");
    // The script's exit codes 90 to 94 mark which setup step failed; the output is printed if the
    // status is not zero.
    CommandResult result =
        runCommand("unshare -n -m --propagation private sh " + shellQuote(dir + "/run.sh") + " 2>&1");
    EXPECT_EQ(result.status, 0) << result.output;
    // A skipped or filtered-away inner test does not print this line, so this proves the inner
    // test really ran and passed.
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

TEST(HttpServerBonjourNamespaceTest, InsideNamespaceRegistersResolvesAndWithdraws) {
    if (!std::getenv(kInsideNamespaceVariable)) GTEST_SKIP() << "runs inside the test's own network namespace";
    harness::LogCapture log;
    AsioMainQueue queue;
    MainQueue::setMain(&queue);
    int completions = 0;
    {
        HttpServerBonjour bonjour("HttpServer", [&] { ++completions; });
        // The TXT entry path=/viewer is checked in the browse output below.
        bonjour.start("Zuvarin Test", "_http._tcp", {{"path", "/viewer"}}, 5555);
        // Waits up to 20 seconds for the completion callback.
        ASSERT_TRUE(queue.runUntil([&] { return completions > 0; }, std::chrono::seconds(20))) << allLines(log);
        EXPECT_EQ(completions, 1);
        ASSERT_TRUE(bonjour.targetHost());
        const std::string url = HttpServerBonjour::serverURL(*bonjour.targetHost(), 5555);
        std::string host = *bonjour.targetHost();
        // serverURL drops one trailing dot from the resolved host, so the expected URL is built
        // the same way.
        if (!host.empty() && host.back() == '.') host.pop_back();
        EXPECT_EQ(url, "http://" + host + ":5555/");
        EXPECT_NE(host.find(".local"), std::string::npos) << host;
        EXPECT_EQ(bonjour.name(), std::optional<std::string>("Zuvarin Test"));
        EXPECT_EQ(bonjour.type(), std::optional<std::string>("_http._tcp"));
        EXPECT_TRUE(log.contains("Bonjour registration complete for HttpServer", kHttpServerLogLevelVerbose))
            << allLines(log);
        EXPECT_TRUE(log.contains("HttpServer now locally reachable at " + url, kHttpServerLogLevelInfo))
            << allLines(log);

        CommandResult browse = runCommand("timeout 20 avahi-browse -t -r -p _http._tcp 2>&1");
        // avahi-browse -p writes the space in the service name as \032 and separates fields with
        // semicolons; the checks cover the name, type description, domain, port and TXT entry.
        EXPECT_NE(browse.output.find(";Zuvarin\\032Test;Web Site;local;"), std::string::npos) << browse.output;
        EXPECT_NE(browse.output.find(";5555;"), std::string::npos) << browse.output;
        EXPECT_NE(browse.output.find("\"path=/viewer\""), std::string::npos) << browse.output;

        bonjour.stop();
        // stop clears the resolved host at once, before the network forgets the service.
        EXPECT_FALSE(bonjour.targetHost());
        // The goodbye announcement clears the daemon's cache within a moment.
        CommandResult after;
        // Up to 30 browses 200 ms apart while the goodbye spreads; the loop ends once the name is
        // gone.
        for (int attempt = 0; attempt < 30; ++attempt) {
            after = runCommand("timeout 20 avahi-browse -t -p _http._tcp 2>&1");
            if (after.output.find("Zuvarin\\032Test") == std::string::npos) break;
            ::usleep(200 * 1000);
        }
        EXPECT_EQ(after.output.find("Zuvarin\\032Test"), std::string::npos) << after.output;
    }

    // A name already taken gets Avahi's alternative, and the registration still completes.
    {
        int renamedCompletions = 0;
        HttpServerBonjour bonjour("HttpServer", [&] { ++renamedCompletions; });
        // run.sh keeps "Taken" published with avahi-publish, so this registration collides.
        bonjour.start("Taken", "_http._tcp", {}, 5556);
        ASSERT_TRUE(queue.runUntil([&] { return renamedCompletions > 0; }, std::chrono::seconds(20))) << allLines(log);
        EXPECT_EQ(bonjour.name(), std::optional<std::string>("Taken #2"));
        bonjour.stop();
    }

    // The whole server, published under its own name.
    {
        auto delegate = std::make_shared<PublicationDelegate>();
        HttpServer server;
        server.setDelegate(delegate);
        HttpServerOptions options;
        options.bindToLocalhost = true;
        // An empty bonjourName publishes under the name given as the publisher's label,
        // "HttpServer".
        options.bonjourName = std::string();
        options.bonjourTXTData = std::map<std::string, std::string>{{"path", "/"}};
        Error error;
        ASSERT_TRUE(server.startWithOptions(options, &error)) << error.description();
        ASSERT_TRUE(queue.runUntil([&] { return delegate->bonjourCompletions > 0; }, std::chrono::seconds(20)))
            << allLines(log);
        EXPECT_EQ(server.bonjourName(), std::optional<std::string>("HttpServer"));
        EXPECT_EQ(server.bonjourType(), std::optional<std::string>("_http._tcp"));
        ASSERT_TRUE(server.bonjourServerURL());
        const std::string url = *server.bonjourServerURL();
        EXPECT_EQ(url.back(), '/');
        EXPECT_NE(url.find(".local:" + std::to_string(server.port()) + "/"), std::string::npos) << url;
        // No ".:" means the trailing dot of the resolved host was stripped before the port.
        EXPECT_EQ(url.find(".:"), std::string::npos) << url;
        EXPECT_TRUE(log.contains("HttpServer now locally reachable at " + url, kHttpServerLogLevelInfo))
            << allLines(log);
        CommandResult browse = runCommand("timeout 20 avahi-browse -t -r -p _http._tcp 2>&1");
        EXPECT_NE(browse.output.find(";HttpServer;Web Site;local;"), std::string::npos) << browse.output;
        EXPECT_NE(browse.output.find(";" + std::to_string(server.port()) + ";"), std::string::npos) << browse.output;
        server.stop();
        // Stopping the server withdraws the service and clears its Bonjour URL.
        EXPECT_FALSE(server.bonjourServerURL());
        queue.poll();
    }
    MainQueue::setMain(nullptr);
}
