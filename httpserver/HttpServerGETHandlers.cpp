/*
 * Registers GET handlers that serve fixed data, a single file, or a directory tree under a URL
 * prefix, and renders a directory as an HTML list of links. The tree handler strips the prefix,
 * normalises the rest and joins it to the directory. It then resolves both paths with realpath so
 * that no link leads outside. A directory answers with its index file when one is configured and
 * regular, otherwise with a listing sorted by naturalLess. Files go through
 * HttpServerFileResponse::responseForRequest, which handles ranges, and every refusal becomes 404.
 */
#include "httpserver/HttpServer.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "httpserver/HttpServerDataResponse.h"
#include "httpserver/HttpServerEscaping.h"
#include "httpserver/HttpServerFileResponse.h"
#include "httpserver/HttpServerText.h"
#include "platform/FileSystem.h"
#include "platform/Utf8.h"

namespace {

// The file browser's order: letters compared without case, runs of digits by their value.
bool naturalLess(const std::string& a, const std::string& b) {
    // i and j advance separately because a digit run may differ in length between the two names,
    // as in "a007" against "a7".
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const unsigned char ca = static_cast<unsigned char>(a[i]);
        const unsigned char cb = static_cast<unsigned char>(b[j]);
        if (std::isdigit(ca) && std::isdigit(cb)) {
            size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            // Leading zeros are skipped but the last digit is kept, so "000" compares as "0".
            size_t si = i, sj = j;
            while (si + 1 < ei && a[si] == '0') ++si;
            while (sj + 1 < ej && b[sj] == '0') ++sj;
            const std::string_view da(a.data() + si, ei - si), db(b.data() + sj, ej - sj);
            // Without leading zeros, a longer run is a larger number: "9" sorts before "10"
            // because it has 1 digit against 2. Runs of equal length compare as text, which
            // matches their numeric order.
            if (da.size() != db.size()) return da.size() < db.size();
            if (da != db) return da < db;
            i = ei;
            j = ej;
            continue;
        }
        // ASCII folding, as everywhere in the server: the listing's order must not follow the locale.
        const unsigned char la = static_cast<unsigned char>(HttpServerLowerASCII(static_cast<char>(ca)));
        const unsigned char lb = static_cast<unsigned char>(HttpServerLowerASCII(static_cast<char>(cb)));
        if (la != lb) return la < lb;
        ++i;
        ++j;
    }
    // When one name runs out first, the one with fewer characters left sorts first: "file" before
    // "file2".
    if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
    return a < b;  // equal but for case or leading zeros: a stable, total order
}

std::string joinPath(const std::string& directory, const std::string& name) {
    // An empty name yields the directory itself, so a request for the base path maps to the
    // directory root.
    if (name.empty()) return directory;
    // Avoids a double slash when the directory already ends in one.
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

// The real path of an existing item, or "" when it cannot be resolved.
std::string realPath(const std::string& path) {
    // realpath writes into a buffer of PATH_MAX bytes; it resolves every symbolic link and fails
    // when any component is missing.
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return {};
    return resolved;
}

// A link target for a name in a listing: percent-escaped (so ":" cannot start a scheme and "#"
// or "?" cannot cut the path), then escaped for the attribute.
std::string linkTarget(const std::string& name) {
    return HttpServerHTMLEscapedString(HttpServerPercentEscapedString(name));
}

}  // namespace

void HttpServer::addGETHandlerForPath(const std::string& path, std::string staticData, std::string contentType,
                                      uint64_t cacheAge) {
    // The lambda holds data and type by shared pointer, so copies of the handler share one string
    // rather than copying the data.
    auto data = std::make_shared<const std::string>(std::move(staticData));
    auto type = std::make_shared<const std::string>(std::move(contentType));
    addHandlerForMethod(
        "GET", path, requestFactory<HttpServerRequest>(),
        HandlerProcessBlock(
            [data, type, cacheAge](const std::shared_ptr<HttpServerRequest>&) -> std::shared_ptr<HttpServerResponse> {
                auto response = HttpServerDataResponse::responseWithData(*data, *type);
                response->setCacheControlMaxAge(cacheAge);
                return response;
            }));
}

void HttpServer::addGETHandlerForPath(const std::string& path, const std::string& filePath, bool isAttachment,
                                      uint64_t cacheAge, bool allowRangeRequests) {
    addHandlerForMethod(
        "GET", path, requestFactory<HttpServerRequest>(),
        HandlerProcessBlock(
            [filePath, isAttachment, cacheAge, allowRangeRequests](
                const std::shared_ptr<HttpServerRequest>& request) -> std::shared_ptr<HttpServerResponse> {
                std::shared_ptr<HttpServerResponse> response =
                    HttpServerFileResponse::responseForRequest(*request, filePath, isAttachment, allowRangeRequests);
                // A null response, from a file that cannot be served, is passed on unchanged; only
                // a real response gets the cache age.
                if (response) response->setCacheControlMaxAge(cacheAge);
                return response;
            }));
}

