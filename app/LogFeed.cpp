#include "app/LogFeed.h"

#include "app/LogLine.h"
#include "platform/MainQueue.h"
#include "server/AppWebServer.h"

LogFeed::LogFeed(LineSink sink, StatusObserver statusObserver)
    : sink_(std::make_shared<const LineSink>(std::move(sink))), statusObserver_(std::move(statusObserver)) {
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // Status changes are posted by the start and the stop, on the main thread.
    statusToken_ = center.addObserver(ZuvServerStatusDidChangeNotification,
                                      [this](const Notification& n) { handleServerStatusChange(n); });
    // Log lines come from any thread, request threads included.
    logToken_ = center.addObserver(ZuvLogMessageNotification, [this](const Notification& n) { appendLog(n); });
    appendLogMessage("=== Zuvarin Started ===");
}

LogFeed::~LogFeed() {
    // After removal no callback of ours runs, even one that had started on a request thread.
    NotificationCenter::defaultCenter().removeObserver(logToken_);
    NotificationCenter::defaultCenter().removeObserver(statusToken_);
}

void LogFeed::handleServerStatusChange(const Notification& notification) {
    if (statusObserver_) statusObserver_();
    const std::string url = runningServerURL(notification.userInfo);
    if (!url.empty()) appendLogMessage("Server URL: " + url);
}

void LogFeed::appendLog(const Notification& notification) {
    if (auto message = logNotificationMessage(notification.userInfo)) appendLogMessage(*message);
}

void LogFeed::appendLogMessage(const std::string& text) {
    // Queued even on the main thread, so lines keep the order in which they reached the queue.
    MainQueue::main().post([sink = std::weak_ptr<const LineSink>(sink_), text] {
        if (const auto write = sink.lock()) (*write)(formatLogLine(text));
    });
}
