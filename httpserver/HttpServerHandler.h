#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "httpserver/HttpServerRequest.h"
#include "httpserver/HttpServerResponse.h"

// Decides whether a request is a handler's own: returns the request object that will receive the
// body, or nullptr. Arguments: method (after HEAD mapping), URL (request target), headers,
// percent-unescaped path, decoded query.
using HandlerMatchBlock = std::function<std::shared_ptr<HttpServerRequest>(
    const std::string& method, const HttpServerURL& url, const HttpServerHeaders& headers, const std::string& path,
    const HttpServerArguments& query)>;

// Makes the request object of a route from the five values a match block receives.
using HttpServerRequestFactory = HandlerMatchBlock;

// The one-shot completion handed to an asynchronous process block. Copies share one state: the
// first call delivers the response (nullptr: 500); a later call is logged at ERROR and ignored;
// when the last copy goes away without a call, the request ends with 500.
class HandlerCompletionBlock {
public:
    using Deliver = std::function<void(std::shared_ptr<HttpServerResponse>)>;

    HandlerCompletionBlock() = default;
    explicit HandlerCompletionBlock(Deliver deliver);

    // Delivers the response (once).
    void operator()(std::shared_ptr<HttpServerResponse> response) const;

    // True when a response was delivered (or the token is empty).
    bool wasCalled() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Turns a request into a response synchronously; nullptr answers 500.
using HandlerProcessBlock =
    std::function<std::shared_ptr<HttpServerResponse>(const std::shared_ptr<HttpServerRequest>& request)>;

// Turns a request into a response later: must call the completion once, from any thread.
using HandlerAsyncProcessBlock =
    std::function<void(const std::shared_ptr<HttpServerRequest>& request, HandlerCompletionBlock completion)>;

// Which worker pool runs a handler's process block: quick handlers (queries, files) and long ones
// (uploads, edits, deletion, renders) have a pool each, so a burst of long work never makes a quick
// request wait.
enum class HttpServerWorkload { Short, Long };

// Tells, on the connection's event loop, whether a request's process block will answer in
// microseconds without waiting for anything (a small file, a value in memory), so that it can run
// right there instead of being handed to a worker and back. It must itself be quick.
using HandlerInlineTest = std::function<bool(const HttpServerRequest& request)>;

// How a route's process block is run, given with its registration. The defaults (quick pool, never
// on the event loop) suit most routes; longRunning() and inlineWhen() name the other two kinds.
struct HttpServerHandlerOptions {
    // The pool its process block runs on. Handlers that may run long (uploads, edits, deletion,
    // renders) go on the long pool, so requests that are quick never wait behind them.
    HttpServerWorkload workload = HttpServerWorkload::Short;

    // The requests whose process block runs on the connection's event loop (the test runs there too),
    // with no hand-over to a worker and back; none when empty. Only for answers that take
    // microseconds and never wait: a slow block there holds up every connection of its loop.
    HandlerInlineTest inlineTest;

    // A route that may run long: on the long pool.
    static HttpServerHandlerOptions longRunning() { return {HttpServerWorkload::Long, {}}; }

    // A quick route that answers the requests test accepts on the event loop.
    static HttpServerHandlerOptions inlineWhen(HandlerInlineTest test) {
        return {HttpServerWorkload::Short, std::move(test)};
    }
};

// One route: a match block, an asynchronous process block and the pool it runs on. Never changes
// after it is made.
class HttpServerHandler {
public:
    // Makes a handler from its two blocks, run as options say.
    HttpServerHandler(HandlerMatchBlock matchBlock, HandlerAsyncProcessBlock asyncProcessBlock,
                      HttpServerHandlerOptions options = {});

    // The pool its process block runs on.
    HttpServerWorkload workload() const { return workload_; }

    // Which requests its process block answers on the event loop (none when empty).
    const HandlerInlineTest& inlineTest() const { return inlineTest_; }

    // The match block.
    const HandlerMatchBlock& matchBlock() const { return matchBlock_; }

    // The asynchronous process block.
    const HandlerAsyncProcessBlock& asyncProcessBlock() const { return asyncProcessBlock_; }

    // Wraps a synchronous process block: calls it, then the completion with its result.
    static HandlerAsyncProcessBlock asyncAdapter(HandlerProcessBlock processBlock);

private:
    const HandlerMatchBlock matchBlock_;
    const HandlerAsyncProcessBlock asyncProcessBlock_;
    const HttpServerWorkload workload_;
    const HandlerInlineTest inlineTest_;
};

// A compiled, case-insensitive path pattern (PCRE2, with match limits).
class HttpServerPathPattern {
public:
    // Compiles pattern; returns nullptr when it does not compile.
    static std::shared_ptr<const HttpServerPathPattern> compile(const std::string& pattern);

    ~HttpServerPathPattern();
    HttpServerPathPattern(const HttpServerPathPattern&) = delete;
    HttpServerPathPattern& operator=(const HttpServerPathPattern&) = delete;

    // Searches subject for every match (unanchored unless the pattern anchors itself). Returns false
    // when nothing matched (or the match limits were hit); otherwise appends to captures, per match,
    // the text of each capture group 1..n that took part.
    bool findAll(const std::string& subject, std::vector<std::string>& captures) const;

    // The compiled form (made by compile).
    struct Impl;
    explicit HttpServerPathPattern(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// The routing table, newest first, as connections walk it.
using HttpServerHandlerList = std::vector<std::shared_ptr<const HttpServerHandler>>;
