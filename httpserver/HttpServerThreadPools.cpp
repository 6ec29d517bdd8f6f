#include "httpserver/HttpServerThreadPools.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <semaphore.h>
#include <sys/resource.h>
#include <unistd.h>
#include <thread>

#include <asio/executor_work_guard.hpp>

namespace {
// The nice value of long workers (the others keep the process's).
constexpr int kLongWorkerNice = 10;

// The event loop the current thread runs, if any.
thread_local const asio::execution_context* tLoop = nullptr;

// One permit per task, and one per worker at shutdown. A POSIX semaphore: posting wakes one waiting
// worker, where std::counting_semaphore wakes every idle one.
class Permits {
public:
    Permits() { ::sem_init(&sem_, 0, 0); }
    ~Permits() { ::sem_destroy(&sem_); }
    Permits(const Permits&) = delete;
    Permits& operator=(const Permits&) = delete;
    void release(std::ptrdiff_t count = 1) {
        while (count-- > 0) ::sem_post(&sem_);
    }
    void acquire() {
        while (::sem_wait(&sem_) != 0) {}  // only EINTR
    }

private:
    sem_t sem_;
};

// The tasks of one worker pool, in the order they were handed over.
struct TaskQueue {
    std::deque<std::function<void()>> tasks;
    Permits ready;
    std::size_t threadCount = 0;
};

// An event loop that can drop its pending handlers before it is destroyed (its destructor does that
// first, then destroys its services).
class EventLoop : public asio::io_context {
public:
    using asio::io_context::io_context;
    using asio::io_context::shutdown;
};
}  // namespace

struct HttpServerThreadPools::State {
    // Every loop drops its pending handlers before any loop is destroyed: a handler on one loop may
    // hold the last reference to an object with I/O objects on another (a listener accepts on every
    // loop), and destroying those needs that loop's services.
    ~State() {
        for (auto& context : contexts) context->shutdown();
    }

    using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<std::unique_ptr<EventLoop>> contexts;
    std::vector<WorkGuard> guards;
    std::vector<std::thread> ioThreads;

    std::mutex mutex;  // guards both queues, the flags and the count of running workers
    std::condition_variable workersEnded;
    TaskQueue queues[2];  // indexed by HttpServerWorkload
    std::size_t liveWorkers = 0;
    std::vector<char> workerEnded;  // per worker thread: it has left its loop
    bool stopping = false;
    bool gone = false;  // after shutdown: new tasks are dropped at once

    TaskQueue& queue(HttpServerWorkload workload) { return queues[workload == HttpServerWorkload::Long ? 1 : 0]; }
};

namespace {
// Runs the tasks of one queue until the pools shut down. The thread keeps the state alive, so a
// worker left running after shutdown still finds the loops its tasks post to.
void runWorker(std::shared_ptr<HttpServerThreadPools::State> state, TaskQueue& queue, std::size_t index,
               HttpServerWorkload workload) {
    if (workload == HttpServerWorkload::Long) {
        // Long work yields the processor to quick requests when both want it: a study list should
        // not queue for a core behind sixteen ingests. (Linux applies nice values per thread.)
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kLongWorkerNice);
    }
    while (true) {
        queue.ready.acquire();
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            // After shutdown an abandoned worker takes nothing more: what is queued goes with the state.
            if (state->gone) break;
            if (queue.tasks.empty()) {
                if (state->stopping) break;
                continue;
            }
            task = std::move(queue.tasks.front());
            queue.tasks.pop_front();
        }
        task();
    }
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        --state->liveWorkers;
        state->workerEnded[index] = 1;
    }
    state->workersEnded.notify_all();
}
}  // namespace

