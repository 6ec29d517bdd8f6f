/*
 * Tests the log-line helpers. formatLogLine prefixes a bracketed time of day and escapes control
 * characters, so one message stays one line. The two notification helpers pull a message string,
 * and the URL of a running server, out of user info and reject anything else.
 */
#include "app/LogLine.h"

#include <regex>

#include <gtest/gtest.h>

namespace {

TEST(LogLine, TimeOfDayInBracketsThenMessage) {
    const std::string line = formatLogLine("=== Zuvarin Started ===");
    // Hours, minutes and seconds, whatever the locale puts around them.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[[^\]]*\d{1,2}:\d{2}:\d{2}[^\]]*\] === Zuvarin Started ===)")))
        << line;
}

TEST(LogLine, ControlCharactersCannotSplitOrForgeLines) {
    // A newline, a carriage return and an ESC must become \x0A, \x0D and \x1B. Then a message can
    // neither start a second, timed line nor send a terminal escape.
    const std::string line = formatLogLine("GET /x\n[12:00:00] Web server stopped\r\x1b[2J");
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_NE(line.find("GET /x\\x0A[12:00:00] Web server stopped\\x0D\\x1B[2J"), std::string::npos) << line;
}

TEST(LogLine, NonAsciiTextIsKept) {
    const std::string message = "Web server configure failed: htdocs / cornerstone/dist が見つかりません。";
    const std::string line = formatLogLine(message);
    // UTF-8 text reaches the end of the line byte for byte.
    EXPECT_EQ(line.substr(line.size() - message.size()), message);
}

TEST(LogLine, MessageOfLogNotification) {
    // Only a string under "message" counts. Another key, a number or null gives no message.
    EXPECT_EQ(logNotificationMessage({{"message", "hello"}}), std::optional<std::string>("hello"));
    EXPECT_EQ(logNotificationMessage({{"text", "hello"}}), std::nullopt);
    EXPECT_EQ(logNotificationMessage({{"message", 5}}), std::nullopt);
    EXPECT_EQ(logNotificationMessage(nullptr), std::nullopt);
}

TEST(LogLine, URLOfRunningStatusOnly) {
    // running may be true or 1; a URL is only given when the server runs and a url is present.
    EXPECT_EQ(runningServerURL({{"running", true}, {"url", "http://h:5555/"}}), "http://h:5555/");
    EXPECT_EQ(runningServerURL({{"running", 1}, {"url", "http://h:5555/"}}), "http://h:5555/");
    EXPECT_EQ(runningServerURL({{"running", true}}), "");
    EXPECT_EQ(runningServerURL({{"running", false}, {"url", "http://h:5555/"}}), "");
    EXPECT_EQ(runningServerURL({{"running", 0}, {"url", "http://h:5555/"}}), "");
    EXPECT_EQ(runningServerURL(nullptr), "");
}

}  // namespace
