#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "httpserver/HttpServerCharsets.h"

// Escaping in and out of URLs, forms and HTML, and the lexical clean-up of URL paths.

// Query or form arguments (name to value), in ascending byte order of the names.
using HttpServerArguments = std::map<std::string, std::string>;

// Percent-escapes every UTF-8 byte except letters, digits and - _ . ! ~ * ' ( ) ; $ ,
std::string HttpServerPercentEscapedString(std::string_view text);

// Replaces %XX escapes (either case) by their bytes; "+" stays. Nothing when an escape is malformed,
// when the result holds a NUL byte, or when it is not valid UTF-8.
std::optional<std::string> HttpServerPercentUnescapedString(std::string_view text);

// Decodes "a=b&c=d": pieces split on "&" (empty ones skipped) and at their first "=" (none: empty
// value); "+" is a space; escapes are decoded as bytes in `encoding`. A later key replaces an earlier
// one; a pair that does not decode is logged at WARNING and skipped.
HttpServerArguments HttpServerDecodeFormString(std::string_view text, const HttpServerStringEncoding& encoding = {});

// Resolves "." and ".." and drops empty pieces: "/a/./b/../c/" -> "/a/c"; never keeps a trailing "/".
std::string HttpServerNormalizedPath(std::string_view path);

// Escapes & < > " ' for HTML text and attribute values.
std::string HttpServerHTMLEscapedString(std::string_view text);
