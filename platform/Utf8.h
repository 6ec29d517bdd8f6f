#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// UTF-8 for the whole program: validation, decoding one character, encoding, cutting without splitting
// a character, and conversion from other character sets. Everything that reads or writes UTF-8 byte
// by byte goes through here, so "well-formed" means the same everywhere: no overlong forms, no
// surrogates, nothing past U+10FFFF.

// True when bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view bytes);

// One decoded character: its code point and how many bytes it spans.
struct UTF8Character {
    char32_t codePoint = 0;
    // 0 when no well-formed character starts there (a stray continuation byte, an overlong form, a
    // surrogate, a sequence cut short); codePoint is then U+FFFD.
    std::size_t length = 0;
};

// Decodes the character starting at text[at] (at < text.size()).
UTF8Character decodeUTF8At(std::string_view text, std::size_t at);

// True for the bytes 10xxxxxx that continue a multi-byte sequence.
inline bool isUTF8ContinuationByte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// How many bytes a sequence starting with lead claims by its bit pattern alone: 1 for ASCII and
// continuation bytes, 2, 3 or 4 for lead bytes (the bytes that follow are not checked). For walking
// text that may not be well-formed one would-be character at a time.
std::size_t utf8SequenceLength(unsigned char lead);

// Where the character after the one starting at text[at] starts: past at and any continuation bytes
// that follow it (at most text.size()). Steps over ill-formed bytes one lead at a time.
std::size_t nextUTF8CharacterOffset(std::string_view text, std::size_t at);

// The number of characters of valid UTF-8 text (its bytes that are not continuation bytes).
std::size_t utf8CharacterCount(std::string_view text);

// The longest start of text of at most maxBytes bytes that does not end inside a character.
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes);

// Appends the UTF-8 form of a code point (U+0000 to U+10FFFF) to out.
void appendUTF8(std::string& out, char32_t codePoint);

// Latin-1 (ISO-8859-1) bytes as UTF-8: every byte is the code point of the same value.
std::string latin1ToUTF8(std::string_view bytes);

// The text with every ill-formed sequence replaced by U+FFFD, one per byte that starts no character;
// well-formed text comes back unchanged.
std::string utf8WithReplacements(std::string_view bytes);

// True when iconv can convert from the character set to UTF-8.
bool canConvertToUTF8(const char* characterSet);

// Converts bytes in a character set iconv knows ("ISO-8859-5", "GB18030", ...) to UTF-8. Nothing when
// iconv does not know the set, refuses any of the bytes, or the result is not well-formed UTF-8.
std::optional<std::string> convertToUTF8(std::string_view bytes, const char* characterSet);
