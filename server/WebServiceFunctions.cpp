#include "server/WebServiceFunctions.h"

#include <cstdio>
#include <optional>
#include <set>

#include "httpserver/HttpServerMIMETypes.h"
#include "httpserver/HttpServerRequest.h"
#include "platform/Text.h"
#include "platform/Utf8.h"

namespace {

// The extensions the viewer's files come with. Anything else goes out as
// "application/octet-stream", so a browser never runs a file of another kind as a page or a script.
const std::set<std::string_view, HttpServerCaseInsensitiveLess> kServedExtensions{
    "html", "js", "css", "json", "map", "wasm", "svg", "png", "jpg", "jpeg", "gif", "ico", "txt"};

// Where the web root's type differs from the server's table.
const HttpServerMIMETypeOverrides kServedTypeOverrides{{"ico", "image/x-icon"}};

}  // namespace

HttpServerArguments queryParameters(const HttpServerRequest& request) {
    // The connection has decoded the query as a form, where "+" stands for a space. Here a "+" is
    // itself, so a query that holds one is decoded again with each "+" escaped.
    const std::optional<std::string>& query = request.URL().query;
    if (!query || query->find('+') == std::string::npos) return request.query();
    std::string escaped;
    escaped.reserve(query->size() + 8);
    for (const char c : *query) {
        if (c == '+') {
            escaped += "%2B";
        } else {
            escaped.push_back(c);
        }
    }
    return HttpServerDecodeFormString(escaped);
}

std::string queryParameter(const HttpServerArguments& parameters, const std::string& name) {
    const auto it = parameters.find(name);
    return it == parameters.end() ? std::string() : trimWhitespaceAndNewlines(it->second);
}

std::string requestLogPath(const HttpServerRequest& request) {
    std::string path = request.path();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string percentEncodeUnreserved(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            out.push_back('%');
            appendHexByte(out, byte, true);
        }
    }
    return out;
}

std::string contentTypeForPath(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    const std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    if (!kServedExtensions.count(extension)) return "application/octet-stream";
    std::string type = HttpServerMIMETypeForFileExtension(extension, &kServedTypeOverrides);
    // The web root's text files are UTF-8.
    if (HttpServerIsTextualContentType(type)) type += "; charset=utf-8";
    return type;
}

std::string sanitizedUploadName(std::string_view fileName, std::size_t position) {
    std::string name;
    if (fileName.empty()) {
        char buffer[48];
        std::snprintf(buffer, sizeof buffer, "dicom_%zu.dcm", position);
        return buffer;
    }
    name.reserve(fileName.size());
    std::size_t i = 0;
    while (i < fileName.size()) {
        // A byte that starts no well-formed character is kept as it is, one byte at a time.
        const UTF8Character character = decodeUTF8At(fileName, i);
        const std::size_t length = character.length > 0 ? character.length : 1;
        const char32_t cp = character.codePoint;
        const bool replace = cp == '/' || cp == '\\' || cp == ':' || cp < 0x20 || cp == 0x7F ||
                             (cp >= 0x80 && cp <= 0x9F && length == 2);
        // Cut before a sequence that would pass the limit, so no UTF-8 character is split.
        const std::size_t added = replace ? 1 : length;
        if (name.size() + added > kMaxUploadNameBytes) break;
        if (replace) {
            name.push_back('_');
        } else {
            name.append(fileName.substr(i, length));
        }
        i += length;
    }
    return name;
}
