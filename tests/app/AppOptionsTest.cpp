#include "app/AppOptions.h"

#include <gtest/gtest.h>

namespace {

struct OptionsCase {
    const char* name;
    std::vector<std::string> arguments;
    bool ok;
    unsigned long port;
    bool noBrowser;
    bool headless;
    bool reindex = false;
};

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

void PrintTo(const OptionsCase& c, std::ostream* out) { *out << c.name; }

class AppOptionsParse : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(AppOptionsParse, GivesOptionsOrOneLineMessage) {
    const OptionsCase& c = GetParam();
    AppOptions options;
    std::string message;
    ASSERT_EQ(AppOptions::parse(c.arguments, &options, &message), c.ok) << message;
    if (!c.ok) {
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(message.find('\n'), std::string::npos);
        return;
    }
    EXPECT_EQ(options.port, c.port);
    EXPECT_EQ(options.noBrowser, c.noBrowser);
    EXPECT_EQ(options.headless, c.headless);
    EXPECT_EQ(options.reindex, c.reindex);
    EXPECT_FALSE(options.help);
}

INSTANTIATE_TEST_SUITE_P(Cases, AppOptionsParse, ::testing::ValuesIn(kOptionsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AppOptions, UsageNamesEveryOption) {
    const std::string usage = AppOptions::usage();
    for (const char* option : {"--port", "--no-browser", "--headless", "--reindex"}) EXPECT_NE(usage.find(option), std::string::npos);
}

}  // namespace
