#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The text rules of HTTP heads, in one place for the whole server: ASCII case folding (field names,
// tokens and codings compare without regard to case), the blanks around values (space and tab),
// comma-separated lists, tokens, and header values with parameters. Bytes outside ASCII are never
// folded: HTTP's case rules are ASCII ones, whatever the process locale says.

// c lower-cased when it is an ASCII capital letter, else unchanged.
inline char HttpServerLowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// text with its ASCII capital letters lower-cased.
std::string HttpServerLowercased(std::string_view text);

// True when a and b are equal but for ASCII letter case.
bool HttpServerEqualsIgnoringCase(std::string_view a, std::string_view b);

// Orders header names without regard to letter case, so lookups ignore case.
struct HttpServerCaseInsensitiveLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

// Header fields by name, looked up without regard to letter case.
using HttpServerHeaders = std::map<std::string, std::string, HttpServerCaseInsensitiveLess>;

// Every field as "\nName: value", in byte order of the names (debug descriptions of messages).
std::string HttpServerSortedHeaderLines(const HttpServerHeaders& headers);

// True for the blanks that may surround a field value or a list element: space and tab.
inline bool HttpServerIsBlank(char c) { return c == ' ' || c == '\t'; }

// text without blanks at either end.
std::string_view HttpServerTrimmedBlanks(std::string_view text);

// The pieces of text between separators, empty ones included ("a,,b" -> "a", "", "b"; "" -> "").
std::vector<std::string_view> HttpServerSplit(std::string_view text, char separator);

// The elements of a comma-separated list ("a, b,,c" -> "a", "b", "", "c"), each without its blanks;
// empty elements are kept, so a caller that refuses them can. An empty value is one empty element.
std::vector<std::string_view> HttpServerListElements(std::string_view value);

// True when text is an RFC 9110 token (the grammar of methods and header names).
bool HttpServerIsToken(std::string_view text);

// "Text/HTML; Charset=UTF-8" -> "text/html; Charset=UTF-8": the part before the first ";" lower-cased,
// the rest unchanged, nothing trimmed.
std::string HttpServerCanonicalHeaderValue(std::string_view value);

// The value cut before its first ";" (not trimmed, not lower-cased).
std::string HttpServerHeaderValueWithoutParameters(std::string_view value);

// The value of the parameter `name` (matched whole, ignoring case) of a header value, or nothing.
// Quoted values run to the next quote; unquoted ones end at white space, ";" or ",". Empty values are
// reported as absent.
std::optional<std::string> HttpServerHeaderParameterValue(std::string_view value, std::string_view name);
