#pragma once

#include <functional>
#include <string>

#include "platform/NotificationCenter.h"

// The log view of a run without a window: the same lines the window would show ("[time] message"),
// written one by one on the main queue, by default to standard output.
class HeadlessConsole {
public:
    // Receives one finished line, without its line feed.
    using LineWriter = std::function<void(const std::string& line)>;

    // Starts observing and writes the first line. An empty writer writes to standard output.
    explicit HeadlessConsole(LineWriter writer = {});
    ~HeadlessConsole();

    HeadlessConsole(const HeadlessConsole&) = delete;
    HeadlessConsole& operator=(const HeadlessConsole&) = delete;

    // Queues "[time] text" on the main queue.
    void appendLogMessage(const std::string& text);

private:
    LineWriter writer_;
    NotificationCenter::Token statusObserver_ = 0;
    NotificationCenter::Token logObserver_ = 0;
};
