#include "app/QtMainQueue.h"

#include <atomic>

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

namespace {

class CancelFlag : public MainQueue::Cancellable {
public:
    void cancel() override { cancelled.store(true); }
    std::atomic<bool> cancelled{false};
};

// Queues fn on the application object's thread; dropped when the application is gone.
void invokeOnApplicationThread(std::function<void()> fn) {
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) return;
    QMetaObject::invokeMethod(application, std::move(fn), Qt::QueuedConnection);
}

}  // namespace

QtMainQueue::QtMainQueue() : mainThread_(std::this_thread::get_id()) {}

void QtMainQueue::post(Task task) { invokeOnApplicationThread(std::move(task)); }

std::shared_ptr<MainQueue::Cancellable> QtMainQueue::postAfter(std::chrono::milliseconds delay, Task task) {
    auto flag = std::make_shared<CancelFlag>();
    // A timer belongs to the thread that starts it, so it is always started on the main thread.
    auto start = [flag, delay, task = std::move(task)]() mutable {
        QCoreApplication* application = QCoreApplication::instance();
        if (!application || flag->cancelled.load()) return;
        QTimer::singleShot(delay, Qt::PreciseTimer, application, [flag, task = std::move(task)] {
            if (!flag->cancelled.load()) task();
        });
    };
    if (isCurrentThread()) {
        start();
    } else {
        invokeOnApplicationThread(std::move(start));
    }
    return flag;
}

bool QtMainQueue::isCurrentThread() const { return std::this_thread::get_id() == mainThread_; }
