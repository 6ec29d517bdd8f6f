#include "httpserver/HttpServerFunctions.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iconv.h>
#include <memory>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sstream>
#include <unordered_map>
#include <vector>

#include <openssl/evp.h>

#include "httpserver/HttpServerLogger.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"

namespace {

char lowerASCII(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerCased(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerASCII(c);
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
    }
    return true;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Replaces %XX escapes by their bytes; nothing when an escape is malformed.
std::optional<std::string> percentDecodedBytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// ---- dates

const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool isLeapYear(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysInMonth(int64_t y, unsigned m) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

// Whole seconds since the epoch, rounded down.
std::time_t secondsOf(HttpServerDate date) {
    return static_cast<std::time_t>(
        std::chrono::floor<std::chrono::seconds>(date.time_since_epoch()).count());
}

bool brokenDownUTC(HttpServerDate date, std::tm& out) {
    const std::time_t seconds = secondsOf(date);
    return ::gmtime_r(&seconds, &out) != nullptr;
}

// Reads exactly `count` decimal digits at text[pos].
bool readDigits(std::string_view text, size_t pos, size_t count, int& value) {
    if (pos + count > text.size()) return false;
    value = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

std::optional<HttpServerDate> makeDate(int year, int month, int day, int hour, int minute, int second) {
    if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    const int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    // A date's clock counts nanoseconds in 64 bits: roughly the years 1678 to 2261. A four-digit year
    // outside that cannot be held and is no date for us.
    using std::chrono::duration_cast;
    if (seconds < duration_cast<std::chrono::seconds>(HttpServerDate::duration::min()).count() ||
        seconds > duration_cast<std::chrono::seconds>(HttpServerDate::duration::max()).count()) {
        return std::nullopt;
    }
    return HttpServerDate(std::chrono::seconds(seconds));
}

// ---- charsets

struct IconvHandle {
    iconv_t handle = reinterpret_cast<iconv_t>(-1);
    explicit IconvHandle(const char* from) : handle(::iconv_open("UTF-8", from)) {}
    ~IconvHandle() {
        if (valid()) ::iconv_close(handle);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    bool valid() const { return handle != reinterpret_cast<iconv_t>(-1); }
};

std::optional<std::string> iconvToUTF8(std::string_view bytes, const std::string& from) {
    IconvHandle converter(from.c_str());
    if (!converter.valid()) return std::nullopt;
    std::string out;
    std::vector<char> input(bytes.begin(), bytes.end());
    char* in = input.data();
    size_t inLeft = input.size();
    char buffer[4096];
    while (true) {
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        const size_t rc = ::iconv(converter.handle, inLeft ? &in : nullptr, &inLeft, &outPtr, &outLeft);
        out.append(buffer, sizeof buffer - outLeft);
        if (rc == static_cast<size_t>(-1)) {
            if (errno == E2BIG) continue;
            return std::nullopt;
        }
        if (inLeft == 0) break;
    }
    // Flush any shift state.
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    if (::iconv(converter.handle, nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1)) return std::nullopt;
    out.append(buffer, sizeof buffer - outLeft);
    if (!isValidUTF8(out)) return std::nullopt;
    return out;
}

// ---- MIME types

const std::unordered_map<std::string, std::string>& builtInMIMETypes() {
    static const std::unordered_map<std::string, std::string> table = {
        {"css", "text/css"},
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"txt", "text/plain"},
        {"xml", "application/xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"svg", "image/svg+xml"},
        {"ico", "image/vnd.microsoft.icon"},
        {"wasm", "application/wasm"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"pdf", "application/pdf"},
        {"dcm", "application/dicom"},
    };
    return table;
}

const std::unordered_map<std::string, std::string>& systemMIMETypes() {
    static std::unordered_map<std::string, std::string> table;
    static std::once_flag once;
    std::call_once(once, [] {
        std::ifstream file("/etc/mime.types");
        std::string line;
        while (std::getline(file, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream words(line);
            std::string type;
            if (!(words >> type)) continue;
            std::string extension;
            while (words >> extension) table.emplace(lowerCased(extension), type);  // first mention wins
        }
    });
    return table;
}

}  // namespace

bool HttpServerCaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char ca = static_cast<unsigned char>(lowerASCII(a[i]));
        const unsigned char cb = static_cast<unsigned char>(lowerASCII(b[i]));
        if (ca != cb) return ca < cb;
    }
    return a.size() < b.size();
}

std::string HttpServerCanonicalHeaderValue(std::string_view value) {
    const size_t semicolon = value.find(';');
    if (semicolon == std::string_view::npos) return lowerCased(value);
    return lowerCased(value.substr(0, semicolon)) + std::string(value.substr(semicolon));
}

std::string HttpServerHeaderValueWithoutParameters(std::string_view value) {
    return std::string(value.substr(0, value.find(';')));
}

std::optional<std::string> HttpServerHeaderParameterValue(std::string_view value, std::string_view name) {
    if (name.empty()) return std::nullopt;
    size_t position = std::string_view::npos;
    for (size_t i = 1; i + name.size() < value.size(); ++i) {
        const char before = value[i - 1];
        if (!(isBlank(before) || before == ';' || before == ',')) continue;
        if (value[i + name.size()] != '=') continue;
        if (!equalsIgnoringCase(value.substr(i, name.size()), name)) continue;
        position = i + name.size() + 1;
        break;
    }
    if (position == std::string_view::npos) return std::nullopt;
    auto skipSpace = [&](size_t p) {
        while (p < value.size() && (isBlank(value[p]) || value[p] == '\r' || value[p] == '\n')) ++p;
        return p;
    };
    position = skipSpace(position);
    std::string result;
    if (position < value.size() && value[position] == '"') {
        position = skipSpace(position + 1);
        const size_t end = value.find('"', position);
        result = std::string(value.substr(position, end == std::string_view::npos ? std::string_view::npos : end - position));
    } else {
        size_t end = position;
        while (end < value.size() && !isBlank(value[end]) && value[end] != ';' && value[end] != ',') ++end;
        result = std::string(value.substr(position, end - position));
    }
    if (result.empty()) return std::nullopt;
    return result;
}

HttpServerStringEncoding HttpServerEncodingForCharsetName(const std::optional<std::string>& charset) {
    if (!charset) return {};
    const std::string name = lowerCased(*charset);
    if (name == "utf-8" || name == "utf8") return {"UTF-8"};
    if (name == "us-ascii" || name == "ascii") return {"US-ASCII"};
    if (name == "iso-8859-1" || name == "iso_8859-1" || name == "latin1" || name == "l1" || name == "cp819" ||
        name == "iso-latin-1" || name == "iso8859-1") {
        return {"ISO-8859-1"};
    }
    // Only plain charset names reach iconv; anything else reads as unrecognised.
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
    });
    if (plain) {
        IconvHandle probe(name.c_str());
        if (probe.valid()) return {name};
    }
    return {};
}

std::optional<std::string> HttpServerDecodeString(std::string_view bytes, const HttpServerStringEncoding& encoding) {
    if (encoding.name == "UTF-8") {
        if (!isValidUTF8(bytes)) return std::nullopt;
        return std::string(bytes);
    }
    if (encoding.name == "US-ASCII") {
        for (unsigned char c : bytes) {
            if (c >= 0x80) return std::nullopt;
        }
        return std::string(bytes);
    }
    if (encoding.name == "ISO-8859-1") {
        std::string out;
        out.reserve(bytes.size());
        for (unsigned char c : bytes) {
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else {
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return out;
    }
    return iconvToUTF8(bytes, encoding.name);
}

std::string HttpServerValidUTF8String(std::string_view bytes) {
    if (isValidUTF8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Take the longest well-formed sequence here; otherwise one replacement for one byte.
        size_t length = 0;
        for (size_t candidate = 2; candidate <= 4 && i + candidate <= bytes.size(); ++candidate) {
            if (isValidUTF8(bytes.substr(i, candidate))) {
                length = candidate;
                break;
            }
        }
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string HttpServerRFC822StringFromDate(HttpServerDate date) {
    std::tm t{};
    if (!brokenDownUTC(date, t)) return {};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[t.tm_wday], t.tm_mday,
                  kMonthNames[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return buffer;
}

std::optional<HttpServerDate> HttpServerDateFromRFC822String(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": exactly 29 characters.
    if (text.size() != 29) return std::nullopt;
    if (std::find(std::begin(kDayNames), std::end(kDayNames), text.substr(0, 3)) == std::end(kDayNames)) {
        return std::nullopt;
    }
    if (text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' ||
        text[22] != ':' || text.substr(25) != " GMT") {
        return std::nullopt;
    }
    const auto month = std::find(std::begin(kMonthNames), std::end(kMonthNames), text.substr(8, 3));
    if (month == std::end(kMonthNames)) return std::nullopt;
    int day, year, hour, minute, second;
    if (!readDigits(text, 5, 2, day) || !readDigits(text, 12, 4, year) || !readDigits(text, 17, 2, hour) ||
        !readDigits(text, 20, 2, minute) || !readDigits(text, 23, 2, second)) {
        return std::nullopt;
    }
    return makeDate(year, static_cast<int>(month - std::begin(kMonthNames)) + 1, day, hour, minute, second);
}

std::string HttpServerISO8601StringFromDate(HttpServerDate date) {
    std::tm t{};
    if (!brokenDownUTC(date, t)) return {};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return buffer;
}

std::optional<HttpServerDate> HttpServerDateFromISO8601String(std::string_view text) {
    // "1994-11-06T08:49:37+00:00": exactly 25 characters.
    if (text.size() != 25) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
        text.substr(19) != "+00:00") {
        return std::nullopt;
    }
    int year, month, day, hour, minute, second;
    if (!readDigits(text, 0, 4, year) || !readDigits(text, 5, 2, month) || !readDigits(text, 8, 2, day) ||
        !readDigits(text, 11, 2, hour) || !readDigits(text, 14, 2, minute) || !readDigits(text, 17, 2, second)) {
        return std::nullopt;
    }
    return makeDate(year, month, day, hour, minute, second);
}

bool HttpServerIsTextualContentType(std::string_view contentType) {
    return contentType.starts_with("text/") || contentType.starts_with("application/json") ||
           contentType.starts_with("application/xml");
}

std::string HttpServerDataSummary(std::string_view data, std::string_view contentType) {
    if (HttpServerIsTextualContentType(contentType)) {
        const auto encoding = HttpServerEncodingForCharsetName(HttpServerHeaderParameterValue(contentType, "charset"));
        if (auto text = HttpServerDecodeString(data, encoding)) return *text;
    }
    return "<" + std::to_string(data.size()) + " bytes>";
}

std::string HttpServerMIMETypeForFileExtension(std::string_view extension, const HttpServerMIMETypeOverrides* overrides) {
    const std::string key = lowerCased(extension);
    if (key.empty()) return "application/octet-stream";
    if (overrides) {
        if (auto it = overrides->find(key); it != overrides->end()) return it->second;
    }
    if (auto it = builtInMIMETypes().find(key); it != builtInMIMETypes().end()) return it->second;
    if (auto it = systemMIMETypes().find(key); it != systemMIMETypes().end()) return it->second;
    return "application/octet-stream";
}

std::string HttpServerPercentEscapedString(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::strchr("-_.!~*'();$,", c) != nullptr;
        if (keep && c != 0) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::optional<std::string> HttpServerPercentUnescapedString(std::string_view text) {
    auto bytes = percentDecodedBytes(text);
    if (!bytes) return std::nullopt;
    // A NUL would cut the path short at the next system call.
    if (bytes->find('\0') != std::string::npos) return std::nullopt;
    if (!isValidUTF8(*bytes)) return std::nullopt;
    return bytes;
}

HttpServerArguments HttpServerDecodeFormString(std::string_view text, const HttpServerStringEncoding& encoding) {
    HttpServerArguments arguments;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        const size_t equals = piece.find('=');
        std::string key(piece.substr(0, equals));
        std::string value(equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1));
        std::replace(key.begin(), key.end(), '+', ' ');
        std::replace(value.begin(), value.end(), '+', ' ');
        std::optional<std::string> decodedKey, decodedValue;
        if (auto bytes = percentDecodedBytes(key); bytes && bytes->find('\0') == std::string::npos) {
            decodedKey = HttpServerDecodeString(*bytes, encoding);
        }
        if (auto bytes = percentDecodedBytes(value); bytes && bytes->find('\0') == std::string::npos) {
            decodedValue = HttpServerDecodeString(*bytes, encoding);
        }
        if (decodedKey && decodedValue) {
            arguments[*decodedKey] = std::move(*decodedValue);
        } else {
            HTTP_SERVER_LOG_WARNING("Failed parsing URL encoded form for key \"%s\" and value \"%s\"", key.c_str(),
                                    value.c_str());
        }
    }
    return arguments;
}

std::string HttpServerStringFromSocketAddress(const sockaddr* address, socklen_t length, bool includePort) {
    if (!address) return {};
    socklen_t expected;
    if (address->sa_family == AF_INET) {
        expected = sizeof(sockaddr_in);
    } else if (address->sa_family == AF_INET6) {
        expected = sizeof(sockaddr_in6);
    } else {
        return {};
    }
    if (length < expected) return {};
    char host[1025];
    char service[32];
    if (::getnameinfo(address, expected, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV | NI_NOFQDN) != 0) {
        return {};
    }
    return includePort ? std::string(host) + ":" + service : std::string(host);
}

std::string HttpServerStringFromSocketAddress(std::string_view addressData, bool includePort) {
    if (addressData.size() < sizeof(sa_family_t)) return {};
    sockaddr_storage storage{};
    std::memcpy(&storage, addressData.data(), std::min(addressData.size(), sizeof storage));
    return HttpServerStringFromSocketAddress(reinterpret_cast<const sockaddr*>(&storage),
                                             static_cast<socklen_t>(std::min(addressData.size(), sizeof storage)),
                                             includePort);
}

std::string HttpServerPrimaryInterfaceName(const std::string& routeTablePath) {
    std::ifstream file(routeTablePath);
    std::string line;
    std::string best;
    unsigned long bestMetric = 0;
    bool header = true;
    while (std::getline(file, line)) {
        if (header) {
            header = false;
            continue;
        }
        std::istringstream fields(line);
        std::string name, destination, gateway, flagsText, refCount, use, metricText;
        if (!(fields >> name >> destination >> gateway >> flagsText >> refCount >> use >> metricText)) continue;
        if (destination != "00000000") continue;
        const unsigned long flags = std::strtoul(flagsText.c_str(), nullptr, 16);
        if (!(flags & RTF_UP)) continue;
        const unsigned long metric = std::strtoul(metricText.c_str(), nullptr, 10);
        if (best.empty() || metric < bestMetric) {
            best = name;
            bestMetric = metric;
        }
    }
    return best.empty() ? "lo" : best;
}

std::optional<std::string> HttpServerPrimaryIPv4Address(bool useIPv6) {
    const std::string primary = HttpServerPrimaryInterfaceName();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, ::freeifaddrs);
    const int family = useIPv6 ? AF_INET6 : AF_INET;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || !entry->ifa_name) continue;
        if (primary != entry->ifa_name || !(entry->ifa_flags & IFF_UP) || entry->ifa_addr->sa_family != family) {
            continue;
        }
        const socklen_t length = useIPv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        return HttpServerStringFromSocketAddress(entry->ifa_addr, length, false);
    }
    return std::nullopt;
}

std::string HttpServerMD5HexDigest(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formattedString(format, args);
    va_end(args);
    text.resize(std::strlen(text.c_str()));  // up to the first NUL byte
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &digestLength, EVP_md5(), nullptr) != 1) digestLength = 0;
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < digestLength; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0F];
    }
    return out;
}

std::string HttpServerNormalizedPath(std::string_view path) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view piece = path.substr(start, end - start);
        start = end + 1;
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            if (!pieces.empty()) pieces.pop_back();
            continue;
        }
        pieces.push_back(piece);
    }
    std::string out = path.starts_with("/") ? "/" : "";
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += '/';
        out.append(pieces[i]);
    }
    return out;
}

std::string HttpServerHTMLEscapedString(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

Error HttpServerError(std::string message) {
    return Error{kHttpServerErrorDomain, -1, std::move(message)};
}

Error HttpServerStatusError(int statusCode, std::string message) {
    return Error{kHttpServerErrorDomain, statusCode, std::move(message)};
}

int HttpServerStatusForBodyError(const Error& error) {
    if (error.domain == kHttpServerErrorDomain && error.code >= 400 && error.code <= 599) {
        return static_cast<int>(error.code);
    }
    return 500;
}
