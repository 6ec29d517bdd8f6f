#include "server/ThumbnailRenderQueue.h"

#include <algorithm>

ThumbnailRenderQueue::ThumbnailRenderQueue(std::size_t limit) : limit_(std::max<std::size_t>(1, limit)) {}

void ThumbnailRenderQueue::dropWaiting() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(waiting_);
    }
    // Destroyed outside the lock: each answers its request.
}

void ThumbnailRenderQueue::submit(std::function<void()> render) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_ >= limit_) {
            waiting_.push_back(std::move(render));
            return;
        }
        ++running_;
    }
    while (render) {
        try {
            render();
        } catch (...) {
            // A render that throws has let go of its request's completion, which then answers 500;
            // the queue must go on with the others.
        }
        render = nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiting_.empty()) {
            --running_;
        } else {
            render = std::move(waiting_.front());
            waiting_.pop_front();
        }
    }
}

std::size_t ThumbnailRenderQueue::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

std::size_t ThumbnailRenderQueue::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
}
