#include "server/WebServiceFunctions.h"

#include <array>
#include <cstdint>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "httpserver/HttpServerFunctions.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "platform/Utf8.h"

namespace {

// Where the authority of an absolute URL ends (the start of its path), or 0 for a bare path.
std::size_t pathStart(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::size_t firstSpecial = url.find_first_of("/?#");
    if (scheme == std::string_view::npos || scheme > firstSpecial) return 0;
    const std::size_t path = url.find_first_of("/?#", scheme + 3);
    return path == std::string_view::npos ? url.size() : path;
}

}  // namespace

std::string urlPath(std::string_view url) {
    const std::size_t start = pathStart(url);
    const std::size_t end = url.find_first_of("?#", start);
    return std::string(url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::string urlQuery(std::string_view url) {
    const std::size_t start = pathStart(url);
    const std::size_t question = url.find('?', start);
    if (question == std::string_view::npos) return {};
    const std::size_t hash = url.find('#', question);
    return std::string(url.substr(question + 1, hash == std::string_view::npos ? std::string_view::npos
                                                                                : hash - question - 1));
}

std::map<std::string, std::string> queryParameters(std::string_view url) {
    std::map<std::string, std::string> parameters;
    const std::string query = urlQuery(url);
    if (query.empty()) return parameters;
    std::size_t begin = 0;
    while (begin <= query.size()) {
        std::size_t end = query.find('&', begin);
        if (end == std::string::npos) end = query.size();
        const std::string_view piece(query.data() + begin, end - begin);
        const std::size_t equals = piece.find('=');
        const std::optional<std::string> name = HttpServerPercentUnescapedString(piece.substr(0, equals));
        if (name) {
            std::string value;
            if (equals != std::string_view::npos) value = HttpServerPercentUnescapedString(piece.substr(equals + 1)).value_or("");
            parameters[*name] = std::move(value);
        }
        begin = end + 1;
    }
    return parameters;
}

std::string queryParameter(const std::map<std::string, std::string>& parameters, const std::string& name) {
    const auto it = parameters.find(name);
    return it == parameters.end() ? std::string() : trimWhitespaceAndNewlines(it->second);
}

std::string requestLogPath(std::string_view url, std::string_view fallback) {
    const std::string raw = urlPath(url);
    if (raw.empty()) return std::string(fallback);
    std::string path = HttpServerPercentUnescapedString(raw).value_or(raw);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string percentEncodeUnreserved(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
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
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
    return out;
}

std::string contentTypeForPath(std::string_view path) {
    struct Entry {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr std::array<Entry, 13> kTypes{{
        {"html", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json; charset=utf-8"},
        {"map", "application/json; charset=utf-8"},
        {"wasm", "application/wasm"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"ico", "image/x-icon"},
        {"txt", "text/plain; charset=utf-8"},
    }};
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string extension(name.substr(dot + 1));
        for (char& c : extension) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        for (const Entry& entry : kTypes) {
            if (entry.extension == extension) return std::string(entry.type);
        }
    }
    return "application/octet-stream";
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

std::optional<std::string> readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Read straight into the result; a file that grows meanwhile is read to its new end.
    std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) bytes.resize(bytes.size() + 64 * 1024);
        const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    return bytes;
}
