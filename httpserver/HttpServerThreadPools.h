#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore.h>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

// The server's threads: a pool of single-threaded event loops for socket I/O (a connection lives on
// one loop, so its steps never run at once) and a separate pool of worker threads for handler
// process blocks, so slow handlers never hold up reading, writing or accepting.
class HttpServerThreadPools {
public:
    // ioThreads event loops and workerThreads workers; 0 picks half the cores (1 to 4) and max(cores, 4).
    HttpServerThreadPools(unsigned ioThreads, unsigned workerThreads);

    // Stops the loops and joins every thread (pending handlers are destroyed).
    ~HttpServerThreadPools();

    HttpServerThreadPools(const HttpServerThreadPools&) = delete;
    HttpServerThreadPools& operator=(const HttpServerThreadPools&) = delete;

    // The number of event loops, and loop i of them (0 <= i < loopCount()).
    std::size_t loopCount() const { return contexts_.size(); }
    asio::io_context& loop(std::size_t i) { return *contexts_[i]; }

    // Runs task on a worker thread.
    void runOnWorker(std::function<void()> task);

    // True when called on one of the event-loop threads.
    bool isIOThread() const;

    // Stops the loops and joins the threads (idempotent).
    void shutdown();

private:
    // Runs tasks until the pool shuts down (one worker thread).
    void runWorker();

    using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<WorkGuard> guards_;
    std::vector<std::thread> threads_;
    std::vector<std::thread> workers_;
    std::mutex tasksMutex_;
    std::deque<std::function<void()>> tasks_;  // in the order they were handed over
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
    Permits tasksReady_;
    bool workersStopping_ = false;
    bool workersGone_ = false;  // after shutdown: new tasks are dropped at once
    bool shutDown_ = false;
};