bool HttpServer::addGETHandlerForBasePath(const std::string& basePath, const std::string& directoryPath,
                                          const std::optional<std::string>& indexFilename, uint64_t cacheAge,
                                          bool allowRangeRequests) {
    // The base path must start and end with "/" because the match block compares it as a plain
    // prefix: "/static/" matches "/static/a" but not "/staticfoo".
    if (basePath.empty() || basePath.front() != '/' || basePath.back() != '/') return false;
    HandlerMatchBlock match = [basePath](const std::string& method, const HttpServerURL& url,
                                         const HttpServerHeaders& headers, const std::string& path,
                                         const HttpServerArguments& query) -> std::shared_ptr<HttpServerRequest> {
        // Any other method or path yields no request, so this handler does not take it.
        if (method != "GET" || path.compare(0, basePath.size(), basePath) != 0) return nullptr;
        return HttpServerRequest::make<HttpServerRequest>(method, url, headers, path, query);
    };
    HandlerProcessBlock process =
        [basePath, directoryPath, indexFilename, cacheAge,
         allowRangeRequests](const std::shared_ptr<HttpServerRequest>& request) -> std::shared_ptr<HttpServerResponse> {
        // "." and ".." are resolved inside the request path, never above its top.
        std::string relative = HttpServerNormalizedPath(request->path().substr(basePath.size()));
        while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
        // relative has no leading slash here, so joinPath adds exactly one: "/srv" and "a/b" give
        // "/srv/a/b".
        const std::string itemPath = joinPath(directoryPath, relative);

        // Symbolic links along the way (not only the last one) must not lead out of the tree.
        const std::string root = realPath(directoryPath);
        // Both real paths are needed: a link inside the tree that points outside resolves outside
        // root and fails pathIsInside.
        const std::string resolved = realPath(itemPath);
        struct stat status {};
        // lstat on the unresolved path sees a final symbolic link as a link, neither a directory
        // nor a regular file, so it ends in 404 below.
        if (root.empty() || resolved.empty() || !pathIsInside(resolved, root, true) ||
            ::lstat(itemPath.c_str(), &status) != 0) {
            return HttpServerResponse::responseWithStatusCode(404);
        }
        if (S_ISDIR(status.st_mode)) {
            // An index name containing "/" is refused so it cannot reach into a subfolder; an
            // empty or absent name goes straight to the listing.
            if (indexFilename && !indexFilename->empty() && indexFilename->find('/') == std::string::npos) {
                const std::string indexPath = joinPath(itemPath, *indexFilename);
                struct stat indexStatus {};
                // A missing or non-regular index, such as a link or a folder, falls back to the
                // listing.
                if (::lstat(indexPath.c_str(), &indexStatus) == 0 && S_ISREG(indexStatus.st_mode)) {
                    // The index file goes out without the cache age: it changes when the folder does.
                    if (auto response = HttpServerFileResponse::responseWithFile(indexPath)) return response;
                }
            }
            std::shared_ptr<HttpServerResponse> listing = HttpServer::responseWithContentsOfDirectory(itemPath);
            // A folder that cannot be opened, for lack of permission for example, becomes 404.
            if (!listing) return HttpServerResponse::responseWithStatusCode(404);
            listing->setCacheControlMaxAge(cacheAge);
            return listing;
        }
        if (S_ISREG(status.st_mode)) {
            std::shared_ptr<HttpServerResponse> response =
                HttpServerFileResponse::responseForRequest(*request, itemPath, false, allowRangeRequests);
            // responseForRequest returns nullptr only when the file cannot be served; a range that
            // selects nothing comes back as a 416 response, not null.
            if (!response) return HttpServerResponse::responseWithStatusCode(404);
            response->setCacheControlMaxAge(cacheAge);
            return response;
        }
        // Sockets, devices, pipes and final symbolic links are never served.
        return HttpServerResponse::responseWithStatusCode(404);
    };
    addHandlerWithMatchBlock(std::move(match), std::move(process));
    return true;
}

std::shared_ptr<HttpServerResponse> HttpServer::responseWithContentsOfDirectory(const std::string& path) {
    // closedir runs on every return path through the unique_ptr deleter.
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(path.c_str()), &::closedir);
    if (!directory) return nullptr;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(directory.get())) {
        const std::string name = entry->d_name;
        // Names starting with "." are skipped, which drops "." and ".." as well as hidden files.
        if (name.empty() || name.front() == '.') continue;  // hidden entries, "." and ".."
        names.push_back(name);
    }
    // Sorting happens before any stat, so the listing order depends only on the names.
    std::sort(names.begin(), names.end(), naturalLess);

    std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head><body>\n<ul>\n";
    for (const std::string& name : names) {
        struct stat status {};
        // An entry that vanished since readdir is skipped.
        if (::lstat(joinPath(path, name).c_str(), &status) != 0) continue;
        // The visible text has invalid UTF-8 replaced and is HTML-escaped, while the link is built
        // from the raw name so it still addresses the real file.
        const std::string visible = HttpServerHTMLEscapedString(utf8WithReplacements(name));
        // Only regular files and folders are listed; symbolic links and other kinds are left out.
        if (S_ISREG(status.st_mode)) {
            html += "<li><a href=\"" + linkTarget(name) + "\">" + visible + "</a></li>\n";
        } else if (S_ISDIR(status.st_mode)) {
            // Folder links end in "/", so a browser resolves the listing's relative links inside
            // that folder.
            html += "<li><a href=\"" + linkTarget(name) + "/\">" + visible + "/</a></li>\n";
        }
    }
    html += "</ul>\n</body></html>\n";
    return HttpServerDataResponse::responseWithHTML(html);
}
