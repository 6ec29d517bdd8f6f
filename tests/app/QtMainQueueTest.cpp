/*
 * Tests MainQueue's main-thread work queue and QtMainQueue's forwarding of termination signals,
 * pumping Qt's event loop with processEventsUntil and processEventsFor so that posted work
 * actually runs. Work posted from other threads must run on the main thread in the order it was
 * posted. Delayed work must wait at least its delay, and cancelled work must not run at all.
 * Signals raised on any thread must reach the handler on the main thread, and the SIGTERM
 * disposition in place before a QtMainQueue existed must come back once that queue is destroyed.
 */
#include "app/QtMainQueue.h"

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AppTestSupport.h"

namespace {

using namespace std::chrono_literals;

TEST(QtMainQueue, RunsWorkFromOtherThreadsOnTheMainThreadInOrder) {
    MainQueue& queue = MainQueue::main();
    std::vector<int> order;
    std::atomic<bool> ranElsewhere{false};
    // The poster thread confirms it is not the queue's thread, then posts 200 closures, each
    // capturing its own i by value.
    std::thread poster([&] {
        EXPECT_FALSE(queue.isCurrentThread());
        for (int i = 0; i < 200; ++i) {
            queue.post([&, i] {
                // order is a plain vector written without a lock. That holds only while every
                // closure runs on the main thread, and ranElsewhere records any closure that does
                // not.
                if (!queue.isCurrentThread()) ranElsewhere = true;
                order.push_back(i);
            });
        }
    });
    poster.join();
    EXPECT_TRUE(queue.isCurrentThread());
    // ASSERT ends the test on a timeout, so order is never indexed before it holds all 200
    // entries.
    ASSERT_TRUE(processEventsUntil([&] { return order.size() == 200; }));
    for (int i = 0; i < 200; ++i) ASSERT_EQ(order[i], i);
    EXPECT_FALSE(ranElsewhere.load());
}

TEST(QtMainQueue, DelayedWorkWaitsAndCanBeCancelled) {
    MainQueue& queue = MainQueue::main();
    int ran = 0;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point ranAt;
    auto keep = queue.postAfter(60ms, [&] {
        ran += 1;
        ranAt = std::chrono::steady_clock::now();
    });
    // The two closures add distinct weights, so the final value shows which of them ran: 1 means
    // only keep, 11 means both and 10 means only drop.
    auto drop = queue.postAfter(20ms, [&] { ran += 10; });
    drop->cancel();
    ASSERT_TRUE(processEventsUntil([&] { return ran != 0; }));
    // After keep has run, events are pumped for another 100 ms so that drop would show up if
    // cancelling had not stopped it, since drop's 20 ms delay is long past by then.
    processEventsFor(100ms);
    EXPECT_EQ(ran, 1);
    // The bound is 5 ms below keep's 60 ms delay, which leaves slack for timer granularity.
    EXPECT_GE(ranAt - start, 55ms);
}

TEST(QtMainQueue, DelayedWorkPostedFromAnotherThreadRunsOnMainThread) {
    MainQueue& queue = MainQueue::main();
    std::atomic<int> ran{0};
    std::atomic<bool> onMain{false};
    std::shared_ptr<MainQueue::Cancellable> cancelled;
    std::thread poster([&] {
        queue.postAfter(10ms, [&] {
            onMain = queue.isCurrentThread();
            ran += 1;
        });
        // Both the post and the cancel happen on the poster thread, so cancelling is tested away
        // from the main thread.
        cancelled = queue.postAfter(10ms, [&] { ran += 10; });
        cancelled->cancel();
    });
    poster.join();
    ASSERT_TRUE(processEventsUntil([&] { return ran.load() != 0; }));
    processEventsFor(50ms);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(onMain.load());
}

TEST(QtMainQueue, TerminationSignalsReachTheHandlerOnTheMainThreadInOrder) {
    // A queue of its own rather than MainQueue::main(), so its signal handling ends when it leaves
    // scope at the end of the test.
    QtMainQueue queue;
    std::vector<int> received;
    bool onMainThread = true;
    queue.onTerminationSignal([&](int signal) {
        received.push_back(signal);
        // Starts true and can only turn false, so a single handler call off the main thread fails
        // the test.
        onMainThread = onMainThread && queue.isCurrentThread();
    });
    ASSERT_EQ(::raise(SIGTERM), 0);
    // SIGTERM is raised first from the main thread and SIGINT second from another thread, which
    // fixes the expected order as SIGTERM then SIGINT.
    std::thread other([] { ::raise(SIGINT); });
    other.join();
    ASSERT_TRUE(processEventsUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT}));
    EXPECT_TRUE(onMainThread);
}

TEST(QtMainQueue, SignalsAreHandledAsBeforeOnceTheQueueIsGone) {
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
    {
        QtMainQueue queue;
        queue.onTerminationSignal([](int) {});
        struct sigaction watched {};
        ::sigaction(SIGTERM, nullptr, &watched);
        // While the queue lives and has a handler, SIGTERM's handler must differ from the one
        // recorded before.
        EXPECT_NE(watched.sa_handler, before.sa_handler);
    }
    struct sigaction after {};
    ::sigaction(SIGTERM, nullptr, &after);
    // Once the queue is destroyed, SIGTERM's handler must equal the one recorded before it was
    // made.
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
