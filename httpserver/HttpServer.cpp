/*
 * Runs an embedded HTTP server's life cycle: a start binds an IPv4 and an IPv6 listening socket on
 * one port, builds an immutable configuration from the options and a copy of the handler list,
 * then hands the sockets to two listeners that share the Core with every connection. The start
 * path is startWithOptions, then startListening, which calls bindListeningSockets, configure and
 * startAccepting in that order. A stop closes the listeners, waits a bounded time for connections,
 * clears the running settings and posts the delegate call. Handler registration prepends to
 * handlers_, which only the next start reads. runWithOptions wraps a start in a main-queue loop
 * that SIGINT or SIGTERM ends.
 */
#include "httpserver/HttpServer.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "httpserver/HttpServerCore.h"
#include "httpserver/HttpServerDigest.h"
#include "httpserver/HttpServerEscaping.h"
#include "httpserver/HttpServerListener.h"
#include "httpserver/HttpServerLogger.h"
#include "httpserver/HttpServerNetwork.h"
#include "httpserver/HttpServerPublisher.h"
#include "httpserver/HttpServerRequestPolicy.h"
#include "httpserver/HttpServerText.h"
#include "platform/AsioMainQueue.h"

namespace {
// Attempts at a common port for both families when the system chooses it.
constexpr int kPortAttempts = 8;

// Process-wide set-up made at the first start: no SIGPIPE from writes to a vanished peer, and enough
// descriptors for the connection cap.
void prepareProcess() {
    // call_once runs the set-up a single time per process, even when several servers start or
    // starts race on different threads.
    static std::once_flag once;
    std::call_once(once, [] {
        ::signal(SIGPIPE, SIG_IGN);
        // Zero-initialised so a failing getrlimit leaves nothing half read, and in that case the
        // limit is left as it is.
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            // The soft limit is only ever raised, to the hard limit capped at 8192: soft 1024 with
            // hard 4096 gives 4096, and an unlimited hard limit gives 8192. A failing setrlimit is
            // ignored.
            rlim_t wanted = std::min<rlim_t>(limit.rlim_max, 8192);
            if (limit.rlim_cur < wanted) {
                limit.rlim_cur = wanted;
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
        }
    });
}

// Standard Base64 with "=" padding and no line breaks.
std::string base64String(const std::string& bytes) {
    // Four output characters per started group of three input bytes, plus one byte for the
    // terminating NUL that EVP_EncodeBlock writes: 5 bytes give 4 * (7 / 3) + 1 = 9.
    std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                 reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // Cutting to the returned length drops the NUL; a negative length yields an empty string.
    encoded.resize(length < 0 ? 0 : static_cast<size_t>(length));
    return encoded;
}

// Set to 1 by runWithOptions and cleared only by the signal handler; volatile sig_atomic_t is the
// type a handler may store to.
volatile std::sig_atomic_t gRunFlag = 0;

// Does only what is async-signal-safe: one flag store and one write() of a newline, whose result
// is ignored.
extern "C" void handleTerminationSignal(int) {
    gRunFlag = 0;
    const char newline = '\n';
    ssize_t ignored = ::write(STDOUT_FILENO, &newline, 1);
    (void)ignored;
}
}  // namespace

// Core keeps a raw back pointer to its server; the destructor sets it to null as its last step.
HttpServer::HttpServer() : core_(std::make_shared<Core>()) { core_->owner = this; }

