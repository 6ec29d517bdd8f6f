#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "httpserver/HttpServerCharsets.h"
#include "httpserver/HttpServerDates.h"
#include "httpserver/HttpServerEscaping.h"
#include "httpserver/HttpServerMIMETypes.h"
#include "httpserver/HttpServerNetwork.h"
#include "httpserver/HttpServerText.h"
#include "platform/Error.h"

// The basics every part of the HTTP server shares: the "no length" value, the server's own errors and
// MD5 for Digest authentication. The free functions live in one pair per family (text rules, dates,
// charsets, MIME types, escaping, network addresses); this header brings them all in for callers that
// use several. All are thread-safe and keep no state apart from the MIME table loaded once.

// The largest unsigned 64-bit value: "no length" for content lengths, "open" in byte ranges.
inline constexpr uint64_t kHttpServerMax = std::numeric_limits<uint64_t>::max();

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

// 32 lower-case hex digits of the MD5 of the formatted text (up to its first NUL byte).
std::string HttpServerMD5HexDigest(const char* format, ...) __attribute__((format(printf, 1, 2)));
