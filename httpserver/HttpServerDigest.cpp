/*
 * Computes the MD5 of printf-formatted text through OpenSSL's EVP interface and returns its bytes
 * as hex digits, one pair per byte.
 */
#include "httpserver/HttpServerDigest.h"

#include <cstdarg>
#include <cstring>

#include <openssl/evp.h>

#include "platform/Text.h"

std::string HttpServerMD5HexDigest(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formattedString(format, args);
    va_end(args);
    text.resize(std::strlen(text.c_str()));  // up to the first NUL byte
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // If the digest fails, the length is set to zero, so the caller gets "" rather than a partial
    // hash.
    if (EVP_Digest(text.data(), text.size(), digest, &digestLength, EVP_md5(), nullptr) != 1) digestLength = 0;
    std::string out;
    // Two hex digits for each of MD5's 16 bytes gives the 32 digits.
    for (unsigned int i = 0; i < digestLength; ++i) appendHexByte(out, digest[i], false);
    return out;
}
