/*
 * Turns a charset name into one of three built-in encodings or a name checked with
 * canConvertToUTF8, and decodes bytes in that encoding to UTF-8. HttpServerDataSummary chains the
 * steps: textual content type, then its charset parameter, then the encoding, then decoding. Any
 * decoding failure falls back to the byte count.
 */
#include "httpserver/HttpServerCharsets.h"

#include <algorithm>

#include "httpserver/HttpServerText.h"
#include "platform/Utf8.h"

HttpServerStringEncoding HttpServerEncodingForCharsetName(const std::optional<std::string>& charset) {
    // An empty brace result takes the struct's default name, so a missing or unrecognised charset
    // decodes as UTF-8.
    if (!charset) return {};
    const std::string name = HttpServerLowercased(*charset);
    if (name == "utf-8" || name == "utf8") return {"UTF-8"};
    if (name == "us-ascii" || name == "ascii") return {"US-ASCII"};
    if (name == "iso-8859-1" || name == "iso_8859-1" || name == "latin1" || name == "l1" || name == "cp819" ||
        name == "iso-latin-1" || name == "iso8859-1") {
        return {"ISO-8859-1"};
    }
    // Only plain charset names reach iconv; anything else reads as unrecognised.
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
    });
    // Example: "KOI8-R" lowercases to "koi8-r", passes the character check, and is kept only if
    // canConvertToUTF8 accepts it.
    if (plain && canConvertToUTF8(name.c_str())) return {name};
    return {};
}

std::optional<std::string> HttpServerDecodeString(std::string_view bytes, const HttpServerStringEncoding& encoding) {
    if (encoding.name == "UTF-8") {
        // UTF-8 needs no conversion: valid bytes come back unchanged, and invalid ones give
        // nothing.
        if (!isValidUTF8(bytes)) return std::nullopt;
        return std::string(bytes);
    }
    if (encoding.name == "US-ASCII") {
        for (unsigned char c : bytes) {
            if (c >= 0x80) return std::nullopt;
        }
        return std::string(bytes);
    }
    if (encoding.name == "ISO-8859-1") return latin1ToUTF8(bytes);
    return convertToUTF8(bytes, encoding.name.c_str());
}

bool HttpServerIsTextualContentType(std::string_view contentType) {
    return contentType.starts_with("text/") || contentType.starts_with("application/json") ||
           contentType.starts_with("application/xml");
}

std::string HttpServerDataSummary(std::string_view data, std::string_view contentType) {
    if (HttpServerIsTextualContentType(contentType)) {
        const auto encoding = HttpServerEncodingForCharsetName(HttpServerHeaderParameterValue(contentType, "charset"));
        if (auto text = HttpServerDecodeString(data, encoding)) return *text;
    }
    // Non-textual types and text that fails to decode both land here. Example: 3 bytes of
    // "image/png" give "<3 bytes>".
    return "<" + std::to_string(data.size()) + " bytes>";
}
