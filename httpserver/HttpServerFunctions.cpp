/*
 * Builds the server's own errors, maps a failed request body to the status and reason the
 * connection answers, and hashes formatted text with MD5 as lower-case hex. A status error carries
 * its HTTP status as its code. HttpServerStatusForBodyError takes that code back only within 400
 * to 599, treats zlib's data, buffer, stream and dictionary errors as a client's bad gzip, and
 * answers 500 otherwise.
 */
#include "httpserver/HttpServerFunctions.h"

#include <cstdarg>
#include <cstring>

#include <openssl/evp.h>
#include <zlib.h>

#include "httpserver/HttpServerGZip.h"
#include "platform/Text.h"

std::string HttpServerMD5HexDigest(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formattedString(format, args);
    va_end(args);
    // Cuts the text at its first NUL, so an embedded zero byte (from "%c" with 0) ends the hashed
    // input.
    text.resize(std::strlen(text.c_str()));  // up to the first NUL byte
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // A failed digest leaves digestLength at 0, so the result is an empty string rather than hex
    // of an unset buffer.
    if (EVP_Digest(text.data(), text.size(), digest, &digestLength, EVP_md5(), nullptr) != 1) digestLength = 0;
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < digestLength; ++i) {
        // Each byte gives two digits, high nibble first: 0xA7 becomes "a7".
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0F];
    }
    return out;
}

Error HttpServerError(std::string message) { return Error{kHttpServerErrorDomain, -1, std::move(message)}; }

Error HttpServerStatusError(int statusCode, std::string message) {
    return Error{kHttpServerErrorDomain, statusCode, std::move(message)};
}

namespace {
// A gzip body zlib cannot decode is the client's fault; running out of memory or a zlib that does not
// fit is the server's.
bool isUndecodableGZipError(const Error& error) {
    return error.domain == kZlibErrorDomain && (error.code == Z_DATA_ERROR || error.code == Z_BUF_ERROR ||
                                                error.code == Z_STREAM_ERROR || error.code == Z_NEED_DICT);
}
}  // namespace

int HttpServerStatusForBodyError(const Error& error) {
    // A code outside 400 to 599, such as the -1 of HttpServerError, falls through to the gzip
    // check and then to 500.
    if (error.domain == kHttpServerErrorDomain && error.code >= 400 && error.code <= 599) {
        return static_cast<int>(error.code);
    }
    if (isUndecodableGZipError(error)) return 400;
    return 500;
}

std::string HttpServerReasonForBodyError(const Error& error) {
    if (isUndecodableGZipError(error)) {
        return "Request body is not valid gzip data" + (error.message.empty() ? "" : " (" + error.message + ")");
    }
    return error.message;
}
