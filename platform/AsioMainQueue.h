#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/MainQueue.h"

// A main queue backed by an Asio io_context, run by whichever thread calls run() or runUntil()
// (the main thread of a headless run, the test's thread in tests).
class AsioMainQueue : public MainQueue {
public:
    AsioMainQueue();
    ~AsioMainQueue() override;

    void post(Task task) override;
    std::shared_ptr<Cancellable> postAfter(std::chrono::milliseconds delay, Task task) override;
    bool isCurrentThread() const override;

    // Runs posted work until stop() is called.
    void run();

    // Runs posted work until predicate() holds or timeout passes; returns predicate()'s last value.
    bool runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Runs what is ready now, without waiting.
    void poll();

    // Makes run() return.
    void stop();

    // Calls handler on the main thread when SIGINT, SIGTERM or SIGHUP (the terminal went away)
    // arrives (headless runs).
    void onTerminationSignal(std::function<void(int signal)> handler);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