HttpServer::~HttpServer() {
    // The deadline is taken before stop, so stop's wait for connections and the pools' shutdown
    // share one stopTimeout_ budget rather than each getting a full one.
    const auto deadline = std::chrono::steady_clock::now() + stopTimeout_;
    stop();
    // Handlers still running after the bound are abandoned: their threads finish on their own with
    // what they use kept alive, their connections are shut down now, and nothing more reaches the
    // main queue (which may be gone by the time they end).
    if (core_->pools) {
        // What stop left of the budget, never negative: with 5 s and a stop that waited 3.2 s, the
        // pools get 1800 ms; if stop used it all, they get 0.
        const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                     deadline - std::chrono::steady_clock::now()));
        {
            // The flag is set under the Core mutex before connections are shut down, so code that
            // checks it under that lock sees it first.
            std::lock_guard<std::mutex> lock(core_->mutex);
            core_->abandoned = true;
        }
        core_->liveConnections.shutDownAll();
        // Returns how many handlers were still running when the time ran out; only a nonzero count
        // is logged.
        const std::size_t abandoned = core_->pools->shutdown(left);
        if (abandoned > 0) {
            HTTP_SERVER_LOG_WARNING("%s abandoned %zu running handler(s) at destruction", className().c_str(),
                                    abandoned);
        }
    }
    // Done after the pools have shut down; clearing owner stops anything that still holds Core
    // from reaching this destroyed server.
    core_->pools.reset();
    core_->owner = nullptr;
}

// options_ doubles as the running flag: a second start returns false with error untouched.
bool HttpServer::startWithOptions(const HttpServerOptions& options, Error* error) {
    if (options_) return false;
    options_ = options;
    if (!startListening(*options_, error)) {
        // Cleared on failure so a later start can be tried again.
        options_.reset();
        return false;
    }
    return true;
}

// The Bonjour name is present even though empty, which is enough for startAccepting to create a
// publisher; std::nullopt would mean no publication.
bool HttpServer::start() { return startWithPort(8080, std::string()); }

bool HttpServer::startWithPort(uint16_t port, const std::optional<std::string>& bonjourName) {
    HttpServerOptions options;
    options.port = port;
    options.bonjourName = bonjourName;
    return startWithOptions(options);
}

bool HttpServer::runWithPort(uint16_t port, const std::optional<std::string>& bonjourName) {
    HttpServerOptions options;
    options.port = port;
    options.bonjourName = bonjourName;
    return runWithOptions(options);
}

bool HttpServer::runWithOptions(const HttpServerOptions& options, Error* error) {
    // Only an AsioMainQueue can be run from here; any other main queue returns false before a
    // signal handler is installed.
    auto* queue = dynamic_cast<AsioMainQueue*>(&MainQueue::main());
    if (!queue) return false;  // only a main queue this thread can run
    // Set before the handlers are installed, so a signal that arrives right afterwards still ends
    // the loop.
    gRunFlag = 1;
    using Handler = void (*)(int);
    Handler previousTerm = ::signal(SIGTERM, handleTerminationSignal);
    if (previousTerm == SIG_ERR) return false;
    Handler previousInt = ::signal(SIGINT, handleTerminationSignal);
    if (previousInt == SIG_ERR) return false;
    const bool started = startWithOptions(options, error);
    if (started) {
        while (gRunFlag) queue->runUntil([] { return gRunFlag == 0; }, std::chrono::seconds(1));
        stop();
    }
    // Runs what stop posted, such as the flush of pending disconnects and webServerDidStop, before
    // the previous signal handlers come back; it also runs when the start failed.
    queue->poll();
    ::signal(SIGINT, previousInt);
    ::signal(SIGTERM, previousTerm);
    return started;
}

bool HttpServer::startListening(const HttpServerOptions& options, Error* error) {
    prepareProcess();
    // The pools are made once and reused by later starts, so their sizes come from the options of
    // the first start only.
    if (!core_->pools) {
        core_->pools = std::make_unique<HttpServerThreadPools>(options.ioThreads, options.workerThreads,
                                                               options.longWorkerThreads);
    }
    // Stored before binding so that stop and the destructor use this start's timeout.
    stopTimeout_ = options.stopTimeout;

    UniqueFd fd4;
    UniqueFd fd6;
    uint16_t port = options.port;
    // On success, port holds the bound number, which differs from options.port when that was 0.
    if (!bindListeningSockets(options, fd4, fd6, port, error)) return false;
    std::shared_ptr<const HttpServerConfiguration> configuration = configure(options, port);
    startAccepting(options, port, fd4, fd6, std::move(configuration));
    return true;
}

