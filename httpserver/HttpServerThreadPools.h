#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

// The server's threads: a pool of single-threaded event loops for socket I/O (a connection lives on
// one loop, so its steps never run at once) and a separate pool of worker threads for handler
// process blocks, so slow handlers never hold up reading, writing or accepting.
class HttpServerThreadPools {
public:
    // ioThreads event loops and workerThreads workers; 0 picks half the cores (1 to 4) and max(cores / 2, 4).
    HttpServerThreadPools(unsigned ioThreads, unsigned workerThreads);

    // Stops the loops and joins every thread (pending handlers are destroyed).
    ~HttpServerThreadPools();

    HttpServerThreadPools(const HttpServerThreadPools&) = delete;
    HttpServerThreadPools& operator=(const HttpServerThreadPools&) = delete;

    // The loop of the listening sockets.
    asio::io_context& acceptContext() { return *contexts_.front(); }

    // The next loop in round-robin order, for a new connection.
    asio::io_context& nextContext();

    // Runs task on a worker thread.
    void runOnWorker(std::function<void()> task);

    // True when called on one of the event-loop threads.
    bool isIOThread() const;

    // Stops the loops and joins the threads (idempotent).
    void shutdown();

private:
    using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<WorkGuard> guards_;
    std::vector<std::thread> threads_;
    std::unique_ptr<asio::thread_pool> workers_;
    std::atomic<std::size_t> next_{0};
    bool shutDown_ = false;
};
