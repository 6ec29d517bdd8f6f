#include "platform/Text.h"

#include <cstdio>

#include "platform/Utf8.h"

namespace {

// Tab, space and the other Unicode space separators (Zs).
bool isSpaceSeparatorOrTab(char32_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool isWhitespaceOrNewline(char32_t c) {
    return isSpaceSeparatorOrTab(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Length in bytes of the character starting at text[at] when isTrimmed holds for it, else 0.
template <class Predicate>
std::size_t trimmedLengthAt(std::string_view text, std::size_t at, Predicate isTrimmed) {
    const UTF8Character character = decodeUTF8At(text, at);
    return character.length > 0 && isTrimmed(character.codePoint) ? character.length : 0;
}

// text without the characters isTrimmed holds for at either end. Every such character is at most
// three bytes long in the sets used here.
template <class Predicate>
std::string_view trimmedBy(std::string_view text, Predicate isTrimmed) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = trimmedLengthAt(text, begin, isTrimmed);
        if (length == 0) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character (at most three bytes for the set).
        std::size_t start = end - 1;
        while (start > begin && end - start < 3 && isUTF8ContinuationByte(static_cast<unsigned char>(text[start]))) {
            --start;
        }
        const std::size_t length = trimmedLengthAt(text, start, isTrimmed);
        if (length == 0 || start + length != end) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

std::string trimWhitespaceAndNewlines(std::string_view text) {
    return std::string(trimmedBy(text, isWhitespaceOrNewline));
}

std::string_view trimmedWhitespace(std::string_view text) { return trimmedBy(text, isSpaceSeparatorOrTab); }

std::string formattedString(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) return {};
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(length));
    return text;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void appendHexByte(std::string& out, unsigned char byte, bool upperCase) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}
