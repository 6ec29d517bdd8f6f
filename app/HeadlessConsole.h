#pragma once

#include <functional>
#include <string>

#include "app/LogFeed.h"

// The log view of a run without a window: the same lines the window would show ("[time] message"),
// written one by one on the main queue, by default to standard output.
class HeadlessConsole {
public:
    // Receives one finished line, without its line feed.
    using LineWriter = LogFeed::LineSink;

    // Starts observing and writes the first line. An empty writer writes to standard output.
    explicit HeadlessConsole(LineWriter writer = {});

    HeadlessConsole(const HeadlessConsole&) = delete;
    HeadlessConsole& operator=(const HeadlessConsole&) = delete;

private:
    LogFeed feed_;
};
