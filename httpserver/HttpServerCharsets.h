#pragma once

#include <optional>
#include <string>
#include <string_view>

// Character sets named by requests (the charset parameter of a content type) and the decoding of
// bodies and form values to UTF-8.

// A text encoding picked from a charset name; decodes bytes to UTF-8.
struct HttpServerStringEncoding {
    // The canonical name: "UTF-8", "US-ASCII", "ISO-8859-1" or a name iconv knows.
    std::string name = "UTF-8";

    bool operator==(const HttpServerStringEncoding&) const = default;
};

// The encoding for an IANA charset name; UTF-8 for none or an unrecognised name.
HttpServerStringEncoding HttpServerEncodingForCharsetName(const std::optional<std::string>& charset);

// Decodes bytes in an encoding to UTF-8; nothing when they are not valid in it.
std::optional<std::string> HttpServerDecodeString(std::string_view bytes, const HttpServerStringEncoding& encoding);

// True for content types beginning with "text/", "application/json" or "application/xml".
bool HttpServerIsTextualContentType(std::string_view contentType);

// Debug text of a body: its text for textual types when it decodes, else "<N bytes>".
std::string HttpServerDataSummary(std::string_view data, std::string_view contentType);