bool HttpServer::bindListeningSockets(const HttpServerOptions& options, UniqueFd& fd4, UniqueFd& fd6, uint16_t& port,
                                      Error* error) {
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        sockaddr_in address4{};
        address4.sin_family = AF_INET;
        // Every attempt binds options.port again, so with 0 the system picks a fresh number each
        // time.
        address4.sin_port = htons(options.port);
        address4.sin_addr.s_addr = htonl(options.bindToLocalhost ? INADDR_LOOPBACK : INADDR_ANY);
        fd4 = HttpServerListener::createListeningSocket(false, reinterpret_cast<const sockaddr*>(&address4),
                                                        sizeof(address4), options.maxPendingConnections, error);
        // An IPv4 failure is never retried; error was filled by createListeningSocket.
        if (!fd4) return false;
        port = options.port;
        if (port == 0) {
            sockaddr_in bound{};
            socklen_t length = sizeof(bound);
            if (::getsockname(fd4.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
                // Without the chosen number the two sockets could not share a port: fail the start.
                int code = errno;
                HTTP_SERVER_LOG_ERROR("Failed retrieving socket address: %s (%i)", std::strerror(code), code);
                setError(error, Error::posix(code));
                return false;
            }
            // The number the system chose; the IPv6 socket must use this same number.
            port = ntohs(bound.sin_port);
        }
        sockaddr_in6 address6{};
        address6.sin6_family = AF_INET6;
        address6.sin6_port = htons(port);
        address6.sin6_addr = options.bindToLocalhost ? in6addr_loopback : in6addr_any;
        // A local error, so a failure that is retried leaves the caller's error unset.
        Error error6;
        fd6 = HttpServerListener::createListeningSocket(true, reinterpret_cast<const sockaddr*>(&address6),
                                                        sizeof(address6), options.maxPendingConnections, &error6);
        if (fd6) break;
        // The IPv4 socket is closed before the retry so its number is released.
        fd4.reset();
        // A number the system chose for IPv4 may be taken for IPv6: choose again.
        if (options.port != 0 || error6.code != EADDRINUSE || attempt + 1 == kPortAttempts) {
            setError(error, error6);
            return false;
        }
    }
    // Reached only through the break, with both sockets open: the last attempt always returns
    // inside the loop.
    return true;
}

