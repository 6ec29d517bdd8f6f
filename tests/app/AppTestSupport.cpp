#include "AppTestSupport.h"

#include <cstdlib>
#include <memory>
#include <thread>

#include <QApplication>
#include <gtest/gtest.h>

#include "app/QtMainQueue.h"

namespace {

// The suite's QApplication and Qt main queue, made once and torn down after the last test, while
// Qt's own globals still exist.
class QtApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        application_ = std::make_unique<QApplication>(argc_, argv_);
        queue_ = std::make_unique<QtMainQueue>();
        MainQueue::setMain(queue_.get());
    }
    void TearDown() override {
        QCoreApplication::sendPostedEvents();
        MainQueue::setMain(nullptr);
        queue_.reset();
        application_.reset();
    }

private:
    int argc_ = 1;
    char name_[10] = "app_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> application_;
    std::unique_ptr<QtMainQueue> queue_;
};

}  // namespace

void zuvTestSetUpBeforeThreads() {
    // Windows render off screen: no display is needed and nothing appears on one.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);  // owned by GoogleTest
}

bool processEventsUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void processEventsFor(std::chrono::milliseconds duration) {
    processEventsUntil([] { return false; }, duration);
}