HttpServerThreadPools::HttpServerThreadPools(unsigned ioThreads, unsigned workerThreads, unsigned longWorkerThreads)
    : state_(std::make_shared<State>()) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Loops beyond half the cores only add cross-thread wake-ups (measured with wrk on 8 cores). The
    // workers run the handlers, which mostly compute (queries, JSON) and at times block (fsync): one
    // per core keeps every core busy under load (study list: 4,700 requests/s against 3,000 with half).
    if (ioThreads == 0) ioThreads = std::clamp(cores / 2, 1u, 4u);
    if (workerThreads == 0) workerThreads = std::max(cores, 4u);
    if (longWorkerThreads == 0) longWorkerThreads = std::max(cores, 4u);
    State& state = *state_;
    for (unsigned i = 0; i < ioThreads; ++i) {
        state.contexts.push_back(std::make_unique<EventLoop>(1));
        state.guards.push_back(asio::make_work_guard(*state.contexts.back()));
    }
    for (unsigned i = 0; i < ioThreads; ++i) {
        asio::io_context* context = state.contexts[i].get();
        state.ioThreads.emplace_back([context] {
            tLoop = context;
            context->run();
        });
    }
    const std::pair<HttpServerWorkload, unsigned> pools[] = {{HttpServerWorkload::Short, workerThreads},
                                                             {HttpServerWorkload::Long, longWorkerThreads}};
    state.workerEnded.assign(workerThreads + longWorkerThreads, 0);
    state.liveWorkers = workerThreads + longWorkerThreads;
    for (const auto& [workload, count] : pools) {
        TaskQueue& queue = state.queue(workload);
        queue.threadCount = count;
        for (unsigned i = 0; i < count; ++i) {
            const std::size_t index = workers_.size();
            workers_.emplace_back(
                [state = state_, &queue, index, workload = workload] { runWorker(state, queue, index, workload); });
        }
    }
}

HttpServerThreadPools::~HttpServerThreadPools() { shutdown(std::chrono::seconds(5)); }

std::size_t HttpServerThreadPools::loopCount() const { return state_->contexts.size(); }

asio::io_context& HttpServerThreadPools::loop(std::size_t i) { return *state_->contexts[i]; }

bool HttpServerThreadPools::isLoopThread(const asio::execution_context& loop) { return tLoop == &loop; }

void HttpServerThreadPools::runOnWorker(std::function<void()> task, HttpServerWorkload workload) {
    TaskQueue& queue = state_->queue(workload);
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->gone) return;  // dropped here, while the loops still exist
        queue.tasks.push_back(std::move(task));
    }
    // One permit per task. A semaphore rather than a condition variable: signalling a condition
    // variable can make the signalling loop wait until a woken worker has run, and the loops must
    // never wait for workers.
    queue.ready.release();
}

std::size_t HttpServerThreadPools::shutdown(std::chrono::milliseconds timeout) {
    if (shutDown_) return 0;
    shutDown_ = true;
    State& state = *state_;
    // Workers first (they run what is queued, then find a stop permit each): their completions post
    // back to the loops, which are still running.
    std::size_t abandoned = 0;
    std::vector<char> ended;
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        state.stopping = true;
        for (TaskQueue& queue : state.queues) queue.ready.release(static_cast<std::ptrdiff_t>(queue.threadCount));
        state.workersEnded.wait_for(lock, timeout, [&state] { return state.liveWorkers == 0; });
        abandoned = state.liveWorkers;
        ended = state.workerEnded;
    }
    // A worker that left its loop is joined (it lets go of the state first); one still running a
    // handler is detached and ends on its own, keeping the state alive until then.
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        if (ended[i]) {
            workers_[i].join();
        } else {
            workers_[i].detach();
        }
    }
    workers_.clear();
    for (auto& guard : state.guards) guard.reset();
    for (auto& context : state.contexts) context->stop();
    for (auto& thread : state.ioThreads) thread.join();
    state.ioThreads.clear();
    // Work handed over after the workers finished is dropped while the loops still exist (a dropped
    // completion posts to its connection's loop). The loops drop what is pending there when the
    // state goes: now, or when the last abandoned worker finishes.
    std::deque<std::function<void()>> dropped[2];
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.gone = true;
        if (abandoned == 0) {
            dropped[0].swap(state.queues[0].tasks);
            dropped[1].swap(state.queues[1].tasks);
        }
    }
    dropped[0].clear();
    dropped[1].clear();
    return abandoned;
}
