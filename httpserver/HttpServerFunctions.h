#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>

#include "platform/Error.h"

// Free functions shared by the whole HTTP server: header values and parameters, charsets, HTTP dates,
// content types, MIME types, percent escaping, URL-encoded forms, socket addresses, MD5 and paths.
// All are thread-safe and keep no state apart from the MIME table loaded once.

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
// HttpServerStatusError, otherwise 500.
int HttpServerStatusForBodyError(const Error& error);

// A point in time as the server uses it (Last-Modified, If-Modified-Since, ...).
using HttpServerDate = std::chrono::system_clock::time_point;

// Orders header names without regard to letter case, so lookups ignore case.
struct HttpServerCaseInsensitiveLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

// Header fields by name, looked up without regard to letter case.
using HttpServerHeaders = std::map<std::string, std::string, HttpServerCaseInsensitiveLess>;

// Query or form arguments (name to value), in ascending byte order of the names.
using HttpServerArguments = std::map<std::string, std::string>;

// Overrides of the MIME table: lower-case file extension to MIME type.
using HttpServerMIMETypeOverrides = std::map<std::string, std::string>;

// A text encoding picked from a charset name; decodes bytes to UTF-8.
struct HttpServerStringEncoding {
    // The canonical name: "UTF-8", "US-ASCII", "ISO-8859-1" or a name iconv knows.
    std::string name = "UTF-8";

    bool operator==(const HttpServerStringEncoding&) const = default;
};

// "Text/HTML; Charset=UTF-8" -> "text/html; Charset=UTF-8": the part before the first ";" lower-cased,
// the rest unchanged, nothing trimmed.
std::string HttpServerCanonicalHeaderValue(std::string_view value);

// The value cut before its first ";" (not trimmed, not lower-cased).
std::string HttpServerHeaderValueWithoutParameters(std::string_view value);

// The value of the parameter `name` (matched whole, ignoring case) of a header value, or nothing.
// Quoted values run to the next quote; unquoted ones end at white space, ";" or ",". Empty values are
// reported as absent.
std::optional<std::string> HttpServerHeaderParameterValue(std::string_view value, std::string_view name);

// The encoding for an IANA charset name; UTF-8 for none or an unrecognised name.
HttpServerStringEncoding HttpServerEncodingForCharsetName(const std::optional<std::string>& charset);

// Decodes bytes in an encoding to UTF-8; nothing when they are not valid in it.
std::optional<std::string> HttpServerDecodeString(std::string_view bytes, const HttpServerStringEncoding& encoding);

// Replaces every ill-formed UTF-8 sequence by U+FFFD; valid text comes back unchanged.
std::string HttpServerValidUTF8String(std::string_view bytes);

// "Sun, 06 Nov 1994 08:49:37 GMT" (English names, GMT, whatever the locale and time zone).
std::string HttpServerRFC822StringFromDate(HttpServerDate date);

// Parses exactly the form written by HttpServerRFC822StringFromDate; nothing for any other form.
std::optional<HttpServerDate> HttpServerDateFromRFC822String(std::string_view text);

// "1994-11-06T08:49:37+00:00".
std::string HttpServerISO8601StringFromDate(HttpServerDate date);

// Parses exactly the form written by HttpServerISO8601StringFromDate.
std::optional<HttpServerDate> HttpServerDateFromISO8601String(std::string_view text);

// True for content types beginning with "text/", "application/json" or "application/xml".
bool HttpServerIsTextualContentType(std::string_view contentType);

// Debug text of a body: its text for textual types when it decodes, else "<N bytes>".
std::string HttpServerDataSummary(std::string_view data, std::string_view contentType);

// The MIME type for a file extension (without the dot): the overrides, then the built-in table, then
// /etc/mime.types, then "application/octet-stream". Never empty.
std::string HttpServerMIMETypeForFileExtension(std::string_view extension,
                                               const HttpServerMIMETypeOverrides* overrides = nullptr);

// Percent-escapes every UTF-8 byte except letters, digits and - _ . ! ~ * ' ( ) ; $ ,
std::string HttpServerPercentEscapedString(std::string_view text);

// Replaces %XX escapes (either case) by their bytes; "+" stays. Nothing when an escape is malformed,
// when the result holds a NUL byte, or when it is not valid UTF-8.
std::optional<std::string> HttpServerPercentUnescapedString(std::string_view text);

// Decodes "a=b&c=d": pieces split on "&" (empty ones skipped) and at their first "=" (none: empty
// value); "+" is a space; escapes are decoded as bytes in `encoding`. A later key replaces an earlier
// one; a pair that does not decode is logged at WARNING and skipped.
HttpServerArguments HttpServerDecodeFormString(std::string_view text,
                                               const HttpServerStringEncoding& encoding = {});

// Numeric text of a socket address ("192.168.1.5", with the port "192.168.1.5:8080" or "::1:8080");
// "" when it cannot be converted.
std::string HttpServerStringFromSocketAddress(const sockaddr* address, socklen_t length, bool includePort);

// The same for raw socket-address bytes as the request keeps them.
std::string HttpServerStringFromSocketAddress(std::string_view addressData, bool includePort);

// The name of the interface of the default route (lowest metric in the route table), or "lo".
std::string HttpServerPrimaryInterfaceName(const std::string& routeTablePath = "/proc/net/route");

// The numeric address of the primary interface (first up entry of the family), or nothing.
std::optional<std::string> HttpServerPrimaryIPv4Address(bool useIPv6);

// 32 lower-case hex digits of the MD5 of the formatted text (up to its first NUL byte).
std::string HttpServerMD5HexDigest(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Resolves "." and ".." and drops empty pieces: "/a/./b/../c/" -> "/a/c"; never keeps a trailing "/".
std::string HttpServerNormalizedPath(std::string_view path);

// Escapes & < > " ' for HTML text and attribute values.
std::string HttpServerHTMLEscapedString(std::string_view text);
