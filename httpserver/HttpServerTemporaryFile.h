#pragma once

#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/UniqueFd.h"

// A file that holds a request body or a part of one. By default it lives in the process's private
// temporary folder (mode 0700), created with a random name and O_EXCL|O_NOFOLLOW|O_CLOEXEC; a handler
// that keeps what it receives may have it made in a folder of its own instead (createUnnamed, then
// nameIn once it is complete), on the file system where the file is to stay. The object owns the file:
// its destructor closes the descriptor and removes the file, unless the file was moved away or
// released. Move-only.
class HttpServerTemporaryFile {
public:
    HttpServerTemporaryFile() = default;
    ~HttpServerTemporaryFile();

    HttpServerTemporaryFile(HttpServerTemporaryFile&& other) noexcept;
    HttpServerTemporaryFile& operator=(HttpServerTemporaryFile&& other) noexcept;
    HttpServerTemporaryFile(const HttpServerTemporaryFile&) = delete;
    HttpServerTemporaryFile& operator=(const HttpServerTemporaryFile&) = delete;

    // Creates the file in the private temporary folder (permission bits 0644; the folder keeps others
    // out) and keeps it open for writing. Errors are in the POSIX domain.
    bool create(Error* error);

    // Creates the file in folder's file system without a name (O_TMPFILE), readable and writable by
    // this user alone, and keeps it open for reading and writing. Until nameIn gives it its name
    // nothing can see it, and a file never named goes with its descriptor, also when the process is
    // killed. False (POSIX error) when folder cannot hold such a file: a file system without unnamed
    // files, or no /proc to name one through.
    bool createUnnamed(const std::string& folder, Error* error);

    // Names a file made by createUnnamed: folder/name, never over an existing entry. name must be one
    // path component; when it is not, or is taken, a random name is used. Errors are in the POSIX
    // domain.
    bool nameIn(std::string_view name, Error* error);

    // Writes all of the bytes (looping over short writes).
    bool write(std::string_view bytes, Error* error);

    // Closes the descriptor; the file stays until this object goes away.
    bool closeDescriptor(Error* error);

    // Closes the descriptor and moves the file to destination (rename, or copy across file systems);
    // afterwards this object no longer owns a file. The moved file is readable and writable by this
    // user alone. Errors are in the POSIX domain.
    bool moveTo(const std::string& destination, Error* error);

    // Closes and removes the file now.
    void discard();

    // Gives the file up without removing it: someone else has taken it (moved it on, or removed it).
    // The descriptor is closed.
    void release();

    // The file's path ("" when there is none).
    const std::string& path() const { return path_; }

    // The open descriptor (written through, and readable for a file made by createUnnamed), or -1.
    int descriptor() const { return fd_.get(); }

    // True while the descriptor is open.
    bool isOpen() const { return fd_.valid(); }

private:
    UniqueFd fd_;         // open descriptor, none when closed
    std::string path_;    // owned file, "" when none (or not named yet)
    std::string folder_;  // where an unnamed file is to be named
};
