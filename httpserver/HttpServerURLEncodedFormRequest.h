#pragma once

#include <optional>
#include <string>

#include "httpserver/HttpServerDataRequest.h"
#include "httpserver/HttpServerEscaping.h"

// A request whose body is an HTML form posted without files ("application/x-www-form-urlencoded"):
// kept in memory like a data request, then decoded into arguments when it is complete.
class HttpServerURLEncodedFormRequest : public HttpServerDataRequest {
public:
    using HttpServerDataRequest::HttpServerDataRequest;

    // "application/x-www-form-urlencoded".
    static const char* mimeType() { return "application/x-www-form-urlencoded"; }

    // Completes the body and decodes the form with the charset of the content type (UTF-8 when absent
    // or unknown). A body that is not text in that charset gives no arguments; it is not an error.
    bool close(Error* error) override;

    // Base text, then one "name = value" line per argument.
    std::string description() const override;

    // The decoded form; nothing before close.
    const std::optional<HttpServerArguments>& arguments() const { return arguments_; }

private:
    std::optional<HttpServerArguments> arguments_;
};
