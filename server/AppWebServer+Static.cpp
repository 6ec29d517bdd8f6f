// Static content: the viewer's pages, the favicon and the files under "assets" and "data", read from
// disk on every request and served unchanged.

#include "httpserver/HttpServerFunctions.h"
#include "platform/FileSystem.h"
#include "platform/SystemLog.h"
#include "server/AppWebServer.h"
#include "server/AppWebServerRoutes.h"
#include "server/ResponseHeaders.h"
#include "server/WebRoot.h"
#include "server/WebServiceFunctions.h"

namespace {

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

}  // namespace

void AppWebServer::registerStaticRoutes() {
    registerStaticPagePath("/", "index.html");
    registerStaticPagePath("/index.html", "index.html");
    registerStaticPagePath("/tag.html", "tag.html");
    registerStaticPagePath("/licenses.html", "licenses.html");
    registerStaticPagePath("/viewer.html", "viewer.html");
    registerStaticPagePath("/vr.html", "vr.html");
    registerGETPath("/favicon.ico", faviconHandler);
    registerStaticDirectoryPathRegex("^/assets/.+$", "assets", "/assets/");
    registerStaticDirectoryPathRegex("^/data/.+$", "data", "/data/");
}

void AppWebServer::registerStaticPagePath(const std::string& path, const std::string& fileName) {
    // staticPageHandler: the named file of the web root, resolved afresh for every request.
    registerGETPath(path, [fileName](HttpServerRequest& request) -> std::shared_ptr<HttpServerResponse> {
        const std::string root = staticRootPath();
        const std::string file = root.empty() ? std::string() : root + "/" + fileName;
        systemLog("[StaticPage] " + requestPath(request, "/") + " -> " + (file.empty() ? "<nil>" : file));
        // A symbolic link leading out of the web root is served as a missing file.
        std::optional<std::string> bytes = root.empty() ? std::nullopt : readFileInside(root, fileName);
        if (!bytes) return notFound();
        return fileResponse(file, std::move(*bytes));
    });
}

void AppWebServer::registerStaticDirectoryPathRegex(const std::string& pathRegex, const std::string& directoryName,
                                                    const std::string& routePrefix) {
    // staticDirectoryHandler: files under the named folder, found afresh for every request. The
    // remainder of the path after the prefix is decoded once more, then kept inside the folder: no
    // "..", no NUL, no absolute path.
    webServer_->addHandlerForMethodPathRegex<HttpServerRequest>(
        "GET", pathRegex,
        [directoryName, routePrefix](HttpServerRequest& request) -> std::shared_ptr<HttpServerResponse> {
            const std::string directory = ::bundledDirectoryNamed(directoryName);
            if (directory.empty()) return notFound();
            const std::string path = requestPath(request, "/");
            std::string relative = path.rfind(routePrefix, 0) == 0 ? path.substr(routePrefix.size()) : path;
            relative = HttpServerPercentUnescapedString(relative).value_or("");
            if (relative.empty() || relative.find("../") != std::string::npos) return notFound();
            const std::optional<std::string> file = pathUnderDirectory(directory, relative);
            if (!file) return notFound();
            systemLog("[StaticDir] " + path + " -> " + *file);
            // A symbolic link leading out of the folder is served as a missing file.
            std::optional<std::string> bytes = readFileInside(directory, relative);
            if (!bytes) return notFound();
            return fileResponse(*file, std::move(*bytes));
        });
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
