/*
 * Provides the text helpers that header handling uses. Case folding is ASCII only: lower-casing,
 * equality and an ordering for case-insensitive maps. The rest trims blanks, splits comma lists,
 * checks HTTP tokens, sorts header lines for debug text and extracts parameters such as charset
 * from a header value. Most helpers return views into the caller's text, so that text must outlive
 * the results.
 */
#include "httpserver/HttpServerText.h"

#include <algorithm>

namespace {

// These are HTTP's token characters: ASCII letters, digits and the punctuation below.
bool isTokenCharacter(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~': return true;
        default: return false;
    }
}

}  // namespace

std::string HttpServerLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = HttpServerLowerASCII(c);
    return out;
}

bool HttpServerEqualsIgnoringCase(std::string_view a, std::string_view b) {
    // Strings of different lengths are unequal without looking at their characters.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (HttpServerLowerASCII(a[i]) != HttpServerLowerASCII(b[i])) return false;
    }
    return true;
}

bool HttpServerCaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // Bytes are compared as unsigned so that bytes above 127 sort after ASCII.
        const unsigned char ca = static_cast<unsigned char>(HttpServerLowerASCII(a[i]));
        const unsigned char cb = static_cast<unsigned char>(HttpServerLowerASCII(b[i]));
        if (ca != cb) return ca < cb;
    }
    // When one string is a prefix of the other, the shorter comes first: "Content" <
    // "content-type".
    return a.size() < b.size();
}

std::string HttpServerSortedHeaderLines(const HttpServerHeaders& headers) {
    std::vector<const std::pair<const std::string, std::string>*> fields;
    fields.reserve(headers.size());
    for (const auto& field : headers) fields.push_back(&field);
    // Names are sorted by plain byte order, so "Z" sorts before "a"; each line is prefixed with
    // "\n".
    std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::string lines;
    for (const auto* field : fields) lines += "\n" + field->first + ": " + field->second;
    return lines;
}

std::string_view HttpServerTrimmedBlanks(std::string_view text) {
    while (!text.empty() && HttpServerIsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && HttpServerIsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// The result always has at least one piece: "" gives one empty piece, and "a,,b" gives "a", "",
// "b".
std::vector<std::string_view> HttpServerSplit(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::vector<std::string_view> HttpServerListElements(std::string_view value) {
    std::vector<std::string_view> elements = HttpServerSplit(value, ',');
    // Empty elements are kept, only trimmed.
    for (std::string_view& element : elements) element = HttpServerTrimmedBlanks(element);
    return elements;
}

bool HttpServerIsToken(std::string_view text) {
    // An empty string is not a token.
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return isTokenCharacter(static_cast<unsigned char>(c)); });
}

// Only the part before the first ';' is lower-cased: "Text/HTML; Charset=UTF-8" gives "text/html;
// Charset=UTF-8".
std::string HttpServerCanonicalHeaderValue(std::string_view value) {
    const size_t semicolon = value.find(';');
    if (semicolon == std::string_view::npos) return HttpServerLowercased(value);
    return HttpServerLowercased(value.substr(0, semicolon)) + std::string(value.substr(semicolon));
}

std::string HttpServerHeaderValueWithoutParameters(std::string_view value) {
    return std::string(value.substr(0, value.find(';')));
}

std::optional<std::string> HttpServerHeaderParameterValue(std::string_view value, std::string_view name) {
    if (name.empty()) return std::nullopt;
    size_t position = std::string_view::npos;
    // A match needs a blank, ';' or ',' just before the name and '=' just after it, so the search
    // starts at 1. The bound keeps that '=' inside value. For "text/html; charset=utf-8" and
    // "charset", i is 11, '=' is at 18 and the value starts at 19.
    for (size_t i = 1; i + name.size() < value.size(); ++i) {
        const char before = value[i - 1];
        if (!(HttpServerIsBlank(before) || before == ';' || before == ',')) continue;
        if (value[i + name.size()] != '=') continue;
        if (!HttpServerEqualsIgnoringCase(value.substr(i, name.size()), name)) continue;
        position = i + name.size() + 1;
        break;
    }
    if (position == std::string_view::npos) return std::nullopt;
    auto skipSpace = [&](size_t p) {
        while (p < value.size() && (HttpServerIsBlank(value[p]) || value[p] == '\r' || value[p] == '\n')) ++p;
        return p;
    };
    position = skipSpace(position);
    std::string result;
    // A quoted value runs to the next '"', with blanks after the opening quote skipped; an
    // unclosed quote takes the rest of value.
    if (position < value.size() && value[position] == '"') {
        position = skipSpace(position + 1);
        const size_t end = value.find('"', position);
        result = std::string(
            value.substr(position, end == std::string_view::npos ? std::string_view::npos : end - position));
    } else {
        size_t end = position;
        while (end < value.size() && !HttpServerIsBlank(value[end]) && value[end] != ';' && value[end] != ',') ++end;
        result = std::string(value.substr(position, end - position));
    }
    // A parameter written with an empty value counts as absent.
    if (result.empty()) return std::nullopt;
    return result;
}
