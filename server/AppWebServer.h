#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpserver/HttpServer.h"
#include "platform/Error.h"

class AppWebServerDelegate;
class ThumbnailRenderQueue;

// Name of the notification that carries one log line for the window; user info {"message": text}.
inline constexpr const char* ZuvLogMessageNotification = "ZuvLogMessageNotification";

// Name of the notification posted when the server starts or stops; user info {"running": bool} and
// "url" (the server URL) when there is one.
inline constexpr const char* ZuvServerStatusDidChangeNotification = "ZuvServerStatusDidChangeNotification";

// Posts one log line to the window, synchronously on the calling thread; empty text posts nothing.
void postLogMessage(std::string_view text);

// Posts the server status, synchronously on the calling thread; "url" only when url is non-empty.
void postServerStatus(bool running, const std::optional<std::string>& url);

// The application's web service: owns one HttpServer and its delegate, registers the application's
// routes on it once (upload, study list page and JSON API, static content) and starts and stops it.
// Made once by the shell and used on the main queue's thread; route handlers run on the server's
// worker threads.
class AppWebServer {
public:
    // Makes the server and its delegate; registers no route and starts nothing.
    AppWebServer();

    // Stops the server, waiting a bounded time for live connections, before the server goes away.
    ~AppWebServer();

    AppWebServer(const AppWebServer&) = delete;
    AppWebServer& operator=(const AppWebServer&) = delete;

    // True while the server runs.
    bool isRunning() const;

    // startOnPort with the default port (kDefaultServerPort).
    bool start(Error* error = nullptr);

    // Registers the routes once, then starts the server on port (all interfaces, no NAT mapping,
    // published through Bonjour under the server's name). While running: returns true at once and
    // ignores port. On failure error holds the configuration's or the server's error.
    bool startOnPort(unsigned long port, Error* error = nullptr);

    // Stops a running server (waiting a bounded time for live connections); does nothing otherwise.
    void stop();

    // Registers every route once; fails, registering nothing, when there is no web root.
    bool configureIfNeeded(Error* error = nullptr);

    // The URL the server reported at the last successful start; nothing before it and after stop.
    const std::optional<std::string>& serverURL() const { return serverURL_; }

    // The one server object.
    HttpServer& webServer() { return *webServer_; }
    const HttpServer& webServer() const { return *webServer_; }

    // The server's delegate (kept here because the server holds it weakly).
    const std::shared_ptr<AppWebServerDelegate>& delegate() const { return delegate_; }

    // The thumbnail renders: a few at a time, the rest waiting.
    const ThumbnailRenderQueue& thumbnailRenders() const { return *thumbnailRenders_; }

    // True once every route is registered; never goes back.
    bool configured() const { return configured_; }

    // A route handler: the request in, its response out, on a worker thread of the server.
    using RouteHandler = HttpServer::TypedProcessBlock<HttpServerRequest>;

    // Registers a GET route, and the same handler for path followed by "/" unless path ends with "/",
    // both run as options say (see HttpServerHandlerOptions).
    void registerGETPath(const std::string& path, RouteHandler handler, const HttpServerHandlerOptions& options = {});

    // registerGETPath for a handler that renders an image: it runs through thumbnailRenders(), so only
    // a few run at once and the rest wait without holding a thread.
    void registerRenderGETPath(const std::string& path, RouteHandler handler);

    // Registers GET path to serve fileName from the web root.
    void registerStaticPagePath(const std::string& path, const std::string& fileName);

    // Registers GET requests whose path matches pathRegex to serve files under the named folder;
    // routePrefix is removed from the path first.
    void registerStaticDirectoryPathRegex(const std::string& pathRegex, const std::string& directoryName,
                                          const std::string& routePrefix);

    // The route groups, registered by configureIfNeeded in this order: upload, database, static.
    void registerUploadRoutes();
    void registerDatabaseRoutes();
    void registerStaticRoutes();

    // The file that would serve a request path from the web root, or "".
    std::string bundledStaticFilePathForRequestPath(std::string_view requestPath) const;

    // The absolute path of a named folder of the web root ("htdocs" is the root itself), or "".
    std::string bundledDirectoryNamed(const std::string& name) const;

private:
    std::unique_ptr<HttpServer> webServer_;
    // The thumbnail renders of the server: a few at a time, the rest waiting (dropped at stop).
    std::shared_ptr<ThumbnailRenderQueue> thumbnailRenders_;
    std::shared_ptr<AppWebServerDelegate> delegate_;
    std::optional<std::string> serverURL_;
    bool configured_ = false;
};
