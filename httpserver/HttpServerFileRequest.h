#pragma once

#include <string>
#include <string_view>

#include "httpserver/HttpServerRequest.h"
#include "httpserver/HttpServerTemporaryFile.h"

// A request that writes its body to a private temporary file. The file is removed when the request
// goes away, so a handler that keeps the body moves it (moveTo) while it handles the request.
class HttpServerFileRequest : public HttpServerRequest {
public:
    using HttpServerRequest::HttpServerRequest;

    // Creates the temporary file. Errors are in the POSIX domain.
    bool open(Error* error) override;

    // Writes a block to the file (all of it).
    bool writeData(std::string_view data, Error* error) override;

    // Closes the file.
    bool close(Error* error) override;

    // Moves the body's file to destination (rename, or copy across file systems); the request then no
    // longer owns it.
    bool moveTo(const std::string& destination, Error* error);

    // Base text, a blank line and "{path}".
    std::string description() const override;

    // The temporary file's path ("" before open and after a move).
    const std::string& temporaryPath() const { return file_.path(); }

private:
    HttpServerTemporaryFile file_;
};