std::shared_ptr<const HttpServerConfiguration> HttpServer::configure(const HttpServerOptions& options, uint16_t port) {
    // The class name stands in when the options give no server name.
    serverName_ = options.serverName.value_or(className());
    // All account state is reset first, so a server restarted with another method or none keeps no
    // stale accounts.
    authenticationRealm_.reset();
    basicAccounts_.reset();
    digestAccounts_.reset();
    if (options.authenticationMethod == "Basic") {
        authenticationRealm_ = options.authenticationRealm.value_or(serverName_);
        // Each Basic entry stores the Base64 of "user:password", the form a Basic credential
        // takes: "ann" with "pw" stores the Base64 of "ann:pw".
        basicAccounts_.emplace();
        for (const auto& [user, password] : options.authenticationAccounts) {
            (*basicAccounts_)[user] = base64String(user + ":" + password);
        }
    } else if (options.authenticationMethod == "DigestAccess") {
        // The realm is set before the loop because every Digest hash below includes it.
        authenticationRealm_ = options.authenticationRealm.value_or(serverName_);
        digestAccounts_.emplace();
        // Stores the hex MD5 of "user:realm:password" per user. A method other than "Basic" or
        // "DigestAccess" leaves both account maps empty (nullopt).
        for (const auto& [user, password] : options.authenticationAccounts) {
            (*digestAccounts_)[user] =
                HttpServerMD5HexDigest("%s:%s:%s", user.c_str(), authenticationRealm_->c_str(), password.c_str());
        }
    }
    mapHEADToGET_ = options.automaticallyMapHEADToGET;
    core_->disconnectDelay = options.connectedStateCoalescingInterval;
    dispatchQueuePriority_ = options.dispatchQueuePriority;

    auto configuration = std::make_shared<HttpServerConfiguration>();
    configuration->serverName = serverName_;
    configuration->authenticationRealm = authenticationRealm_;
    configuration->basicAccounts = basicAccounts_;
    configuration->digestAccounts = digestAccounts_;
    configuration->mapHEADToGET = mapHEADToGET_;
    // A copy of the current list, so registrations made after this start do not change what this
    // run routes.
    configuration->handlers = std::make_shared<const HttpServerHandlerList>(handlers_);
    configuration->connectionFactory = options.connectionClass;
    configuration->requestHeadTimeout = options.requestHeadTimeout;
    configuration->bodyReadTimeout = options.bodyReadTimeout;
    configuration->responseWriteTimeout = options.responseWriteTimeout;
    configuration->maxInMemoryBodySize = options.maxInMemoryBodySize;
    configuration->maxRequestHeadSize = options.maxRequestHeadSize;
    configuration->maxRequestHeaderFields = options.maxRequestHeaderFields;
    configuration->maxDecodedBodySize = options.maxDecodedBodySize;
    configuration->minimumBodyRate = options.minimumBodyRate;
    configuration->bodyRateGracePeriod = options.bodyRateGracePeriod;
    // A new body budget per start, shared by all connections of this run.
    configuration->inMemoryBodyBudget = std::make_shared<HttpServerBodyBudget>(options.inMemoryBodyBudget);
    HttpServerRequestPolicy::Sources sources = HttpServerRequestPolicy::systemSources();
    // The canonical host name comes from the resolver, which may take seconds: never on an event loop.
    sources.runInBackground = [core = std::weak_ptr<Core>(core_)](std::function<void()> task) {
        if (std::shared_ptr<Core> alive = core.lock(); alive && alive->pools) {
            alive->pools->runOnWorker(std::move(task), HttpServerWorkload::Long);
        }
    };
    // The request checks are built for the bound port, which may be the one the system chose.
    requestPolicy_ = HttpServerRequestPolicy::make(port, std::move(sources));
    configuration->requestPolicy = requestPolicy_;
    return configuration;
}

void HttpServer::startAccepting(const HttpServerOptions& options, uint16_t port, UniqueFd& fd4, UniqueFd& fd6,
                                std::shared_ptr<const HttpServerConfiguration> configuration) {
    // The listeners take the descriptors; fd4 and fd6 are empty afterwards.
    auto listener4 = std::make_shared<HttpServerListener>(core_, false, std::move(fd4));
    auto listener6 = std::make_shared<HttpServerListener>(core_, true, std::move(fd6));
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->listener4 = listener4;
        core_->listener6 = listener6;
        // A limit of 0 is raised to 1, so there is always room for at least one connection.
        core_->maxConnections = std::max<std::size_t>(1, options.maxConnections);
        core_->acceptWaitingForCapacity = false;
    }
    port_ = port;
    bindToLocalhost_ = options.bindToLocalhost;
    // Set before the publisher starts and before accepting, because serverURL and the log line
    // below read it.
    core_->listening = true;

    // A publisher exists only when a Bonjour name is present or a NAT mapping is asked for;
    // otherwise the Bonjour and public URL getters return none.
    if (options.bonjourName || options.requestNATPortMapping) {
        publisher_ = makeHttpServerPublisher();
        publisher_->start(*this, options, port_);
    }

    // Accepting starts only once both listeners are stored in Core and the configuration is
    // complete.
    listener4->resume(configuration);
    listener6->resume(configuration);

    HTTP_SERVER_LOG_INFO("%s started on port %i and reachable at %s", className().c_str(), static_cast<int>(port_),
                         serverURL().value_or("(null)").c_str());
    // The delegate call is posted to the main queue, not made directly.
    core_->postDelegateCall(&HttpServerDelegate::webServerDidStart);
}

