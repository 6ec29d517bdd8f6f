/*
 * Converts between plain text and its URL, form and HTML forms, byte by byte, and cleans up URL
 * paths without touching the file system. One percent decoder serves two callers. Unescaping a
 * single string then refuses a NUL byte or invalid UTF-8. Form decoding instead passes each key
 * and value through the requested character encoding. Path normalizing works only on the
 * "/"-separated pieces of the text.
 */
#include "httpserver/HttpServerEscaping.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "httpserver/HttpServerCharsets.h"
#include "httpserver/HttpServerLogger.h"
#include "httpserver/HttpServerText.h"
#include "platform/Text.h"
#include "platform/Utf8.h"

namespace {

// Replaces %XX escapes by their bytes; nothing when an escape is malformed.
std::optional<std::string> percentDecodedBytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both hex digits must be present: in "a%4" the escape at index 1 has only one digit after
        // it, so the whole text is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexDigitValue(text[i + 1]);
        const int low = hexDigitValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // "%e9" gives the single byte 233; no decoding as a character happens here.
        out += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop's own increment then moves past the escape.
        i += 2;
    }
    return out;
}

}  // namespace

std::string HttpServerPercentEscapedString(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Reading as unsigned char makes bytes of 0x80 and above fall outside every kept range, so
    // each byte of a UTF-8 sequence is escaped: "é" becomes two escapes.
    for (unsigned char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::strchr("-_.!~*'();$,", c) != nullptr;
        // strchr also finds the terminating NUL of its set, so a NUL byte would count as kept
        // without this test; with it, NUL becomes "%00".
        if (keep && c != 0) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            appendHexByte(out, c, true);
        }
    }
    return out;
}

std::optional<std::string> HttpServerPercentUnescapedString(std::string_view text) {
    auto bytes = percentDecodedBytes(text);
    if (!bytes) return std::nullopt;
    // A NUL would cut the path short at the next system call.
    if (bytes->find('\0') != std::string::npos) return std::nullopt;
    if (!isValidUTF8(*bytes)) return std::nullopt;
    return bytes;
}

HttpServerArguments HttpServerDecodeFormString(std::string_view text, const HttpServerStringEncoding& encoding) {
    HttpServerArguments arguments;
    for (const std::string_view piece : HttpServerSplit(text, '&')) {
        if (piece.empty()) continue;
        const size_t equals = piece.find('=');
        // With no "=", substr(0, npos) takes the whole piece as the key.
        std::string key(piece.substr(0, equals));
        std::string value(equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1));
        // Plus signs become spaces before decoding, so "%2B" still comes out as a literal "+".
        std::replace(key.begin(), key.end(), '+', ' ');
        std::replace(value.begin(), value.end(), '+', ' ');
        std::optional<std::string> decodedKey, decodedValue;
        if (auto bytes = percentDecodedBytes(key); bytes && bytes->find('\0') == std::string::npos) {
            decodedKey = HttpServerDecodeString(*bytes, encoding);
        }
        if (auto bytes = percentDecodedBytes(value); bytes && bytes->find('\0') == std::string::npos) {
            decodedValue = HttpServerDecodeString(*bytes, encoding);
        }
        if (decodedKey && decodedValue) {
            // A later duplicate key overwrites the earlier value.
            arguments[*decodedKey] = std::move(*decodedValue);
        } else {
            // The logged text is the raw key and value after "+" replacement, not the decoded
            // bytes.
            HTTP_SERVER_LOG_WARNING("Failed parsing URL encoded form for key \"%s\" and value \"%s\"", key.c_str(),
                                    value.c_str());
        }
    }
    return arguments;
}

std::string HttpServerNormalizedPath(std::string_view path) {
    std::vector<std::string_view> pieces;
    for (const std::string_view piece : HttpServerSplit(path, '/')) {
        // Empty pieces come from a leading "/", doubled slashes or a trailing "/".
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            // A ".." at the top is dropped, so "/../etc" becomes "/etc" and never climbs above the
            // start.
            if (!pieces.empty()) pieces.pop_back();
            continue;
        }
        pieces.push_back(piece);
    }
    // A leading "/" is kept only if the input had one; "a/.." gives "" and "/" gives "/".
    std::string out = path.starts_with("/") ? "/" : "";
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += '/';
        out.append(pieces[i]);
    }
    return out;
}

std::string HttpServerHTMLEscapedString(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}
