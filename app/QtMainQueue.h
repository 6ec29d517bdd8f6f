#pragma once

#include <memory>
#include <thread>

#include "platform/MainQueue.h"

// The main queue of the desktop app: work runs on the Qt event loop of the application's thread.
// Made after the QApplication, on its thread; posting is safe from any thread.
class QtMainQueue : public MainQueue {
public:
    QtMainQueue();

    void post(Task task) override;
    std::shared_ptr<Cancellable> postAfter(std::chrono::milliseconds delay, Task task) override;
    bool isCurrentThread() const override;

private:
    std::thread::id mainThread_;
};
