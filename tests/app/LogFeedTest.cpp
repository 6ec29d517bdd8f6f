/*
 * Tests that LogFeed calls its status observer as soon as a status is posted, but delivers
 * formatted lines later through the main queue. Lines still queued when the feed is destroyed are
 * never written.
 */
#include "app/LogFeed.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "server/AppWebServer.h"

namespace {

using namespace std::chrono_literals;

// The message part of "[time] message".
std::string messageOf(const std::string& line) {
    // Returns the text after the first "] ", or a marked copy of the line when it has no time.
    const size_t end = line.find("] ");
    return end == std::string::npos ? "line without time: " + line : line.substr(end + 2);
}

TEST(LogFeed, StatusObserverRunsAtOnceAndLinesFollowOnTheMainQueue) {
    std::vector<std::string> messages;
    int statusChanges = 0;
    // The status observer counts changes, and lines are reduced to their messages.
    LogFeed feed([&](const std::string& line) { messages.push_back(messageOf(line)); }, [&] { ++statusChanges; });
    postServerStatus(true, std::string("http://host:1/"));
    // The observer has run before any event is processed, while no line has arrived yet.
    EXPECT_EQ(statusChanges, 1);
    EXPECT_TRUE(messages.empty());
    postLogMessage("GET /api/studies");
    // Expects the banner, the server URL and the log message, in that order.
    ASSERT_TRUE(processEventsUntil([&] { return messages.size() == 3; }));
    EXPECT_EQ(messages,
              (std::vector<std::string>{"=== Zuvarin Started ===", "Server URL: http://host:1/", "GET /api/studies"}));
}

// The feed is destroyed before the event loop runs, so the queued line has no one to go to.
TEST(LogFeed, LinesStillQueuedWhenTheFeedGoesAreDropped) {
    std::vector<std::string> lines;
    {
        LogFeed feed([&](const std::string& line) { lines.push_back(line); });
        postLogMessage("queued, never written");
    }
    processEventsFor(50ms);
    EXPECT_TRUE(lines.empty());
}

}  // namespace
