/*
 * Table-driven checks of trimWhitespaceAndNewlines, which strips ASCII and multibyte blanks from
 * both ends while keeping inner blanks, invalid bytes, cut-off sequences and zero-width spaces. A
 * second test checks that hexDigitValue and appendHexByte agree on every byte value.
 */
#include "platform/Text.h"

#include <string>

#include <gtest/gtest.h>

#include "support/RowName.h"

namespace {

// One trim row: name labels the generated test through RowName, input is trimmed and expected is
// the exact result.
struct TrimCase {
    const char* name;
    std::string input;
    std::string expected;
};

const TrimCase kTrimCases[] = {
    {"Empty", "", ""},
    {"Untouched", "1.2.840.113619", "1.2.840.113619"},
    {"AsciiBlanksAndBreaks", " \t\r\n1.2.3\n\v\f ", "1.2.3"},
    {"OnlyBlanks", "  \n\t ", ""},
    {"InnerBlanksKept", " Doe^John  Q ", "Doe^John  Q"},
    {"NoBreakSpace",
     "\xC2\xA0"
     "abc"
     "\xC2\xA0",
     "abc"},
    {"NextLine",
     "\xC2\x85"
     "abc",
     "abc"},
    {"IdeographicSpace",
     "\xE3\x80\x80"
     "abc"
     "\xE3\x80\x80",
     "abc"},
    {"LineSeparatorAndThinSpace",
     "\xE2\x80\xA8"
     "abc"
     "\xE2\x80\x89",
     "abc"},
    {"NonBlankMultibyteKept", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
    {"InvalidBytesKept",
     "\xA0"
     "abc"
     "\x80",
     "\xA0"
     "abc"
     "\x80"},
    {"TruncatedSequenceAtEnd", "abc\xE2\x80", "abc\xE2\x80"},
    {"ZeroWidthSpaceIsNotBlank",
     "\xE2\x80\x8B"
     "a",
     "\xE2\x80\x8B"
     "a"},
};

class TrimTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, TrimsBothEnds) { EXPECT_EQ(trimWhitespaceAndNewlines(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, TrimTest, testing::ValuesIn(kTrimCases), RowName());

TEST(TextTest, HexDigits) {
    EXPECT_EQ(hexDigitValue('0'), 0);
    EXPECT_EQ(hexDigitValue('f'), 15);
    EXPECT_EQ(hexDigitValue('F'), 15);
    EXPECT_EQ(hexDigitValue('g'), -1);
    EXPECT_EQ(hexDigitValue(' '), -1);
    // appendHexByte appends after existing text, and the third argument picks the case: 0xAF with
    // true gives AF, and 0x0B with false gives 0b.
    std::string out = "%";
    appendHexByte(out, 0xAF, true);
    appendHexByte(out, 0x0B, false);
    appendHexByte(out, 0x00, true);
    EXPECT_EQ(out, "%AF0b00");
    // Round trip over all 256 values with alternating case. Two digits always come out, and
    // hexDigitValue reads them back; for example, AF gives 10*16+15 = 175.
    for (int byte = 0; byte < 256; ++byte) {
        std::string digits;
        appendHexByte(digits, static_cast<unsigned char>(byte), byte % 2 == 0);
        ASSERT_EQ(digits.size(), 2u);
        EXPECT_EQ(hexDigitValue(digits[0]) * 16 + hexDigitValue(digits[1]), byte) << digits;
    }
}

}  // namespace
