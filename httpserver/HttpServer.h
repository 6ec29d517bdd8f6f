#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "httpserver/HttpServerDelegate.h"
#include "httpserver/HttpServerHandler.h"
#include "httpserver/HttpServerOptions.h"
#include "platform/Error.h"

class HttpServerPublisher;
struct HttpServerConfiguration;
class UniqueFd;
class HttpServerRequestPolicy;

// The embedded HTTP/1.1 server: listens on one TCP port for IPv4 and IPv6, accepts connections and
// hands each to a connection object that serves one request ("Connection: Close") through the
// routing table, and reports its life to a delegate on the main queue.
//
// Threads: start, stop, the getters and the handler registration are called on the main queue's
// thread (MainQueue::main() must be set). Socket I/O runs on a pool of single-threaded event loops;
// process blocks run on a separate worker pool, those of handlers marked long running on a second
// one (HttpServerHandlerOptions::workload). Handlers are registered while the server is stopped;
// a start takes an immutable snapshot of them and of the options.
class HttpServer {
public:
    // A stopped server with no handlers and no delegate.
    HttpServer();

    // Stops the server and ends its threads, waiting for live connections and running handlers at
    // most the stop timeout ("StopTimeout", 5 s) in all: handlers still running then are abandoned
    // (left to finish on their own threads, their connections shut down), so the process can exit.
    virtual ~HttpServer();

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The name used in log lines and as the default server name.
    virtual std::string className() const { return "HttpServer"; }

    // Starts listening with options. False when already running (error untouched, nothing logged)
    // or when a listening socket cannot be made (error in the POSIX domain).
    bool startWithOptions(const HttpServerOptions& options, Error* error = nullptr);

    // Starts on port 8080, published on Bonjour under the server name.
    bool start();

    // Starts on port with the Bonjour name (none: no publication).
    bool startWithPort(uint16_t port, const std::optional<std::string>& bonjourName);

    // Starts, then runs the main queue (an AsioMainQueue) until SIGINT or SIGTERM, then stops.
    bool runWithOptions(const HttpServerOptions& options, Error* error = nullptr);

    // runWithOptions with "Port" and "BonjourName".
    bool runWithPort(uint16_t port, const std::optional<std::string>& bonjourName);

    // Stops listening; connections already accepted finish on their own (waited for at most the stop
    // timeout, 5 s by default).
    void stop();

    // True from a successful start until stop.
    bool isRunning() const;

    // The bound port; 0 when stopped.
    uint16_t port() const;

    // "http://host:port/" (or "http://host/" for port 80) with "localhost" when bound to loopback,
    // else the primary IPv4 address; none when stopped or without such an address.
    std::optional<std::string> serverURL() const;

    // The URL under which Bonjour resolved the service; none without a completed registration.
    std::optional<std::string> bonjourServerURL() const;

    // The URL through the NAT port mapping; none without a mapping.
    std::optional<std::string> publicServerURL() const;

    // The published Bonjour name and type; none without a completed registration.
    std::optional<std::string> bonjourName() const;
    std::optional<std::string> bonjourType() const;

    // The delegate, held weakly.
    void setDelegate(std::weak_ptr<HttpServerDelegate> delegate);
    std::shared_ptr<HttpServerDelegate> delegate() const;

    // Settings of the running server (cleared by stop).
    const std::string& serverName() const;
    const std::optional<std::string>& authenticationRealm() const;
    const std::optional<std::map<std::string, std::string>>& authenticationBasicAccounts() const;
    const std::optional<std::map<std::string, std::string>>& authenticationDigestAccounts() const;
    bool shouldAutomaticallyMapHEADToGET() const;
    long dispatchQueuePriority() const;

    // The routing table, newest first.
    const HttpServerHandlerList& handlers() const;

    // ---- Handler registration (while stopped). Every registration puts its handler first;
    // options say which pool runs its process block and which requests it answers on the event loop
    // (the defaults: the quick pool, none).

    // A handler made of a match block and a process block.
    void addHandlerWithMatchBlock(HandlerMatchBlock matchBlock, HandlerAsyncProcessBlock asyncProcessBlock,
                                  HttpServerHandlerOptions options = {});
    void addHandlerWithMatchBlock(HandlerMatchBlock matchBlock, HandlerProcessBlock processBlock,
                                  HttpServerHandlerOptions options = {});

    // Every request of method (exact, case-sensitive), whatever its path; requestFactory makes its
    // request object.
    void addDefaultHandlerForMethod(const std::string& method, HttpServerRequestFactory requestFactory,
                                    HandlerAsyncProcessBlock asyncProcessBlock, HttpServerHandlerOptions options = {});
    void addDefaultHandlerForMethod(const std::string& method, HttpServerRequestFactory requestFactory,
                                    HandlerProcessBlock processBlock, HttpServerHandlerOptions options = {});

