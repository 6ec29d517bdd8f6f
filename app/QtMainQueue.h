#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "platform/MainQueue.h"

// The main queue of the desktop app: work runs on the Qt event loop of the application's thread.
// Made after the QApplication, on its thread; posting is safe from any thread.
class QtMainQueue : public MainQueue {
public:
    QtMainQueue();
    ~QtMainQueue() override;

    void post(Task task) override;
    std::shared_ptr<Cancellable> postAfter(std::chrono::milliseconds delay, Task task) override;
    bool isCurrentThread() const override;

    // Calls handler on the main thread when SIGINT or SIGTERM arrives, until this queue goes away
    // and the signals' earlier handling comes back. One queue at a time watches them.
    void onTerminationSignal(std::function<void(int signal)> handler);

private:
    struct TerminationSignals;

    std::thread::id mainThread_;
    std::unique_ptr<TerminationSignals> terminationSignals_;
};
