/*
 * Checks the UTF-8 helpers: validation, decoding one character with its byte length and
 * re-encoding it, and replacing ill-formed bytes. It also covers cutting a prefix at a character
 * boundary, counting and stepping over characters, and converting from named character sets.
 */
#include "platform/Utf8.h"

#include <string>

#include <gtest/gtest.h>

#include "support/RowName.h"

namespace {

TEST(Utf8, ValidatesSequences) {
    EXPECT_TRUE(isValidUTF8("M\xC3\xBCller"));
    EXPECT_TRUE(isValidUTF8("\xF0\x9F\x98\x80"));
    EXPECT_FALSE(isValidUTF8("M\xFCller"));
    EXPECT_FALSE(isValidUTF8("\xC0\xAF"));      // overlong
    EXPECT_FALSE(isValidUTF8("\xED\xA0\x80"));  // surrogate
    EXPECT_FALSE(isValidUTF8("\xE2\x82"));      // truncated
}

// One decode row: the expected code point and length. A length of 0 with 0xFFFD marks input that
// decodeUTF8At rejects.
struct DecodeCase {
    const char* name;
    std::string text;
    char32_t codePoint;
    std::size_t length;
};

const DecodeCase kDecodeCases[] = {
    {"Ascii", "A", U'A', 1},
    {"TwoBytes", "\xC3\xA9", 0xE9, 2},
    {"ThreeBytes", "\xE3\x80\x80", 0x3000, 3},
    {"FourBytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
    {"HighestCodePoint", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
    {"StrayContinuation", "\x80", 0xFFFD, 0},
    {"OverlongSlash", "\xC0\xAF", 0xFFFD, 0},
    {"OverlongThreeBytes", "\xE0\x80\xA0", 0xFFFD, 0},
    {"Surrogate", "\xED\xA0\x80", 0xFFFD, 0},
    {"BeyondUnicode", "\xF4\x90\x80\x80", 0xFFFD, 0},
    {"CutShort", "\xE2\x82", 0xFFFD, 0},
    {"BadContinuation",
     "\xC3"
     "A",
     0xFFFD, 0},
};

class DecodeUTF8Test : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUTF8Test, DecodesOneCharacter) {
    const DecodeCase& c = GetParam();
    const UTF8Character character = decodeUTF8At(c.text, 0);
    EXPECT_EQ(character.codePoint, c.codePoint);
    EXPECT_EQ(character.length, c.length);
    // Only accepted rows are re-encoded, since a rejected row has no bytes that appendUTF8 should
    // reproduce.
    if (c.length > 0) {
        std::string encoded;
        appendUTF8(encoded, c.codePoint);
        EXPECT_EQ(encoded, c.text) << "encoding does not round-trip";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeUTF8Test, testing::ValuesIn(kDecodeCases), RowName());

// Each ill-formed byte becomes its own replacement character. The truncated two-byte input yields
// two replacements, the overlong pair yields two, and valid text comes back unchanged.
TEST(Utf8, ReplacesEachIllFormedByte) {
    EXPECT_EQ(utf8WithReplacements("a\xff"
                                   "b\xc3\xa9"),
              "a\xef\xbf\xbd"
              "b\xc3\xa9");
    EXPECT_EQ(utf8WithReplacements("\xE2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(utf8WithReplacements("\xC0\xAF"
                                   "x"),
              "\xef\xbf\xbd\xef\xbf\xbd"
              "x");
    EXPECT_EQ(utf8WithReplacements("M\xC3\xBCller"), "M\xC3\xBCller");
}

// The text is 6 bytes: a, b, a 3-byte character at offsets 2 to 4, then c. A limit of 3 or 4 falls
// inside the 3-byte character, so the prefix backs off to ab; a limit of 5 takes it whole.
TEST(Utf8, PrefixNeverSplitsACharacter) {
    const std::string text =
        "ab\xE3\x80\x80"
        "c";
    EXPECT_EQ(utf8Prefix(text, 100), text);
    EXPECT_EQ(utf8Prefix(text, 6), text);
    EXPECT_EQ(utf8Prefix(text, 5), "ab\xE3\x80\x80");
    EXPECT_EQ(utf8Prefix(text, 4), "ab");
    EXPECT_EQ(utf8Prefix(text, 3), "ab");
    EXPECT_EQ(utf8Prefix(text, 0), "");
}

// Byte offsets 0, 1, 3 and 7 start characters of 1, 2, 4 and 1 bytes. So the next offsets are 1,
// 3, 7 and 8, and the count is 4.
TEST(Utf8, CountsAndStepsOverCharacters) {
    const std::string text =
        "a\xC3\xA9\xF0\x9F\x98\x80"
        "b";
    EXPECT_EQ(utf8CharacterCount(text), 4u);
    EXPECT_EQ(nextUTF8CharacterOffset(text, 0), 1u);
    EXPECT_EQ(nextUTF8CharacterOffset(text, 1), 3u);
    EXPECT_EQ(nextUTF8CharacterOffset(text, 3), 7u);
    EXPECT_EQ(nextUTF8CharacterOffset(text, 7), 8u);
}

TEST(Utf8, ConvertsOtherCharacterSets) {
    EXPECT_EQ(latin1ToUTF8("caf\xE9"), "caf\xC3\xA9");
    EXPECT_EQ(convertToUTF8("caf\xE9", "ISO-8859-1"), "caf\xC3\xA9");
    EXPECT_EQ(convertToUTF8("\xC4\xE3", "GB18030"), "\xE4\xBD\xA0");  // "you"
    EXPECT_EQ(convertToUTF8("", "ISO-8859-1"), "");
    // nullopt covers both input that the named set cannot decode and a set name that is not known.
    EXPECT_EQ(convertToUTF8("\xFF", "UTF-8"), std::nullopt);
    EXPECT_EQ(convertToUTF8("abc", "no-such-set"), std::nullopt);
    // Longer than the conversion buffer: the output grows past it.
    const std::string latin1(10000, '\xE9');
    const auto converted = convertToUTF8(latin1, "ISO-8859-1");
    ASSERT_TRUE(converted.has_value());
    EXPECT_EQ(*converted, latin1ToUTF8(latin1));
}

}  // namespace
