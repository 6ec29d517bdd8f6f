#include "app/HeadlessConsole.h"

#include <cstdio>

#include "app/LogLine.h"
#include "platform/MainQueue.h"
#include "server/AppWebServer.h"

namespace {

void writeToStandardOutput(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

HeadlessConsole::HeadlessConsole(LineWriter writer)
    : writer_(writer ? std::move(writer) : LineWriter(writeToStandardOutput)) {
    NotificationCenter& center = NotificationCenter::defaultCenter();
    statusObserver_ = center.addObserver(ZuvServerStatusDidChangeNotification, [this](const Notification& n) {
        const std::string url = runningServerURL(n.userInfo);
        if (!url.empty()) appendLogMessage("Server URL: " + url);
    });
    logObserver_ = center.addObserver(ZuvLogMessageNotification, [this](const Notification& n) {
        if (auto message = logNotificationMessage(n.userInfo)) appendLogMessage(*message);
    });
    appendLogMessage("=== Zuvarin Started ===");
}

HeadlessConsole::~HeadlessConsole() {
    NotificationCenter::defaultCenter().removeObserver(logObserver_);
    NotificationCenter::defaultCenter().removeObserver(statusObserver_);
}

void HeadlessConsole::appendLogMessage(const std::string& text) {
    // The writer is captured by value: a line still queued after the console is gone is written all the same.
    MainQueue::main().post([writer = writer_, text] { writer(formatLogLine(text)); });
}