    // Requests of method whose path equals path without regard to letter case. Refused (false,
    // nothing added) unless path begins with "/".
    bool addHandlerForMethod(const std::string& method, const std::string& path,
                             HttpServerRequestFactory requestFactory, HandlerAsyncProcessBlock asyncProcessBlock,
                             HttpServerHandlerOptions options = {});
    bool addHandlerForMethod(const std::string& method, const std::string& path,
                             HttpServerRequestFactory requestFactory, HandlerProcessBlock processBlock,
                             HttpServerHandlerOptions options = {});

    // Requests of method whose path contains a match of pathRegex (case-insensitive); the capture
    // groups go into the attribute HttpServerRequestAttribute_RegexCaptures. Refused (false, nothing
    // added) when the pattern does not compile.
    bool addHandlerForMethodPathRegex(const std::string& method, const std::string& pathRegex,
                                      HttpServerRequestFactory requestFactory,
                                      HandlerAsyncProcessBlock asyncProcessBlock,
                                      HttpServerHandlerOptions options = {});
    bool addHandlerForMethodPathRegex(const std::string& method, const std::string& pathRegex,
                                      HttpServerRequestFactory requestFactory, HandlerProcessBlock processBlock,
                                      HttpServerHandlerOptions options = {});

    // Typed forms: Req (HttpServerRequest or a subclass) is the request class; the process block
    // receives the request as Req&.
    template <class Req = HttpServerRequest>
    using TypedProcessBlock = std::function<std::shared_ptr<HttpServerResponse>(Req& request)>;
    template <class Req = HttpServerRequest>
    using TypedAsyncProcessBlock = std::function<void(Req& request, HandlerCompletionBlock completion)>;

    template <class Req = HttpServerRequest>
    void addDefaultHandlerForMethod(const std::string& method,
                                    std::type_identity_t<TypedProcessBlock<Req>> processBlock,
                                    HttpServerHandlerOptions options = {}) {
        addDefaultHandlerForMethod(method, requestFactory<Req>(), typedAdapter<Req>(std::move(processBlock)),
                                   std::move(options));
    }
    template <class Req = HttpServerRequest>
    void addDefaultHandlerForMethod(const std::string& method,
                                    std::type_identity_t<TypedAsyncProcessBlock<Req>> processBlock,
                                    HttpServerHandlerOptions options = {}) {
        addDefaultHandlerForMethod(method, requestFactory<Req>(), typedAdapter<Req>(std::move(processBlock)),
                                   std::move(options));
    }
    template <class Req = HttpServerRequest>
    bool addHandlerForMethod(const std::string& method, const std::string& path,
                             std::type_identity_t<TypedProcessBlock<Req>> processBlock,
                             HttpServerHandlerOptions options = {}) {
        return addHandlerForMethod(method, path, requestFactory<Req>(), typedAdapter<Req>(std::move(processBlock)),
                                   std::move(options));
    }
    template <class Req = HttpServerRequest>
    bool addHandlerForMethod(const std::string& method, const std::string& path,
                             std::type_identity_t<TypedAsyncProcessBlock<Req>> processBlock,
                             HttpServerHandlerOptions options = {}) {
        return addHandlerForMethod(method, path, requestFactory<Req>(), typedAdapter<Req>(std::move(processBlock)),
                                   std::move(options));
    }
    template <class Req = HttpServerRequest>
    bool addHandlerForMethodPathRegex(const std::string& method, const std::string& pathRegex,
                                      std::type_identity_t<TypedProcessBlock<Req>> processBlock,
                                      HttpServerHandlerOptions options = {}) {
        return addHandlerForMethodPathRegex(method, pathRegex, requestFactory<Req>(),
                                            typedAdapter<Req>(std::move(processBlock)), std::move(options));
    }
    template <class Req = HttpServerRequest>
    bool addHandlerForMethodPathRegex(const std::string& method, const std::string& pathRegex,
                                      std::type_identity_t<TypedAsyncProcessBlock<Req>> processBlock,
                                      HttpServerHandlerOptions options = {}) {
        return addHandlerForMethodPathRegex(method, pathRegex, requestFactory<Req>(),
                                            typedAdapter<Req>(std::move(processBlock)), std::move(options));
    }

    // Empties the routing table: every later request is answered 501.
    void removeAllHandlers();

