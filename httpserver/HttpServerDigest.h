#pragma once

#include <string>

// The hash behind Digest authentication (RFC 2617): the server's stored HA1 values, its nonce and the
// check of a client's response are all MD5 hex digests of formatted text.

// 32 lower-case hex digits of the MD5 of the formatted text (up to its first NUL byte).
std::string HttpServerMD5HexDigest(const char* format, ...) __attribute__((format(printf, 1, 2)));
