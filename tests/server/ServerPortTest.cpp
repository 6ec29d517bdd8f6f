/*
 * Checks that port text is accepted only as plain decimal digits naming a value from 1 to 65535,
 * and that an integer is accepted only within that same range. Each text case runs as its own
 * test, named after the case.
 */
#include <climits>
#include <optional>

#include <gtest/gtest.h>

#include "server/ServerPort.h"

namespace {

struct PortTextCase {
    const char* name;
    const char* text;
    std::optional<unsigned long> port;
};

// Leading zeros still parse, so "000080" gives 80. Signs, blanks, hex prefixes, trailing text and
// values past any integer type all give no port.
const PortTextCase kPortTextCases[] = {
    {"Lowest", "1", 1},
    {"Highest", "65535", 65535},
    {"Default", "5555", 5555},
    {"LeadingZeros", "000080", 80},
    {"Zero", "0", std::nullopt},
    {"JustAboveRange", "65536", std::nullopt},
    {"BeyondEveryInteger", "99999999999999999999999", std::nullopt},
    {"Empty", "", std::nullopt},
    {"Negative", "-1", std::nullopt},
    {"Plus", "+80", std::nullopt},
    {"LeadingBlank", " 80", std::nullopt},
    {"TrailingBlank", "80 ", std::nullopt},
    {"TrailingText", "80abc", std::nullopt},
    {"Hexadecimal", "0x50", std::nullopt},
};

// Makes gtest print a case by its name alone.
void PrintTo(const PortTextCase& c, std::ostream* out) { *out << c.name; }

class ParseServerPort : public testing::TestWithParam<PortTextCase> {};

TEST_P(ParseServerPort, TakesDigitsAloneWithinThePortRange) {
    EXPECT_EQ(parseServerPort(GetParam().text), GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseServerPort, testing::ValuesIn(kPortTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerPortFromInteger, AcceptsOneTo65535Only) {
    EXPECT_EQ(serverPortFromInteger(1), 1ul);
    EXPECT_EQ(serverPortFromInteger(65535), 65535ul);
    // Both ends of long long check that out-of-range values are refused rather than wrapped into
    // the port range. SCOPED_TRACE tags any failure with the value that caused it.
    for (long long outside : {0LL, -1LL, 65536LL, LLONG_MIN, LLONG_MAX}) {
        SCOPED_TRACE(outside);
        EXPECT_EQ(serverPortFromInteger(outside), std::nullopt);
    }
}

}  // namespace
