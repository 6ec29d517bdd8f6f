#include "server/AppWebServer.h"

#include <cerrno>
#include <vector>

#include "httpserver/HttpServerLogger.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"
#include "server/AppWebServerDelegate.h"
#include "server/ServerPort.h"
#include "server/ThumbnailRenderQueue.h"
#include "server/WebRoot.h"

namespace {

// The error a start without a web root fails with: the folder "htdocs / cornerstone/dist" was not found.
Error missingWebRootError() { return Error{"NSCocoaErrorDomain", 4, "htdocs / cornerstone/dist が見つかりません。"}; }

}  // namespace

void postLogMessage(std::string_view text) {
    if (text.empty()) return;
    NotificationCenter::defaultCenter().post(ZuvLogMessageNotification, {{"message", std::string(text)}});
}

void postServerStatus(bool running, const std::optional<std::string>& url) {
    nlohmann::json userInfo{{"running", running}};
    if (url && !url->empty()) userInfo["url"] = *url;
    NotificationCenter::defaultCenter().post(ZuvServerStatusDidChangeNotification, std::move(userInfo));
}

AppWebServer::AppWebServer()
    : webServer_(std::make_unique<HttpServer>()),
      thumbnailRenders_(std::make_shared<ThumbnailRenderQueue>(ThumbnailRenderQueue::kDefaultLimit)),
      delegate_(std::make_shared<AppWebServerDelegate>()) {
    webServer_->setDelegate(delegate_);
}

AppWebServer::~AppWebServer() {
    // The server's stop waits (bounded) for live connections before the server goes away. No route
    // handler refers to this object: the render queue they use is shared with them.
    thumbnailRenders_->dropWaiting();
    if (webServer_->isRunning()) webServer_->stop();
}

bool AppWebServer::isRunning() const { return webServer_->isRunning(); }

bool AppWebServer::start(Error* error) { return startOnPort(kDefaultServerPort, error); }

bool AppWebServer::startOnPort(unsigned long port, Error* error) {
    if (webServer_->isRunning()) {
        postLogMessage("Web server already running: " + serverURL_.value_or(""));
        postServerStatus(true, serverURL_);
        return true;
    }

    // The window names the reason only when the caller asked for the error.
    const auto reason = [error] { return error ? error->description() : std::string("unknown error"); };

    if (!configureIfNeeded(error)) {
        postLogMessage("Web server configure failed: " + reason());
        postServerStatus(false, std::nullopt);
        return false;
    }

    bool started = false;
    if (port > 65535) {
        // A port the socket layer cannot take must not silently become another port.
        setError(error, Error::posix(EINVAL));
    } else {
        HttpServerOptions options;
        options.port = static_cast<uint16_t>(port);
        options.requestNATPortMapping = false;
        options.bindToLocalhost = false;
        options.bonjourName = std::string();
        // Bounds that keep one client, or many, from taking the machine: a compressed upload decodes
        // to at most 4 GiB, and all request bodies held in memory (the edits' JSON) share 256 MiB.
        options.maxDecodedBodySize = 4ull * 1024 * 1024 * 1024;
        options.inMemoryBodyBudget = 256ull * 1024 * 1024;
        // A listen backlog that takes a burst of connects (a browser opening many at once, or a flood
        // of idle sockets being replaced): with 16, connects beyond it wait a second for a SYN resend.
        options.maxPendingConnections = 512;
        started = webServer_->startWithOptions(options, error);
    }
    if (!started) {
        postLogMessage("Web server start failed: " + reason());
        postServerStatus(false, std::nullopt);
        return false;
    }

    serverURL_ = webServer_->serverURL();
    systemLog("Web server started: " + serverURL_.value_or(""));
    postLogMessage("Web server started: " + serverURL_.value_or("http://127.0.0.1:" + std::to_string(port)));
    postServerStatus(true, serverURL_);
    return true;
}

void AppWebServer::stop() {
    if (!webServer_->isRunning()) return;
    const std::string url = serverURL_.value_or("");
    thumbnailRenders_->dropWaiting();
    webServer_->stop();
    serverURL_.reset();
    postLogMessage("Web server stopped" + (url.empty() ? std::string() : " : " + url));
    postServerStatus(false, std::nullopt);
}

bool AppWebServer::configureIfNeeded(Error* error) {
    if (configured_) return true;
    HttpServerSetLogLevel(kHttpServerLogLevelInfo);
    const std::string root = staticRootPath();
    if (root.empty()) {
        setError(error, missingWebRootError());
        return false;
    }
    systemLog("[Static] root = " + root);
    registerUploadRoutes();
    registerDatabaseRoutes();
    registerStaticRoutes();
    configured_ = true;
    return true;
}

namespace {

// A GET route's paths: path, and path followed by "/" unless it ends with "/".
std::vector<std::string> pathAndTwin(const std::string& path) {
    if (!path.empty() && path.back() == '/') return {path};
    return {path, path + "/"};
}

}  // namespace

void AppWebServer::registerGETPath(const std::string& path, RouteHandler handler,
                                   const HttpServerHandlerOptions& options) {
    for (const std::string& route : pathAndTwin(path)) {
        webServer_->addHandlerForMethod<HttpServerRequest>("GET", route, handler, options);
    }
}

void AppWebServer::registerRenderGETPath(const std::string& path, RouteHandler handler) {
    // A render may wait in the queue after the server's call returns, so the queued work holds the
    // request itself.
    HandlerAsyncProcessBlock queued = [renders = thumbnailRenders_, handler](
                                          const std::shared_ptr<HttpServerRequest>& request,
                                          HandlerCompletionBlock completion) {
        renders->submit([request, handler, completion] { completion(handler(*request)); });
    };
    for (const std::string& route : pathAndTwin(path)) {
        webServer_->addHandlerForMethod("GET", route, HttpServer::requestFactory<HttpServerRequest>(), queued,
                                        HttpServerHandlerOptions::longRunning());
    }
}

std::string AppWebServer::bundledStaticFilePathForRequestPath(std::string_view requestPath) const {
    return ::bundledStaticFilePathForRequestPath(requestPath);
}

std::string AppWebServer::bundledDirectoryNamed(const std::string& name) const { return ::bundledDirectoryNamed(name); }
