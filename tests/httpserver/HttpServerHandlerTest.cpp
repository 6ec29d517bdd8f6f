// Routing: the order handlers are tried in, exact and pattern paths, HEAD mapping and 501.

#include "ServerHarness.h"

#include <any>

#include "httpserver/HttpServerEscaping.h"
#include "httpserver/HttpServerText.h"
#include "support/TestSupport.h"

using namespace harness;

namespace {

class HttpServerRoutingTest : public ServerTest {
protected:
    // Sends one request made of the method and target as given, a Host header and the blank line
    // that ends the headers, and returns the raw reply for statusOf, headerOf and bodyOf to pick
    // apart; the method is not normalised, so lowercase or HEAD reach the server unchanged.
    std::string get(const std::string& target, const std::string& method = "GET") {
        return roundTrip(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
};

// Handlers are tried newest first, across exact paths and defaults alike: the second "/a" handler
// answers, "/b" wins because it was added after the POST default, and other POST paths fall
// through to that default.
TEST_F(HttpServerRoutingTest, NewestHandlerWinsAndDefaultHandlersShadowByOrder) {
    server->addHandlerForMethod("GET", "/a", [](HttpServerRequest&) { return textResponse("old"); });
    server->addHandlerForMethod("GET", "/a", [](HttpServerRequest&) { return textResponse("new"); });
    server->addDefaultHandlerForMethod("POST", [](HttpServerRequest&) { return textResponse("any post"); });
    server->addHandlerForMethod("POST", "/b", [](HttpServerRequest&) { return textResponse("b"); });
    startServer();
    EXPECT_EQ(bodyOf(get("/a")), "new");
    EXPECT_EQ(bodyOf(get("/b", "POST")), "b");  // registered after the default
    EXPECT_EQ(bodyOf(get("/other", "POST")), "any post");

    // Handlers are added here only while the server is stopped; the GET default added now is the
    // newest GET handler, so it is tried before both "/a" handlers and answers "/a" too.
    server->stop();
    server->addDefaultHandlerForMethod("GET", [](HttpServerRequest&) { return textResponse("everything"); });
    startServer();
    EXPECT_EQ(bodyOf(get("/a")), "everything");
}

TEST_F(HttpServerRoutingTest, ExactPathsIgnoreCaseButNotTrailingSlashOrQuery) {
    server->addHandlerForMethod("GET", "/Studies/List", [](HttpServerRequest& request) {
        // Echoes the path as the request holds it plus the decoded "q" argument, so the test can
        // see that matching ignored case while the path kept the case it was sent with.
        return textResponse(request.path() + "|" + (request.query().count("q") ? request.query().at("q") : ""));
    });
    // A path that does not start with "/" is refused and the call returns false.
    EXPECT_FALSE(server->addHandlerForMethod("GET", "relative", [](HttpServerRequest&) { return textResponse(""); }));
    startServer();
    // "/studies/LIST" matches the handler registered as "/Studies/List", and "%20" in the query
    // arrives as a space: the body is "/studies/LIST|a b".
    EXPECT_EQ(bodyOf(get("/studies/LIST?q=a%20b")), "/studies/LIST|a b");
    // A trailing slash makes a different path, so no handler matches and the answer is 501.
    EXPECT_EQ(statusOf(get("/studies/list/")), 501);
    EXPECT_EQ(statusOf(get("/studies/list", "get")), 501);  // methods are case-sensitive
}

TEST_F(HttpServerRoutingTest, HeadIsOfferedToGetHandlersUnlessMappingIsOff) {
    server->addHandlerForMethod("GET", "/h", [](HttpServerRequest& request) { return textResponse(request.method()); });
    startServer();
    // The handler returns request.method() as its body, so a Content-Length of 3 is the length of
    // "GET" rather than "HEAD" (4): the GET handler saw the request as GET.
    std::string head = get("/h", "HEAD");
    EXPECT_EQ(statusOf(head), 200);
    EXPECT_EQ(headerOf(head, "Content-Length"), "3");  // the GET response's length ...
    EXPECT_EQ(bodyOf(head), "");                       // ... and no body

    server->stop();
    HttpServerOptions options = loopbackOptions();
    // With mapping off, HEAD is offered only to HEAD handlers, and there are none here.
    options.automaticallyMapHEADToGET = false;
    startServer(options);
    EXPECT_EQ(statusOf(get("/h", "HEAD")), 501);
}

TEST_F(HttpServerRoutingTest, PatternsSearchCaseInsensitivelyAndCollectParticipatingGroups) {
    // Builds "count|capture|capture..." from the request's captures, or an empty body when
    // regexCaptures() gives no vector.
    auto capturesText = [](HttpServerRequest& request) {
        std::string text;
        if (const std::vector<std::string>* captures = request.regexCaptures()) {
            text = std::to_string(captures->size());
            for (const std::string& capture : *captures) text += "|" + capture;
        }
        return textResponse(text);
    };
    EXPECT_TRUE(server->addHandlerForMethodPathRegex("GET", "^/assets/(.+)$", capturesText));
    EXPECT_TRUE(server->addHandlerForMethodPathRegex("GET", "^/opt/(x/)?([0-9]+)$", capturesText));
    EXPECT_TRUE(server->addHandlerForMethodPathRegex("GET", "thumb", capturesText));
    // An unbalanced group fails to compile, so nothing is registered and the call returns false.
    EXPECT_FALSE(server->addHandlerForMethodPathRegex("GET", "^/broken/(", capturesText));
    startServer();
    // Matching ignores case, and the count of 1 shows the whole match is not among the captures,
    // only the group.
    EXPECT_EQ(bodyOf(get("/ASSETS/app.js")), "1|app.js");
    EXPECT_EQ(bodyOf(get("/opt/42")), "1|42");  // the optional group did not take part
    EXPECT_EQ(bodyOf(get("/opt/x/42")), "2|x/|42");
    // "thumb" has no groups, so the capture vector is present but empty and the body is just its
    // size.
    EXPECT_EQ(bodyOf(get("/a/thumbnail")), "0");  // unanchored: any path containing a match
    // The broken pattern was never registered, so this path finds no handler.
    EXPECT_EQ(statusOf(get("/broken/(")), 501);
}

TEST_F(HttpServerRoutingTest, CurlOnBothFamiliesGetsOneConnectionPerRequest) {
    server->addHandlerForMethod("GET", "/Exact", [](HttpServerRequest&) { return textResponse("exact;"); });
    server->addHandlerForMethodPathRegex("GET", "^/items/([0-9]+)$", [](HttpServerRequest& request) {
        return textResponse("item " + request.regexCaptures()->front() + ";");
    });
    startServer();
    // Covers both IPv4 and IPv6 loopback; curl's -g turns off its URL globbing so the brackets in
    // "[::1]" are taken literally.
    for (const std::string host : {"127.0.0.1", "[::1]"}) {
        SCOPED_TRACE(host);
        const std::string base = "http://" + host + ":" + std::to_string(port);
        // Three transfers in one curl run: every answer closes, so each needs a connection of its own.
        CommandResult result =
            runCommand("curl -sS -g -w ' %{http_code} %{num_connects}\\n' " + shellQuote(base + "/exact") + " " +
                       shellQuote(base + "/ITEMS/42") + " " + shellQuote(base + "/missing"));
        // -w appends " status connections" after each body: "exact; 200 1", then "item 42; 200 1"
        // from the case-insensitive pattern, then " 501 1" for the unmatched path with its empty
        // body.
        EXPECT_EQ(result.output, "exact; 200 1\nitem 42; 200 1\n 501 1\n");
        // -I makes curl send HEAD and print only the status line and headers.
        CommandResult head = runCommand("curl -sS -g -I " + shellQuote(base + "/items/7"));
        // The reply must begin with the status line followed directly by "Connection: Close".
        EXPECT_EQ(head.output.rfind("HTTP/1.1 200 OK\r\nConnection: Close\r\n", 0), 0u) << head.output;
        // 7 is the length of "item 7;", the body the GET handler would have sent.
        EXPECT_NE(head.output.find("Content-Length: 7\r\n"), std::string::npos) << head.output;
    }
}

TEST_F(HttpServerRoutingTest, PatternsSurviveVeryLongPaths) {
    // Answers with the capture's length instead of the capture, so the reply stays short: the
    // group takes the whole 60000-character name after "/assets/".
    server->addHandlerForMethodPathRegex("GET", "^/assets/(.+)$", [](HttpServerRequest& request) {
        return textResponse(std::to_string(request.regexCaptures()->front().size()));
    });
    startServer();
    std::string longName(60000, 'a');
    EXPECT_EQ(bodyOf(get("/assets/" + longName)), "60000");
}

TEST_F(HttpServerRoutingTest, NoHandlerOrNoHandlersAtAllAnswer501) {
    server->addHandlerForMethod("GET", "/x", [](HttpServerRequest&) { return textResponse("x"); });
    startServer();
    std::string answer = get("/nothing");
    EXPECT_EQ(statusOf(answer), 501);
    // The 501 closes the connection and carries no Content-Length header, which headerOf reports
    // as an empty string.
    EXPECT_EQ(headerOf(answer, "Connection"), "Close");
    EXPECT_EQ(headerOf(answer, "Content-Length"), "");
    server->stop();
    // With every handler removed, even "/x", which answered before, gets 501.
    server->removeAllHandlers();
    startServer();
    EXPECT_EQ(statusOf(get("/x")), 501);
}

TEST_F(HttpServerRoutingTest, MatchBlocksSeeTheFiveValuesAndHandlersSeeTheAddresses) {
    server->addHandlerWithMatchBlock(
        [](const std::string& method, const HttpServerURL& url, const HttpServerHeaders& headers,
           const std::string& path, const HttpServerArguments& query) -> std::shared_ptr<HttpServerRequest> {
            // Returning nullptr declines the request, so other paths go on to the next handler.
            if (path != "/m") return nullptr;
            EXPECT_EQ(method, "GET");
            EXPECT_EQ(url.string, "/m?k=v");
            EXPECT_EQ(headers.at("x-custom"), "1");  // names without regard to case
            EXPECT_EQ(query.at("k"), "v");
            return HttpServerRequest::make(method, url, headers, path, query);
        },
        HandlerProcessBlock([](const std::shared_ptr<HttpServerRequest>& request) {
            return textResponse(request->remoteAddressString().rfind("127.0.0.1:", 0) == 0 ? "ok" : "bad");
        }));
    startServer();
    EXPECT_EQ(bodyOf(roundTrip(port, "GET /m?k=v HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Custom: 1\r\n\r\n")), "ok");
}

TEST_F(HttpServerRoutingTest, ProcessBlockReturningNothingIs500) {
    server->addHandlerForMethod("GET", "/none",
                                [](HttpServerRequest&) -> std::shared_ptr<HttpServerResponse> { return nullptr; });
    server->addHandlerForMethod("GET", "/throws", [](HttpServerRequest&) -> std::shared_ptr<HttpServerResponse> {
        throw std::runtime_error("boom");
    });
    startServer();
    // A null response and an escaping exception are both answered with 500.
    EXPECT_EQ(statusOf(get("/none")), 500);
    EXPECT_EQ(statusOf(get("/throws")), 500);
}

TEST_F(HttpServerRoutingTest, CompletionIsOneShotAndAForgottenOneEndsWith500) {
    LogCapture log;
    server->addHandlerForMethod(
        "GET", "/twice",
        HttpServer::TypedAsyncProcessBlock<>([](HttpServerRequest&, HandlerCompletionBlock completion) {
            // Only the first response is sent; the second call is logged at error level with text
            // containing "more than once".
            completion(textResponse("first"));
            completion(textResponse("second"));
        }));
    server->addHandlerForMethod(
        "GET", "/forgotten", HttpServer::TypedAsyncProcessBlock<>([](HttpServerRequest&, HandlerCompletionBlock) {}));
    server->addHandlerForMethod(
        "GET", "/later",
        HttpServer::TypedAsyncProcessBlock<>([](HttpServerRequest&, HandlerCompletionBlock completion) {
            // The completion is copied into a detached thread and called 50 ms after the handler
            // has returned; the reply waits for it.
            std::thread([completion] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                completion(textResponse("later"));
            }).detach();
        }));
    startServer();
    EXPECT_EQ(bodyOf(get("/twice")), "first");
    // The second call may still be on its way when the first answer has arrived.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls the log every 5 ms for up to 5 seconds instead of checking once.
    while (!log.contains("more than once") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(log.contains("more than once", kHttpServerLogLevelError));
    EXPECT_EQ(statusOf(get("/forgotten")), 500);
    EXPECT_EQ(bodyOf(get("/later")), "later");
}

TEST_F(HttpServerRoutingTest, SlowHandlersDoNotHoldUpOtherRequests) {
    std::atomic<int> running{0};
    server->addHandlerForMethod("GET", "/slow", [&running](HttpServerRequest&) {
        ++running;
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        return textResponse("slow");
    });
    server->addHandlerForMethod("GET", "/quick", [](HttpServerRequest&) { return textResponse("quick"); });
    startServer();
    std::vector<std::thread> slow;
    // Three clients in parallel, each blocking a handler for 3000 ms; the loop below waits until
    // all three handlers have started.
    for (int i = 0; i < 3; ++i) slow.emplace_back([this] { EXPECT_EQ(bodyOf(get("/slow")), "slow"); });
    while (running.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(bodyOf(get("/quick")), "quick");
    // Twenty quick requests must finish within 2500 ms, while all three slow handlers are still
    // sleeping, so quick requests are not queued behind them.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
    for (auto& thread : slow) thread.join();
}

// Every way of registering a handler gives it the pool and the inline test it was registered with,
// and leaves the defaults (quick pool, no inline test) when it was given none.
TEST_F(HttpServerRoutingTest, EveryRegistrationFormKeepsItsOptions) {
    using Options = HttpServerHandlerOptions;
    // One request factory serves both as the match block and as the factory argument of the other
    // forms.
    const HttpServerRequestFactory factory = HttpServer::requestFactory<HttpServerRequest>();
    const HandlerMatchBlock match = factory;
    const HandlerProcessBlock sync = [](const std::shared_ptr<HttpServerRequest>&) { return textResponse("s"); };
    const HandlerAsyncProcessBlock async = [](const std::shared_ptr<HttpServerRequest>&,
                                              HandlerCompletionBlock completion) { completion(textResponse("a")); };
    const HttpServer::TypedProcessBlock<> typedSync = [](HttpServerRequest&) { return textResponse("t"); };
    const HttpServer::TypedAsyncProcessBlock<> typedAsync = [](HttpServerRequest&, HandlerCompletionBlock completion) {
        completion(textResponse("ta"));
    };
    // Fourteen forms: match block, default, exact path and pattern, each with plain or typed and
    // sync or async process blocks.
    const std::vector<std::pair<std::string, std::function<void(const Options&)>>> forms{
        {"match, sync", [&](const Options& o) { server->addHandlerWithMatchBlock(match, sync, o); }},
        {"match, async", [&](const Options& o) { server->addHandlerWithMatchBlock(match, async, o); }},
        {"default, sync", [&](const Options& o) { server->addDefaultHandlerForMethod("GET", factory, sync, o); }},
        {"default, async", [&](const Options& o) { server->addDefaultHandlerForMethod("GET", factory, async, o); }},
        {"default, typed", [&](const Options& o) { server->addDefaultHandlerForMethod("GET", typedSync, o); }},
        {"default, typed async", [&](const Options& o) { server->addDefaultHandlerForMethod("GET", typedAsync, o); }},
        {"path, sync", [&](const Options& o) { server->addHandlerForMethod("GET", "/p", factory, sync, o); }},
        {"path, async", [&](const Options& o) { server->addHandlerForMethod("GET", "/p", factory, async, o); }},
        {"path, typed", [&](const Options& o) { server->addHandlerForMethod("GET", "/p", typedSync, o); }},
        {"path, typed async", [&](const Options& o) { server->addHandlerForMethod("GET", "/p", typedAsync, o); }},
        {"regex, sync",
         [&](const Options& o) { server->addHandlerForMethodPathRegex("GET", "^/r", factory, sync, o); }},
        {"regex, async",
         [&](const Options& o) { server->addHandlerForMethodPathRegex("GET", "^/r", factory, async, o); }},
        {"regex, typed", [&](const Options& o) { server->addHandlerForMethodPathRegex("GET", "^/r", typedSync, o); }},
        {"regex, typed async",
         [&](const Options& o) { server->addHandlerForMethodPathRegex("GET", "^/r", typedAsync, o); }},
    };
    // Built without a server, only to feed the inline test registered below; its path "/p" is the
    // one that test accepts.
    const std::shared_ptr<HttpServerRequest> request =
        HttpServerRequest::make("GET", HttpServerURL{}, HttpServerHeaders{}, std::string("/p"), HttpServerArguments{});
    ASSERT_TRUE(request);
    for (const auto& [name, registerWith] : forms) {
        registerWith(Options{});
        // front() is the handler just registered, since handlers() lists the newest first.
        EXPECT_EQ(server->handlers().front()->workload(), HttpServerWorkload::Short) << name;
        EXPECT_FALSE(server->handlers().front()->inlineTest()) << name;
        registerWith(Options::longRunning());
        EXPECT_EQ(server->handlers().front()->workload(), HttpServerWorkload::Long) << name;
        EXPECT_FALSE(server->handlers().front()->inlineTest()) << name;
        // inlineWhen sets only the inline test and leaves the workload at Short.
        registerWith(Options::inlineWhen([](const HttpServerRequest& r) { return r.path() == "/p"; }));
        EXPECT_EQ(server->handlers().front()->workload(), HttpServerWorkload::Short) << name;
        ASSERT_TRUE(server->handlers().front()->inlineTest()) << name;
        EXPECT_TRUE(server->handlers().front()->inlineTest()(*request)) << name;
    }
    // Each of the 14 forms registers three handlers and none replaces another: 42 in all.
    EXPECT_EQ(server->handlers().size(), 3 * forms.size());
}

TEST(HttpServerPathPatternTest, FindsEveryMatchAndStepsOverEmptyMatches) {
    auto pattern = HttpServerPathPattern::compile("([a-z]*)");
    ASSERT_TRUE(pattern);
    std::vector<std::string> captures;
    EXPECT_TRUE(pattern->findAll("ab/cd", captures));
    // "([a-z]*)" on "ab/cd" matches "ab" at 0, an empty string before "/" at 2, "cd" at 3 and an
    // empty string at the end, 5; after each empty match the search moves on one character instead
    // of stopping.
    EXPECT_EQ(captures, (std::vector<std::string>{"ab", "", "cd", ""}));
    EXPECT_FALSE(HttpServerPathPattern::compile("(unbalanced"));
}

}  // namespace
