#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

// Text with white space and line breaks removed at both ends: U+0009-U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 (the classic
// "whitespace and newline" set). Bytes that are not valid UTF-8 are never removed.
std::string trimWhitespaceAndNewlines(std::string_view text);

// Text with white space removed at both ends, line breaks kept: tab, U+0020 and the other space
// separators (U+00A0, U+1680, U+2000-U+200A, U+202F, U+205F, U+3000). Bytes that are not valid UTF-8
// are never removed.
std::string_view trimmedWhitespace(std::string_view text);

// printf-style formatting into a string (empty when the format yields nothing or fails). args is
// consumed as by vsnprintf.
std::string formattedString(const char* format, va_list args);

// The value of a hexadecimal digit (either case), or -1.
int hexDigitValue(char c);

// Appends the two hexadecimal digits of a byte, high digit first, in upper or lower case.
void appendHexByte(std::string& out, unsigned char byte, bool upperCase);
