#include "app/QtMainQueue.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include "platform/SystemLog.h"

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

// A signal handler may do almost nothing, so it only writes the signal's number into a pipe that the
// event loop watches. The pipe is made once and kept open for the whole process: a handler running
// late never writes to a descriptor number that has since been given to something else.
struct TerminationPipe {
    int readEnd = -1;
    int writeEnd = -1;
};

const TerminationPipe& terminationPipe() {
    static const TerminationPipe pipe = [] {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return TerminationPipe{};
        return TerminationPipe{ends[0], ends[1]};
    }();
    return pipe;
}

// The pipe's write end as the handler reads it (a lock-free atomic is safe in a handler).
std::atomic<int> gTerminationWriteEnd{-1};

void writeTerminationSignal(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // A full pipe already holds signals enough to end the loop, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(gTerminationWriteEnd.load(), &number, 1);
    errno = saved;
}

// The signal numbers waiting in the pipe, in the order they arrived.
std::vector<int> readTerminationSignals(int readEnd) {
    std::vector<int> arrived;
    unsigned char numbers[64];
    ssize_t count = 0;
    while ((count = ::read(readEnd, numbers, sizeof numbers)) > 0) {
        arrived.insert(arrived.end(), numbers, numbers + count);
    }
    return arrived;
}

}  // namespace

// The watch on the pipe and the signals' handling before it, given back when the watch ends.
struct QtMainQueue::TerminationSignals {
    std::unique_ptr<QSocketNotifier> notifier;
    struct sigaction previousInterrupt {};
    struct sigaction previousTerminate {};

    ~TerminationSignals() {
        ::sigaction(SIGINT, &previousInterrupt, nullptr);
        ::sigaction(SIGTERM, &previousTerminate, nullptr);
    }
};

QtMainQueue::QtMainQueue() : mainThread_(std::this_thread::get_id()) {}

QtMainQueue::~QtMainQueue() = default;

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

void QtMainQueue::onTerminationSignal(std::function<void(int signal)> handler) {
    terminationSignals_.reset();
    const TerminationPipe& pipe = terminationPipe();
    if (pipe.readEnd < 0) {
        systemLogf("SIGINT and SIGTERM are not watched: no pipe (%s)", std::strerror(errno));
        return;
    }
    // Signals a queue before this one left unread are not this queue's to act on.
    readTerminationSignals(pipe.readEnd);

    auto watch = std::make_unique<TerminationSignals>();
    watch->notifier = std::make_unique<QSocketNotifier>(pipe.readEnd, QSocketNotifier::Read);
    QObject::connect(watch->notifier.get(), &QSocketNotifier::activated, watch->notifier.get(),
                     [readEnd = pipe.readEnd, handler = std::move(handler)] {
                         for (int signal : readTerminationSignals(readEnd)) handler(signal);
                     });
    gTerminationWriteEnd.store(pipe.writeEnd);
    struct sigaction action {};
    action.sa_handler = writeTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &watch->previousInterrupt);
    ::sigaction(SIGTERM, &action, &watch->previousTerminate);
    terminationSignals_ = std::move(watch);
}
