// Static content: the viewer's pages, the favicon and the files under "assets" and "data", read from
// disk on every request and served unchanged.

#include <sys/stat.h>

#include "httpserver/HttpServerEscaping.h"
#include "platform/FileSystem.h"
#include "platform/SystemLog.h"
#include "server/AppWebServer.h"
#include "server/AppWebServerRoutes.h"
#include "server/ResponseHeaders.h"
#include "server/WebRoot.h"
#include "server/WebServiceFunctions.h"

namespace {

// Files up to this size are read and answered on the connection's event loop: reading them from the
// page cache takes microseconds, less than handing the request to a worker and back.
constexpr off_t kInlineFileBytes = 64 * 1024;

// True when path is a regular file small enough to be answered on the event loop.
bool isSmallFile(const std::string& path) {
    struct stat status {};
    return !path.empty() && ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           status.st_size <= kInlineFileBytes;
}

std::shared_ptr<HttpServerResponse> notFound() {
    auto response = HttpServerDataResponse::responseWithText("Not Found");
    response->setStatusCode(404);
    return response;
}

std::shared_ptr<HttpServerResponse> fileResponse(const std::string& file, std::string bytes) {
    auto response = HttpServerDataResponse::responseWithData(std::move(bytes), contentTypeForPath(file));
    response->setStatusCode(200);
    addPageHeaders(*response);  // the pages; other files are left as they are
    return response;
}

// The request URL's path as the platform gives it (percent escapes decoded), or fallback.
std::string requestPath(const HttpServerRequest& request, const std::string& fallback) {
    const std::string& path = request.path();
    return path.empty() ? fallback : path;
}

// The file path a request names after the route's prefix, decoded once more; nothing when that is
// empty or holds "../".
std::optional<std::string> relativeStaticPath(const HttpServerRequest& request, const std::string& routePrefix) {
    const std::string path = requestPath(request, "/");
    std::string relative = path.rfind(routePrefix, 0) == 0 ? path.substr(routePrefix.size()) : path;
    relative = HttpServerPercentUnescapedString(relative).value_or("");
    if (relative.empty() || relative.find("../") != std::string::npos) return std::nullopt;
    return relative;
}

}  // namespace

void AppWebServer::registerStaticRoutes() {
    registerStaticPagePath("/", "index.html");
    registerStaticPagePath("/index.html", "index.html");
    registerStaticPagePath("/tag.html", "tag.html");
    registerStaticPagePath("/licenses.html", "licenses.html");
    registerStaticPagePath("/viewer.html", "viewer.html");
    registerStaticPagePath("/vr.html", "vr.html");
    registerGETPath("/favicon.ico", faviconHandler, HttpServerHandlerOptions::inlineWhen([](const HttpServerRequest&) {
                        return isSmallFile(resourcePath("favicon.ico"));
                    }));
    registerStaticDirectoryPathRegex("^/assets/.+$", "assets", "/assets/");
    registerStaticDirectoryPathRegex("^/data/.+$", "data", "/data/");
}

void AppWebServer::registerStaticPagePath(const std::string& path, const std::string& fileName) {
    // staticPageHandler: the named file of the web root, resolved afresh for every request.
    const HandlerInlineTest small = [fileName](const HttpServerRequest&) {
        const std::string root = staticRootPath();
        return !root.empty() && isSmallFile(root + "/" + fileName);
    };
    registerGETPath(
        path,
        [fileName](HttpServerRequest& request) -> std::shared_ptr<HttpServerResponse> {
            const std::string root = staticRootPath();
            const std::string file = root.empty() ? std::string() : root + "/" + fileName;
            systemLog("[StaticPage] " + requestPath(request, "/") + " -> " + (file.empty() ? "<nil>" : file));
            // A symbolic link leading out of the web root is served as a missing file.
            std::optional<std::string> bytes = root.empty() ? std::nullopt : readFileInside(root, fileName);
            if (!bytes) return notFound();
            return fileResponse(file, std::move(*bytes));
        },
        HttpServerHandlerOptions::inlineWhen(small));
}

void AppWebServer::registerStaticDirectoryPathRegex(const std::string& pathRegex, const std::string& directoryName,
                                                    const std::string& routePrefix) {
    // staticDirectoryHandler: files under the named folder, found afresh for every request. The
    // remainder of the path after the prefix is decoded once more, then kept inside the folder: no
    // "..", no NUL, no absolute path.
    const HandlerInlineTest small = [directoryName, routePrefix](const HttpServerRequest& request) {
        const std::string directory = ::bundledDirectoryNamed(directoryName);
        const std::optional<std::string> relative = relativeStaticPath(request, routePrefix);
        const std::optional<std::string> file =
            directory.empty() || !relative ? std::nullopt : pathUnderDirectory(directory, *relative);
        return file && isSmallFile(*file);
    };
    webServer_->addHandlerForMethodPathRegex<HttpServerRequest>(
        "GET", pathRegex,
        [directoryName, routePrefix](HttpServerRequest& request) -> std::shared_ptr<HttpServerResponse> {
            const std::string directory = ::bundledDirectoryNamed(directoryName);
            if (directory.empty()) return notFound();
            const std::string path = requestPath(request, "/");
            const std::optional<std::string> relative = relativeStaticPath(request, routePrefix);
            if (!relative) return notFound();
            const std::optional<std::string> file = pathUnderDirectory(directory, *relative);
            if (!file) return notFound();
            systemLog("[StaticDir] " + path + " -> " + *file);
            // A symbolic link leading out of the folder is served as a missing file.
            std::optional<std::string> bytes = readFileInside(directory, *relative);
            if (!bytes) return notFound();
            return fileResponse(*file, std::move(*bytes));
        },
        HttpServerHandlerOptions::inlineWhen(small));
}

std::shared_ptr<HttpServerResponse> faviconHandler(HttpServerRequest& request) {
    // The favicon lives among the resources, never in the web root.
    const std::string favicon = resourcePath("favicon.ico");
    systemLog("[StaticPage] " + requestPath(request, "/favicon.ico") + " -> " + (favicon.empty() ? "<nil>" : favicon));
    std::optional<std::string> bytes = favicon.empty() ? std::nullopt : readWholeFile(favicon);
    if (!bytes || bytes->empty()) return notFound();
    auto response = HttpServerDataResponse::responseWithData(std::move(*bytes), "image/x-icon");
    response->setStatusCode(200);
    return response;
}
