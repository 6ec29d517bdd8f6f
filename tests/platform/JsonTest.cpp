/*
 * Checks, for each string case, that appendJSONString writes the same literal nlohmann::json
 * serialization gives through jsonString, including control characters and bytes that are not
 * valid UTF-8.
 */
#include "platform/Json.h"

#include <string>

#include <gtest/gtest.h>

#include "support/RowName.h"

namespace {

// name labels the test row; text is the value to encode.
struct StringCase {
    const char* name;
    std::string text;
};

// Every kind of byte a stored value may hold: the literal must match the one a whole document gets.
const StringCase kStringCases[] = {
    {"Empty", ""},
    {"Plain", "1.2.840.10008.5.1.4.1.1.2"},
    {"QuoteAndBackslash", "a\"b\\c"},
    {"NamedControls", "\b\f\n\r\t"},
    {"OtherControls", std::string("\x00\x01\x1f", 3)},
    {"Delete", "a\x7f"},
    {"Slash", "a/b"},
    {"NonASCII", "M\xC3\xBCller^\xE5\xB1\xB1\xE7\x94\xB0"},
    {"FourByteCharacter", "\xF0\x9F\x98\x80"},
    {"Latin1Byte", "M\xFCller"},
    {"Overlong", "\xC0\xAF"},
    {"Surrogate", "\xED\xA0\x80x"},
    {"CutShortAtTheEnd", "ab\xE2\x82"},
    {"InvalidWithControls", "\xFF\n\"\x01"},
};

class JsonStringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(JsonStringTest, AppendsTheLiteralAWholeDocumentWouldHold) {
    const std::string& text = GetParam().text;
    // The brackets make the output a one-element array document, so it can be compared whole with
    // the reference array.
    std::string out = "[";
    appendJSONString(out, text);
    out += "]";
    EXPECT_EQ(out, jsonString(nlohmann::json::array({text})));
}

INSTANTIATE_TEST_SUITE_P(Strings, JsonStringTest, ::testing::ValuesIn(kStringCases), RowName());

}  // namespace
