#include "httpserver/HttpServerThreadPools.h"

#include <algorithm>

#include <asio/post.hpp>

namespace {
thread_local const HttpServerThreadPools* tIOThreadOwner = nullptr;
}

HttpServerThreadPools::HttpServerThreadPools(unsigned ioThreads, unsigned workerThreads) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Loops beyond half the cores only add cross-thread wake-ups (measured with wrk on 8 cores); the
    // workers run blocking handler work (database, files), so a few more of them than loops.
    if (ioThreads == 0) ioThreads = std::clamp(cores / 2, 1u, 4u);
    if (workerThreads == 0) workerThreads = std::max(cores / 2, 4u);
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
    workers_ = std::make_unique<asio::thread_pool>(workerThreads);
}

HttpServerThreadPools::~HttpServerThreadPools() { shutdown(); }

asio::io_context& HttpServerThreadPools::nextContext() {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void HttpServerThreadPools::runOnWorker(std::function<void()> task) {
    if (workers_) asio::post(*workers_, std::move(task));
}

bool HttpServerThreadPools::isIOThread() const { return tIOThreadOwner == this; }

void HttpServerThreadPools::shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    // Workers first: their completions post back to the loops, which are still running.
    workers_->join();
    for (auto& guard : guards_) guard.reset();
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) thread.join();
    // Work handed to the workers after they finished is dropped while the loops still exist (a dropped
    // completion posts to its connection's loop), then the loops drop what is pending there.
    workers_.reset();
    guards_.clear();
    contexts_.clear();
}