void HttpServer::stop() {
    // A stopped server makes this a no-op; options_ is cleared last, so isRunning stays true
    // during the wait for connections.
    if (!options_) return;
    if (core_->listening) stopListening();
    options_.reset();
}

void HttpServer::stopListening() {
    if (publisher_) {
        // The publisher goes first so that, once requestPolicy_ is reset below, its notifications
        // no longer find anything to update.
        publisher_->stop();
        publisher_.reset();
    }
    std::shared_ptr<HttpServerListener> listener4;
    std::shared_ptr<HttpServerListener> listener6;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        // The listeners are taken out under the lock and closed outside it, since closing may need
        // the same mutex.
        listener4 = std::move(core_->listener4);
        listener6 = std::move(core_->listener6);
        core_->listener4.reset();
        core_->listener6.reset();
        core_->acceptWaitingForCapacity = false;
    }
    // Closing only stops accepting; connections already accepted go on and are waited for below.
    if (listener6) listener6->close();
    if (listener4) listener4->close();
    core_->listening = false;

    // Waits at most stopTimeout_; a timeout only logs, and the stop goes on with the connections
    // still open.
    if (!core_->waitForConnectionsToEnd(stopTimeout_)) {
        HTTP_SERVER_LOG_WARNING("%s stopped listening with connections still open", className().c_str());
    }

    // The running settings are cleared, so the getters return empty values from here on.
    port_ = 0;
    requestPolicy_.reset();
    serverName_.clear();
    authenticationRealm_.reset();
    basicAccounts_.reset();
    digestAccounts_.reset();
    bindToLocalhost_ = false;

    // The lambda holds its own shared copy of Core, keeping it alive until the flush has run on
    // the main queue.
    MainQueue::main().post([core = core_] { core->flushPendingDisconnect(); });
    HTTP_SERVER_LOG_INFO("%s stopped", className().c_str());
    core_->postDelegateCall(&HttpServerDelegate::webServerDidStop);
}

bool HttpServer::isRunning() const { return options_.has_value(); }

uint16_t HttpServer::port() const { return port_; }

std::optional<std::string> HttpServer::serverURL() const {
    if (!core_->listening) return std::nullopt;
    std::optional<std::string> host =
        bindToLocalhost_ ? std::optional<std::string>("localhost") : HttpServerPrimaryIPv4Address(false);
    if (!host) return std::nullopt;
    if (port_ == 80) return "http://" + *host + "/";
    return "http://" + *host + ":" + std::to_string(port_) + "/";
}

std::optional<std::string> HttpServer::bonjourServerURL() const {
    // These getters ask the publisher and return none when there is no publisher.
    return publisher_ ? publisher_->bonjourServerURL() : std::nullopt;
}

std::optional<std::string> HttpServer::publicServerURL() const {
    return publisher_ ? publisher_->publicServerURL() : std::nullopt;
}

std::optional<std::string> HttpServer::bonjourName() const {
    return publisher_ ? publisher_->bonjourName() : std::nullopt;
}

std::optional<std::string> HttpServer::bonjourType() const {
    return publisher_ ? publisher_->bonjourType() : std::nullopt;
}

// A weak reference: the server never keeps its delegate alive, and delegate() returns null once
// the delegate is gone.
void HttpServer::setDelegate(std::weak_ptr<HttpServerDelegate> delegate) { core_->delegate = std::move(delegate); }

std::shared_ptr<HttpServerDelegate> HttpServer::delegate() const { return core_->delegate.lock(); }

const std::string& HttpServer::serverName() const { return serverName_; }

const std::optional<std::string>& HttpServer::authenticationRealm() const { return authenticationRealm_; }

const std::optional<std::map<std::string, std::string>>& HttpServer::authenticationBasicAccounts() const {
    return basicAccounts_;
}

