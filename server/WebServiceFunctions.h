#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// Small text helpers shared by the web service's route handlers: query strings, request log lines,
// HTML and URL escaping, content types and upload file names.

// Query parameters of a request URL (absolute or a bare path): the query is split at "&", each piece at
// its first "="; names and values are percent-decoded as UTF-8 ("+" stays "+"). A piece without "="
// gives "". A later piece with the same name replaces an earlier one. Values are not trimmed.
// A value whose escapes do not decode to UTF-8 reads as ""; a name that does not decode is skipped.
std::map<std::string, std::string> queryParameters(std::string_view url);

// One parameter as handlers read it: the value (or "" when absent) trimmed of white space and line
// breaks at both ends. "" means missing.
std::string queryParameter(const std::map<std::string, std::string>& parameters, const std::string& name);

// The path of a request URL, percent-escapes untouched, or "" when the URL has none.
std::string urlPath(std::string_view url);

// The query string of a request URL as received (after "?", before any "#"), or "".
std::string urlQuery(std::string_view url);

// The path shown in request log lines: the URL's path, percent-decoded, without a trailing "/"
// (a lone "/" stays); fallback when the URL yields no path.
std::string requestLogPath(std::string_view url, std::string_view fallback);

// Escapes & < > " ' for HTML text and attribute values; the ampersand first, so entities are never
// escaped twice.
std::string htmlEscape(std::string_view text);

// Percent-encodes every byte except the unreserved characters A-Z a-z 0-9 - . _ ~, with upper-case
// hexadecimal digits. Safe inside a query value, an HTML attribute and a quoted script string alike.
std::string percentEncodeUnreserved(std::string_view text);

// The content type for a file path, chosen by the lower-cased extension of its last component.
std::string contentTypeForPath(std::string_view path);

// The whole content of a regular file, or nothing when it is missing, not a regular file or unreadable.
std::optional<std::string> readWholeFile(const std::string& path);

// Longest stored upload name, in bytes.
inline constexpr std::size_t kMaxUploadNameBytes = 200;

// The name an uploaded file part is saved and reported under. position is its 1-based place among the
// request's file parts; a missing or empty name becomes "dicom_<position>.dcm". Slashes, backslashes,
// colons, NUL and other control characters become "_", and the name is cut to 200 bytes without
// splitting a UTF-8 sequence.
std::string sanitizedUploadName(std::string_view fileName, std::size_t position);
