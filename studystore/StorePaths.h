#pragma once

#include <string>

#include "platform/Error.h"

// Where the store keeps things under its data root, and the file helpers its operations share.
// Internal to studystore/: callers outside the store use ZuvIngestStore.h only (storeDataRoot).

// Folder names under the data root, and the index database file inside "db".
inline constexpr const char* kStoreIncomingFolder = "incoming";
inline constexpr const char* kStoreFailedFolder = "incoming/failed";
inline constexpr const char* kStoreFilesFolder = "store";
inline constexpr const char* kStoreDatabaseFolder = "db";
inline constexpr const char* kStoreDatabaseFile = "zuvarin.db";

// The directory of stored files (data root + "/store"), or "" without a data root.
std::string storeFilesDirectory(const std::string& dataRoot);

// The index database path (data root + "/db/zuvarin.db"), or "" without a data root.
std::string storeDatabasePath(const std::string& dataRoot);

// Lexically normal form of a path without a trailing "/" (the store's one spelling for comparisons).
std::string standardizedPath(const std::string& path);

// Whether path exists, and whether it is a folder, without following a symbolic link at its end.
bool existsNoFollow(const std::string& path);
bool isDirectoryNoFollow(const std::string& path);

// Removes directory and then its parents while they are empty, never root itself and never
// anything outside root (whole path components are compared).
void pruneEmptyDirectories(const std::string& directory, const std::string& root);

// Forces a file's bytes (a folder's entries, when folder) to disk; false with errno's error when the path
// cannot be opened (a symbolic link included) or synced.
bool syncPath(const std::string& path, bool folder, Error* error = nullptr);

// The same for a file or folder that is open.
bool syncDescriptor(int fd, Error* error);
