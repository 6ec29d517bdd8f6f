#include "platform/AsioMainQueue.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace {

// The other thread is joined before anything runs, so both tasks wait in the queue; runUntil then
// runs them in posting order on the thread that calls it.
TEST(AsioMainQueue, RunsPostedWorkOnRunnerThreadInOrder) {
    AsioMainQueue queue;
    std::vector<int> order;
    std::thread::id ranOn;
    std::thread other([&] {
        queue.post([&] {
            order.push_back(1);
            ranOn = std::this_thread::get_id();
        });
        queue.post([&] { order.push_back(2); });
    });
    other.join();
    ASSERT_TRUE(queue.runUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(queue.isCurrentThread());
}

TEST(AsioMainQueue, DelayedTaskCanBeCancelled) {
    AsioMainQueue queue;
    std::atomic<int> ran{0};
    auto keep = queue.postAfter(std::chrono::milliseconds(20), [&] { ran += 1; });
    auto drop = queue.postAfter(std::chrono::milliseconds(20), [&] { ran += 10; });
    drop->cancel();
    // The predicate is never true, so the queue runs the full 150 ms, well past both 20 ms delays;
    // a total of 1 shows the cancelled task, which would add 10, never ran.
    queue.runUntil([] { return false; }, std::chrono::milliseconds(150));
    EXPECT_EQ(ran.load(), 1);
}

}  // namespace
