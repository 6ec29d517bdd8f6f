/*
 * Checks that systemLog and systemLogf write each call as one captured line, with newline, tab,
 * carriage return and DEL bytes rewritten as \xNN escapes.
 */
#include "platform/SystemLog.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

TEST(SystemLog, EscapesControlCharactersSoLinesNeverSplit) {
    ScopedLogCapture capture;
    systemLog("[Upload] name\nsecond\tline\x7F");
    systemLogf("[Ingest] %s %d", "a\rb", 7);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[Upload] name\\x0Asecond\\x09line\\x7F");
    EXPECT_EQ(lines[1], "[Ingest] a\\x0Db 7");
}

}  // namespace
