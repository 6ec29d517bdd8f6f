#include "httpserver/HttpServerThreadPools.h"

#include <algorithm>

#include <asio/post.hpp>

namespace {
thread_local const HttpServerThreadPools* tIOThreadOwner = nullptr;
}

HttpServerThreadPools::HttpServerThreadPools(unsigned ioThreads, unsigned workerThreads) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Loops beyond half the cores only add cross-thread wake-ups (measured with wrk on 8 cores). The
    // workers run the handlers, which mostly compute (queries, JSON) and at times block (fsync): one
    // per core keeps every core busy under load (study list: 4,700 requests/s against 3,000 with half).
    if (ioThreads == 0) ioThreads = std::clamp(cores / 2, 1u, 4u);
    if (workerThreads == 0) workerThreads = std::max(cores, 4u);
    for (unsigned i = 0; i < ioThreads; ++i) {
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        guards_.push_back(asio::make_work_guard(*contexts_.back()));
    }
    for (unsigned i = 0; i < ioThreads; ++i) {
        asio::io_context* context = contexts_[i].get();
        threads_.emplace_back([this, context] {
            tIOThreadOwner = this;
            context->run();
        });
    }
    for (unsigned i = 0; i < workerThreads; ++i) workers_.emplace_back([this] { runWorker(); });
}

HttpServerThreadPools::~HttpServerThreadPools() { shutdown(); }

void HttpServerThreadPools::runOnWorker(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        if (workersGone_) return;  // dropped here, while the loops still exist
        tasks_.push_back(std::move(task));
    }
    // One permit per task. A semaphore rather than a condition variable: signalling a condition
    // variable can make the signalling loop wait until a woken worker has run, and the loops must
    // never wait for workers.
    tasksReady_.release();
}

void HttpServerThreadPools::runWorker() {
    while (true) {
        tasksReady_.acquire();
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(tasksMutex_);
            if (tasks_.empty()) {
                if (workersStopping_) return;
                continue;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

bool HttpServerThreadPools::isIOThread() const { return tIOThreadOwner == this; }

void HttpServerThreadPools::shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    // Workers first (they run what is queued, then find a stop permit each): their completions post
    // back to the loops, which are still running.
    {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        workersStopping_ = true;
    }
    tasksReady_.release(static_cast<std::ptrdiff_t>(workers_.size()));
    for (auto& worker : workers_) worker.join();
    for (auto& guard : guards_) guard.reset();
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) thread.join();
    // Work handed to the workers after they finished is dropped while the loops still exist (a dropped
    // completion posts to its connection's loop), then the loops drop what is pending there.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        dropped.swap(tasks_);
        workersGone_ = true;
    }
    dropped.clear();
    workers_.clear();
    guards_.clear();
    contexts_.clear();
}
