/*
 * Finds the web root and the folders beside it, maps request paths to files to serve, and keeps
 * every resolved path inside its folder. staticRootPath and resolveBundledSubdirectory choose the
 * base folder. pathUnderDirectory refuses relative paths with ".." segments. resolvedPathInside
 * then compares realpath results component-wise, so a symbolic link cannot lead out.
 * readFileInside makes the same check in the kernel through openat2 and falls back to the realpath
 * comparison when the kernel refuses the link.
 */
#include "server/WebRoot.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "httpserver/HttpServerEscaping.h"
#include "platform/FileSystem.h"
#include "server/WebServiceFunctions.h"

namespace {

bool isDirectory(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Only the last component counts: "a.b/c" has no extension, and neither has "name." with its
// trailing dot.
bool hasExtension(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot + 1 < name.size();
}

}  // namespace

std::string staticRootPath() {
    // The resource folder itself qualifies only when it holds index.html, so a resource folder
    // without a page never becomes the root.
    if (std::string htdocs = resourcePath("htdocs"); !htdocs.empty()) return htdocs;
    const std::string resources = resourcesDirectory();
    if (!resources.empty() && exists(resources + "/index.html")) return resources;
    return {};
}

std::string resolveBundledSubdirectory(const std::string& name, const std::string& root) {
    if (name.empty()) return {};
    // root/name is tried first, so a folder inside the web root shadows a resource folder of the
    // same name; an empty root skips this step before any "/name" is tested.
    if (const std::string inRoot = root + "/" + name; !root.empty() && isDirectory(inRoot)) return inRoot;
    if (const std::string resources = resourcesDirectory(); !resources.empty()) {
        if (const std::string inResources = resources + "/" + name; isDirectory(inResources)) return inResources;
    }
    return resourcePath(name);
}

std::string bundledDirectoryNamed(const std::string& name) {
    const std::string root = staticRootPath();
    if (root.empty()) return {};
    // "htdocs" names the web root itself, not a folder inside it.
    if (name == "htdocs") return root;
    return resolveBundledSubdirectory(name, root);
}

std::optional<std::string> pathUnderDirectory(const std::string& directory, std::string_view relative) {
    // A NUL byte would cut the C string short at the system call, so such a path is refused
    // outright.
    if (directory.empty() || relative.find('\0') != std::string_view::npos) return std::nullopt;
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    if (relative.empty()) return std::nullopt;
    std::size_t begin = 0;
    // Every slash-separated segment is checked, the last included, because begin passes size()
    // only after the final one. Example: "a/../b" stops at "..", while "a..b" and "..." are single
    // segments and pass.
    while (begin <= relative.size()) {
        std::size_t end = relative.find('/', begin);
        if (end == std::string_view::npos) end = relative.size();
        if (relative.substr(begin, end - begin) == "..") return std::nullopt;
        begin = end + 1;
    }
    std::string joined = directory;
    while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
    joined += '/';
    joined.append(relative);
    return joined;
}

namespace {

std::optional<std::string> realPath(const std::string& path) {
    if (path.empty()) return std::nullopt;
    // realpath with a null buffer allocates its result, which the unique_ptr frees; a missing
    // component gives nothing.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

}  // namespace

std::optional<std::string> resolvedPathInside(const std::string& directory, const std::string& path) {
    const std::optional<std::string> base = realPath(directory);
    const std::optional<std::string> resolved = realPath(path);
    if (!base || !resolved) return std::nullopt;
    // Component-wise: "/web/rootx/a" is not inside "/web/root".
    const std::string prefix = *base == "/" ? *base : *base + "/";
    // The size must be strictly greater, so the directory itself (resolved equal to base) does not
    // count as inside.
    if (resolved->size() <= prefix.size() || resolved->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    return resolved;
}

std::optional<std::string> readFileInside(const std::string& directory, std::string_view relative) {
    const std::optional<std::string> path = pathUnderDirectory(directory, relative);
    if (!path) return std::nullopt;
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    // O_PATH opens the folder only as the anchor for openat2, without reading it.
    const UniqueFd folder(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::nullopt;
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;
    // RESOLVE_BENEATH makes the kernel refuse any step, ".." or link, that leaves the folder;
    // RESOLVE_NO_MAGICLINKS also refuses /proc-style links.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const std::string name(relative);
    UniqueFd file(static_cast<int>(::syscall(SYS_openat2, folder.get(), name.c_str(), &how, sizeof how)));
    // Only these error numbers lead to the path-based check.
    if (!file && (errno == EXDEV || errno == ENOSYS || errno == EPERM || errno == EAGAIN)) {
        // The kernel refuses every absolute link (and older kernels have no openat2): decide by the
        // resolved path, which is slower but exact.
        const std::optional<std::string> resolved = resolvedPathInside(directory, *path);
        if (!resolved) return std::nullopt;
        file = UniqueFd(::open(resolved->c_str(), O_RDONLY | O_CLOEXEC));
    }
    return readWholeFile(file);
}

std::string bundledStaticFilePathForRequestPath(std::string_view requestPath) {
    const std::string root = staticRootPath();
    if (root.empty()) return {};
    // Checks run on the decoded path, so "%2e%2e/" is caught as "../"; a path that does not decode
    // is treated as "/".
    std::string decoded =
        HttpServerPercentUnescapedString(requestPath.empty() ? std::string_view("/") : requestPath).value_or("/");
    // A ".." without a following slash is left to the segment check in pathUnderDirectory.
    if (decoded.find("../") != std::string::npos) return {};

    std::string base;
    std::string relative;
    bool indexFallback = true;
    // "/assets/x.js" is served from the assets folder as "x.js" (8 is the length of "/assets/");
    // paths under assets and data never fall back to index.html.
    if (decoded.rfind("/assets/", 0) == 0) {
        base = resolveBundledSubdirectory("assets", root);
        relative = decoded.substr(8);
        indexFallback = false;
    } else if (decoded.rfind("/data/", 0) == 0) {
        base = resolveBundledSubdirectory("data", root);
        relative = decoded.substr(6);
        indexFallback = false;
    } else if (decoded.empty() || decoded == "/") {
        base = root;
        relative = "index.html";
    } else {
        base = root;
        relative = decoded;
    }
    if (base.empty()) return {};
    std::optional<std::string> candidate = pathUnderDirectory(base, relative);
    if (!candidate) return {};
    // Links are resolved only when the path exists, since realpath fails on a missing path, and
    // missing paths still need the index fallback below.
    if (exists(*candidate)) {
        // What a symbolic link points to must lie inside the folder too.
        candidate = resolvedPathInside(base, *candidate);
        if (!candidate) return {};
    }
    const std::string rootIndex = root + "/index.html";
    if (isRegularFile(*candidate)) return *candidate;
    if (isDirectory(*candidate)) {
        if (exists(*candidate + "/index.html")) return *candidate + "/index.html";
        // A folder without its own index.html gets the root index, but only outside assets and
        // data.
        return indexFallback && exists(rootIndex) ? rootIndex : std::string();
    }
    // A missing path without an extension, such as "/studies/123", is served the root index.html;
    // a missing "/app.js" gets "".
    if (!exists(*candidate) && indexFallback && !hasExtension(relative)) {
        return exists(rootIndex) ? rootIndex : std::string();
    }
    return {};
}
