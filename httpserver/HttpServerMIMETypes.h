#pragma once

#include <map>
#include <string>
#include <string_view>

// The content type of a file by its extension. The table is built once and shared by all threads.

// Overrides of the MIME table: lower-case file extension to MIME type.
using HttpServerMIMETypeOverrides = std::map<std::string, std::string>;

// The MIME type for a file extension (without the dot): the overrides, then the built-in table, then
// /etc/mime.types, then "application/octet-stream". Never empty.
std::string HttpServerMIMETypeForFileExtension(std::string_view extension,
                                               const HttpServerMIMETypeOverrides* overrides = nullptr);
