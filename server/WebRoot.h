#pragma once

#include <optional>
#include <string>
#include <string_view>

// Finding the web root (the "htdocs" folder among the application resources) and the named folders in
// or beside it. Nothing is cached: every call looks at the file system afresh.

// The web root's absolute path: the resource folder "htdocs", else the resource folder itself when it
// holds "index.html"; "" when there is none.
std::string staticRootPath();

// A named folder for the web root root: root/name when it is a directory, else the resource folder's
// name when that is a directory, else the resource named name when it exists; "" otherwise.
std::string resolveBundledSubdirectory(const std::string& name, const std::string& root);

// The web root for "htdocs", else resolveBundledSubdirectory(name, web root); "" without a web root.
std::string bundledDirectoryNamed(const std::string& name);

// relative joined under directory by plain concatenation, or nothing when relative could leave it:
// leading slashes are dropped, and a NUL byte, an empty remainder or any ".." segment is refused.
std::optional<std::string> pathUnderDirectory(const std::string& directory, std::string_view relative);

// path with every symbolic link resolved, when that lies inside directory (itself resolved); nothing
// when it does not exist or lies outside: a link in the web root never serves a file from elsewhere.
std::optional<std::string> resolvedPathInside(const std::string& directory, const std::string& path);

// The content of the regular file relative (as pathUnderDirectory takes it) under directory, found so
// that no symbolic link leads out of directory; nothing when it is missing, not a regular file,
// unreadable or outside. One openat2 (RESOLVE_BENEATH) in the common case; a link the kernel will not
// follow beneath the folder (an absolute one) is judged by its resolved path instead.
std::optional<std::string> readFileInside(const std::string& directory, std::string_view relative);

// The file that would serve a request path from the web root (index.html for "/" and for folders,
// "assets/" and "data/" from their named folders), or "" when there is none or the path could leave
// its folder (symbolic links resolved).
std::string bundledStaticFilePathForRequestPath(std::string_view requestPath);
