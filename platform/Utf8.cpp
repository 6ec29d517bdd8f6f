/*
 * Decodes, checks, measures, cuts and encodes UTF-8, and converts other character sets into it
 * through iconv. decodeUTF8At is the strict core: isValidUTF8 and utf8WithReplacements walk text
 * with it and read length 0 as a bad byte. The counting and cutting helpers go by byte patterns
 * alone. IconvToUTF8 closes its descriptor on every return of convertToUTF8.
 */
#include "platform/Utf8.h"

#include <cerrno>
#include <cstdint>

#include <iconv.h>

namespace {

// Returned as the code point of every rejected sequence, paired with length 0.
constexpr char32_t kReplacementCharacter = 0xFFFD;

// An iconv conversion descriptor into UTF-8, closed with its owner.
class IconvToUTF8 {
public:
    explicit IconvToUTF8(const char* from) : handle_(::iconv_open("UTF-8", from)) {}
    ~IconvToUTF8() {
        if (valid()) ::iconv_close(handle_);
    }
    IconvToUTF8(const IconvToUTF8&) = delete;
    IconvToUTF8& operator=(const IconvToUTF8&) = delete;

    bool valid() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return handle_; }

private:
    iconv_t handle_;
};

}  // namespace

UTF8Character decodeUTF8At(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return {lead, 1};
    std::size_t extra;
    char32_t codePoint;
    // C0 and C1 are left out because they can only start overlong two-byte forms. Leads above F4
    // start values beyond U+10FFFF or are not leads at all. Both fall to the rejection below.
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        codePoint = lead & 0x07;
    } else {
        return {kReplacementCharacter, 0};
    }
    // All extra bytes must exist. With at 3, extra 2 and size 5, the check 5 >= 5 rejects, since
    // index 5 is missing.
    if (at + extra >= text.size()) return {kReplacementCharacter, 0};
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto byte = static_cast<unsigned char>(text[at + k]);
        if (!isUTF8ContinuationByte(byte)) return {kReplacementCharacter, 0};
        codePoint = (codePoint << 6) | (byte & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, values above U+10FFFF and UTF-16 surrogates: E0
    // 80 80 decodes to 0 and ED A0 80 decodes to 0xD800, so both are refused.
    if ((extra == 2 && codePoint < 0x800) || (extra == 3 && (codePoint < 0x10000 || codePoint > 0x10FFFF)) ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return {kReplacementCharacter, 0};
    }
    return {codePoint, extra + 1};
}

bool isValidUTF8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = decodeUTF8At(bytes, i).length;
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// Looks only at the lead byte's high bits. C0 still gives 2 although decodeUTF8At rejects it,
// while a continuation byte or F8 gives 1.
std::size_t utf8SequenceLength(unsigned char lead) {
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

std::size_t nextUTF8CharacterOffset(std::string_view text, std::size_t at) {
    // Always moves at least one byte and then past every following continuation byte.
    ++at;
    while (at < text.size() && isUTF8ContinuationByte(static_cast<unsigned char>(text[at]))) ++at;
    return at;
}

std::size_t utf8CharacterCount(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        // Counts the bytes that are not continuations, so é (C3 A9) counts once and each invalid
        // non-continuation byte counts as one character.
        if (!isUTF8ContinuationByte(static_cast<unsigned char>(c))) ++count;
    }
    return count;
}

std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    std::size_t cut = maxBytes;
    while (cut > 0 && isUTF8ContinuationByte(static_cast<unsigned char>(text[cut]))) --cut;
    return text.substr(0, cut);
}

void appendUTF8(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

std::string latin1ToUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) appendUTF8(out, static_cast<unsigned char>(c));
    return out;
}

std::string utf8WithReplacements(std::string_view bytes) {
    if (isValidUTF8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t length = decodeUTF8At(bytes, i).length;
        // Each byte the decoder refuses becomes one U+FFFD (EF BF BD), and decoding resumes at the
        // next byte: 61 FF 62 becomes 61 EF BF BD 62.
        if (length == 0) {
            appendUTF8(out, kReplacementCharacter);
            ++i;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

bool canConvertToUTF8(const char* characterSet) { return IconvToUTF8(characterSet).valid(); }

std::optional<std::string> convertToUTF8(std::string_view bytes, const char* characterSet) {
    IconvToUTF8 converter(characterSet);
    if (!converter.valid()) return std::nullopt;
    std::string out;
    // iconv's input pointer is not const; it only reads through it.
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    char buffer[4096];
    while (true) {
        char* outAt = buffer;
        std::size_t outLeft = sizeof buffer;
        const std::size_t rc = ::iconv(converter.get(), inLeft ? &in : nullptr, &inLeft, &outAt, &outLeft);
        // Appends what this call wrote before checking its result, because a full buffer (E2BIG)
        // still holds converted output.
        out.append(buffer, sizeof buffer - outLeft);
        if (rc == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) continue;
            // Any other failure, such as an invalid or truncated input sequence, fails the whole
            // conversion.
            return std::nullopt;
        }
        if (inLeft == 0) break;
    }
    // Ends any shift state the set keeps (ISO-2022 sets return to ASCII).
    char* outAt = buffer;
    std::size_t outLeft = sizeof buffer;
    if (::iconv(converter.get(), nullptr, nullptr, &outAt, &outLeft) == static_cast<std::size_t>(-1)) {
        return std::nullopt;
    }
    out.append(buffer, sizeof buffer - outLeft);
    if (!isValidUTF8(out)) return std::nullopt;
    return out;
}
