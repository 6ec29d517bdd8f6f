/*
 * Runs posted tasks, delayed tasks and signal callbacks on one Asio io_context, on whichever
 * thread last called run(), runUntil() or poll(). That thread is recorded so isCurrentThread() can
 * answer from any thread. A work guard keeps the context from running out of work, so run()
 * returns only after stop().
 */
#include "platform/AsioMainQueue.h"

#include <atomic>
#include <csignal>

#include <asio.hpp>

struct AsioMainQueue::Impl {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    // Starts as the constructing thread, so isCurrentThread() is true there even before any run
    // call.
    std::atomic<std::thread::id> runner{std::this_thread::get_id()};
    std::unique_ptr<asio::signal_set> signals;
    std::function<void(int)> signalHandler;

    // Waits for the next signal; re-arms after each one until the set goes away.
    void waitForSignal() {
        signals->async_wait([this](const asio::error_code& ec, int signal) {
            if (ec) return;
            if (signalHandler) signalHandler(signal);
            // Re-armed only while a set is still held, so resetting the set ends the chain of
            // waits.
            if (signals) waitForSignal();
        });
    }
};

namespace {

class TimerHandle : public MainQueue::Cancellable {
public:
    explicit TimerHandle(asio::io_context& context) : timer(context) {}
    void cancel() override {
        cancelled.store(true);
        // The timer itself is only touched on its own thread; the flag stops the task.
    }
    asio::steady_timer timer;
    std::atomic<bool> cancelled{false};
};

}  // namespace

AsioMainQueue::AsioMainQueue() : impl_(std::make_unique<Impl>()) {}

// The signal set is dropped while its context still exists; releasing the guard and stopping then
// make any running run() return.
AsioMainQueue::~AsioMainQueue() {
    impl_->signals.reset();
    impl_->guard.reset();
    impl_->context.stop();
}

void AsioMainQueue::post(Task task) { asio::post(impl_->context, std::move(task)); }

std::shared_ptr<MainQueue::Cancellable> AsioMainQueue::postAfter(std::chrono::milliseconds delay, Task task) {
    auto handle = std::make_shared<TimerHandle>(impl_->context);
    handle->timer.expires_after(delay);
    // The lambda owns the handle, so the timer outlives its caller's handle until the wait
    // completes; a cancelled timer still fires on time, and only the flag skips the task.
    handle->timer.async_wait([handle, task = std::move(task)](const asio::error_code& ec) {
        if (!ec && !handle->cancelled.load()) task();
    });
    return handle;
}

bool AsioMainQueue::isCurrentThread() const { return impl_->runner.load() == std::this_thread::get_id(); }

void AsioMainQueue::run() {
    impl_->runner.store(std::this_thread::get_id());
    // A context halted by stop() stays stopped until restarted, so without this a later run would
    // return at once.
    if (impl_->context.stopped()) impl_->context.restart();
    impl_->context.run();
}

bool AsioMainQueue::runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    impl_->runner.store(std::this_thread::get_id());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        if (impl_->context.stopped()) impl_->context.restart();
        // Runs in 5 ms slices so the predicate is tested at least that often even when no work
        // arrives; past the deadline it is tested once more and that answer returned.
        impl_->context.run_for(std::chrono::milliseconds(5));
    }
    return true;
}

void AsioMainQueue::poll() {
    impl_->runner.store(std::this_thread::get_id());
    if (impl_->context.stopped()) impl_->context.restart();
    impl_->context.poll();
}

void AsioMainQueue::stop() { impl_->context.stop(); }

void AsioMainQueue::onTerminationSignal(std::function<void(int signal)> handler) {
    impl_->signalHandler = std::move(handler);
    impl_->signals = std::make_unique<asio::signal_set>(impl_->context, SIGINT, SIGTERM, SIGHUP);
    impl_->waitForSignal();
}
