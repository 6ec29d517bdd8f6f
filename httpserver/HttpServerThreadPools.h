#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "httpserver/HttpServerHandler.h"

// The server's threads: a pool of single-threaded event loops for socket I/O (a connection lives on
// one loop, so its steps never run at once) and two separate pools of worker threads for handler
// process blocks, so slow handlers never hold up reading, writing or accepting.
//
// Everything the threads use lives in a shared state that each worker keeps alive: a worker still
// running a handler when the pools shut down is left to finish on its own (its thread detached),
// and what it touches afterwards (the loops it posts to) still exists.
class HttpServerThreadPools {
public:
    // ioThreads event loops, workerThreads short and longWorkerThreads long workers; 0 picks half the
    // cores (1 to 4) for the loops and max(cores, 4) for each worker pool.
    HttpServerThreadPools(unsigned ioThreads, unsigned workerThreads, unsigned longWorkerThreads);

    // Shuts down, waiting at most 5 s for running handlers.
    ~HttpServerThreadPools();

    HttpServerThreadPools(const HttpServerThreadPools&) = delete;
    HttpServerThreadPools& operator=(const HttpServerThreadPools&) = delete;

    // The number of event loops, and loop i of them (0 <= i < loopCount()).
    std::size_t loopCount() const;
    asio::io_context& loop(std::size_t i);

    // Runs task on a worker thread of the workload's pool.
    void runOnWorker(std::function<void()> task, HttpServerWorkload workload = HttpServerWorkload::Short);

    // True on the thread that runs loop.
    static bool isLoopThread(const asio::execution_context& loop);

    // Stops the workers (queued tasks still run) and then the loops, waiting at most timeout for the
    // workers; a worker still busy after it is detached and finishes on its own. Idempotent. Returns
    // the number of workers left running.
    std::size_t shutdown(std::chrono::milliseconds timeout);

    // The shared state of the loops and workers (internal).
    struct State;

private:
    std::shared_ptr<State> state_;
    std::vector<std::thread> workers_;  // both pools' workers, indexed as in the state
    bool shutDown_ = false;
};