const std::optional<std::map<std::string, std::string>>& HttpServer::authenticationDigestAccounts() const {
    return digestAccounts_;
}

bool HttpServer::shouldAutomaticallyMapHEADToGET() const { return mapHEADToGET_; }

long HttpServer::dispatchQueuePriority() const { return dispatchQueuePriority_; }

const HttpServerHandlerList& HttpServer::handlers() const { return handlers_; }

void HttpServer::notifyBonjourRegistrationComplete() {
    // Clients that found the server through Bonjour name the host Bonjour published.
    if (requestPolicy_ && publisher_) {
        // Lets requests that name the host Bonjour published pass the host check of the request
        // policy.
        if (std::optional<std::string> host = publisher_->bonjourHostName()) requestPolicy_->addName(*host);
    }
    core_->postDelegateCall(&HttpServerDelegate::webServerDidCompleteBonjourRegistration);
}

void HttpServer::notifyNATPortMappingUpdated() {
    // Clients coming through the gateway's mapping name the gateway's public address.
    if (requestPolicy_ && publisher_) {
        // The same for the gateway's public host name.
        if (std::optional<std::string> host = publisher_->publicHostName()) requestPolicy_->addName(*host);
    }
    core_->postDelegateCall(&HttpServerDelegate::webServerDidUpdateNATPortMapping);
}

// ---- Handler registration

void HttpServer::addHandlerWithMatchBlock(HandlerMatchBlock matchBlock, HandlerAsyncProcessBlock asyncProcessBlock,
                                          HttpServerHandlerOptions options) {
    // Inserted at the front, so the newest handler is tried first and overrides earlier ones that
    // match the same requests.
    handlers_.insert(handlers_.begin(), std::make_shared<const HttpServerHandler>(
                                            std::move(matchBlock), std::move(asyncProcessBlock), std::move(options)));
}

void HttpServer::addHandlerWithMatchBlock(HandlerMatchBlock matchBlock, HandlerProcessBlock processBlock,
                                          HttpServerHandlerOptions options) {
    // The synchronous process block is wrapped so it can be stored as an asynchronous one.
    addHandlerWithMatchBlock(std::move(matchBlock), HttpServerHandler::asyncAdapter(std::move(processBlock)),
                             std::move(options));
}

void HttpServer::addDefaultHandlerForMethod(const std::string& method, HttpServerRequestFactory requestFactory,
                                            HandlerAsyncProcessBlock asyncProcessBlock,
                                            HttpServerHandlerOptions options) {
    addHandlerWithMatchBlock(
        [method, requestFactory = std::move(requestFactory)](
            const std::string& requestMethod, const HttpServerURL& url, const HttpServerHeaders& headers,
            const std::string& path, const HttpServerArguments& query) -> std::shared_ptr<HttpServerRequest> {
            // A null request means this handler does not match, and the next one in the list is
            // tried.
            if (requestMethod != method) return nullptr;
            return requestFactory(requestMethod, url, headers, path, query);
        },
        std::move(asyncProcessBlock), std::move(options));
}

void HttpServer::addDefaultHandlerForMethod(const std::string& method, HttpServerRequestFactory requestFactory,
                                            HandlerProcessBlock processBlock, HttpServerHandlerOptions options) {
    addDefaultHandlerForMethod(method, std::move(requestFactory),
                               HttpServerHandler::asyncAdapter(std::move(processBlock)), std::move(options));
}

