/*
 * Tests option parsing through a table of argument lists and expected results. A rejected list
 * must come with a non-empty, one-line message, and an accepted one must give the expected port,
 * flags and no help request. Usage text, help and version requests, and the version line are
 * checked separately.
 */
#include "app/AppOptions.h"

#include <algorithm>
#include <tuple>

#include <gtest/gtest.h>

#include "support/RowName.h"

namespace {

// One table row. When ok is false, the expected values are not compared.
struct OptionsCase {
    const char* name;
    std::vector<std::string> arguments;
    bool ok;
    unsigned long port;
    bool noBrowser;
    bool headless;
    // Defaults to false, so only the reindex row sets it.
    bool reindex = false;
};

// Without --port the port is 5555. Ports from 1 to 65535 pass, while 0, 70000, -1, trailing text,
// an empty value, a missing value and an unknown option are all rejected.
const OptionsCase kOptionsCases[] = {
    {"Defaults", {}, true, 5555, false, false},
    {"PortSeparate", {"--port", "8080"}, true, 8080, false, false},
    {"PortJoined", {"--port=1"}, true, 1, false, false},
    {"HighestPort", {"--port", "65535"}, true, 65535, false, false},
    {"AllOptions", {"--headless", "--no-browser", "--port", "6000"}, true, 6000, true, true},
    {"Reindex", {"--reindex", "--headless"}, true, 5555, false, true, true},
    {"PortZero", {"--port", "0"}, false, 0, false, false},
    {"PortTooLarge", {"--port", "70000"}, false, 0, false, false},
    {"PortNegative", {"--port", "-1"}, false, 0, false, false},
    {"PortWithText", {"--port", "80abc"}, false, 0, false, false},
    {"PortEmpty", {"--port="}, false, 0, false, false},
    {"PortMissingValue", {"--port"}, false, 0, false, false},
    {"UnknownOption", {"--verbose"}, false, 0, false, false},
};

// Makes GoogleTest print a case by its row name instead of its bytes.
void PrintTo(const OptionsCase& c, std::ostream* out) { *out << c.name; }

class AppOptionsParse : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(AppOptionsParse, GivesOptionsOrOneLineMessage) {
    const OptionsCase& c = GetParam();
    AppOptions options;
    std::string message;
    // The message is printed if the result differs from the row's expectation.
    ASSERT_EQ(AppOptions::parse(c.arguments, &options, &message), c.ok) << message;
    if (!c.ok) {
        EXPECT_FALSE(message.empty());
        // The message must not span lines.
        EXPECT_EQ(message.find('\n'), std::string::npos);
        return;
    }
    EXPECT_EQ(options.port, c.port);
    EXPECT_EQ(options.noBrowser, c.noBrowser);
    EXPECT_EQ(options.headless, c.headless);
    EXPECT_EQ(options.reindex, c.reindex);
    // None of the rows asks for help.
    EXPECT_FALSE(options.help);
}

INSTANTIATE_TEST_SUITE_P(Cases, AppOptionsParse, ::testing::ValuesIn(kOptionsCases), RowName());

TEST(AppOptions, UsageNamesEveryOption) {
    const std::string usage = AppOptions::usage();
    for (const char* option : {"--port", "--no-browser", "--headless", "--version", "--help", "--reindex"}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
}

TEST(AppOptions, HelpAndVersionAreReadAsRequests) {
    // Each request is parsed after a valid --port, so a request doesn't stop the parse from
    // succeeding.
    for (const auto& [argument, help, version] :
         {std::tuple{"--help", true, false}, {"-h", true, false}, {"--version", false, true}}) {
        SCOPED_TRACE(argument);
        AppOptions options;
        std::string message;
        ASSERT_TRUE(AppOptions::parse({"--port", "6000", argument}, &options, &message)) << message;
        EXPECT_EQ(options.help, help);
        EXPECT_EQ(options.version, version);
    }
}

TEST(AppOptions, VersionLineNamesProgramAndDottedVersion) {
    const std::string line = AppOptions::versionLine();
    ASSERT_EQ(line.rfind("zuvarin ", 0), 0u) << line;
    ASSERT_EQ(line.back(), '\n');
    // Drops the 8-character "zuvarin " prefix and the newline: "zuvarin 1.2.3\n" has size 14, so
    // substr(8, 5) is "1.2.3".
    const std::string version = line.substr(8, line.size() - 9);
    // Requires exactly two dots and nothing but digits and dots.
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
    EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << version;
}

}  // namespace
