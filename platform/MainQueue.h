#pragma once

#include <chrono>
#include <functional>
#include <memory>

// The main queue: work posted here runs one item at a time on the main thread (the Qt event loop in
// the desktop app, an Asio io_context in headless runs and tests).
class MainQueue {
public:
    using Task = std::function<void()>;

    // A handle to a delayed task; cancel() prevents it from running if it has not started yet.
    class Cancellable {
    public:
        virtual ~Cancellable() = default;
        virtual void cancel() = 0;
    };

    virtual ~MainQueue() = default;

    // Runs task on the main thread, after everything posted before it.
    virtual void post(Task task) = 0;

    // Runs task on the main thread after delay.
    virtual std::shared_ptr<Cancellable> postAfter(std::chrono::milliseconds delay, Task task) = 0;

    // True when called on the thread that runs this queue.
    virtual bool isCurrentThread() const = 0;

    // The process's main queue. Set once by main (or a test) before servers start.
    static MainQueue& main();
    static void setMain(MainQueue* queue);
    static bool hasMain();
};