    // ---- Logging for code that uses the server (the server's own lines do not go through these).
    // Each tests the level first; only then it formats (printf style) and passes the finished text
    // on unchanged, so a "%" in the text is not read again.
    void logVerbose(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void logInfo(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void logWarning(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void logError(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    // Makes a request of class Req from the five values a match block receives.
    template <class Req>
    static HttpServerRequestFactory requestFactory() {
        static_assert(std::is_base_of_v<HttpServerRequest, Req>, "Req must be an HttpServerRequest");
        return [](const std::string& method, const HttpServerURL& url, const HttpServerHeaders& headers,
                  const std::string& path, const HttpServerArguments& query) -> std::shared_ptr<HttpServerRequest> {
            return HttpServerRequest::make<Req>(method, url, headers, path, query);
        };
    }

    // ---- GET convenience handlers (HttpServerGETHandlers.cpp), registered like any other route.

    // GET path (letter case ignored) answers staticData with contentType and the cache age in
    // seconds (0: "no-cache").
    void addGETHandlerForPath(const std::string& path, std::string staticData, std::string contentType,
                              uint64_t cacheAge);

    // GET path answers the file at filePath (as an attachment when asked), with byte ranges when
    // allowRangeRequests; a file that cannot be served is answered 500.
    void addGETHandlerForPath(const std::string& path, const std::string& filePath, bool isAttachment,
                              uint64_t cacheAge, bool allowRangeRequests);

    // GET of any path under basePath (a case-sensitive prefix that must begin and end with "/";
    // otherwise nothing is registered and false returned) serves the tree under directoryPath:
    // regular files, a directory's index file when indexFilename names one, else an HTML listing.
    // Symbolic links are never followed out of the tree; anything else is 404.
    bool addGETHandlerForBasePath(const std::string& basePath, const std::string& directoryPath,
                                  const std::optional<std::string>& indexFilename, uint64_t cacheAge,
                                  bool allowRangeRequests);

    // The HTML listing of a directory (visible files and sub-folders, natural order, every name
    // escaped); nullptr when it cannot be read.
    static std::shared_ptr<HttpServerResponse> responseWithContentsOfDirectory(const std::string& path);

    // ---- For the publisher (Bonjour, NAT): report its events to the delegate on the main queue.

    // The Bonjour registration completed and resolved.
    void notifyBonjourRegistrationComplete();

    // A NAT port-mapping answer arrived.
    void notifyNATPortMappingUpdated();

    // Shared state of the running server; connections keep it alive (internal).
    struct Core;

private:
    template <class Req>
    static HandlerProcessBlock typedAdapter(TypedProcessBlock<Req> block) {
        return [block = std::move(block)](const std::shared_ptr<HttpServerRequest>& request) {
            return block(static_cast<Req&>(*request));
        };
    }
    template <class Req>
    static HandlerAsyncProcessBlock typedAdapter(TypedAsyncProcessBlock<Req> block) {
        return [block = std::move(block)](const std::shared_ptr<HttpServerRequest>& request,
                                          HandlerCompletionBlock completion) {
            block(static_cast<Req&>(*request), std::move(completion));
        };
    }

    // Starts the server: binds the sockets, fixes what connections read, then starts accepting.
    bool startListening(const HttpServerOptions& options, Error* error);
    // The bind step: an IPv4 and an IPv6 listening socket on one port (the number the system chose for
    // IPv4 when options.port is 0, chosen again when IPv6 has it taken). False, with the sockets closed,
    // when either cannot be made.
    bool bindListeningSockets(const HttpServerOptions& options, UniqueFd& fd4, UniqueFd& fd6, uint16_t& port,
                              Error* error);
    // The configure step: the server's settings from the options (name, accounts, HEAD mapping, ...)
    // and the configuration connections read, with the request checks for this port.
    std::shared_ptr<const HttpServerConfiguration> configure(const HttpServerOptions& options, uint16_t port);
    // The start step: the listeners on the bound sockets, publishing, accepting, the start log line and
    // the delegate's webServerDidStart.
    void startAccepting(const HttpServerOptions& options, uint16_t port, UniqueFd& fd4, UniqueFd& fd6,
                        std::shared_ptr<const HttpServerConfiguration> configuration);
    void stopListening();

    std::shared_ptr<Core> core_;
    HttpServerHandlerList handlers_;
    std::optional<HttpServerOptions> options_;
    std::unique_ptr<HttpServerPublisher> publisher_;
    // The running server's request checks; learns the names the publisher reports.
    std::shared_ptr<HttpServerRequestPolicy> requestPolicy_;
    std::string serverName_;
    std::optional<std::string> authenticationRealm_;
    std::optional<std::map<std::string, std::string>> basicAccounts_;
    std::optional<std::map<std::string, std::string>> digestAccounts_;
    bool mapHEADToGET_ = true;
    long dispatchQueuePriority_ = 0;
    uint16_t port_ = 0;
    bool bindToLocalhost_ = false;
    // How long stop and destruction wait for connections and handlers (the "StopTimeout" option).
    std::chrono::milliseconds stopTimeout_{std::chrono::seconds(5)};
};
