#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// The dates of HTTP heads (Date, Last-Modified, If-Modified-Since) and of debug text, written and
// read without the locale or the time zone: a Qt process sets the locale, and "Sa" is no HTTP day.

// A point in time as the server uses it (Last-Modified, If-Modified-Since, ...).
using HttpServerDate = std::chrono::system_clock::time_point;

// "Sun, 06 Nov 1994 08:49:37 GMT" (English names, GMT, whatever the locale and time zone).
std::string HttpServerRFC822StringFromDate(HttpServerDate date);

// Parses exactly the form written by HttpServerRFC822StringFromDate; nothing for any other form.
std::optional<HttpServerDate> HttpServerDateFromRFC822String(std::string_view text);

// "1994-11-06T08:49:37+00:00".
std::string HttpServerISO8601StringFromDate(HttpServerDate date);

// Parses exactly the form written by HttpServerISO8601StringFromDate.
std::optional<HttpServerDate> HttpServerDateFromISO8601String(std::string_view text);
