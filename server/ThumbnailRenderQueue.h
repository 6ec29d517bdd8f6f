#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

// Runs at most a fixed number of thumbnail renders at once. A render decodes the whole image (for a
// large 16-bit image several hundred MiB), so without a bound a burst of requests for one large
// image takes the process's memory with it. Renders over the bound wait in order without holding a
// thread: the thread of a render that finishes runs the next one.
class ThumbnailRenderQueue {
public:
    // At most limit renders run at the same time (at least one).
    explicit ThumbnailRenderQueue(std::size_t limit);

    ThumbnailRenderQueue(const ThumbnailRenderQueue&) = delete;
    ThumbnailRenderQueue& operator=(const ThumbnailRenderQueue&) = delete;

    // Runs render now on the calling thread when there is room, together with whatever waits once it
    // is done; otherwise queues it and returns at once.
    void submit(std::function<void()> render);

    // Drops the renders still waiting (their requests are answered 500 as their completions go);
    // the server calls it when it stops, so stopping never waits for a backlog of renders.
    void dropWaiting();

    // Renders running now, and waiting.
    std::size_t running() const;
    std::size_t waiting() const;

    // Renders of the largest image accepted (64 Mi pixels of 16 bits) peak at about 330 MiB each;
    // two at once keep the server well under 1 GiB, and small images render in milliseconds anyway.
    static constexpr std::size_t kDefaultLimit = 2;

private:
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::size_t running_ = 0;
    std::deque<std::function<void()>> waiting_;
};
