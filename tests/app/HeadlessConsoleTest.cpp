/*
 * Tests that the headless console turns log and server-status notifications into timestamped lines
 * for its writer. The lines are collected under a mutex and checked with their times removed, and
 * the expected list fixes both what is written and what is left out.
 */
#include "app/HeadlessConsole.h"

#include <mutex>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "server/AppWebServer.h"

namespace {

using namespace std::chrono_literals;

class HeadlessConsoleTest : public ::testing::Test {
protected:
    // Appends under the same mutex that messages() takes.
    HeadlessConsole::LineWriter writer() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        };
    }

    // The written lines with their "[time] " checked and removed.
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        // A bracketed time with h:mm:ss, which the locale may wrap in other text, then a space;
        // the message is captured.
        static const std::regex timed(R"(\[[^\]]*\d:\d\d:\d\d[^\]]*\] (.*))");
        for (const auto& line : lines_) {
            std::smatch match;
            EXPECT_TRUE(std::regex_match(line, match, timed)) << line;
            // An unmatched line is kept whole, after the failed EXPECT.
            out.push_back(match.size() > 1 ? match[1].str() : line);
        }
        return out;
    }

    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Only the banner, log messages and a running status with a URL are written. A status without a
// URL, a stop and a notification without "message" are not. The newline is escaped, and nothing is
// written once the console is gone.
TEST_F(HeadlessConsoleTest, WritesTheWindowsLines) {
    {
        HeadlessConsole console(writer());
        postLogMessage("Web server started: http://host:5555/");
        postServerStatus(true, std::string("http://host:5555/"));
        postServerStatus(true, std::nullopt);
        postServerStatus(false, std::nullopt);
        NotificationCenter::defaultCenter().post(ZuvLogMessageNotification, {{"other", "x"}});
        postLogMessage("two\nlines");
        processEventsFor(50ms);
    }
    postLogMessage("after the console is gone");
    processEventsFor(20ms);
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "=== Zuvarin Started ===",
                              "Web server started: http://host:5555/",
                              "Server URL: http://host:5555/",
                              "two\\x0Alines",
                          }));
}

}  // namespace
