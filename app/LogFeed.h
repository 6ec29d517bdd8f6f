#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/NotificationCenter.h"

// The lines of the log view, for the window and for a run without one alike: "=== Zuvarin Started ==="
// first, then every line the web service posts and "Server URL: ..." after a start that reported its
// URL. Each line reaches the sink on the main queue as "[time] message", the time taken then, in the
// order the lines reached the queue.
class LogFeed {
public:
    // Receives one finished line, without its line feed, on the main thread.
    using LineSink = std::function<void(const std::string& line)>;

    // Called on the main thread at each server status change, before its line is queued.
    using StatusObserver = std::function<void()>;

    // Starts observing the web service's notifications and queues the first line.
    explicit LogFeed(LineSink sink, StatusObserver statusObserver = {});

    // Stops observing; lines still queued are dropped, so the sink is never called afterwards.
    ~LogFeed();

    LogFeed(const LogFeed&) = delete;
    LogFeed& operator=(const LogFeed&) = delete;

    // Queues "[time] text" for the sink; any thread.
    void appendLogMessage(const std::string& text);

private:
    // A start or stop: tells the status observer, then queues "Server URL: ..." when the server runs.
    void handleServerStatusChange(const Notification& notification);
    // A line the web service posted.
    void appendLog(const Notification& notification);

    // Shared with the queued lines, which hold it weakly: a line whose feed is gone is dropped.
    std::shared_ptr<const LineSink> sink_;
    StatusObserver statusObserver_;
    NotificationCenter::Token statusToken_ = 0;
    NotificationCenter::Token logToken_ = 0;
};