bool HttpServer::addHandlerForMethod(const std::string& method, const std::string& path,
                                     HttpServerRequestFactory requestFactory,
                                     HandlerAsyncProcessBlock asyncProcessBlock, HttpServerHandlerOptions options) {
    // Checked before anything is added: an empty path, a path not starting with "/", or a missing
    // factory returns false.
    if (path.empty() || path[0] != '/' || !requestFactory) return false;
    addHandlerWithMatchBlock(
        [method, path, requestFactory = std::move(requestFactory)](
            const std::string& requestMethod, const HttpServerURL& url, const HttpServerHeaders& headers,
            const std::string& requestPath, const HttpServerArguments& query) -> std::shared_ptr<HttpServerRequest> {
            if (requestMethod != method) return nullptr;
            if (!HttpServerEqualsIgnoringCase(requestPath, path)) return nullptr;
            return requestFactory(requestMethod, url, headers, requestPath, query);
        },
        std::move(asyncProcessBlock), std::move(options));
    return true;
}

bool HttpServer::addHandlerForMethod(const std::string& method, const std::string& path,
                                     HttpServerRequestFactory requestFactory, HandlerProcessBlock processBlock,
                                     HttpServerHandlerOptions options) {
    return addHandlerForMethod(method, path, std::move(requestFactory),
                               HttpServerHandler::asyncAdapter(std::move(processBlock)), std::move(options));
}

bool HttpServer::addHandlerForMethodPathRegex(const std::string& method, const std::string& pathRegex,
                                              HttpServerRequestFactory requestFactory,
                                              HandlerAsyncProcessBlock asyncProcessBlock,
                                              HttpServerHandlerOptions options) {
    // compile returns null for a pattern that does not compile.
    std::shared_ptr<const HttpServerPathPattern> pattern = HttpServerPathPattern::compile(pathRegex);
    if (!pattern || !requestFactory) return false;
    addHandlerWithMatchBlock(
        [method, pattern, requestFactory = std::move(requestFactory)](
            const std::string& requestMethod, const HttpServerURL& url, const HttpServerHeaders& headers,
            const std::string& path, const HttpServerArguments& query) -> std::shared_ptr<HttpServerRequest> {
            if (requestMethod != method) return nullptr;
            std::vector<std::string> captures;
            // Fills captures with the pattern's groups; a path with no match is not this
            // handler's.
            if (!pattern->findAll(path, captures)) return nullptr;
            std::shared_ptr<HttpServerRequest> request = requestFactory(requestMethod, url, headers, path, query);
            // Captures are attached only when the factory actually made a request.
            if (request) request->setAttribute(HttpServerRequestAttribute_RegexCaptures, std::move(captures));
            return request;
        },
        std::move(asyncProcessBlock), std::move(options));
    return true;
}

bool HttpServer::addHandlerForMethodPathRegex(const std::string& method, const std::string& pathRegex,
                                              HttpServerRequestFactory requestFactory, HandlerProcessBlock processBlock,
                                              HttpServerHandlerOptions options) {
    return addHandlerForMethodPathRegex(method, pathRegex, std::move(requestFactory),
                                        HttpServerHandler::asyncAdapter(std::move(processBlock)), std::move(options));
}

void HttpServer::removeAllHandlers() { handlers_.clear(); }

// ---- Logging for code that uses the server

#define HTTP_SERVER_INSTANCE_LOG(level)               \
    do {                                              \
        if (!HttpServerLogEnabled(level)) return;     \
        va_list args;                                 \
        va_start(args, format);                       \
        HttpServerWriteLogLineV(level, format, args); \
        va_end(args);                                 \
    } while (0)

// The macro returns before va_start when the level is disabled, so no formatting work is done.
void HttpServer::logVerbose(const char* format, ...) const { HTTP_SERVER_INSTANCE_LOG(kHttpServerLogLevelVerbose); }

void HttpServer::logInfo(const char* format, ...) const { HTTP_SERVER_INSTANCE_LOG(kHttpServerLogLevelInfo); }

void HttpServer::logWarning(const char* format, ...) const { HTTP_SERVER_INSTANCE_LOG(kHttpServerLogLevelWarning); }

void HttpServer::logError(const char* format, ...) const { HTTP_SERVER_INSTANCE_LOG(kHttpServerLogLevelError); }

#undef HTTP_SERVER_INSTANCE_LOG
