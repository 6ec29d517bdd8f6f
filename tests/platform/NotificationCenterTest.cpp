/*
 * Tests name-based delivery, the blocking of observer removal while a callback is still running,
 * and removal from inside a callback.
 */
#include "platform/NotificationCenter.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(NotificationCenter, DeliversByNameInOrderOnPostingThread) {
    NotificationCenter center;
    std::vector<std::string> seen;
    auto t1 = center.addObserver(
        "A", [&](const Notification& n) { seen.push_back("1" + n.userInfo["m"].get<std::string>()); });
    // An observer with the empty name gets every notification; within one post the "A" observer
    // ran first, giving "1x" before "2A".
    auto t2 = center.addObserver("", [&](const Notification& n) { seen.push_back("2" + n.name); });
    center.post("A", {{"m", "x"}});
    center.post("B");
    EXPECT_EQ(seen, (std::vector<std::string>{"1x", "2A", "2B"}));
    center.removeObserver(t1);
    center.removeObserver(t2);
    center.post("A", {{"m", "y"}});
    EXPECT_EQ(seen.size(), 3u);
}

TEST(NotificationCenter, RemovalWaitsForRunningCallback) {
    NotificationCenter center;
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    auto token = center.addObserver("slow", [&](const Notification&) {
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        finished = true;
    });
    // The post runs on a second thread, so removeObserver is called while the callback is still
    // inside its 200 ms sleep.
    std::thread poster([&] { center.post("slow"); });
    while (!inside) std::this_thread::yield();
    center.removeObserver(token);
    // finished is already true when removeObserver returns, so removal waited for the running
    // callback.
    EXPECT_TRUE(finished.load());
    poster.join();
}

TEST(NotificationCenter, ObserverMayRemoveItself) {
    NotificationCenter center;
    NotificationCenter::Token token = 0;
    int calls = 0;
    // The lambda captures token by reference, so it sees the value assigned here; a call count of
    // 1 shows the self-removal took effect before the second post.
    token = center.addObserver("x", [&](const Notification&) {
        ++calls;
        center.removeObserver(token);
    });
    center.post("x");
    center.post("x");
    EXPECT_EQ(calls, 1);
}

}  // namespace
