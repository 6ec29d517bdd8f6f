#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "httpserver/HttpServerEscaping.h"

class HttpServerRequest;

// Small helpers shared by the web service's route handlers: query parameters, request log paths, URL
// escaping, content types and upload file names.

// The query parameters of a request: its URL's query split at "&", each piece at its first "=",
// names and values percent-decoded as UTF-8. Unlike in a form, a "+" stays a "+" (UIDs may hold one).
// A piece without "=" gives "". A later piece with the same name replaces an earlier one. Values are
// not trimmed. A piece whose escapes do not decode to UTF-8 is left out.
HttpServerArguments queryParameters(const HttpServerRequest& request);

// One parameter as handlers read it: the value (or "" when absent) trimmed of white space and line
// breaks at both ends. "" means missing.
std::string queryParameter(const HttpServerArguments& parameters, const std::string& name);

// The path shown in request log lines: the request's percent-decoded path without a trailing "/"
// (a lone "/" stays).
std::string requestLogPath(const HttpServerRequest& request);

// Percent-encodes every byte except the unreserved characters A-Z a-z 0-9 - . _ ~, with upper-case
// hexadecimal digits. Safe inside a query value, an HTML attribute and a quoted script string alike.
std::string percentEncodeUnreserved(std::string_view text);

// The content type a file of the web root is served with, by the lower-cased extension of its
// last component: the server's type for the few kinds the viewer ships, with "; charset=utf-8" on
// text; "application/octet-stream" for anything else.
std::string contentTypeForPath(std::string_view path);

// Text made safe to stand in HTML text or a quoted attribute value (httpserver's escaping).
inline std::string htmlEscape(std::string_view text) { return HttpServerHTMLEscapedString(text); }

// Longest stored upload name, in bytes.
inline constexpr std::size_t kMaxUploadNameBytes = 200;

// The name an uploaded file part is saved and reported under. position is its 1-based place among the
// request's file parts; a missing or empty name becomes "dicom_<position>.dcm". Slashes, backslashes,
// colons, NUL and other control characters become "_", and the name is cut to 200 bytes without
// splitting a UTF-8 sequence.
std::string sanitizedUploadName(std::string_view fileName, std::size_t position);
