#pragma once

#include <string>

#include "platform/Error.h"

// The HTTP server's own errors and how a failed request body turns into the status the connection
// answers.

// The domain of the HTTP server's own errors.
inline constexpr const char* kHttpServerErrorDomain = "HttpServerErrorDomain";

// An error in the server's domain with code -1 (the body writers' plain failures).
Error HttpServerError(std::string message);

// An error in the server's domain whose code is the HTTP status the connection should answer
// (413 for a body over its cap, 415 for an unsupported Content-Encoding, ...).
Error HttpServerStatusError(int statusCode, std::string message);

// The status the connection answers when a request body fails with this error: the code of an
// HttpServerStatusError, 400 for a gzip body that does not decode, otherwise 500.
int HttpServerStatusForBodyError(const Error& error);

// The short text that tells the client why its body was refused.
std::string HttpServerReasonForBodyError(const Error& error);
