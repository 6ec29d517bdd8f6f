/*
 * Maps a file extension to a MIME type. It lower-cases the extension, then checks the caller's
 * overrides, then a fixed built-in table, then a table read from /etc/mime.types. Anything
 * unmatched, including an empty extension, gets "application/octet-stream". Both tables are
 * function-local statics built on first use, and std::call_once fills the system table, so
 * concurrent first calls read the file only once.
 */
#include "httpserver/HttpServerMIMETypes.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "httpserver/HttpServerText.h"

namespace {

const std::unordered_map<std::string, std::string>& builtInMIMETypes() {
    static const std::unordered_map<std::string, std::string> table = {
        {"css", "text/css"},          {"html", "text/html"},        {"htm", "text/html"},
        {"js", "text/javascript"},    {"mjs", "text/javascript"},   {"json", "application/json"},
        {"map", "application/json"},  {"txt", "text/plain"},        {"xml", "application/xml"},
        {"png", "image/png"},         {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},         {"svg", "image/svg+xml"},     {"ico", "image/vnd.microsoft.icon"},
        {"wasm", "application/wasm"}, {"woff", "font/woff"},        {"woff2", "font/woff2"},
        {"pdf", "application/pdf"},   {"dcm", "application/dicom"},
    };
    return table;
}

const std::unordered_map<std::string, std::string>& systemMIMETypes() {
    static std::unordered_map<std::string, std::string> table;
    static std::once_flag once;
    std::call_once(once, [] {
        // A missing or unreadable file leaves the table empty, and lookups then fall through to
        // the default type.
        std::ifstream file("/etc/mime.types");
        std::string line;
        while (std::getline(file, line)) {
            if (line.empty() || line[0] == '#') continue;
            // Each line is a type followed by its extensions, split on whitespace; "image/png png"
            // maps "png" to "image/png". A line with only a type adds nothing.
            std::istringstream words(line);
            std::string type;
            if (!(words >> type)) continue;
            std::string extension;
            while (words >> extension) table.emplace(HttpServerLowercased(extension), type);  // first mention wins
        }
    });
    return table;
}

}  // namespace

std::string HttpServerMIMETypeForFileExtension(std::string_view extension,
                                               const HttpServerMIMETypeOverrides* overrides) {
    const std::string key = HttpServerLowercased(extension);
    if (key.empty()) return "application/octet-stream";
    if (overrides) {
        if (auto it = overrides->find(key); it != overrides->end()) return it->second;
    }
    // Built-in entries are checked before the system file, so "js" stays "text/javascript"
    // whatever /etc/mime.types lists for it.
    if (auto it = builtInMIMETypes().find(key); it != builtInMIMETypes().end()) return it->second;
    if (auto it = systemMIMETypes().find(key); it != systemMIMETypes().end()) return it->second;
    return "application/octet-stream";
}
