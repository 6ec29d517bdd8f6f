#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/UniqueFd.h"

// The user's home directory: $HOME, or "" when it is unset or empty.
std::string homeDirectory();

// The application's resources folder: $ZUVARIN_RESOURCES if set, else <exe dir>/resources,
// else <exe dir>/../share/zuvarin. "" when none of them exists.
std::string resourcesDirectory();

// The path of a named resource inside the resources folder, or "" when it does not exist.
std::string resourcePath(std::string_view name);

// The system temporary directory: $TMPDIR or /tmp, without a trailing "/".
std::string temporaryDirectory();

// A folder private to this process (mode 0700, made with mkdtemp under the temporary directory
// on first use). "" when it cannot be made.
std::string privateTemporaryFolder();

// Removes the private temporary folder and what is left in it (at clean shutdown).
void removePrivateTemporaryFolder();

// Removes the private temporary folders that processes which are gone left under the temporary
// directory (a killed process never removes its own). A live process holds a lock on the file
// "<folder>.lock" beside its folder; a folder without that file counts as abandoned once it is an
// hour old. Returns how many folders were removed.
int removeAbandonedTemporaryFolders();

// Creates a new empty file with a random name in the private temporary folder
// (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, mode 0600). Returns the open descriptor and fills path;
// none (and error) on failure.
UniqueFd createPrivateTemporaryFile(std::string& path, Error* error, std::string_view suffix = "");

// A random version-4 UUID as upper-case text ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").
std::string makeUUIDString();

// Lower-case hex SHA-256 of bytes.
std::string sha256Hex(std::string_view bytes);

// Modes of everything the application keeps under its data root and in its temporary folders:
// readable and writable by the user alone, whatever the umask.
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateDirectoryMode = 0700;

// Creates directory and its missing parents, each new one with kPrivateDirectoryMode. True when
// directory exists as a directory afterwards; otherwise error (POSIX domain) says why.
bool createPrivateDirectories(const std::string& directory, Error* error = nullptr);

// Creates path as an empty file with kPrivateFileMode when nothing is there yet; an existing entry
// (a link included, which is not followed) is left alone. True when this call created the file.
bool createPrivateFileIfMissing(const std::string& path);

// Moves a file. rename() first; across file systems (EXDEV) copy, fsync, rename into place, unlink the
// source. A failed copy removes its partial destination. The moved file ends with kPrivateFileMode:
// every file the application moves holds patient data. Errors are in the POSIX domain.
bool moveFile(const std::string& source, const std::string& destination, Error* error);

// Copies a file to a new destination (fails if it exists) with kPrivateFileMode; a failed copy
// removes the partial file.
bool copyFile(const std::string& source, const std::string& destination, Error* error);

// Writes all of bytes to fd, looping over short writes and EINTR.
bool writeAll(int fd, const void* bytes, size_t length, Error* error);

// The whole content of a regular file (read to its end, also when it grows meanwhile), or nothing
// when it is missing, not a regular file or unreadable.
std::optional<std::string> readWholeFile(const std::string& path);

// The same for a file already open (read from its current offset).
std::optional<std::string> readWholeFile(const UniqueFd& fd);

// True when path lies inside root (or equals it when allowEqual), comparing whole components of the
// lexically normalised paths.
bool pathIsInside(const std::string& path, const std::string& root, bool allowEqual = false);
