#pragma once

#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/UniqueFd.h"

// A temporary file in the process's private temporary folder (mode 0700), created with a random name
// and O_EXCL|O_NOFOLLOW|O_CLOEXEC. The object owns the file: its destructor closes the descriptor and
// removes the file, unless the file was moved away. Move-only.
class HttpServerTemporaryFile {
public:
    HttpServerTemporaryFile() = default;
    ~HttpServerTemporaryFile();

    HttpServerTemporaryFile(HttpServerTemporaryFile&& other) noexcept;
    HttpServerTemporaryFile& operator=(HttpServerTemporaryFile&& other) noexcept;
    HttpServerTemporaryFile(const HttpServerTemporaryFile&) = delete;
    HttpServerTemporaryFile& operator=(const HttpServerTemporaryFile&) = delete;

    // Creates the file (permission bits 0644; the folder keeps others out) and keeps it open for
    // writing. Errors are in the POSIX domain.
    bool create(Error* error);

    // Writes all of the bytes (looping over short writes).
    bool write(std::string_view bytes, Error* error);

    // Closes the descriptor; the file stays until this object goes away.
    bool closeDescriptor(Error* error);

    // Moves the file to destination (rename, or copy across file systems); afterwards this object no
    // longer owns a file. The descriptor must be closed.
    bool moveTo(const std::string& destination, Error* error);

    // Closes and removes the file now.
    void discard();

    // The file's path ("" when there is none).
    const std::string& path() const { return path_; }

    // True while the descriptor is open.
    bool isOpen() const { return fd_.valid(); }

private:
    UniqueFd fd_;       // open descriptor, none when closed
    std::string path_;  // owned file, "" when none
};
